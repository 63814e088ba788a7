#include "console/console_handle.hpp"
#include "console/rdp_client.hpp"
#include "console/tests/console_test_support.hpp"

#include "platform/run_time_owner.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

using namespace stallwick::console;
using namespace stallwick::console::testing;
using stallwick::platform::TcpStream;

// A console on one end of a loopback pair; the test keeps the other end.
struct Pair {
    TcpStream near;
    TcpStream far;
};

Pair make_pair()
{
    auto pair = stallwick::provider::loopback_pair();
    EXPECT_TRUE(pair);
    return { std::move(pair->first), std::move(pair->second) };
}

// Reads until the stream fails: the way a client waits for its server.
std::string wait_for_the_end(ConsoleContext& context)
{
    std::array<std::byte, 64> buffer {};
    for (;;) {
        auto n = context.stream().read_some(buffer);
        if (!n || *n == 0)
            return "The server closed the connection.";
    }
}

struct Started {
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
    // Counted on the console thread after the sink had the event: read it once the thread has ended.
    std::shared_ptr<std::atomic<int>> reports = std::make_shared<std::atomic<int>>(0);
    ConsoleEvents events()
    {
        ConsoleEvents e;
        e.sink = queue;
        e.on_start = [reports = reports](const ConsoleEvent&) { ++*reports; };
        return e;
    }
};

TEST(ConsoleThread, ClosingReplacesTheEndTextAndClosesTheStream)
{
    Pair pair = make_pair();
    Started started;
    ConsoleHandle handle
        = start_console(std::move(pair.near), ViewMode::interactive, started.events(), [](ConsoleContext& context) {
              context.emit(Bell {});
              context.emit(Bell {});
              return wait_for_the_end(context);
          });
    ASSERT_TRUE(started.queue->next(k_patience));
    handle.close();
    handle.close(); // a second ask changes nothing
    auto events = events_until_closed(*started.queue);
    EXPECT_EQ(texts_of(events), (std::vector<std::string> { "bell", "closed: closed" }));
    EXPECT_TRUE(console_threads_end());
    EXPECT_EQ(*started.reports, 1);
    // The console's end of the pair is closed: ours sees the end of the stream.
    std::array<std::byte, 8> buffer {};
    EXPECT_EQ(pair.far.read_some(buffer), 0u);
}

// A client that takes its leave of the peer on the stream once it is asked to close, as an
// RDP console does. Closed through the queue, the stream is still whole for the goodbye; the
// console's thread counts as a leave-taking, which a program waits for before it ends.
TEST(ConsoleThread, ClosedThroughTheQueueAClientStillSaysGoodbyeAndTheProgramWaitsForIt)
{
    struct Case {
        CloseWakes wakes;
        std::string peer_reads;
    };
    for (const Case& c : { Case { CloseWakes::queue, "bye" }, Case { CloseWakes::stream, "" } }) {
        SCOPED_TRACE(c.peer_reads);
        Pair pair = make_pair();
        Started started;
        const auto says_goodbye = [](ConsoleContext& context) {
            context.emit(Bell {});
            while (!context.is_close_asked())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::string bye = "bye";
            (void)context.stream().write_all(std::as_bytes(std::span(bye)));
            return std::string("done");
        };
        // The owner's ticket, which the console's thread holds until it has said goodbye.
        boost::asio::io_context owner;
        ConsoleEvents events = started.events();
        events.keep = stallwick::platform::owned_thread_ticket(owner);
        ConsoleHandle handle
            = start_console(std::move(pair.near), ViewMode::interactive, std::move(events), says_goodbye, c.wakes);
        ASSERT_TRUE(started.queue->next(k_patience));
        EXPECT_EQ(stallwick::platform::owned_work(owner), 1u);
        handle.close();
        EXPECT_TRUE(stallwick::platform::wait_for_leave_takings(owner, std::chrono::seconds(60)));
        EXPECT_EQ(stallwick::platform::owned_work(owner), 0u);
        EXPECT_EQ(texts_of(events_until_closed(*started.queue)), std::vector<std::string> { "closed: closed" });
        std::string got;
        std::array<std::byte, 16> buffer {};
        while (auto n = pair.far.read_some(buffer)) {
            if (*n == 0)
                break;
            got.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
        EXPECT_EQ(got, c.peer_reads);
        EXPECT_TRUE(console_threads_end());
    }
}

TEST(ConsoleThread, EndsWithTheClientsTextWhenTheStreamEnds)
{
    Pair pair = make_pair();
    Started started;
    ConsoleHandle handle
        = start_console(std::move(pair.near), ViewMode::interactive, started.events(), wait_for_the_end);
    pair.far.close();
    auto events = events_until_closed(*started.queue);
    EXPECT_EQ(texts_of(events), std::vector<std::string> { "closed: The server closed the connection." });
    EXPECT_EQ(handle.end_text(), "The server closed the connection.");
    // Closing a console that has ended changes nothing.
    handle.close();
    EXPECT_EQ(handle.end_text(), "The server closed the connection.");
    EXPECT_TRUE(console_threads_end());
    EXPECT_EQ(*started.reports, 1);
}

TEST(ConsoleThread, KeepsTheClosedEventLastAndSurvivesAThrowingClient)
{
    Pair pair = make_pair();
    Started started;
    ConsoleHandle handle = start_console(
        std::move(pair.near), ViewMode::interactive, started.events(), [](ConsoleContext& context) -> std::string {
            context.emit(ConsoleClosed { "not from a client" });
            context.emit(ClipboardText { "x" });
            throw std::runtime_error("boom");
        });
    auto events = events_until_closed(*started.queue);
    EXPECT_EQ(texts_of(events), (std::vector<std::string> { "clipboard \"x\"", "closed: the console failed: boom" }));
    EXPECT_FALSE(started.queue->next(std::chrono::milliseconds(50)));
    EXPECT_TRUE(console_threads_end());
}

// Forwards to a queue, but fails on a bell: a receiver that throws for one event.
class BellRefusingSink final : public EventSink {
public:
    explicit BellRefusingSink(std::shared_ptr<EventQueue> queue)
        : m_queue(std::move(queue))
    {
    }
    void deliver(ConsoleEvent event) override
    {
        if (std::holds_alternative<Bell>(event))
            throw std::runtime_error("no bells");
        m_queue->deliver(std::move(event));
    }

private:
    std::shared_ptr<EventQueue> m_queue;
};

TEST(ConsoleThread, AThrowingSinkLosesOnlyThatEventAndSaysSoOnStandardError)
{
    Pair pair = make_pair();
    auto queue = std::make_shared<EventQueue>();
    ConsoleEvents events;
    events.sink = std::make_shared<BellRefusingSink>(queue);
    ::testing::internal::CaptureStderr();
    ConsoleHandle handle = start_console(
        std::move(pair.near), ViewMode::interactive, events, [](ConsoleContext& context) -> std::string {
            context.emit(Bell {});
            context.emit(ClipboardText { "x" });
            return "done";
        });
    auto got = events_until_closed(*queue);
    const bool ended = console_threads_end();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_EQ(texts_of(got), (std::vector<std::string> { "clipboard \"x\"", "closed: done" }));
    EXPECT_EQ(errors, "console: an event was lost, its receiver failed: no bells\n");
}

TEST(ConsoleThread, AssigningOverAHandleClosesItsConsole)
{
    Pair first = make_pair();
    Pair second = make_pair();
    Started one;
    Started two;
    ConsoleHandle handle = start_console(std::move(first.near), ViewMode::interactive, one.events(), wait_for_the_end);
    ConsoleHandle other = start_console(std::move(second.near), ViewMode::interactive, two.events(), wait_for_the_end);
    handle = std::move(other);
    EXPECT_EQ(texts_of(events_until_closed(*one.queue)), std::vector<std::string> { "closed: closed" });
    EXPECT_FALSE(two.queue->next(std::chrono::milliseconds(50)));
    ConsoleHandle moved = std::move(handle);
    handle.close(); // moved from: nothing to close
    EXPECT_FALSE(two.queue->next(std::chrono::milliseconds(50)));
    moved.close();
    EXPECT_EQ(texts_of(events_until_closed(*two.queue)), std::vector<std::string> { "closed: closed" });
    EXPECT_TRUE(console_threads_end());
}

TEST(RdpConsole, EndsWhenTheHostClosesBeforeTlsAndClosesItsStream)
{
    Pair pair = make_pair();
    Started started;
    RdpSettings settings { "hv1", "6f1c0f4e-0000-4000-8000-000000000001", "lab\\ops", "pw" };
    ConsoleHandle handle = open_rdp_console(std::move(pair.near), settings, ViewMode::interactive, started.events());
    std::array<std::byte, 8> preconnection {};
    ASSERT_TRUE(pair.far.read_exact(preconnection)); // it names the guest first
    pair.far.close();
    auto events = events_until_closed(*started.queue);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(debug_text(events[0]).starts_with("closed: the host did not start TLS for the console: "))
        << debug_text(events[0]);
    EXPECT_TRUE(console_threads_end());
    EXPECT_EQ(*started.reports, 1);
}

} // namespace
