#pragma once

#include "provider-api/error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace stallwick::proxmox {

// "https://{host}:{port}/api2/json", the host and port as given. The host must
// have 1 to 253 characters of ASCII letters, digits, '-', '.', ':', '[' and ']';
// otherwise kind unreachable with "\"{host}\" is not a host name or address".
std::expected<std::string, provider::ProviderError> api_base_url(std::string_view host, std::uint16_t port);

} // namespace stallwick::proxmox
