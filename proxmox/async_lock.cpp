#include "proxmox/async_lock.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace stallwick::proxmox {

namespace asio = boost::asio;

AsyncLock::Guard::~Guard()
{
    if (m_lock != nullptr)
        m_lock->release();
}

asio::awaitable<AsyncLock::Guard> AsyncLock::lock()
{
    // Always resumed through a post, whether the lock was free or handed
    // over, so the caller never runs inside another coroutine's release.
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            std::move_only_function<void()> resume
                = [executor, handler = std::move(handler)]() mutable { asio::post(executor, std::move(handler)); };
            std::unique_lock state(m_state);
            if (m_held) {
                m_waiters.push_back(std::move(resume));
                return;
            }
            m_held = true;
            state.unlock();
            resume();
        },
        asio::use_awaitable);
    co_await std::move(waiting);
    co_return Guard(this);
}

void AsyncLock::release()
{
    std::unique_lock state(m_state);
    if (m_waiters.empty()) {
        m_held = false;
        return;
    }
    // The lock passes straight to the first waiter; it stays held.
    auto next = std::move(m_waiters.front());
    m_waiters.pop_front();
    state.unlock();
    next();
}

} // namespace stallwick::proxmox
