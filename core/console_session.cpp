// Opening a guest's console through a session: up to three provider links,
// each console given a limited time for its first event.
//
// A console reports from its own thread. That thread touches no Asio object
// of the opening's: its first event goes through FirstEventWait, which queues
// it on the run time's own queue through the run time's gate (the queue is
// whole while the gate is open), and only there, on a thread of the run time,
// is it handed to the opening's channel while the opening listens. Its events
// go through AttemptSink, which holds them until the opening hands the console
// over or gives it up. The thread counts as owned work of the run time until
// it has ended.

#include "core/session.hpp"

#include "platform/run_time_owner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>

namespace stallwick::core {

using namespace provider;
using console::ConsoleEvent;

namespace {

constexpr int k_console_attempts = 3;
constexpr std::string_view k_needs_windows_account
    = "this console needs a Windows account of the host that may use Hyper-V";

// The first event, or none when the console's reporter went away without one.
using FirstEventChannel
    = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<ConsoleEvent>)>;

// Hands a console's first event (or its absence) to the opening, once.
class FirstEventWait {
public:
    FirstEventWait(FirstEventChannel& channel, std::shared_ptr<platform::RunTimeGate> gate)
        : m_channel(&channel)
        , m_gate(std::move(gate))
    {
    }

    // On the console's thread. The channel and its waiter may be ending with the run time
    // (its channel service may have dropped the waiter already) while the gate is still
    // open, so the news is only queued here.
    static void report(const std::shared_ptr<FirstEventWait>& wait, std::optional<ConsoleEvent> news)
    {
        {
            std::lock_guard guard(wait->m_lock);
            if (wait->m_reported || !wait->m_channel)
                return;
            wait->m_reported = true;
        }
        try {
            (void)wait->m_gate->post([wait, news = std::move(news)]() mutable { wait->deliver(std::move(news)); });
        } catch (const std::bad_alloc&) {
            // The opening then waits out its limit.
            std::fputs("console: a first event was lost: no memory to pass it on\n", stderr);
        }
    }
    // After this the channel is no longer reached.
    void stop_listening()
    {
        std::lock_guard guard(m_lock);
        m_channel = nullptr;
    }

private:
    // On a thread of the run time.
    void deliver(std::optional<ConsoleEvent> news)
    {
        std::lock_guard guard(m_lock);
        if (m_channel)
            (void)m_channel->try_send(boost::system::error_code {}, std::move(news));
    }

    std::mutex m_lock;
    FirstEventChannel* m_channel;
    const std::shared_ptr<platform::RunTimeGate> m_gate;
    bool m_reported = false;
};

// Lives inside the console's start reporter: dropped unused, it tells the
// opening that no first event will come.
struct ReporterLife {
    std::shared_ptr<FirstEventWait> wait;
    ~ReporterLife() { FirstEventWait::report(wait, std::nullopt); }
};

// One attempt's events, held back until the opening decides: handed to the
// caller's sink (in order, the held ones first) when the console is handed
// over, dropped when it is given up, so the caller sees exactly one console.
class AttemptSink final : public console::EventSink {
public:
    explicit AttemptSink(std::shared_ptr<console::EventSink> owner)
        : m_owner(std::move(owner))
    {
    }

    void deliver(ConsoleEvent event) override
    {
        // The owner is called under the lock so that held and later events keep their order.
        std::lock_guard guard(m_lock);
        switch (m_decision) {
        case Decision::pending:
            m_held.push_back(std::move(event));
            return;
        case Decision::handed_over:
            if (m_owner)
                m_owner->deliver(std::move(event));
            return;
        case Decision::dropped:
            return;
        }
    }
    void hand_over()
    {
        std::lock_guard guard(m_lock);
        for (auto& event : m_held) {
            if (m_owner)
                m_owner->deliver(std::move(event));
        }
        m_held.clear();
        m_decision = Decision::handed_over;
    }
    void drop_unless_handed_over()
    {
        std::lock_guard guard(m_lock);
        if (m_decision != Decision::pending)
            return;
        m_held.clear();
        m_decision = Decision::dropped;
        m_owner.reset();
    }

private:
    enum class Decision : unsigned char { pending, handed_over, dropped };
    std::mutex m_lock;
    std::shared_ptr<console::EventSink> m_owner;
    std::deque<ConsoleEvent> m_held;
    Decision m_decision = Decision::pending;
};

// The io_context under the opening's executor (its own, or a strand of it).
// Error: std::logic_error, for a run time of another kind.
boost::asio::io_context& run_time_of(const boost::asio::any_io_executor& executor)
{
    using Plain = boost::asio::io_context::executor_type;
    if (const auto* strand = executor.target<boost::asio::strand<Plain>>())
        return strand->get_inner_executor().context();
    if (const auto* plain = executor.target<Plain>())
        return plain->context();
    if (const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>())
        return run_time_of(strand->get_inner_executor());
    throw std::logic_error("a console is opened on a task of an io_context");
}

// The wiring of one attempt's console. Stays on the opening's coroutine frame.
class Attempt {
public:
    Attempt(const boost::asio::any_io_executor& executor, std::shared_ptr<console::EventSink> owner)
        : m_channel(executor, 1)
        , m_wait(std::make_shared<FirstEventWait>(m_channel, platform::gate_of(run_time_of(executor))))
        , m_sink(std::make_shared<AttemptSink>(std::move(owner)))
        , m_ticket(platform::owned_thread_ticket(boost::asio::query(executor, boost::asio::execution::context)))
    {
    }
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt()
    {
        m_wait->stop_listening();
        m_sink->drop_unless_handed_over();
    }

    console::ConsoleEvents events() const
    {
        auto life = std::make_shared<ReporterLife>(m_wait);
        console::ConsoleEvents events;
        events.sink = m_sink;
        events.on_start = [life](const ConsoleEvent& event) { FirstEventWait::report(life->wait, event); };
        events.keep = m_ticket;
        return events;
    }

    // The console's first event within `limit`; none when the time passed or
    // the console's reporter went away without one.
    boost::asio::awaitable<std::optional<ConsoleEvent>> first_event(std::chrono::milliseconds limit)
    {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
        auto receive = m_channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        auto expire = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        auto either = std::move(receive) || std::move(expire);
        auto first = co_await std::move(either);
        m_wait->stop_listening();
        if (first.index() != 0)
            co_return std::nullopt;
        auto [error, news] = std::get<0>(std::move(first));
        if (error)
            co_return std::nullopt;
        co_return std::move(news);
    }

    void hand_over() { m_sink->hand_over(); }

private:
    FirstEventChannel m_channel;
    std::shared_ptr<FirstEventWait> m_wait;
    std::shared_ptr<AttemptSink> m_sink;
    std::shared_ptr<void> m_ticket;
};

console::ConsoleHandle start_client(const console::ConsoleClients& clients, ConsoleLink link,
    const std::optional<ConsoleLogin>& login, console::ViewMode view, console::ConsoleEvents events)
{
    if (!link.rdp)
        return clients.open_vnc(std::move(link.stream), std::move(link.password), view, std::move(events));
    console::RdpSettings settings;
    settings.server = link.rdp->server;
    settings.vm_id = link.rdp->vm_id;
    settings.user = login->user;
    settings.password = login->password;
    return clients.open_rdp(std::move(link.stream), std::move(settings), view, std::move(events));
}

} // namespace

void Session::set_console_times(ConsoleTimes times)
{
    m_console_times = times;
}

CoreError Session::console_failed(const GuestRef& guest, std::string_view operation, ProviderError error) const
{
    audit(guest_ref_text(guest), std::string(operation), "failed: " + error.display_text());
    return CoreError(std::move(error));
}

CoreAsync<console::ConsoleHandle> Session::open_console(std::shared_ptr<console::EventSink> events, GuestRef guest,
    std::optional<ConsoleLogin> login, const console::ConsoleClients& clients)
{
    const std::string operation = is_read_only() ? "console (view only)" : "console";
    const auto view = is_read_only() ? console::ViewMode::view_only : console::ViewMode::interactive;
    const auto executor = co_await boost::asio::this_coro::executor;

    for (int attempt_number = 1;; ++attempt_number) {
        const bool is_last = attempt_number == k_console_attempts;
        auto asked = co_await m_provider->console(guest);
        if (!asked)
            co_return std::unexpected(console_failed(guest, operation, std::move(asked).error()));
        ConsoleLink link = std::move(*asked);
        if (link.rdp && !login) {
            link.stream.close();
            co_return std::unexpected(CoreError::needs_login(std::string(k_needs_windows_account)));
        }
        const auto limit = link.rdp ? m_console_times.rdp_first_event : m_console_times.vnc_first_event;

        Attempt attempt(executor, events);
        console::ConsoleHandle handle = start_client(clients, std::move(link), login, view, attempt.events());
        auto first = co_await attempt.first_event(limit);

        if (first && !console::is_closed_event(*first)) {
            attempt.hand_over();
            audit(guest_ref_text(guest), operation, "opened");
            co_return std::move(handle);
        }
        if (first) {
            const std::string end_text = std::get<console::ConsoleClosed>(*first).end_text;
            // The account is asked for again, not tried again: another link would end the same way.
            if (console::is_rdp_login_end(end_text)) {
                audit(guest_ref_text(guest), operation, "failed: " + end_text);
                handle.close();
                co_return std::unexpected(CoreError::needs_login(end_text));
            }
            if (is_last) {
                handle.close();
                co_return std::unexpected(
                    console_failed(guest, operation, ProviderError::refused("the console closed: " + end_text)));
            }
            co_await m_clock->sleep(m_console_times.retry_pause);
            handle.close();
            continue;
        }
        handle.close();
        if (is_last)
            co_return std::unexpected(
                console_failed(guest, operation, ProviderError::timeout("the console did not answer")));
    }
}

} // namespace stallwick::core
