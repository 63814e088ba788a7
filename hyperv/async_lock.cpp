/*
 * Passes a lock from coroutine to coroutine without freeing it in between: release() marks the
 * first waiter still interested as granted and leaves m_held true, so a newcomer in lock() cannot
 * slip in ahead. m_mutex guards m_held, the queue and each waiter's two flags, and is not held
 * across a co_await.
 */
#include "hyperv/async_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace stallwick::hyperv {

namespace asio = boost::asio;

struct AsyncLock::Waiter {
    // Room for one message lets release() wake a waiter that is queued but has not reached
    // async_receive yet.
    explicit Waiter(const asio::any_io_executor& executor)
        : wake(executor, 1)
    {
    }
    asio::experimental::channel<void(boost::system::error_code)> wake;
    bool granted = false;
    bool gave_up = false;
};

asio::awaitable<AsyncLock::Guard> AsyncLock::lock()
{
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard guard(m_mutex);
        if (!m_held)
            m_held = true;
        else
            m_waiters.push_back(waiter = std::make_shared<Waiter>(executor));
    }
    if (!waiter)
        co_return Guard(this);

    // Dropped while waiting: leave the queue, or pass on a lock that was handed over already.
    struct Leaving {
        AsyncLock* lock;
        std::shared_ptr<Waiter> waiter;
        bool woken = false;
        ~Leaving()
        {
            if (!woken)
                lock->give_up(waiter);
        }
    } leaving { this, waiter };
    auto wait = waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
    // From here the Guard answers for the release; without this line the destructor of leaving
    // would release a second time.
    leaving.woken = true;
    co_return Guard(this);
}

void AsyncLock::release()
{
    std::lock_guard guard(m_mutex);
    while (!m_waiters.empty()) {
        auto next = std::move(m_waiters.front());
        m_waiters.pop_front();
        // give_up() just sets the flag, so dropped waiters stay queued until they are skipped
        // here.
        if (next->gave_up)
            continue;
        next->granted = true;
        next->wake.try_send(boost::system::error_code());
        return;
    }
    m_held = false;
}

void AsyncLock::give_up(const std::shared_ptr<Waiter>& waiter)
{
    bool pass_on = false;
    {
        std::lock_guard guard(m_mutex);
        if (waiter->granted)
            pass_on = true;
        else
            waiter->gave_up = true;
    }
    // release() locks m_mutex itself, and that mutex is not recursive, so the block above must
    // have ended.
    if (pass_on)
        release();
}

} // namespace stallwick::hyperv
