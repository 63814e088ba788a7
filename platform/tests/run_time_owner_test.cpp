#include "platform/run_time_owner.hpp"

#include "platform/blocking.hpp"
#include "platform/run_time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace stallwick::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A run time on two threads of its own, as the bridge has it.
class TwoWorkers {
public:
    TwoWorkers()
        : m_guard(asio::make_work_guard(*context))
    {
        for (auto& worker : m_workers)
            worker = std::thread([this] { context->run(); });
    }
    ~TwoWorkers() { stop(); }
    void stop()
    {
        m_guard.reset();
        if (context)
            context->stop();
        for (auto& worker : m_workers) {
            if (worker.joinable())
                worker.join();
        }
    }

    std::unique_ptr<asio::io_context> context = std::make_unique<asio::io_context>();

private:
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::thread m_workers[2];
};

asio::awaitable<void> wait_an_hour()
{
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
}

// Shrugs cancellation off and goes on until told.
asio::awaitable<void> deaf(const std::atomic<bool>& told)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!told) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await asio::this_coro::reset_cancellation_state();
    }
}

TEST(RunTimeOwner, StopCancelsEveryOwnedTaskAndWaitsForItsEnd)
{
    TwoWorkers run_time;
    std::atomic<int> ended { 0 };
    std::atomic<int> cancelled { 0 };
    for (int i = 0; i < 20; ++i) {
        spawn_owned(asio::make_strand(*run_time.context), wait_an_hour(), [&](std::exception_ptr failure) {
            try {
                if (failure)
                    std::rethrow_exception(failure);
            } catch (const boost::system::system_error& e) {
                if (e.code() == asio::error::operation_aborted)
                    ++cancelled;
            }
            ++ended;
        });
    }
    EXPECT_EQ(owned_work(*run_time.context), 20u);
    EXPECT_TRUE(stop_owned_work(*run_time.context, 60s));
    EXPECT_EQ(ended, 20);
    EXPECT_EQ(cancelled, 20);
    EXPECT_EQ(owned_work(*run_time.context), 0u);
}

TEST(RunTimeOwner, ATaskThatDoesNotEndIsLeftAfterTheLimitAndDestroyedWithTheRunTime)
{
    TwoWorkers run_time;
    std::atomic<bool> told { false };
    std::atomic<bool> ended { false };
    spawn_owned(asio::make_strand(*run_time.context), deaf(told), [&](std::exception_ptr) { ended = true; });
    EXPECT_FALSE(stop_owned_work(*run_time.context, 50ms));
    EXPECT_EQ(owned_work(*run_time.context), 1u);
    run_time.stop();
    run_time.context.reset();
    EXPECT_FALSE(ended) << "a task destroyed with its run time is not told it ended";
}

// A task that the stop has not reached (its strand busy while the owner stops its work, then
// the run time stopped at its limit, so its cancellation never runs) and that then starts a
// blocking job: the job is stopped from its start, as those out at the stop are.
TEST(RunTimeOwner, AJobStartedAfterTheStopIsStoppedFromItsStart)
{
    TwoWorkers run_time;
    std::promise<void> entered;
    std::promise<void> go_on;
    std::promise<bool> heard;
    auto work = [&]() -> asio::awaitable<void> {
        entered.set_value();
        go_on.get_future().wait(); // holds the strand: the cancellation waits behind it
        co_await run_blocking([&heard](std::stop_token stop) { heard.set_value(stop.stop_requested()); });
    };
    spawn_owned(asio::make_strand(*run_time.context), work());
    entered.get_future().wait();
    EXPECT_FALSE(stop_owned_work(*run_time.context, 20ms));
    run_time.context->stop();
    go_on.set_value();
    auto answer = heard.get_future();
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(answer.get());
    EXPECT_TRUE(wait_for_blocking_jobs(*run_time.context, 60s));
}

TEST(RunTimeOwner, AThreadsTicketIsWaitedFor)
{
    TwoWorkers run_time;
    auto ticket = owned_thread_ticket(*run_time.context);
    EXPECT_FALSE(stop_owned_work(*run_time.context, 20ms));
    std::thread holder([ticket = std::move(ticket)]() mutable {
        std::this_thread::sleep_for(20ms);
        ticket.reset();
    });
    EXPECT_TRUE(stop_owned_work(*run_time.context, 60s));
    holder.join();
}

TEST(RunTimeOwner, AThreadWithATicketHearsTheStop)
{
    TwoWorkers run_time;
    auto ticket = owned_thread_ticket(*run_time.context);
    std::stop_token stop = owned_work_stop(*run_time.context);
    EXPECT_FALSE(stop.stop_requested());
    std::thread holder([ticket = std::move(ticket), stop]() mutable {
        std::mutex lock;
        std::condition_variable_any woken;
        std::unique_lock held(lock);
        // Waits for nothing but the stop.
        (void)woken.wait(held, stop, [] { return false; });
        ticket.reset();
    });
    EXPECT_TRUE(stop_owned_work(*run_time.context, 60s));
    EXPECT_TRUE(stop.stop_requested());
    holder.join();
}

TEST(RunTimeOwner, TheGateShutsBeforeTheRunTimeIsDestroyed)
{
    auto context = std::make_unique<asio::io_context>();
    const auto gate = gate_of(*context);
    int passed = 0;
    EXPECT_TRUE(gate->pass([&] { ++passed; }));
    // A ticket outlives its run time without touching it.
    auto ticket = owned_thread_ticket(*context);
    context.reset();
    EXPECT_FALSE(gate->pass([&] { ++passed; }));
    EXPECT_EQ(passed, 1);
    ticket.reset();
}

// Shrugs cancellation off until its timer has run, then ends by itself: a goodbye.
asio::awaitable<void> goodbye_after(std::chrono::milliseconds pause, std::atomic<bool>& said)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    said = !error;
}

// A run time's end: what says goodbye is let finish, what is left is cancelled, the threads
// stop, and a second end (the exit handler's while a bridge is freed) waits for the first.
TEST(RunTime, EndsLeaveTakersFirstThenCancelsTheRestAndEndsOnce)
{
    auto started = RunTime::start("owner-test", 2, RunTimeLimits { .leave_taking = 60s, .owned_work = 60s });
    ASSERT_TRUE(started) << started.error().message();
    auto run_time = std::move(*started);
    std::atomic<bool> said { false };
    std::atomic<bool> cancelled { false };
    spawn_owned(asio::make_strand(run_time->context()), goodbye_after(100ms, said), {}, OwnedEnd::says_goodbye);
    spawn_owned(asio::make_strand(run_time->context()), wait_an_hour(),
        [&](std::exception_ptr failure) { cancelled = static_cast<bool>(failure); });
    std::thread second([&] { run_time->end(); });
    run_time->end();
    second.join();
    EXPECT_TRUE(said) << "the goodbye was cut short";
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(owned_work(run_time->context()), 0u);
    EXPECT_TRUE(run_time->context().stopped());
}

TEST(RunTime, OneTaskIsCancelledAtItsSourceAlone)
{
    auto started = RunTime::start("owner-test", 1, RunTimeLimits {});
    ASSERT_TRUE(started) << started.error().message();
    std::atomic<int> ended { 0 };
    auto first
        = spawn_owned(asio::make_strand((*started)->context()), wait_an_hour(), [&](std::exception_ptr) { ++ended; });
    spawn_owned(asio::make_strand((*started)->context()), wait_an_hour());
    first.cancel();
    for (int i = 0; i < 6000 && ended == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(owned_work((*started)->context()), 1u);
}

} // namespace
} // namespace stallwick::platform
