/*
 * Lets one thread stop a call that another is making, in three ways together: a flag that wakes
 * pause, a shutdown of the call's socket, and its GCancellable. One lock orders begin_sending
 * against cancel, so the answer cancel gives about the request is final.
 */
#include "platform/keyring_call_cancel.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace stallwick::platform::keyring {

CallCancel::CallCancel()
    : m_cancellable(api().g_cancellable_new())
{
}

CallCancel::~CallCancel()
{
    end_socket();
    api().g_object_unref(m_cancellable);
}

void CallCancel::watch_socket(int fd)
{
    const std::lock_guard lock(m_lock);
    m_socket = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Covers a cancel that came before there was a socket for it to shut down.
    if (m_cancelled && m_socket >= 0)
        ::shutdown(m_socket, SHUT_RDWR);
}

void CallCancel::end_socket()
{
    const std::lock_guard lock(m_lock);
    if (m_socket < 0)
        return;
    ::shutdown(m_socket, SHUT_RDWR);
    ::close(m_socket);
    m_socket = -1;
}

bool CallCancel::begin_sending()
{
    const std::lock_guard lock(m_lock);
    if (m_cancelled)
        return false;
    m_sent = true;
    return true;
}

bool CallCancel::cancel()
{
    bool sent = false;
    {
        const std::lock_guard lock(m_lock);
        m_cancelled = true;
        sent = m_sent;
        if (m_socket >= 0)
            ::shutdown(m_socket, SHUT_RDWR);
    }
    m_woken.notify_all();
    // Runs with the lock released, because g_cancellable_cancel calls the connected handlers on
    // this thread.
    api().g_cancellable_cancel(m_cancellable);
    return sent;
}

bool CallCancel::pause(std::chrono::milliseconds pause)
{
    std::unique_lock lock(m_lock);
    return m_woken.wait_for(lock, pause, [this] { return m_cancelled; });
}

CredentialError cancelled()
{
    return { CredentialErrorKind::unavailable, "the call to the credential store was cancelled" };
}

} // namespace stallwick::platform::keyring
