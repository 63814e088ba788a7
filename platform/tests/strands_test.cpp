/*
 * Checks that the concurrent sides of a task started with spawn_task run one at a time though
 * three threads serve the context, and that independent_strand gives work a strand which goes on
 * while the task's own is blocked. Both threaded tests build the run time in an inner block, hold
 * the test's thread on a Flag that the completion handler sets, and read the results after the
 * block's end has joined the threads. The last test runs nothing and only inspects executors.
 */
#include "platform/strands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace stallwick::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A run time on three threads, as the desktop's and the command line's are.
class ThreeThreads {
public:
    ThreeThreads()
    {
        // The threads start in the body, when context and m_work are already built. Without the
        // work guard, run() could find nothing to do and return before a test has spawned its
        // task.
        for (int i = 0; i < 3; ++i)
            m_threads.emplace_back([this] { context.run(); });
    }
    ThreeThreads(const ThreeThreads&) = delete;
    ThreeThreads& operator=(const ThreeThreads&) = delete;
    ~ThreeThreads()
    {
        // The guard has to go before the joins: while it lives, run() does not return and join()
        // would wait for ever.
        m_work.reset();
        for (auto& thread : m_threads)
            thread.join();
    }

    asio::io_context context { 3 };

private:
    asio::executor_work_guard<asio::io_context::executor_type> m_work = asio::make_work_guard(context);
    std::vector<std::thread> m_threads;
};

// Counts how many sides are inside at once, and the most there ever were.
struct Overlap {
    std::atomic<int> inside = 0;
    std::atomic<int> most = 0;
};

// A side that is inside for a while, then lets other work run, many times over.
asio::awaitable<int> side(Overlap& overlap)
{
    for (int round = 0; round < 200; ++round) {
        const int now = ++overlap.inside;
        int most = overlap.most.load();
        // Raises the maximum without undoing a higher one from another thread: a failed exchange
        // reloads `most`, and the loop ends once `now` is no longer above it.
        while (now > most && !overlap.most.compare_exchange_weak(most, now)) { }
        // Spins instead of awaiting, so the side keeps hold of its thread while it is inside and a
        // second side on another thread would be caught.
        const auto until = std::chrono::steady_clock::now() + 20us;
        while (std::chrono::steady_clock::now() < until) { }
        --overlap.inside;
        // Posting to its own executor queues the rest of this side behind work already waiting
        // there, which gives the other side its turn.
        auto yielding = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_await std::move(yielding);
    }
    co_return 1;
}

// Waits, blocking its thread, until `flag` is set or a minute has passed.
class Flag {
public:
    void set()
    {
        const std::lock_guard lock(m_lock);
        m_set = true;
        m_changed.notify_all();
    }
    bool wait()
    {
        std::unique_lock lock(m_lock);
        // The predicate lets a set() that came before the wait count, and sends spurious wake-ups
        // back to waiting. False means the minute ran out unset.
        return m_changed.wait_for(lock, 60s, [this] { return m_set; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_set = false;
};

TEST(Strands, TheSidesOfAndAndOrInATaskRunOneAtATime)
{
    Overlap overlap;
    Flag done;
    std::optional<int> sum;
    {
        ThreeThreads run_time;
        spawn_task(
            run_time.context,
            [&]() -> asio::awaitable<int> {
                using namespace asio::experimental::awaitable_operators;
                auto both = side(overlap) && side(overlap);
                auto [a, b] = co_await std::move(both);
                asio::steady_timer never(co_await asio::this_coro::executor, 1h);
                auto waiting = never.async_wait(asio::use_awaitable);
                auto either = side(overlap) || std::move(waiting);
                auto first = co_await std::move(either);
                // A side yields 1 and the timer needs an hour, so the side wins as index 0 and the
                // sum is 1 + 1 + 1 = 3. A win for the timer would give 102.
                co_return a + b + (first.index() == 0 ? 1 : 100);
            },
            [&](const std::exception_ptr& failure, int value) {
                // A failure leaves `sum` empty, which fails the comparison with 3; `done` is set
                // either way, so the test does not sit out the minute.
                if (!failure)
                    sum = value;
                done.set();
            });
        ASSERT_TRUE(done.wait());
    }
    EXPECT_EQ(sum, 3);
    EXPECT_EQ(overlap.most.load(), 1);
}

TEST(Strands, AnIndependentStrandGoesOnWhileTheTaskThatStartedItBlocks)
{
    Flag relayed;
    Flag done;
    bool seen = false;
    {
        ThreeThreads run_time;
        spawn_task(
            run_time.context,
            [&]() -> asio::awaitable<void> {
                const auto executor = co_await asio::this_coro::executor;
                // On the task's own strand the timer's completion could not run while wait() below
                // occupies it, and `seen` would be false after a minute.
                asio::co_spawn(
                    independent_strand(executor),
                    [&]() -> asio::awaitable<void> {
                        // Resumed later from another thread, as a relay is by its sockets.
                        asio::steady_timer soon(co_await asio::this_coro::executor, 1ms);
                        auto waiting = soon.async_wait(asio::use_awaitable);
                        co_await std::move(waiting);
                        relayed.set();
                    },
                    asio::detached);
                // Blocks its strand, as the command line does while it waits for a console.
                seen = relayed.wait();
            },
            [&](const std::exception_ptr&) { done.set(); });
        ASSERT_TRUE(done.wait());
    }
    EXPECT_TRUE(seen);
}

TEST(Strands, AnIndependentStrandOfAPlainExecutorIsAStrandOfItsOwn)
{
    asio::io_context context;
    const asio::any_io_executor plain = context.get_executor();
    const auto strand = independent_strand(plain);
    // target() gives null unless the type held is exactly this one, so the strand must wrap the
    // context's own executor type and not any_io_executor.
    EXPECT_NE(strand.target<asio::strand<asio::io_context::executor_type>>(), nullptr);
    EXPECT_NE(strand, independent_strand(plain));
}

} // namespace
} // namespace stallwick::platform
