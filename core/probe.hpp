#pragma once

// Asking a new server for the identity to pin with its connection, without
// signing in and without trusting what it shows.

#include "core/error.hpp"
#include "provider-api/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace stallwick::core {

struct ProbeLimits {
    // How long the key scanner may run before it is stopped.
    std::chrono::steady_clock::duration keyscan = std::chrono::seconds(20);
};

// The fingerprint a saved connection of that kind pins.
//   libvirt, hyperv: the host's SSH key as "SHA256:" and 43 base64 characters,
//     read with the key scanner (the Ed25519 key when the host offers one,
//     else the first key it shows). The host is trimmed; port 0 means 22.
//   every other kind: the SHA-256 of the certificate the HTTPS interface
//     shows, as 32 upper-case hexadecimal pairs joined by ':'. Host and port
//     are used as given; any HTTP answer to "/version" will do.
// Fails with kind provider only: invalid for a host that is not a host name,
// timeout when the key scanner runs out of time, unreachable when it cannot
// be run or shows no key, bad_answer when no certificate was seen, and the
// errors of the HTTPS address check and request as they come.
// Sends no user name, password or token; saves and changes nothing.
boost::asio::awaitable<std::expected<std::string, CoreError>> probe_fingerprint(
    provider::ProviderKind kind, std::string host, std::uint16_t port, ProbeLimits limits = {});

} // namespace stallwick::core
