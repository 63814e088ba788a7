#pragma once

// Reading the change an "apply" request names: its "change" member selects the kind, whose
// members are read in their order. Every failure is config "request: {detail}".

#include "core/changes.hpp"
#include "core/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>

namespace stallwick::ffi {

// The change, or the first reading error ("request: unknown change", "request: missing
// name", "request: guest: missing field `node`" ...).
std::expected<core::Change, core::CoreError> read_change_request(const nlohmann::json& request);

} // namespace stallwick::ffi
