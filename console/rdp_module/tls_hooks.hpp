#pragma once

// FreeRDP's TLS client, as the module changes it: its tls_connect is answered here first
// (through the dynamic linker), with the host's name in the ClientHello and the module's
// watches in the stream.

#include <string>

namespace stallwick::rdp_module {

// The name the ClientHello gives: the host's when it is a DNS name or an IP address,
// else "hyper-v".
std::string tls_server_name(const std::string& server);

} // namespace stallwick::rdp_module
