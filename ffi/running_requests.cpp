/*
 * Keeps a table of running requests and stops them by id or by connection. A request passes
 * through add, started and ended, tied together by the key that add returns. m_lock guards the
 * table, but tasks are cancelled and waiters woken only after it is released, so either may call
 * back in without deadlock.
 */
#include "ffi/running_requests.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>

namespace stallwick::ffi {

namespace asio = boost::asio;

RunningRequests::Key RunningRequests::add(std::uint64_t id, std::optional<std::string> connection)
{
    const std::lock_guard lock(m_lock);
    // Entries go by this counter, not by id, so two requests with the same id stay apart.
    const Key key = ++m_next;
    auto& entry = m_entries[key];
    entry.id = id;
    entry.connection = std::move(connection);
    return key;
}

void RunningRequests::started(Key key, const platform::OwnedTaskHandle& task)
{
    bool stop_now = false;
    {
        const std::lock_guard lock(m_lock);
        const auto found = m_entries.find(key);
        if (found == m_entries.end())
            return;
        found->second.task = task;
        // A stop may come between add and started, before there is a task to cancel; the entry
        // remembers it and the cancel follows here.
        stop_now = found->second.stop_asked;
    }
    if (stop_now)
        task.cancel();
}

void RunningRequests::ended(Key key)
{
    std::vector<std::function<void()>> waiting;
    {
        const std::lock_guard lock(m_lock);
        const auto found = m_entries.find(key);
        if (found == m_entries.end())
            return;
        // Moved out before the erase, which destroys the entry.
        waiting = std::move(found->second.on_end);
        m_entries.erase(found);
    }
    for (const auto& wake : waiting)
        wake();
}

void RunningRequests::stop(std::uint64_t id)
{
    std::vector<platform::OwnedTaskHandle> stopping;
    {
        const std::lock_guard lock(m_lock);
        for (auto& [key, entry] : m_entries) {
            if (entry.id != id)
                continue;
            entry.stop_asked = true;
            stopping.push_back(entry.task);
        }
    }
    for (const auto& task : stopping)
        task.cancel();
}

asio::awaitable<bool> RunningRequests::stop_connection(
    std::string_view connection, Key except, std::chrono::milliseconds limit)
{
    const auto executor = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each stopped request that ends wakes this wait, on its executor (a strand), so a wake
    // that comes between the check below and the wait still reaches the wait.
    const auto wake = std::make_shared<asio::steady_timer>(executor, deadline);
    // Held weakly: a request that outlasts the wait finds no timer and does nothing.
    const auto waker = [weak = std::weak_ptr<asio::steady_timer>(wake), executor] {
        asio::post(executor, [weak] {
            if (const auto timer = weak.lock())
                timer->cancel();
        });
    };
    std::vector<Key> stopping;
    std::vector<platform::OwnedTaskHandle> tasks;
    {
        const std::lock_guard lock(m_lock);
        for (auto& [key, entry] : m_entries) {
            // The caller's own key is skipped, or it would wait for its own end. An entry without
            // a connection never matches.
            if (key == except || entry.connection != connection)
                continue;
            entry.stop_asked = true;
            stopping.push_back(key);
            tasks.push_back(entry.task);
            // Registered under the same lock that finds the entry, so its end can't slip by
            // unnoticed.
            entry.on_end.emplace_back(waker);
        }
    }
    for (const auto& task : tasks)
        task.cancel();
    const auto any_left = [&] {
        const std::lock_guard lock(m_lock);
        return std::any_of(stopping.begin(), stopping.end(), [&](Key key) { return m_entries.contains(key); });
    };
    while (any_left()) {
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        wake->expires_at(deadline);
        // A wake cancels the timer; as_tuple returns that as a value instead of throwing, and the
        // loop checks again.
        co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
}

} // namespace stallwick::ffi
