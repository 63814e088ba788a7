/*
 * Supplies the real clock: sleep turns its pause into a deadline with deadline_after and waits on
 * a timer for it.
 */
#include "core/clock.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace stallwick::core {

namespace {

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }

    boost::asio::awaitable<void> sleep(duration pause) override
    {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_at(deadline_after(now(), pause));
        boost::system::error_code ignored;
        // A cancelled wait lands in `ignored` instead of being thrown, so sleep then returns early
        // without an error.
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
};

} // namespace

std::shared_ptr<Clock> steady_clock()
{
    // Never destroyed: tasks may still read it while the program ends.
    static const auto* const clock = new std::shared_ptr<Clock>(std::make_shared<SteadyClock>());
    return *clock;
}

Clock::time_point deadline_after(Clock::time_point now, Clock::duration limit)
{
    // A zero or negative limit means a deadline that is already due.
    if (limit <= Clock::duration::zero())
        return now;
    // Compares with the room left after now, because adding first could overflow.
    if (limit > Clock::time_point::max() - now)
        return Clock::time_point::max();
    return now + limit;
}

} // namespace stallwick::core
