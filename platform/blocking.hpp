#pragma once

// Blocking work (the readings database, libcurl's mail transfer, the keyring, the
// connections file and its lock, reading the file of an upload, file copies) runs on a
// pool of threads of its own and is awaited, so no worker of the caller's run time waits
// on a disk, a lock or a server. The pool grows while every thread is busy, so a job that
// waits long never holds back the others.
//
// A job is owned work of the caller's run time (platform/run_time_owner.hpp), counted with
// its tasks, and it hears a stop: its std::stop_token is requested when the awaiting task is
// cancelled (a time limit, a command's signal, a closed page) and when the run time's owner
// stops its work. A job that waits listens to the token and answers, as a value, that it was
// stopped; one that takes no token runs to its end.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <concepts>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace boost::asio {
class execution_context;
}

namespace stallwick::platform {

// Runs `work` with the job's stop token on the blocking pool and resumes on the caller's
// executor after it. An exception of `work` is thrown again in the caller.
boost::asio::awaitable<void> run_blocking_job(std::move_only_function<void(std::stop_token)> work);

// The stop token of the blocking job that the calling thread runs, for a wait inside a library
// that calls back into our code (SQLite's busy handler) and so cannot be handed the token; an
// empty one off the blocking pool.
std::stop_token this_job_stop();

namespace detail {
// Sets what this_job_stop() answers on the calling thread: the token `stop` points to, held by
// the caller until it sets another; none with nullptr.
void set_this_job_stop(const std::stop_token* stop);
} // namespace detail

// Waits until no job started from `context` (by a task on one of its executors) is
// out on the blocking pool, at most `limit`: the context may be destroyed once
// every such job has let go of it. Answers whether none is left.
bool wait_for_blocking_jobs(boost::asio::execution_context& context, std::chrono::milliseconds limit);

namespace detail {

template <typename Work> decltype(auto) call_job(Work& work, const std::stop_token& stop)
{
    if constexpr (std::invocable<Work&, std::stop_token>)
        return work(stop);
    else
        return work();
}

template <typename Work> struct JobResult {
    using type = std::invoke_result_t<Work&>;
};
template <typename Work>
requires std::invocable<Work&, std::stop_token>
struct JobResult<Work> {
    using type = std::invoke_result_t<Work&, std::stop_token>;
};

} // namespace detail

// Runs `work` (called with the job's std::stop_token, or with nothing) on the blocking pool
// and answers what it answered; an exception of `work` is thrown again in the caller.
template <typename Work> boost::asio::awaitable<typename detail::JobResult<Work>::type> run_blocking(Work work)
{
    using Result = typename detail::JobResult<Work>::type;
    if constexpr (std::is_void_v<Result>) {
        co_await run_blocking_job([&work](const std::stop_token& stop) { detail::call_job(work, stop); });
    } else {
        std::optional<Result> result;
        co_await run_blocking_job(
            [&result, &work](const std::stop_token& stop) { result.emplace(detail::call_job(work, stop)); });
        co_return std::move(*result);
    }
}

// The same for a job that answers nothing.
template <typename Work> boost::asio::awaitable<void> run_blocking_void(Work work)
{
    co_await run_blocking_job([&work](const std::stop_token& stop) { detail::call_job(work, stop); });
}

} // namespace stallwick::platform
