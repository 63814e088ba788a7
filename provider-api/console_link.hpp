#pragma once

#include "platform/socket.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace stallwick::provider {

// Where an RDP console goes: the Hyper-V guest's identifier (sent in the
// preconnection message) and the host the client talks to.
struct RdpTarget {
    std::string vm_id;
    std::string server;
    bool operator==(const RdpTarget&) const = default;
};

// What a provider's console operation answers. Owns its stream, so it is
// moved, never copied; closing the stream ends the console.
struct ConsoleLink {
    platform::TcpStream stream;
    std::optional<std::string> password; // VNC password
    std::optional<RdpTarget> rdp; // present: speak RDP; absent: VNC
};

// Printed forms for logs; the password is never shown.
std::string debug_text(const RdpTarget& target);
std::string debug_text(const ConsoleLink& link);

// Two connected TCP streams on 127.0.0.1: the connecting end first, the
// accepted end second. A stranger that connects to the short-lived listener
// is closed and never becomes part of the pair.
std::expected<std::pair<platform::TcpStream, platform::TcpStream>, std::error_code> loopback_pair();

} // namespace stallwick::provider
