#pragma once

// A lock for coroutines: a coroutine that finds it held is suspended, never
// its thread, and is resumed on its own executor when the lock is handed to
// it. Waiters get the lock in the order they asked. A waiter that is
// cancelled still waits for its turn (and then gives the lock up at once), so
// the lock must only be held for bounded work.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace stallwick::proxmox {

class AsyncLock {
public:
    // Holds the lock until it is destroyed; moving hands it over.
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : m_lock(std::exchange(other.m_lock, nullptr))
        {
        }
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

    private:
        friend class AsyncLock;
        explicit Guard(AsyncLock* lock)
            : m_lock(lock)
        {
        }
        AsyncLock* m_lock;
    };

    AsyncLock() = default;
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    boost::asio::awaitable<Guard> lock();

private:
    void release();

    std::mutex m_state; // held only to look at the fields below, never across a suspension
    bool m_held = false;
    std::deque<std::move_only_function<void()>> m_waiters; // each resumes one waiting coroutine
};

} // namespace stallwick::proxmox
