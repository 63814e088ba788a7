#include "core/session.hpp"

#include "fakes.hpp"
#include "ffi/tests/one_core.h"
#include "mock/mock_provider.hpp"
#include "platform/run_time_owner.hpp"
#include "testing/run.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

using namespace stallwick;
using namespace stallwick::core;
using namespace stallwick::core::testing;
using console::ConsoleEvent;
using stallwick::testing::run;

namespace {

const GuestRef k_console_web { "alpha", GuestKind::vm, "100" };
constexpr auto k_patience = std::chrono::seconds(10);
constexpr auto k_short = std::chrono::milliseconds(60);

int console_thread_count()
{
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "console")
            ++count;
    }
    return count;
}

// Waits until no console thread is left; false when one stays.
bool console_threads_end()
{
    const auto until = std::chrono::steady_clock::now() + k_patience;
    while (console_thread_count() > 0) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What one scripted console does on its console thread.
enum class Behaviour {
    open, // reports "opened {name}" and a frame, then runs until closed
    close_at_once, // ends at once with the end text
    silent, // says nothing and runs until closed
    open_too_late, // says nothing for a while (longer than k_short), then opens
};

struct ConsoleScript {
    Behaviour behaviour;
    std::string text; // the desktop name, or the end text
};

// What an opener was given.
struct ClientCall {
    std::string client; // "vnc" or "rdp"
    std::optional<std::string> password;
    std::optional<console::RdpSettings> rdp;
    console::ViewMode view;
};

std::string run_until_closed(console::ConsoleContext& context)
{
    std::array<std::byte, 64> buffer {};
    for (;;) {
        auto n = context.stream().read_some(buffer);
        if (!n || *n == 0)
            return "The VNC server closed the connection.";
    }
}

void report_opened(console::ConsoleContext& context, const std::string& name)
{
    console::ConsoleOpened opened;
    opened.name = name;
    opened.width = 800;
    opened.height = 600;
    context.emit(std::move(opened));
    context.emit(console::FrameReady {});
}

console::ConsoleClient client_for(ConsoleScript script)
{
    return [script = std::move(script)](console::ConsoleContext& context) -> std::string {
        switch (script.behaviour) {
        case Behaviour::open:
            report_opened(context, script.text);
            return run_until_closed(context);
        case Behaviour::close_at_once:
            return script.text;
        case Behaviour::silent:
            return run_until_closed(context);
        case Behaviour::open_too_late:
            std::this_thread::sleep_for(k_short * 4);
            report_opened(context, script.text);
            return run_until_closed(context);
        }
        return {};
    };
}

// Console openers that run scripted consoles, one script per opening, on
// real console threads over the links' streams.
class ScriptedConsoles final : public console::ConsoleClients {
public:
    explicit ScriptedConsoles(std::vector<ConsoleScript> scripts)
        : m_scripts(scripts.begin(), scripts.end())
    {
    }

    console::ConsoleHandle open_vnc(platform::TcpStream stream, std::optional<std::string> password,
        console::ViewMode view, console::ConsoleEvents events) const override
    {
        return start("vnc", std::move(stream), std::move(password), std::nullopt, view, std::move(events));
    }
    console::ConsoleHandle open_rdp(platform::TcpStream stream, console::RdpSettings settings, console::ViewMode view,
        console::ConsoleEvents events) const override
    {
        return start("rdp", std::move(stream), std::nullopt, std::move(settings), view, std::move(events));
    }
    std::vector<ClientCall> calls() const
    {
        std::lock_guard guard(m_lock);
        return m_calls;
    }

private:
    console::ConsoleHandle start(std::string client, platform::TcpStream stream, std::optional<std::string> password,
        std::optional<console::RdpSettings> rdp, console::ViewMode view, console::ConsoleEvents events) const
    {
        ConsoleScript script { Behaviour::close_at_once, "No script left." };
        {
            std::lock_guard guard(m_lock);
            m_calls.push_back({ std::move(client), std::move(password), std::move(rdp), view });
            if (!m_scripts.empty()) {
                script = m_scripts.front();
                m_scripts.pop_front();
            }
        }
        return console::start_console(std::move(stream), view, std::move(events), client_for(std::move(script)));
    }

    mutable std::mutex m_lock;
    mutable std::deque<ConsoleScript> m_scripts;
    mutable std::vector<ClientCall> m_calls;
};

using Link = ScriptedProvider::ScriptedLink;

Link vnc_link(std::optional<std::string> password = std::nullopt)
{
    return Link { std::move(password), std::nullopt };
}

Link rdp_link()
{
    return Link { std::nullopt, RdpTarget { "6f1c0f4e-0000-4000-8000-000000000001", "hv1.lab" } };
}

const ConsoleLogin k_login { "LAB\\ops", "Winter2024!" };

struct Opening {
    explicit Opening(std::vector<Result<Link>> links, Access access = Access::writable)
    {
        auto owned = std::make_unique<ScriptedProvider>();
        provider = owned.get();
        provider->console_script.assign(links.begin(), links.end());
        session = std::make_unique<Session>("lab", access, std::move(owned), audit, clock);
    }
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;
    // Every console an opening started has ended by the end of the test.
    ~Opening() { EXPECT_TRUE(console_threads_end()); }

    CoreResult<console::ConsoleHandle> open(
        const ScriptedConsoles& consoles, std::optional<ConsoleLogin> login = std::nullopt)
    {
        return run(session->open_console(events, k_console_web, std::move(login), consoles));
    }

    std::vector<std::string> caller_events(std::chrono::milliseconds patience = std::chrono::milliseconds(200))
    {
        std::vector<std::string> out;
        while (auto event = events->next(patience))
            out.push_back(console::debug_text(*event));
        return out;
    }

    // True when every link's stream has been closed on the console side.
    bool every_link_closed()
    {
        for (auto& far : provider->console_far_ends) {
            timeval limit { static_cast<time_t>(k_patience.count()), 0 };
            ::setsockopt(far.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::array<std::byte, 16> buffer {};
            auto n = far.read_some(buffer);
            if (!n || *n != 0)
                return false;
        }
        return true;
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<RecordingSink> audit = std::make_shared<RecordingSink>();
    std::shared_ptr<console::EventQueue> events = std::make_shared<console::EventQueue>();
    ScriptedProvider* provider = nullptr;
    std::unique_ptr<Session> session;
};

TEST(OpenConsole, OpensViewOnlyOnAReadOnlySession)
{
    struct Case {
        Access access;
        console::ViewMode view;
        std::string_view audit_line;
    };
    const Case cases[] = {
        { Access::read_only, console::ViewMode::view_only, "alpha/vm/100 | console (view only) | opened" },
        { Access::writable, console::ViewMode::interactive, "alpha/vm/100 | console | opened" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.audit_line);
        Opening o({ vnc_link("vnc-pw") }, c.access);
        ScriptedConsoles consoles({ { Behaviour::open, "first" } });

        auto handle = o.open(consoles);

        ASSERT_TRUE(handle) << handle.error().display_text();
        EXPECT_EQ(o.audit->lines(), std::vector<std::string> { std::string(c.audit_line) });
        auto calls = consoles.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].client, "vnc");
        EXPECT_EQ(calls[0].password, "vnc-pw");
        EXPECT_EQ(calls[0].view, c.view);
        EXPECT_EQ(o.caller_events(), (std::vector<std::string> { "opened first 800x600", "frame ready" }));
        handle->close();
        EXPECT_EQ(o.caller_events(), std::vector<std::string> { "closed: closed" });
        EXPECT_TRUE(o.every_link_closed());
    }
}

TEST(OpenConsole, AnRdpLinkWithoutALoginNeedsAWindowsAccount)
{
    Opening o({ rdp_link(), vnc_link() });
    ScriptedConsoles consoles({ { Behaviour::open, "never" } });

    auto handle = o.open(consoles);

    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().kind, CoreErrorKind::needs_login);
    EXPECT_EQ(handle.error().display_text(), "this console needs a Windows account of the host that may use Hyper-V");
    EXPECT_EQ(o.provider->count("console"), 1);
    EXPECT_TRUE(o.audit->lines().empty());
    EXPECT_TRUE(consoles.calls().empty());
    EXPECT_TRUE(o.every_link_closed()); // the unused link's stream
}

// A refused account, and a user name, domain or password too long for an RDP console, end
// after one attempt and ask for the account again: another link would end the same way.
TEST(OpenConsole, ARefusedWindowsAccountEndsAfterOneAttempt)
{
    for (const std::string_view end_text : { console::k_rdp_account_refused, console::k_rdp_user_too_long,
             console::k_rdp_domain_too_long, console::k_rdp_password_too_long }) {
        SCOPED_TRACE(end_text);
        Opening o({ rdp_link(), rdp_link() });
        ScriptedConsoles consoles(
            { { Behaviour::close_at_once, std::string(end_text) }, { Behaviour::open, "second" } });

        auto handle = o.open(consoles, k_login);

        ASSERT_FALSE(handle);
        EXPECT_EQ(handle.error().kind, CoreErrorKind::needs_login);
        EXPECT_EQ(handle.error().display_text(), end_text);
        EXPECT_EQ(o.provider->count("console"), 1);
        EXPECT_EQ(
            o.audit->lines(), std::vector<std::string> { "alpha/vm/100 | console | failed: " + std::string(end_text) });
        auto calls = consoles.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].client, "rdp");
        ASSERT_TRUE(calls[0].rdp);
        EXPECT_EQ(calls[0].rdp->server, "hv1.lab");
        EXPECT_EQ(calls[0].rdp->vm_id, "6f1c0f4e-0000-4000-8000-000000000001");
        EXPECT_EQ(calls[0].rdp->user, "LAB\\ops");
        EXPECT_EQ(calls[0].rdp->password, "Winter2024!");
        EXPECT_TRUE(o.caller_events().empty()); // the failed console is not the caller's
    }
}

TEST(OpenConsole, TriesAgainAfterConsolesThatCloseAtOnce)
{
    Opening o({ vnc_link(), vnc_link(), vnc_link() });
    ScriptedConsoles consoles({ { Behaviour::close_at_once, "Bye." }, { Behaviour::close_at_once, "Bye again." },
        { Behaviour::open, "third" } });

    auto handle = o.open(consoles);

    ASSERT_TRUE(handle) << handle.error().display_text();
    EXPECT_EQ(o.provider->count("console"), 3);
    EXPECT_EQ(o.audit->lines(), std::vector<std::string> { "alpha/vm/100 | console | opened" });
    EXPECT_EQ(o.clock->sleeps(),
        (std::vector<std::chrono::milliseconds> { std::chrono::milliseconds(500), std::chrono::milliseconds(500) }));
    // Only the console handed over speaks to the caller: no closed event of the first two.
    EXPECT_EQ(o.caller_events(), (std::vector<std::string> { "opened third 800x600", "frame ready" }));
    handle->close();
    EXPECT_TRUE(o.every_link_closed());
}

TEST(OpenConsole, EndsWithTheProvidersErrorOnAnyAttempt)
{
    Opening o({ vnc_link(), std::unexpected(ProviderError::unreachable("hv1.lab is down")), vnc_link() });
    ScriptedConsoles consoles({ { Behaviour::close_at_once, "Bye." }, { Behaviour::open, "never" } });

    auto handle = o.open(consoles);

    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), CoreError(ProviderError::unreachable("hv1.lab is down")));
    EXPECT_EQ(o.provider->count("console"), 2);
    EXPECT_EQ(consoles.calls().size(), 1u);
    EXPECT_EQ(o.audit->lines(),
        std::vector<std::string> { "alpha/vm/100 | console | failed: cannot reach the server: hv1.lab is down" });
    EXPECT_TRUE(o.caller_events().empty());
    EXPECT_TRUE(o.every_link_closed());
}

TEST(OpenConsole, ThreeConsolesThatCloseAtOnceEndWithTheLastEndText)
{
    Opening o({ vnc_link(), vnc_link(), vnc_link(), vnc_link() });
    ScriptedConsoles consoles({ { Behaviour::close_at_once, "One." }, { Behaviour::close_at_once, "Two." },
        { Behaviour::close_at_once, "The VNC server closed the connection." } });

    auto handle = o.open(consoles);

    ASSERT_FALSE(handle);
    EXPECT_EQ(
        handle.error(), CoreError(ProviderError::refused("the console closed: The VNC server closed the connection.")));
    EXPECT_EQ(o.provider->count("console"), 3);
    EXPECT_EQ(o.audit->lines(),
        std::vector<std::string> { "alpha/vm/100 | console | failed: the server refused: the console closed: "
                                   "The VNC server closed the connection." });
    // Pauses between attempts, none after the last.
    EXPECT_EQ(o.clock->sleeps().size(), 2u);
    EXPECT_TRUE(o.caller_events().empty());
}

TEST(OpenConsole, ThreeSilentConsolesTimeOutEachAfterItsOwnWait)
{
    struct Case {
        std::string_view what;
        Link link;
        ConsoleTimes times;
    };
    const Case cases[] = {
        { "vnc", vnc_link(), ConsoleTimes { k_short, std::chrono::seconds(30), std::chrono::milliseconds(500) } },
        { "rdp", rdp_link(), ConsoleTimes { std::chrono::seconds(30), k_short, std::chrono::milliseconds(500) } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Opening o({ c.link, c.link, c.link });
        o.session->set_console_times(c.times);
        ScriptedConsoles consoles({ { Behaviour::silent, "" }, { Behaviour::silent, "" }, { Behaviour::silent, "" } });

        const auto started = std::chrono::steady_clock::now();
        auto handle = o.open(consoles, k_login);
        const auto took = std::chrono::steady_clock::now() - started;

        ASSERT_FALSE(handle);
        EXPECT_EQ(handle.error(), CoreError(ProviderError::timeout("the console did not answer")));
        EXPECT_EQ(o.audit->lines(),
            std::vector<std::string> { "alpha/vm/100 | console | failed: timed out: the console did not answer" });
        EXPECT_EQ(o.provider->count("console"), 3);
        EXPECT_GE(took, 3 * k_short);
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_TRUE(o.clock->sleeps().empty()); // tried again at once
        EXPECT_TRUE(o.every_link_closed());
        EXPECT_TRUE(o.caller_events().empty());
    }
}

TEST(OpenConsole, AConsoleThatOpensTooLateIsClosedAndNotTheCallers)
{
    Opening o({ vnc_link(), vnc_link() });
    o.session->set_console_times(ConsoleTimes { k_short, k_short, std::chrono::milliseconds(500) });
    ScriptedConsoles consoles({ { Behaviour::open_too_late, "late" }, { Behaviour::open, "second" } });

    auto handle = o.open(consoles);

    ASSERT_TRUE(handle) << handle.error().display_text();
    EXPECT_EQ(o.audit->lines(), std::vector<std::string> { "alpha/vm/100 | console | opened" });
    // The late console's own opening comes after it was given up, and never reaches the caller.
    std::this_thread::sleep_for(k_short * 6);
    EXPECT_EQ(o.caller_events(), (std::vector<std::string> { "opened second 800x600", "frame ready" }));
    handle->close();
    EXPECT_TRUE(o.every_link_closed());
}

// The whole road: the demo provider's console link and the real VNC client.
TEST(OpenConsole, OpensTheDemoConsoleEndToEnd)
{
    auto audit = std::make_shared<RecordingSink>();
    Session session("demo", Access::writable, mock::mock_lab(), audit, std::make_shared<FakeClock>());
    auto events = std::make_shared<console::EventQueue>();
    ASSERT_TRUE(console_threads_end());

    auto handle = run(session.open_console(events, k_console_web, std::nullopt));

    ASSERT_TRUE(handle) << handle.error().display_text();
    EXPECT_EQ(audit->lines(), std::vector<std::string> { "alpha/vm/100 | console | opened" });
    auto first = events->next(k_patience);
    ASSERT_TRUE(first);
    EXPECT_EQ(console::debug_text(*first), "opened web 640x400");
    auto frame = events->next(k_patience);
    ASSERT_TRUE(frame);
    EXPECT_EQ(console::debug_text(*frame), "frame ready");
    EXPECT_EQ(console_thread_count(), 1);

    handle->close();
    auto closed = events->next(k_patience);
    ASSERT_TRUE(closed);
    EXPECT_EQ(console::debug_text(*closed), "closed: closed");
    EXPECT_TRUE(console_threads_end());

    // A guest that is not running: the provider's refusal, audited once.
    const GuestRef database { "alpha", GuestKind::vm, "101" };
    auto refused = run(session.open_console(events, database, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError(ProviderError::refused("guest alpha/vm/101 is not running")));
    EXPECT_EQ(audit->lines().back(),
        "alpha/vm/101 | console | failed: the server refused: guest alpha/vm/101 is not running");
}

// A flag one thread raises and another waits for, at most `limit`.
class Signal {
public:
    void raise()
    {
        const std::lock_guard guard(m_lock);
        m_raised = true;
        m_changed.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, limit, [this] { return m_raised; });
    }
    bool raised()
    {
        const std::lock_guard guard(m_lock);
        return m_raised;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_raised = false;
};

// A console that opens when told: it says it has started, waits for `speak`, reports its
// opening and says it has; and whether its opening has ended.
struct TimedConsole {
    Signal started;
    Signal speak;
    Signal spoken;
    Signal ended; // the opening
};

class TimedConsoles final : public console::ConsoleClients {
public:
    explicit TimedConsoles(std::shared_ptr<TimedConsole> console)
        : m_console(std::move(console))
    {
    }
    console::ConsoleHandle open_vnc(platform::TcpStream stream, std::optional<std::string>, console::ViewMode view,
        console::ConsoleEvents events) const override
    {
        return console::start_console(
            std::move(stream), view, std::move(events), [console = m_console](console::ConsoleContext& context) {
                console->started.raise();
                if (console->speak.wait()) {
                    report_opened(context, "late");
                    console->spoken.raise();
                }
                return run_until_closed(context);
            });
    }
    console::ConsoleHandle open_rdp(
        platform::TcpStream, console::RdpSettings, console::ViewMode, console::ConsoleEvents) const override
    {
        return {};
    }

private:
    std::shared_ptr<TimedConsole> m_console;
};

// A part of a run time that ends, with the run time, after the parts first used after it and
// before those first used before it; `at_end` runs then.
class EndHook final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    explicit EndHook(boost::asio::execution_context& context)
        : service(context)
    {
    }
    std::function<void()> at_end;

private:
    void shutdown() override
    {
        if (at_end)
            at_end();
    }
};

// Starts an opening on `context` and runs the context until the opening waits for the
// console's first event.
void open_until_waiting(boost::asio::io_context& context, Opening& o, const TimedConsoles& consoles,
    const std::shared_ptr<TimedConsole>& console, boost::asio::cancellation_slot cancel = {})
{
    boost::asio::co_spawn(context, o.session->open_console(o.events, k_console_web, std::nullopt, consoles),
        boost::asio::bind_cancellation_slot(cancel,
            [timed = console](std::exception_ptr, CoreResult<console::ConsoleHandle>) { timed->ended.raise(); }));
    // Every step of the opening up to that wait is a handler ready to run.
    while (context.poll() > 0) { }
    ASSERT_TRUE(console->started.wait());
}

// The run time ends while an opening waits for a console's first event, and the console
// sends it right then: its channel's service has already dropped the waiting receive (the
// channel, in the opening's frame, is still there), and the run time's gate is still open.
// The console's thread must not reach the channel; the opening's frame goes with the run
// time, and so does the console.
TEST(OpenConsole, AFirstEventAsTheRunTimeEndsReachesNothingOfIt)
{
    pin_to_one_core();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Opening o({ vnc_link() });
        o.session->set_console_times(ConsoleTimes { std::chrono::seconds(60), std::chrono::seconds(60), k_short });
        auto console = std::make_shared<TimedConsole>();
        TimedConsoles consoles(console);
        auto context = std::make_unique<boost::asio::io_context>();
        // Ends after the hook: the timers' service, which keeps the opening's frame until it ends.
        (void)boost::asio::steady_timer(*context);
        (void)platform::gate_of(*context);
        // Ends after the channels' service, which the opening is the first to use.
        auto& hook = boost::asio::use_service<EndHook>(*context);
        hook.at_end = [&] {
            console->speak.raise();
            EXPECT_TRUE(console->spoken.wait());
        };
        open_until_waiting(*context, o, consoles, console);

        context.reset();

        EXPECT_TRUE(console->spoken.raised());
        EXPECT_TRUE(o.every_link_closed());
        EXPECT_TRUE(o.caller_events(std::chrono::milliseconds(0)).empty());
    }
}

// The same race left to the scheduler: the console speaks while the run time, stopped, is
// destroyed, or while its opening is cancelled, at a moment of the scheduler's choosing.
TEST(OpenConsole, AFirstEventRacesTheOpeningsEnd)
{
    pin_to_one_core();
    std::minstd_rand random(std::random_device {}());
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const bool cancelled = round % 2 == 1;
        Opening o({ vnc_link() });
        o.session->set_console_times(ConsoleTimes { std::chrono::seconds(60), std::chrono::seconds(60), k_short });
        auto console = std::make_shared<TimedConsole>();
        TimedConsoles consoles(console);
        auto context = std::make_unique<boost::asio::io_context>();
        boost::asio::cancellation_signal cancel;
        open_until_waiting(*context, o, consoles, console, cancel.slot());

        console->speak.raise();
        for (unsigned i = random() % 64; i > 0; --i)
            std::this_thread::yield();
        if (cancelled) {
            cancel.emit(boost::asio::cancellation_type::terminal);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!console->ended.raised() && std::chrono::steady_clock::now() < until)
                (void)context->run_one_for(std::chrono::milliseconds(50));
            EXPECT_TRUE(console->ended.raised());
        }
        context.reset();

        EXPECT_TRUE(console->spoken.wait());
        EXPECT_TRUE(o.every_link_closed());
        if (!cancelled) {
            EXPECT_TRUE(o.caller_events(std::chrono::milliseconds(0)).empty());
        }
    }
}

} // namespace
