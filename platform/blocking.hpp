#pragma once

// Blocking work (the readings database, libcurl's mail transfer, the keyring, the
// connections file and its lock, reading the file of an upload, file copies) runs on a
// pool of threads of its own and is awaited, so no worker of the caller's run time waits
// on a disk, a lock or a server. The pool grows while every thread is busy, so a job that
// waits long never holds back the others.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class execution_context;
}

namespace stallwick::platform {

// Runs `work` on the blocking pool and resumes on the caller's executor after it.
// An exception of `work` is thrown again in the caller.
boost::asio::awaitable<void> run_blocking_void(std::move_only_function<void()> work);

// Waits until no job started from `context` (by a task on one of its executors) is
// out on the blocking pool, at most `limit`: the context may be destroyed once
// every such job has let go of it. Answers whether none is left.
bool wait_for_blocking_jobs(boost::asio::execution_context& context, std::chrono::milliseconds limit);

// Runs `work` on the blocking pool and answers what it answered.
template <typename Work> boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Work work)
{
    using Result = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Result>) {
        co_await run_blocking_void(std::move(work));
    } else {
        std::optional<Result> result;
        co_await run_blocking_void([&result, &work] { result.emplace(work()); });
        co_return std::move(*result);
    }
}

} // namespace stallwick::platform
