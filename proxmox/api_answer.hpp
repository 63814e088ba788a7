#pragma once

// How one answer of the Proxmox JSON interface becomes its "data" value or a
// provider error.

#include "provider-api/error.hpp"
#include "proxmox/http_client.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace stallwick::proxmox {

// 2xx: the "data" member of the JSON answer (null when there is none), or
// bad_answer "the answer was not JSON" (or "the answer was nested too deeply
// to read", beyond 512 levels of lists and objects). Any other status: the server's
// "message" and "errors", or the first line of a plain-text body, or a fixed
// text; 401 is auth, 403 forbidden, 404 (or a message saying "does not exist"
// or "no such") not_found, everything else refused.
std::expected<nlohmann::json, provider::ProviderError> read_answer(const HttpResponse& answer);

} // namespace stallwick::proxmox
