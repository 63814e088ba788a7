#include "platform/blocking.hpp"

#include "platform/run_time.hpp"
#include "platform/run_time_owner.hpp"
#include "platform/within.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>

namespace stallwick::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A job that waits until the test lets it go.
class Latch {
public:
    // True when let go, false when a minute passed first.
    bool wait()
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, 60s, [this] { return m_open; });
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

namespace stallwick::platform {
namespace {

// Copies of the caller's executor that a job let go of only after it counted as ended: the
// run time they belong to may be gone by then.
std::atomic<int> late_copies { 0 };
std::atomic<std::thread::id> callers_thread {};
std::atomic<asio::io_context*> callers_context { nullptr };

// The executor of the run time, noting each copy destroyed off the caller's thread once no
// job is out any more.
template <class Inner> struct Watched {
    Inner inner;

    explicit Watched(Inner executor)
        : inner(std::move(executor))
    {
    }
    Watched(const Watched&) = default;
    Watched(Watched&&) noexcept = default;
    Watched& operator=(const Watched&) = default;
    Watched& operator=(Watched&&) noexcept = default;
    ~Watched()
    {
        if (std::this_thread::get_id() != callers_thread.load() && wait_for_blocking_jobs(*callers_context, 0ms))
            ++late_copies;
    }

    template <class Function> void execute(Function&& function) const
    {
        inner.execute(std::forward<Function>(function));
    }
    template <class Property>
    auto query(const Property& property) const -> decltype(asio::query(std::declval<const Inner&>(), property))
    {
        return asio::query(inner, property);
    }
    template <class Property>
    auto require(const Property& property) const
        -> Watched<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>>
    {
        return Watched<std::decay_t<decltype(asio::require(inner, property))>>(asio::require(inner, property));
    }
    template <class Property>
    auto prefer(const Property& property) const
        -> Watched<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>>
    {
        return Watched<std::decay_t<decltype(asio::prefer(inner, property))>>(asio::prefer(inner, property));
    }
    bool operator==(const Watched& other) const noexcept { return inner == other.inner; }
    bool operator!=(const Watched& other) const noexcept { return inner != other.inner; }
};

// A task whose executor is not the run time's own (a strand, say) gives the job copies of
// it; the job drops them before it counts as ended, so a program that destroys its run time
// once no job is out destroys nothing a job still holds.
TEST(Blocking, AJobLetsGoOfTheCallersExecutorBeforeItCountsAsEnded)
{
    callers_thread = std::this_thread::get_id();
    late_copies = 0;
    for (int round = 0; round < 50; ++round) {
        asio::io_context context(1);
        callers_context = &context;
        const asio::any_io_executor executor { Watched(context.get_executor()) };
        asio::co_spawn(
            executor,
            []() -> asio::awaitable<void> {
                auto running = run_blocking_void([] {});
                co_await std::move(running);
            },
            asio::detached);
        context.run();
        ASSERT_TRUE(wait_for_blocking_jobs(context, 60s));
    }
    EXPECT_EQ(late_copies.load(), 0);
}

} // namespace
TEST(Blocking, JobsThatWaitLongDoNotHoldBackTheNext)
{
    // Four jobs that wait until a fifth has run: a pool of fixed size smaller than five
    // would never run that one.
    asio::io_context context(1);
    Latch latch;
    int let_go = 0;
    bool last_ran = false;
    auto waiting = [&]() -> asio::awaitable<void> {
        auto job = run_blocking([&] { return latch.wait(); });
        const bool opened = co_await std::move(job);
        if (opened)
            ++let_go;
    };
    for (int i = 0; i < 4; ++i)
        asio::co_spawn(context, waiting(), asio::detached);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            auto job = run_blocking_void([&] { latch.open(); });
            co_await std::move(job);
            last_ran = true;
        },
        asio::detached);
    context.run();
    EXPECT_TRUE(last_ran);
    EXPECT_EQ(let_go, 4) << "a waiting job held the pool until its own wait gave up";
}

} // namespace stallwick::platform

namespace stallwick::platform {
namespace {

// Waits on its stop token for at most a minute; answers whether it was stopped.
bool wait_for_stop(const std::stop_token& stop)
{
    std::mutex lock;
    std::condition_variable_any changed;
    std::unique_lock held(lock);
    (void)changed.wait_for(held, stop, 60s, [] { return false; });
    return stop.stop_requested();
}

// A job hears every kind of stop of the work that awaits it, is counted with the owner's work
// while out, and its answer reaches the awaiting task as a value.
TEST(Blocking, AJobHearsTheStopOfItsTaskOfATimeLimitAndOfItsOwner)
{
    enum class Stop { task_cancelled, time_limit, owner_stops };
    for (const Stop how : { Stop::task_cancelled, Stop::time_limit, Stop::owner_stops }) {
        SCOPED_TRACE(static_cast<int>(how));
        auto started = RunTime::start("blocking-test", 2, {});
        ASSERT_TRUE(started);
        auto& context = (*started)->context();
        std::atomic<bool> job_started = false;
        std::promise<std::optional<bool>> answered;
        auto work = [&]() -> asio::awaitable<void> {
            auto stopped = [&](std::stop_token stop) {
                job_started = true;
                return wait_for_stop(stop);
            };
            if (how == Stop::time_limit) {
                auto limited = within(run_blocking(stopped), 50ms);
                auto answer = co_await std::move(limited);
                answered.set_value(answer);
            } else {
                auto running = run_blocking(stopped);
                const bool answer = co_await std::move(running);
                answered.set_value(answer);
            }
        };
        const OwnedTaskHandle task = spawn_owned(asio::make_strand(context), work());
        while (!job_started)
            std::this_thread::yield();
        EXPECT_GE(owned_work(context), 2u); // the task and its job
        if (how == Stop::task_cancelled)
            task.cancel();
        if (how == Stop::owner_stops) {
            EXPECT_TRUE(stop_owned_work(context, 60s));
        }
        auto answer = answered.get_future();
        ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
        if (how == Stop::time_limit)
            EXPECT_EQ(answer.get(), std::nullopt);
        else
            EXPECT_EQ(answer.get(), std::optional<bool>(true));
        EXPECT_TRUE(wait_for_blocking_jobs(context, 60s));
        EXPECT_TRUE(stop_owned_work(context, 60s));
        EXPECT_EQ(owned_work(context), 0u);
    }
}

// A job that takes no token runs to its end, and a task cancelled meanwhile unwinds after it.
TEST(Blocking, AJobWithoutATokenRunsToItsEnd)
{
    auto started = RunTime::start("blocking-test", 2, {});
    ASSERT_TRUE(started);
    auto& context = (*started)->context();
    Latch latch;
    std::atomic<bool> job_ran = false;
    std::atomic<bool> went_on = false;
    auto work = [&]() -> asio::awaitable<void> {
        auto running = run_blocking([&] {
            latch.wait();
            job_ran = true;
        });
        co_await std::move(running);
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
        went_on = true;
    };
    std::promise<void> ended;
    const OwnedTaskHandle task
        = spawn_owned(asio::make_strand(context), work(), [&](std::exception_ptr) { ended.set_value(); });
    while (owned_work(context) < 2)
        std::this_thread::yield();
    task.cancel();
    latch.open();
    ASSERT_EQ(ended.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(job_ran);
    EXPECT_FALSE(went_on);
}

} // namespace
} // namespace stallwick::platform
