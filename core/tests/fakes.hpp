#pragma once

// Small fakes for session tests: a clock that sleeps by moving its own time,
// an audit sink that keeps what it is given, and a provider whose answers a
// test scripts and whose calls it counts.

#include "core/audit_log.hpp"
#include "core/clock.hpp"
#include "provider-api/provider.hpp"
#include "testing/recording_provider.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

namespace stallwick::core::testing {

using namespace provider;

class FakeClock final : public Clock {
public:
    time_point now() const override
    {
        std::lock_guard guard(m_lock);
        return m_now;
    }
    // Moves time on by the pause and lets other coroutines run once.
    boost::asio::awaitable<void> sleep(duration pause) override
    {
        {
            std::lock_guard guard(m_lock);
            m_now += pause;
            m_sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
        }
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    void advance(duration by)
    {
        std::lock_guard guard(m_lock);
        m_now += by;
    }
    std::vector<std::chrono::milliseconds> sleeps() const
    {
        std::lock_guard guard(m_lock);
        return m_sleeps;
    }

private:
    mutable std::mutex m_lock;
    time_point m_now { std::chrono::hours(1000) };
    std::vector<std::chrono::milliseconds> m_sleeps;
};

class RecordingSink final : public AuditSink {
public:
    void record(const AuditEntry& entry) override
    {
        std::lock_guard guard(m_lock);
        m_entries.push_back(entry);
    }
    std::vector<AuditEntry> entries() const
    {
        std::lock_guard guard(m_lock);
        return m_entries;
    }
    // "target | operation | outcome" per line, for compact assertions.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (const auto& e : entries())
            out.push_back(e.target + " | " + e.operation + " | " + e.outcome);
        return out;
    }

private:
    mutable std::mutex m_lock;
    std::vector<AuditEntry> m_entries;
};

// Answers from lists the test fills in; what it does not script answers
// empty. The task script is consumed one answer per ask; its last answer
// repeats.
class ScriptedProvider final : public stallwick::testing::RecordingProvider {
public:
    std::vector<Guest> guest_list;
    std::deque<Result<TaskInfo>> task_script;
    bool create_lists_guest = true; // guest_create adds the new guest to the list
    std::optional<ProviderError> change_answer; // how guest_edit and disk_add end, when they fail

    Async<std::vector<Guest>> guests() override
    {
        record("guests");
        co_return guest_list;
    }
    Async<Guest> guest(const GuestRef& ref) override
    {
        record("guest", ref);
        for (const auto& g : guest_list) {
            if (g.guest == ref)
                co_return g;
        }
        co_return std::unexpected(ProviderError::not_found("guest " + guest_ref_text(ref)));
    }
    Async<TaskInfo> task(const TaskHandle& handle) override
    {
        record("task", handle.id);
        if (task_script.empty())
            co_return std::unexpected(ProviderError::not_found("task"));
        Result<TaskInfo> answer = task_script.front();
        if (task_script.size() > 1)
            task_script.pop_front();
        co_return answer;
    }
    // Console links, one answer per ask; with none left, consoles are
    // unsupported. Each link is a real loopback stream whose far end the
    // provider keeps in console_far_ends.
    struct ScriptedLink {
        std::optional<std::string> password;
        std::optional<RdpTarget> rdp;
    };
    std::deque<Result<ScriptedLink>> console_script;
    std::vector<platform::TcpStream> console_far_ends;
    Async<ConsoleLink> console(const GuestRef& ref) override
    {
        record("console", ref);
        if (console_script.empty())
            co_return std::unexpected(ProviderError::unsupported("consoles"));
        Result<ScriptedLink> answer = std::move(console_script.front());
        console_script.pop_front();
        if (!answer)
            co_return std::unexpected(std::move(answer).error());
        auto pair = loopback_pair();
        if (!pair)
            co_return std::unexpected(ProviderError::unreachable(pair.error().message()));
        console_far_ends.push_back(std::move(pair->second));
        co_return ConsoleLink { std::move(pair->first), std::move(answer->password), std::move(answer->rdp) };
    }
    Async<TaskHandle> power(const GuestRef& ref, PowerAction) override { return task_for("power", ref, "T1"); }
    Async<TaskHandle> snapshot_create(const GuestRef& ref, const SnapshotRequest&) override
    {
        return task_for("snapshot_create", ref, "T2");
    }
    Async<TaskHandle> snapshot_delete(const GuestRef& ref, const std::string&) override
    {
        return task_for("snapshot_delete", ref, "T3");
    }
    Async<TaskHandle> snapshot_rollback(const GuestRef& ref, const std::string&) override
    {
        return task_for("snapshot_rollback", ref, "T4");
    }
    Async<MaybeTask> guest_create(const NewGuest& request) override
    {
        record("guest_create", request.name);
        if (create_lists_guest) {
            Guest g;
            g.guest = GuestRef { request.node, request.kind, request.id.value_or("777") };
            g.name = request.name;
            g.state = PowerState::stopped();
            guest_list.push_back(g);
        }
        co_return MaybeTask {};
    }

    Async<MaybeTask> guest_edit(const GuestRef& ref, const provider::GuestEdit&) override
    {
        record("guest_edit", ref);
        if (change_answer)
            co_return std::unexpected(*change_answer);
        co_return MaybeTask {};
    }

    Async<MaybeTask> disk_add(const GuestRef& ref, const std::string&, Bytes) override
    {
        record("disk_add", ref);
        if (change_answer)
            co_return std::unexpected(*change_answer);
        co_return MaybeTask {};
    }

private:
    // A change that starts task `id` on the guest's node.
    Async<TaskHandle> task_for(std::string_view operation, const GuestRef& ref, std::string id)
    {
        record(operation, ref);
        co_return TaskHandle { ref.node, std::move(id) };
    }
};

inline TaskInfo task_in(TaskState state)
{
    TaskInfo t;
    t.id = "T1";
    t.node = "alpha";
    t.kind = "qmstart";
    t.state = std::move(state);
    return t;
}

inline Guest listed_guest(std::string node, std::string id, std::string name)
{
    Guest g;
    g.guest = GuestRef { std::move(node), GuestKind::vm, std::move(id) };
    g.name = std::move(name);
    g.state = PowerState::running();
    return g;
}

} // namespace stallwick::core::testing
