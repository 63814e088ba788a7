/*
 * Checks that work holding a LeaveTaking gets to finish after its io_context was stopped, within a
 * time limit. The coroutines hold theirs as a parameter, so the count falls when their frame goes,
 * whether they end or are destroyed with the context. The count is shared between the tests, so
 * each one has to bring it back to zero.
 */
#include "platform/leave_taking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace stallwick::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Takes a few turns of the run time before it is done.
asio::awaitable<void> saying_goodbye(bool& done, LeaveTaking leave)
{
    for (int turn = 0; turn < 5; ++turn)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    done = true;
    (void)leave;
}

asio::awaitable<void> never_ending(LeaveTaking leave)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    (void)leave;
}

TEST(LeaveTaking, AStoppedRunTimeLetsTheCountedTasksEndButNotTheRest)
{
    asio::io_context context;
    bool done = false;
    asio::co_spawn(context, saying_goodbye(done, LeaveTaking {}), asio::detached);
    // Work that is not counted: the end does not wait for it.
    asio::steady_timer idle(context, 1h);
    // Keeps the context in work for an hour: a wait for it to run dry, instead of for the count,
    // would miss the 60 s limit.
    idle.async_wait([](const boost::system::error_code&) {});
    // Queued behind the task's start but ahead of its later turns, so run() returns before all
    // five are through.
    asio::post(context, [&context] { context.stop(); });
    context.run();
    ASSERT_FALSE(done);
    EXPECT_EQ(leave_takings(), 1u);

    EXPECT_TRUE(let_leave_takings_finish(context, 60s));
    EXPECT_TRUE(done);
    EXPECT_EQ(leave_takings(), 0u);
}

TEST(LeaveTaking, ATaskThatDoesNotEndIsLeftAfterTheLimit)
{
    {
        asio::io_context context;
        asio::co_spawn(context, never_ending(LeaveTaking {}), asio::detached);
        asio::post(context, [&context] { context.stop(); });
        context.run();
        EXPECT_FALSE(let_leave_takings_finish(context, 50ms));
        EXPECT_EQ(leave_takings(), 1u);
    }
    // Destroying the run time destroys the task, and its count with it.
    EXPECT_EQ(leave_takings(), 0u);
    asio::io_context empty;
    EXPECT_TRUE(let_leave_takings_finish(empty, 50ms));
}

TEST(LeaveTaking, AMovedCountIsCountedOnce)
{
    {
        LeaveTaking first;
        LeaveTaking second(std::move(first));
        LeaveTaking third;
        // Two are counted before this line, one moved into second and third's own; the assignment
        // must give up third's own.
        third = std::move(second);
        EXPECT_EQ(leave_takings(), 1u);
    }
    EXPECT_EQ(leave_takings(), 0u);
}

TEST(LeaveTaking, AThreadOfItsOwnIsWaitedForWhenTheRunTimeHasNoWork)
{
    asio::io_context idle;
    // The capture is made on this thread, so the count is already one when the wait below begins,
    // even if the new thread has not started.
    std::thread holder([leave = LeaveTaking {}]() mutable {
        std::this_thread::sleep_for(100ms);
        // Moved into a local, the count is released as the body returns.
        const LeaveTaking released = std::move(leave);
    });
    EXPECT_TRUE(let_leave_takings_finish(idle, 60s));
    EXPECT_EQ(leave_takings(), 0u);
    holder.join();
}

} // namespace
} // namespace stallwick::platform
