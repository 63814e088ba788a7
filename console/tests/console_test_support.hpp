#pragma once

// Helpers for console tests: collecting a console's events, counting the
// console threads, and a scripted RFB server on a loopback pair.

#include "console/console_event.hpp"
#include "provider-api/console_link.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace stallwick::console::testing {

using Bytes = std::vector<std::uint8_t>;

// Generous: a sanitized build on a crowded machine takes several times its usual time.
inline constexpr auto k_patience = std::chrono::seconds(60);

// Every event up to and including the closed one; fails the test when the
// console does not end in time.
inline std::vector<ConsoleEvent> events_until_closed(EventQueue& queue)
{
    std::vector<ConsoleEvent> events;
    for (;;) {
        auto event = queue.next(k_patience);
        if (!event) {
            ADD_FAILURE() << "the console did not end in time";
            return events;
        }
        events.push_back(std::move(*event));
        if (is_closed_event(events.back()))
            return events;
    }
}

inline std::vector<std::string> texts_of(const std::vector<ConsoleEvent>& events)
{
    std::vector<std::string> out;
    for (const auto& e : events)
        out.push_back(debug_text(e));
    return out;
}

// Threads of this process whose name is exactly "console".
inline int console_thread_count()
{
    int count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "console")
            ++count;
    }
    return count;
}

// Waits until no console thread is left; false when one stays.
inline bool console_threads_end()
{
    const auto until = std::chrono::steady_clock::now() + k_patience;
    while (console_thread_count() > 0) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline void put_u16(Bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

inline void put_u32(Bytes& out, std::uint32_t value)
{
    put_u16(out, static_cast<std::uint16_t>(value >> 16));
    put_u16(out, static_cast<std::uint16_t>(value));
}

inline Bytes bytes_of(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

inline Bytes u32_bytes(std::uint32_t value)
{
    Bytes out;
    put_u32(out, value);
    return out;
}

// A reason as RFB sends it: length u32, then the bytes.
inline Bytes reason_bytes(std::string_view text)
{
    Bytes out = u32_bytes(static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// ServerInit with 32-bit pixels.
inline Bytes server_init(std::uint16_t width, std::uint16_t height, std::string_view name, std::uint8_t bits = 32)
{
    Bytes out;
    put_u16(out, width);
    put_u16(out, height);
    const Bytes format { bits, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0 };
    out.insert(out.end(), format.begin(), format.end());
    put_u32(out, static_cast<std::uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

struct ScriptStep {
    enum class Kind { send, receive } kind;
    Bytes bytes; // send
    std::size_t count = 0; // receive
};

inline ScriptStep send(Bytes bytes)
{
    return { ScriptStep::Kind::send, std::move(bytes), 0 };
}

inline ScriptStep receive(std::size_t count)
{
    return { ScriptStep::Kind::receive, {}, count };
}

// Plays one RFB server from a script on a thread of its own, keeping what
// the client sent (one piece per receive step). At the end of the script it
// ends its sending side and keeps what else arrives until the client closes.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<ScriptStep> steps)
    {
        auto pair = provider::loopback_pair();
        if (!pair) {
            ADD_FAILURE() << pair.error().message();
            return;
        }
        m_client = std::move(pair->first);
        m_thread = std::thread(
            [this, steps = std::move(steps), server = std::move(pair->second)]() mutable { play(server, steps); });
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    ~ScriptedServer() { finish(); }

    platform::TcpStream client_end() { return std::move(m_client); }

    // Waits for the server to finish; the pieces received, then the rest.
    std::vector<Bytes> received()
    {
        finish();
        std::lock_guard guard(m_lock);
        return m_received;
    }
    Bytes rest()
    {
        finish();
        std::lock_guard guard(m_lock);
        return m_rest;
    }

private:
    void finish()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    void play(platform::TcpStream& server, const std::vector<ScriptStep>& steps)
    {
        timeval limit { static_cast<time_t>(k_patience.count()), 0 };
        ::setsockopt(server.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(server.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        for (const auto& step : steps) {
            if (step.kind == ScriptStep::Kind::send) {
                if (!server.write_all(std::as_bytes(std::span(step.bytes))))
                    return;
                continue;
            }
            Bytes piece(step.count);
            auto got = server.read_exact(std::as_writable_bytes(std::span(piece)));
            std::lock_guard guard(m_lock);
            m_received.push_back(got ? piece : Bytes {});
            if (!got)
                return;
        }
        server.shutdown_send();
        std::array<std::uint8_t, 4096> buffer {};
        for (;;) {
            auto n = server.read_some(std::as_writable_bytes(std::span(buffer)));
            if (!n || *n == 0)
                return;
            std::lock_guard guard(m_lock);
            m_rest.insert(m_rest.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        }
    }

    platform::TcpStream m_client;
    std::mutex m_lock;
    std::vector<Bytes> m_received;
    Bytes m_rest;
    std::thread m_thread;
};

} // namespace stallwick::console::testing
