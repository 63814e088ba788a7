#pragma once

// A slow link on loopback: a TCP forwarder that takes connections on a port of 127.0.0.1 and
// passes each to a target port there, holding every piece of data for a fixed time in each
// direction before it goes on. Each direction is a queue: what arrives is stamped with the
// moment it may leave and is written in order once that moment comes, while reading goes on,
// so a stream of pieces is delayed, not slowed down. A new connection reaches the target three
// one-way times after the link took it, and the client's first data no sooner: the time TCP's
// own handshake would take on such a link (the kernel here answers the client at once). One
// thread of its own runs the link.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

namespace stallwick::bench {

class DelayLink {
public:
    // Listens on a free port of 127.0.0.1 and forwards to `target_port` there, each way after
    // `one_way`.
    static std::expected<std::unique_ptr<DelayLink>, std::string> start(
        std::uint16_t target_port, std::chrono::microseconds one_way);
    DelayLink(const DelayLink&) = delete;
    DelayLink& operator=(const DelayLink&) = delete;
    // Closes the listener and every connection, and joins the thread.
    ~DelayLink();

    std::uint16_t port() const { return m_port; }
    // Holds what arrives from now on for `one_way` instead; what waits already keeps its time.
    void set_one_way(std::chrono::microseconds one_way);
    // Connections taken so far (each one a new TCP connection to the target).
    int connections() const { return m_connections.load(); }

    struct State;

private:
    DelayLink() = default;

    std::shared_ptr<State> m_state;
    std::uint16_t m_port = 0;
    std::atomic<int> m_connections { 0 };
    std::thread m_thread;
};

} // namespace stallwick::bench
