#pragma once

// Waiting in coroutines with a limit: work raced against a timer, and a condition looked at
// again every few milliseconds until it holds.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace stallwick::platform {

// The work's value, or none when `limit` passed first; the work is then cancelled.
template <class T>
boost::asio::awaitable<std::optional<T>> within(
    boost::asio::awaitable<T> work, std::chrono::steady_clock::duration limit)
{
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto waiting = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto race = std::move(work) || std::move(waiting);
    auto outcome = co_await std::move(race);
    if (outcome.index() != 0)
        co_return std::nullopt;
    co_return std::get<0>(std::move(outcome));
}

// Asks `holds` every `step` until it says true (true), or until `deadline` passes (false).
template <class Condition>
boost::asio::awaitable<bool> poll_until(std::chrono::steady_clock::time_point deadline, Condition holds,
    std::chrono::milliseconds step = std::chrono::milliseconds(5))
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        timer.expires_after(step);
        auto waiting = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_await std::move(waiting);
    }
    co_return true;
}

} // namespace stallwick::platform
