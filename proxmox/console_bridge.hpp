#pragma once

// The console of a Proxmox VE guest: the server hands out a one-time VNC
// ticket and serves the guest's screen only through a websocket on its HTTPS
// port, while the console client speaks RFB over a plain stream. So the
// console opens the websocket, makes a connected pair of local streams,
// answers one of them and joins the other to the websocket in a task of its
// own, which lives until either side closes.

#include "provider-api/provider.hpp"
#include "proxmox/proxmox_client.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace stallwick::proxmox {

// What the vncproxy answer grants: the port to ask the websocket for and the
// ticket that is both its query and the VNC password.
struct ConsoleGrant {
    std::uint16_t port = 0;
    std::string ticket;
    bool operator==(const ConsoleGrant&) const = default;
};

// "port" a whole number (or a text of digits with an optional '+') from 1 to
// 65535 and "ticket" a text; else bad_answer "no console port or ticket in
// the answer".
std::expected<ConsoleGrant, provider::ProviderError> read_console_grant(const nlohmann::json& data);

// "/api2/json{guest path}/vncwebsocket?port={}&vncticket={}", the ticket
// percent-encoded.
std::string console_target(std::string_view guest_path, const ConsoleGrant& grant);

// Every byte a TAB or from 32 to 126.
bool is_header_value_text(std::string_view text);

// The provider's console operation: checks the guest is not stopped, asks for
// a grant, opens the websocket (8 seconds for each of the TCP connection, the
// TLS handshake and the websocket handshake) and answers the first stream of
// a local pair, with the grant's ticket as the VNC password. Errors: refused
// for a stopped guest, auth or forbidden when the websocket is refused, untrusted
// for the certificate, unreachable or timeout for the connection, bad_answer
// for a grant of the wrong shape, and the errors of the reads it makes.
provider::Async<provider::ConsoleLink> open_console(
    std::shared_ptr<const ProxmoxClient> client, provider::GuestRef guest);

} // namespace stallwick::proxmox
