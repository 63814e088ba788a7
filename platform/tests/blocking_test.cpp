#include "platform/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace stallwick::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A job that waits until the test lets it go.
class Latch {
public:
    void wait()
    {
        std::unique_lock lock(m_lock);
        m_changed.wait_for(lock, 60s, [this] { return m_open; });
    }
    void open()
    {
        const std::lock_guard lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = false;
};

TEST(Blocking, AnswersOnTheCallersThreadWhileItsRunTimeGoesOnWithOtherWork)
{
    asio::io_context context(1);
    Latch latch;
    bool other_work_ran = false;
    int answer = 0;
    bool resumed_on_context = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            auto running = run_blocking([&] {
                latch.wait();
                return 42;
            });
            answer = co_await std::move(running);
            resumed_on_context = context.get_executor().running_in_this_thread();
        },
        asio::detached);
    // Runs while the job waits: the caller's only thread is not held by it.
    asio::post(context, [&] {
        other_work_ran = true;
        latch.open();
    });
    context.run();
    EXPECT_TRUE(other_work_ran);
    EXPECT_EQ(answer, 42);
    EXPECT_TRUE(resumed_on_context);
}

TEST(Blocking, AFailureOfTheJobIsThrownInTheCaller)
{
    asio::io_context context(1);
    std::string caught;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            try {
                auto failing = run_blocking_void([] { throw std::runtime_error("disk gone"); });
                co_await std::move(failing);
            } catch (const std::runtime_error& e) {
                caught = e.what();
            }
        },
        asio::detached);
    context.run();
    EXPECT_EQ(caught, "disk gone");
}

// The run time's run() does not end while a job is out, and the count of jobs
// is zero only once the job has let go of it.
TEST(Blocking, AJobOutKeepsTheRunTimeGoingAndIsCountedUntilItLetsGo)
{
    asio::io_context context(1);
    asio::io_context other(1);
    EXPECT_TRUE(wait_for_blocking_jobs(context, 0ms));
    Latch latch;
    bool finished = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            auto running = run_blocking_void([&] { latch.wait(); });
            co_await std::move(running);
            finished = true;
        },
        asio::detached);
    std::thread runner([&] { context.run(); });
    // The job is out: it stays counted while held.
    while (wait_for_blocking_jobs(context, 0ms))
        std::this_thread::yield();
    EXPECT_FALSE(wait_for_blocking_jobs(context, 50ms));
    // Another run time's jobs are its own.
    EXPECT_TRUE(wait_for_blocking_jobs(other, 0ms));
    latch.open();
    runner.join();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(wait_for_blocking_jobs(context, 60s));
}

} // namespace
} // namespace stallwick::platform
