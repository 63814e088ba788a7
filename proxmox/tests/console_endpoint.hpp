#pragma once

// The console side of the Proxmox VE stand-in: it grants consoles on
// POST {guest}/vncproxy and accepts the console websocket (Beast, over the
// stand-in's own TLS connection) on GET {guest}/vncwebsocket, checking the
// port and ticket it granted. Joined to the demo lab's VNC server, the
// websocket carries a real RFB screen. Plug it into FakeApiOptions::take_over;
// the stand-in has checked the cookie or token before.

#include "proxmox/tests/fake_api_server.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace stallwick::proxmox::testing {

enum class ConsoleEndpointMode : std::uint8_t {
    screen, // the websocket joined to the demo lab's VNC server
    echo, // a text message first, then every message sent back as binary
    close_at_once, // a close message right after the handshake
    forbid, // the handshake answered 403
    refuse, // the handshake answered 401
    // The grant is answered, and then the stand-in takes no connection until
    // released: the console's TLS handshake is never answered.
    silent_tls,
    // As silent_tls, with the stand-in's queue of connections not yet taken
    // filled first: the console's TCP connection is never made.
    full_backlog,
    // The websocket's handshake request is read and never answered.
    silent_handshake,
    // One binary message of k_big_message_size bytes (byte i is i % 251), then a close.
    big_message,
    // A binary message of k_before_bad_frame, then a frame header whose 64-bit length has its
    // top bit set (which a websocket forbids), followed by k_after_bad_frame; then whatever
    // the client sends is read until it closes.
    bad_length,
};

inline constexpr const char* k_before_bad_frame = "screen bytes before";
inline constexpr const char* k_after_bad_frame = "bytes after the forbidden header";

// Larger than a websocket's usual limit on one message (16 MiB).
inline constexpr std::size_t k_big_message_size = (17u << 20) + 3;

struct SeenMessage {
    bool binary = true;
    std::size_t size = 0;
    bool operator==(const SeenMessage&) const = default;
};

struct SeenConsole {
    std::string target; // below "/api2/json", with the query
    std::map<std::string, std::string> headers; // names in lower case
    std::vector<SeenMessage> messages; // from the client, in echo mode
    bool closed_by_client = false; // the client sent a close message
    bool hung_up = false; // silent_handshake: the client dropped the connection
    std::uint16_t close_code = 0; // bad_length: the code of the client's close message
};

// The ticket every grant carries: it holds ':', '/', '+' and '='.
inline constexpr const char* k_console_ticket = "PVEVNC:65000000::a/b+c=";
inline constexpr std::uint16_t k_console_port = 5901;
// The text message the echo mode sends first.
inline constexpr const char* k_server_text = "text from the server";

class ConsoleEndpoint {
public:
    explicit ConsoleEndpoint(ConsoleEndpointMode mode = ConsoleEndpointMode::screen)
        : m_mode(mode)
    {
    }
    ConsoleEndpoint(const ConsoleEndpoint&) = delete;
    ConsoleEndpoint& operator=(const ConsoleEndpoint&) = delete;

    // For FakeApiOptions::take_over: answers the two console requests and
    // returns true, leaves every other request to the stand-in. A websocket
    // is served until it ends, on the stand-in's thread.
    bool take_over(const SeenRequest& request, const stallwick::testing::TlsListener::Connection& connection);

    // The websockets served so far, each recorded once it has ended.
    std::vector<SeenConsole> seen() const;
    // Waits until `count` websockets have ended, at most 20 seconds, and
    // gives what was seen then.
    std::vector<SeenConsole> wait_for_ended(std::size_t count) const;
    int grants() const;
    // Lets a silent stand-in go on; it goes on by itself after 60 seconds.
    void release();

private:
    void serve_websocket(const SeenRequest& request, const stallwick::testing::TlsListener::Connection& connection);
    void hold_until_released();

    ConsoleEndpointMode m_mode;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_ended;
    std::condition_variable m_released_signal;
    bool m_released = false;
    std::vector<SeenConsole> m_seen;
    int m_grants = 0;
};

} // namespace stallwick::proxmox::testing
