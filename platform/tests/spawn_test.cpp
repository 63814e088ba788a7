#include "platform/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace stallwick::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A run time on one thread of its own: what runs on it runs one thing at a time, as on a strand.
class OneThread {
public:
    OneThread()
        : m_thread([this] { context.run(); })
    {
    }
    OneThread(const OneThread&) = delete;
    OneThread& operator=(const OneThread&) = delete;
    ~OneThread()
    {
        m_work.reset();
        m_thread.join();
    }

    asio::any_io_executor executor() { return context.get_executor(); }

    asio::io_context context { 1 };

private:
    asio::executor_work_guard<asio::io_context::executor_type> m_work = asio::make_work_guard(context);
    std::thread m_thread;
};

// Something that happens once; wait() blocks its thread until it has, or a minute has passed.
class Happened {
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
        return m_changed.wait_for(lock, 60s, [this] { return m_set; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_set = false;
};

// Asio keeps two freed blocks of cancellation memory per thread for reuse. With both places
// taken, the next block freed on this thread goes back to the heap, where AddressSanitizer
// sees a late read of it.
void fill_cancellation_cache()
{
    asio::cancellation_signal first;
    asio::cancellation_signal second;
    first.slot().assign([](asio::cancellation_type) {});
    second.slot().assign([](asio::cancellation_type) {});
}

// The caller's coroutine: awaits `work` spawned on `executor`, then says it has its answer.
asio::awaitable<int> await_spawned(asio::any_io_executor executor, asio::awaitable<int> work, Happened& answered)
{
    auto spawned = spawn(executor, std::move(work), asio::use_awaitable);
    const int value = co_await std::move(spawned);
    answered.set();
    co_return value;
}

// The task ends on its thread while the caller, on another, is cancelled: the cancellation
// is then on its way to the task's thread when the caller already has the answer and has let
// go of its slot. It must arrive there harmlessly, after the caller is done.
TEST(Spawn, ACancellationOnItsWayToAnEndedTaskArrivesHarmlessly)
{
    OneThread caller_side;
    OneThread task_side;
    asio::cancellation_signal caller_stop; // emitted on the caller's thread only
    Happened answered;
    Happened task_side_free;
    Happened done;
    std::optional<int> answer;
    std::exception_ptr failure;

    auto task = [&]() -> asio::awaitable<int> {
        auto moving = asio::post(task_side.executor(), asio::use_awaitable);
        co_await std::move(moving);
        // Queued before the answer on the caller's thread: the stop comes first, and the
        // cancellation it sends to this thread waits behind the hold until the caller has
        // its answer.
        asio::post(caller_side.executor(), [&] {
            caller_stop.emit(asio::cancellation_type::terminal);
            fill_cancellation_cache();
        });
        asio::post(task_side.executor(), [&] {
            (void)answered.wait();
            task_side_free.set();
        });
        co_return 7;
    };
    asio::post(caller_side.executor(), [&] {
        spawn(caller_side.executor(), await_spawned(task_side.executor(), task(), answered),
            asio::bind_cancellation_slot(caller_stop.slot(), [&](std::exception_ptr e, int value) {
                failure = e;
                answer = value;
                done.set();
            }));
    });
    ASSERT_TRUE(done.wait());
    ASSERT_TRUE(task_side_free.wait());
    // Whatever the cancellation does on the task's thread has run once this has.
    Happened drained;
    asio::post(task_side.executor(), [&] { drained.set(); });
    ASSERT_TRUE(drained.wait());
    EXPECT_FALSE(failure);
    EXPECT_EQ(answer, 7);
}

// A cancellation of the caller reaches the task's own wait, on the task's thread, and the
// task's failure comes back to the caller on the caller's thread.
TEST(Spawn, TheCallersCancellationStopsTheTaskOnItsOwnThread)
{
    OneThread caller_side;
    OneThread task_side;
    asio::cancellation_signal caller_stop;
    Happened waiting;
    Happened done;
    boost::system::error_code stopped_with;
    bool stopped_on_task_side = false;
    bool answered_on_caller_side = false;

    auto task = [&]() -> asio::awaitable<void> {
        asio::steady_timer never(co_await asio::this_coro::executor, 1h);
        auto wait = never.async_wait(asio::as_tuple(asio::use_awaitable));
        waiting.set();
        auto [error] = co_await std::move(wait);
        stopped_with = error;
        stopped_on_task_side = task_side.context.get_executor().running_in_this_thread();
    };
    asio::post(caller_side.executor(), [&] {
        spawn(task_side.executor(), task(),
            asio::bind_cancellation_slot(
                caller_stop.slot(), asio::bind_executor(caller_side.executor(), [&](std::exception_ptr) {
                    answered_on_caller_side = caller_side.context.get_executor().running_in_this_thread();
                    done.set();
                })));
    });
    ASSERT_TRUE(waiting.wait());
    asio::post(caller_side.executor(), [&] { caller_stop.emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(stopped_with, asio::error::operation_aborted);
    EXPECT_TRUE(stopped_on_task_side);
    EXPECT_TRUE(answered_on_caller_side);
}

} // namespace
} // namespace stallwick::platform
