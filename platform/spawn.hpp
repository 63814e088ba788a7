#pragma once

// Work started as a task of its own on an executor, as Asio's co_spawn starts it, but with
// the caller's cancellation passed on soundly. Asio 1.81's co_spawn hands a cancellation on
// to the work's executor (when the caller is elsewhere: another strand) as a plain pointer
// to a signal that lives in the caller's slot; the caller frees it as soon as the work's
// answer reaches it, so a cancellation still on its way then reads freed memory. Here the
// signal the work listens to is held by everything that can still reach it: the caller's
// slot, each cancellation on its way, and the answer's handler; and it is emitted only on
// the work's executor, which must be a strand (or a run time of one thread), as Asio asks.
// Every co_spawn whose token may carry a cancellation slot goes through here. The sides of
// && and || need none of it: Asio starts them on the caller's own executor, with no executor
// of their own to carry a cancellation to, so it reaches them at once where it is emitted.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace stallwick::platform {

namespace spawn_detail {

// The signal a spawned task listens to, and the executor it is emitted on.
struct TaskSignal {
    explicit TaskSignal(boost::asio::any_io_executor on)
        : executor(std::move(on))
    {
    }
    const boost::asio::any_io_executor executor;
    boost::asio::cancellation_signal signal; // emitted only on `executor`
};

// Sits in the caller's slot and carries a cancellation to the task's executor; what it
// carries holds the signal until it has been emitted there.
class ForwardCancellation {
public:
    explicit ForwardCancellation(std::shared_ptr<TaskSignal> task)
        : m_task(std::move(task))
    {
    }

    void operator()(boost::asio::cancellation_type_t type)
    {
        // The caller may clear its slot, and so end this object, before the emit has run.
        std::shared_ptr<TaskSignal> task = m_task;
        const boost::asio::any_io_executor on = task->executor;
        boost::asio::dispatch(on, [task = std::move(task), type] { task->signal.emit(type); });
    }

private:
    std::shared_ptr<TaskSignal> m_task;
};

template <class T> struct Completion {
    using type = void(std::exception_ptr, T);
};
template <> struct Completion<void> {
    using type = void(std::exception_ptr);
};

template <class T, class Handler>
void start(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> work, Handler handler)
{
    auto task = std::make_shared<TaskSignal>(executor);
    auto outer = boost::asio::get_associated_cancellation_slot(handler);
    if (outer.is_connected())
        outer.template emplace<ForwardCancellation>(task);
    // Asio's co_spawn puts its own forwarder in the task's slot, where it lives as long as
    // the task's signal; the answer's handler holds that signal until the caller has it.
    const auto answer_on = boost::asio::get_associated_executor(handler, executor);
    auto slot = task->signal.slot();
    boost::asio::co_spawn(executor, std::move(work),
        boost::asio::bind_cancellation_slot(slot,
            boost::asio::bind_executor(
                answer_on, [handler = std::move(handler), task = std::move(task)](auto&&... answer) mutable {
                    std::move(handler)(std::forward<decltype(answer)>(answer)...);
                })));
}

// A function's awaitable, with the function kept alive for as long as it runs.
template <class Function> std::invoke_result_t<Function&> call(Function function)
{
    auto work = function();
    co_return co_await std::move(work);
}

} // namespace spawn_detail

// Starts `work` on `executor` (a strand); `token` gets the work's failure (or null) and its
// value, as from co_spawn. A cancellation of the token's slot reaches the work on `executor`.
template <class T, class Token>
auto spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> work, Token&& token)
{
    using Signature = typename spawn_detail::Completion<T>::type;
    return boost::asio::async_initiate<Token, Signature>(
        [executor](auto handler, boost::asio::awaitable<T> started) {
            spawn_detail::start(executor, std::move(started), std::move(handler));
        },
        token, std::move(work));
}

// The same for a function that gives the work; the function lives until the work has ended.
template <class Function, class Token>
requires std::is_invocable_v<Function&>
auto spawn(const boost::asio::any_io_executor& executor, Function function, Token&& token)
{
    return platform::spawn(executor, spawn_detail::call(std::move(function)), std::forward<Token>(token));
}

} // namespace stallwick::platform
