#pragma once

// A lock for coroutines: one holder at a time, waiters served in the order they came. A
// waiter whose coroutine is dropped while it waits gives up its place; one dropped after it
// was handed the lock passes it on.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace stallwick::hyperv {

class AsyncLock {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncLock* lock)
            : m_lock(lock)
        {
        }
        Guard(Guard&& other) noexcept
            : m_lock(std::exchange(other.m_lock, nullptr))
        {
        }
        Guard& operator=(Guard&& other) noexcept
        {
            if (this != &other) {
                unlock();
                m_lock = std::exchange(other.m_lock, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        void unlock()
        {
            if (m_lock)
                std::exchange(m_lock, nullptr)->release();
        }

    private:
        AsyncLock* m_lock = nullptr;
    };

    AsyncLock() = default;
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    // Waits as long as it takes.
    boost::asio::awaitable<Guard> lock();

private:
    struct Waiter;
    void release();
    void give_up(const std::shared_ptr<Waiter>& waiter);

    std::mutex m_mutex;
    bool m_held = false;
    std::deque<std::shared_ptr<Waiter>> m_waiters;
};

} // namespace stallwick::hyperv
