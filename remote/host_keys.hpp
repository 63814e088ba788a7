#pragma once

// Reading a host's SSH keys with the key scanner and pinning the one that
// matches the saved fingerprint into the connection's private known-hosts
// file, before ssh is first used with it.

#include "provider-api/error.hpp"
#include "remote/remote_host.hpp"
#include "remote/ssh_checks.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace stallwick::remote {

// The key scanner's output for host:port within 20 seconds. Kind unreachable
// "ssh-keyscan could not be run: {}", or timeout "asking {} for its SSH key".
boost::asio::awaitable<std::expected<std::string, provider::ProviderError>> scan_host_keys(
    std::string host, std::uint16_t port);

// Without host, fingerprint or pinned file: success, nothing done. Else scans the host and
// writes the key line whose fingerprint equals the saved one into the pinned file (replaced
// whole). Kinds: invalid (host, unwritable file), unreachable (no key), untrusted (no match),
// and the scan's own failures.
boost::asio::awaitable<std::expected<void, provider::ProviderError>> pin_host_key(RemoteHost remote);

// pin_host_key unless the pinned file is there already: ssh with a saved fingerprint trusts
// nothing but that file, so every run before it is written would fail as "unknown key".
boost::asio::awaitable<std::expected<void, provider::ProviderError>> pin_host_key_if_missing(RemoteHost remote);

// The same scan and comparison, writing nothing: succeeds when the host still shows the saved
// key (or nothing is saved), else the same failures.
boost::asio::awaitable<std::expected<void, provider::ProviderError>> check_host_key(RemoteHost remote);

} // namespace stallwick::remote
