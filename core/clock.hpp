#pragma once

// The monotonic clock a session reads and sleeps on; tests put in their own.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace stallwick::core {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Suspends the calling coroutine for `pause` without holding a thread.
    virtual boost::asio::awaitable<void> sleep(duration pause) = 0;
};

// std::chrono::steady_clock, sleeping on an Asio timer of the caller's executor.
std::shared_ptr<Clock> steady_clock();

// now + limit, clamped to the clock's range instead of overflowing.
Clock::time_point deadline_after(Clock::time_point now, Clock::duration limit);

} // namespace stallwick::core
