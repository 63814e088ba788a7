#pragma once

// Building the provider of a Proxmox VE or Backup Server connection from its
// saved settings. Building sends nothing to the server.

#include "provider-api/provider.hpp"
#include "proxmox/credentials.hpp"
#include "proxmox/fingerprint.hpp"

#include <memory>

namespace stallwick::proxmox {

struct ConnectionSettings {
    std::string host;
    std::uint16_t port = 8006;
    Credentials credentials;
    std::optional<Fingerprint> pin; // none: the certificate must chain to a trusted authority
};

// The Proxmox VE provider over one client of the connection. Refuses, in this
// order, an unusable host (unreachable), TLS settings that cannot be made
// (untrusted, e.g. no trusted authorities without a pin) and a malformed API
// token (auth). A wrong password or an absent server shows with the first read.
provider::Result<std::unique_ptr<provider::Provider>> proxmox_ve_from_connection(const ConnectionSettings& settings);
// The Backup Server provider, checked and built the same way.
provider::Result<std::unique_ptr<provider::Provider>> backup_server_from_connection(const ConnectionSettings& settings);

} // namespace stallwick::proxmox
