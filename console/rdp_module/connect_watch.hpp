#pragma once

#include "console/rdp_module/owner.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <thread>

#include <freerdp/freerdp.h>

namespace stallwick::rdp_module {

using Clock = std::chrono::steady_clock;

constexpr int k_socket_limit_seconds = 30;
// How long the host may say nothing while the connection is made.
constexpr auto k_connect_silence = std::chrono::seconds(k_socket_limit_seconds);

// FreeRDP's connect blocks without a limit of its own: a host that says nothing for the
// limit is cut off, and so is the connect of a console whose owner closed it. Shutting the
// socket down ends a read or write that waits on it; FreeRDP's abort ends the loops that
// only look at the stream now and then (one that waits for the rest of a message that
// began, say).
class ConnectWatch {
public:
    ConnectWatch(freerdp* instance, int socket, const std::atomic<Clock::rep>& last_heard, const Owner& owner)
        : m_thread([this, instance, socket, &last_heard, &owner] {
            std::unique_lock guard(m_lock);
            while (!m_finished.wait_for(guard, k_watch_step, [this] { return m_done; })) {
                const auto quiet = Clock::now() - Clock::time_point(Clock::duration(last_heard.load()));
                m_fired = quiet > k_connect_silence;
                if (m_fired || owner.is_close_asked()) {
                    freerdp_abort_connect(instance);
                    ::shutdown(socket, SHUT_RDWR);
                    return;
                }
            }
        })
    {
    }
    ConnectWatch(const ConnectWatch&) = delete;
    ConnectWatch& operator=(const ConnectWatch&) = delete;
    ~ConnectWatch() { stop(); }

    // True when the host was silent for the limit.
    bool stop()
    {
        {
            std::lock_guard guard(m_lock);
            m_done = true;
        }
        m_finished.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        return m_fired;
    }

private:
    static constexpr auto k_watch_step = std::chrono::milliseconds(20);
    std::mutex m_lock;
    std::condition_variable m_finished;
    bool m_done = false;
    bool m_fired = false;
    std::thread m_thread;
};

} // namespace stallwick::rdp_module
