#pragma once

// What stops one call to the keyring, and whether its request had left the program by then.
// Internal to the credential store.

#include "platform/credential_store.hpp"
#include "platform/keyring_library.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace stallwick::platform::keyring {

// What stops one call: its GCancellable, which every step that waits on the bus takes, and its
// bus socket, shut down too, since GLib sends the first message of a new connection (Hello)
// with no way to cancel it. It also knows whether the call's request (the store or the removal)
// has left the program: once it has, the keyring may still carry it out.
class CallCancel {
public:
    CallCancel();
    CallCancel(const CallCancel&) = delete;
    CallCancel& operator=(const CallCancel&) = delete;
    ~CallCancel();

    GCancellable* cancellable() const { return m_cancellable; }

    // The call's bus socket. A copy of its descriptor is kept, so that a shutdown never reaches
    // a descriptor that GLib has closed and the program has used again.
    void watch_socket(int fd);

    // Ends the connection for good once the call is over: the bus sees its end now.
    void end_socket();

    // Called just before the request is sent; false once the call is cancelled, and then
    // nothing is sent.
    bool begin_sending();

    // Stops the call; answers whether its request had left the program (it cannot leave after).
    bool cancel();

    bool is_cancelled() const
    {
        const std::lock_guard lock(m_lock);
        return m_cancelled;
    }

    bool was_sent() const
    {
        const std::lock_guard lock(m_lock);
        return m_sent;
    }

    // Waits `pause`, or less when the call is cancelled meanwhile; answers whether it was.
    bool pause(std::chrono::milliseconds pause);

private:
    GCancellable* m_cancellable;
    mutable std::mutex m_lock;
    std::condition_variable m_woken;
    int m_socket = -1;
    bool m_cancelled = false;
    bool m_sent = false;
};

// unavailable "the call to the credential store was cancelled"
CredentialError cancelled();

} // namespace stallwick::platform::keyring
