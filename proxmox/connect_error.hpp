#pragma once

// What a failed HTTPS request means to the user of a provider.

#include "provider-api/error.hpp"
#include "proxmox/http_client.hpp"

#include <string_view>

namespace stallwick::proxmox {

inline constexpr std::string_view k_unknown_issuer_text = "it is not signed by an authority this computer trusts. "
                                                          "Check the server's fingerprint and save it with the "
                                                          "connection";

// Kind untrusted when the server's certificate or the pinned fingerprint was
// the cause (the text above for an unknown issuer; for a pin mismatch
// k_pin_mismatch_prefix and the fingerprint the server shows), kind
// timeout when a time limit ran out, else kind unreachable with the chain of
// causes ("connecting to 10.0.0.5:8006: connection refused").
provider::ProviderError connect_error_text(const HttpError& error);

} // namespace stallwick::proxmox
