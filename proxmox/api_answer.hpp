#pragma once

// How one answer of the Proxmox JSON interface becomes its "data" value or a
// provider error.

#include "provider-api/error.hpp"
#include "proxmox/http_client.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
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

// What read_answer_list hands the elements of a list to.
class ListElementReader {
public:
    virtual ~ListElementReader() = default;
    // Drops what was read so far: a later "data" member of the answer replaces an earlier one.
    virtual void restart() = 0;
    // One element, in the list's order; an error ends the reading of this list.
    virtual std::expected<void, provider::ProviderError> read(const nlohmann::json& element) = 0;
};

// The same as read_answer followed by expect_list(data, what) and `reader.read` of each
// element, with the same results and the same errors (the first element's that failed), but
// a 2xx answer is read as a stream: only one element at a time is ever a document of its own.
std::expected<void, provider::ProviderError> read_answer_list(
    const HttpResponse& answer, std::string_view what, ListElementReader& reader);

} // namespace stallwick::proxmox
