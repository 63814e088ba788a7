#pragma once

// Turning the name of a saved connection into an open session.

#include "core/secrets.hpp"
#include "core/session.hpp"

#include <memory>
#include <string_view>

namespace stallwick::cli {

// Finds the saved connection called exactly `name`, reads its secret, and opens a session
// with the audit log of the data folder (none without a data folder). Asks no server and
// never prompts. Errors: "cannot find the settings folder", "there is no connection called
// \"{}\"", the connections file's reading errors, the secret store's errors, and the
// refusals of open_session.
core::CoreResult<std::unique_ptr<core::Session>> open_connection(std::string_view name);

// The same with the secret store given, for tests.
core::CoreResult<std::unique_ptr<core::Session>> open_connection(std::string_view name, core::SecretStore& secrets);

} // namespace stallwick::cli
