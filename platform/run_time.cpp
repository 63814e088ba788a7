#include "platform/run_time.hpp"

#include "platform/blocking.hpp"
#include "platform/run_time_owner.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace stallwick::platform {

namespace {

namespace asio = boost::asio;

// How long the exit handler waits for a run time that another thread is ending (a bridge
// being freed) to be destroyed, after its end: what its owner drops then was made on it.
constexpr auto k_release_patience = std::chrono::seconds(5);

// Never destroyed: a run time may end while the program's statics are being destroyed.
std::mutex* const g_reap_lock = new std::mutex;
bool g_exiting = false;
auto* const g_kept = new std::vector<std::unique_ptr<asio::io_context>>;

void keep_for_ever(std::unique_ptr<asio::io_context> context)
{
    const std::lock_guard lock(*g_reap_lock);
    g_kept->push_back(std::move(context));
}

// Destroys the context, unless the program has begun to exit: then the statics its tasks may
// use are going, and it is kept.
void destroy_unless_exiting(std::unique_ptr<asio::io_context> context)
{
    const std::lock_guard lock(*g_reap_lock);
    if (g_exiting)
        g_kept->push_back(std::move(context));
    else
        context.reset();
}

// A context that blocking work still holds (a file copy, say) is destroyed once that work
// has handed its result over, on a thread of its own, and with it the tasks it still held.
void destroy_when_unheld(std::unique_ptr<asio::io_context> context)
{
    try {
        // The thread owns the context once it has started.
        std::thread reaper([unheld = context.get()] {
            std::unique_ptr<asio::io_context> owned(unheld);
            while (!wait_for_blocking_jobs(*owned, std::chrono::hours(1))) { }
            destroy_unless_exiting(std::move(owned));
        });
        (void)context.release();
        reaper.detach();
    } catch (const std::system_error&) {
        // No thread for it: the context is kept until the program ends.
        keep_for_ever(std::move(context));
    }
}

// Threads that wait to be told whether to run the context, so that a start that fails half-way
// leaves none running.
class StartGate {
public:
    // Answers whether to run.
    bool wait()
    {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [this] { return m_state != State::waiting; });
        return m_state == State::go;
    }
    void decide(bool go)
    {
        const std::lock_guard lock(m_lock);
        m_state = go ? State::go : State::leave;
        m_changed.notify_all();
    }

private:
    enum class State : unsigned char { waiting, go, leave };
    std::mutex m_lock;
    std::condition_variable m_changed;
    State m_state = State::waiting;
};

} // namespace

class RunTime::Shared {
public:
    Shared(std::string name, RunTimeLimits limits)
        : m_name(std::move(name))
        , m_limits(limits)
        , m_pid(::getpid())
        , m_context(std::make_unique<asio::io_context>())
        , m_guard(asio::make_work_guard(*m_context))
    {
    }

    asio::io_context& context() { return *m_context; }
    pid_t pid() const { return m_pid; }

    std::expected<void, std::error_code> add_workers(unsigned count)
    {
        auto gate = std::make_shared<StartGate>();
        std::vector<std::thread> started;
        try {
            started.reserve(count);
            for (unsigned i = 0; i < count; ++i) {
                started.emplace_back([this, gate] {
                    if (!gate->wait())
                        return;
                    ::pthread_setname_np(::pthread_self(), m_name.c_str());
                    m_context->run();
                });
            }
            const std::lock_guard lock(m_workers_lock);
            m_workers.reserve(m_workers.size() + started.size());
        } catch (const std::system_error& e) {
            gate->decide(false);
            for (auto& thread : started)
                thread.join();
            return std::unexpected(e.code());
        } catch (const std::bad_alloc&) {
            gate->decide(false);
            for (auto& thread : started)
                thread.join();
            return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
        }
        const std::lock_guard lock(m_workers_lock);
        for (auto& thread : started)
            m_workers.push_back(std::move(thread));
        gate->decide(true);
        return {};
    }

    void on_exit(std::function<void()> first)
    {
        const std::lock_guard lock(m_hook_lock);
        m_at_exit = std::move(first);
    }

    void run_exit_hook()
    {
        std::function<void()> first;
        {
            const std::lock_guard lock(m_hook_lock);
            first = std::move(m_at_exit);
        }
        if (!first)
            return;
        try {
            first();
        } catch (...) { // NOLINT(bugprone-empty-catch): the end goes on without what the hook did not do
        }
    }

    // Answers whether this call did the end; one that comes second waits for the first's.
    bool end()
    {
        const std::lock_guard lock(m_end_lock);
        if (m_ended)
            return false;
        m_ended = true;
        (void)wait_for_leave_takings(*m_context, m_limits.leave_taking);
        (void)stop_owned_work(*m_context, m_limits.owned_work);
        m_guard.reset();
        m_context->stop();
        std::vector<std::thread> workers;
        {
            const std::lock_guard workers_lock(m_workers_lock);
            workers.swap(m_workers);
        }
        // A worker that ends its own run time (exit() called on it) cannot wait for itself.
        for (auto& worker : workers) {
            if (worker.get_id() == std::this_thread::get_id())
                worker.detach();
            else
                worker.join();
        }
        return true;
    }

    // The owner's last step: the context goes, at once or once its blocking jobs let go of it.
    void release()
    {
        end();
        auto context = std::move(m_context);
        if (platform::wait_for_blocking_jobs(*context, std::chrono::milliseconds(0)))
            destroy_unless_exiting(std::move(context));
        else
            destroy_when_unheld(std::move(context));
        const std::lock_guard lock(m_release_lock);
        m_released = true;
        m_released_changed.notify_all();
    }

    bool wait_released(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_release_lock);
        return m_released_changed.wait_for(lock, limit, [this] { return m_released; });
    }

    bool wait_for_jobs(std::chrono::milliseconds limit) { return platform::wait_for_blocking_jobs(*m_context, limit); }

private:
    const std::string m_name;
    const RunTimeLimits m_limits;
    const pid_t m_pid;
    std::unique_ptr<asio::io_context> m_context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_guard;

    std::mutex m_end_lock; // held for the whole end
    bool m_ended = false;
    std::mutex m_workers_lock;
    std::vector<std::thread> m_workers;
    std::mutex m_hook_lock;
    std::function<void()> m_at_exit;
    std::mutex m_release_lock;
    std::condition_variable m_released_changed;
    bool m_released = false;
};

namespace {

// Run times not yet destroyed. Never destroyed itself.
std::mutex* const g_live_lock = new std::mutex;
auto* const g_live = new std::vector<std::shared_ptr<RunTime::Shared>>;

void end_at_exit() noexcept
{
    // Only a failed lock or a failed allocation of the short list can throw here. Ending the
    // program then is safer than leaving workers running among the statics exit destroys.
    try {
        {
            const std::lock_guard lock(*g_reap_lock);
            g_exiting = true;
        }
        std::vector<std::shared_ptr<RunTime::Shared>> live;
        {
            const std::lock_guard lock(*g_live_lock);
            for (const auto& shared : *g_live) {
                if (shared->pid() == ::getpid())
                    live.push_back(shared);
            }
        }
        for (const auto& shared : live) {
            shared->run_exit_hook();
            // Another thread ending it (a bridge being freed) drops what was made on it next.
            if (!shared->end())
                (void)shared->wait_released(k_release_patience);
        }
    } catch (...) {
        std::terminate();
    }
}

// A child of fork() finds the two locks free and none of its parent's run times, whose
// threads it does not have.
void before_fork()
{
    g_live_lock->lock();
    g_reap_lock->lock();
}

void after_fork_in_parent()
{
    g_reap_lock->unlock();
    g_live_lock->unlock();
}

void after_fork_in_child()
{
    g_reap_lock->unlock();
    g_live_lock->unlock();
    // Kept, never destroyed: their contexts belong to the parent's threads.
    static auto* const forsaken = new std::vector<std::shared_ptr<RunTime::Shared>>;
    forsaken->insert(forsaken->end(), g_live->begin(), g_live->end());
    g_live->clear();
}

void prepare_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        (void)::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        (void)std::atexit(end_at_exit);
    });
}

} // namespace

std::expected<std::unique_ptr<RunTime>, std::error_code> RunTime::start(
    std::string name, unsigned workers, RunTimeLimits limits)
{
    try {
        prepare_once();
        auto shared = std::make_shared<Shared>(std::move(name), limits);
        if (auto started = shared->add_workers(workers); !started) {
            shared->end();
            return std::unexpected(started.error());
        }
        {
            const std::lock_guard lock(*g_live_lock);
            g_live->push_back(shared);
        }
        return std::unique_ptr<RunTime>(new RunTime(std::move(shared)));
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
}

RunTime::RunTime(std::shared_ptr<Shared> shared)
    : m_shared(std::move(shared))
{
}

RunTime::~RunTime()
{
    // As at exit: only a failed lock can throw, and a run time left running would outlive
    // what its owner is about to destroy.
    try {
        m_shared->release();
        const std::lock_guard lock(*g_live_lock);
        std::erase(*g_live, m_shared);
    } catch (...) {
        std::terminate();
    }
}

asio::io_context& RunTime::context()
{
    return m_shared->context();
}

std::expected<void, std::error_code> RunTime::add_workers(unsigned count)
{
    return m_shared->add_workers(count);
}

void RunTime::on_exit(std::function<void()> first)
{
    m_shared->on_exit(std::move(first));
}

void RunTime::end()
{
    (void)m_shared->end();
}

bool RunTime::wait_for_blocking_jobs(std::chrono::milliseconds limit)
{
    return m_shared->wait_for_jobs(limit);
}

} // namespace stallwick::platform
