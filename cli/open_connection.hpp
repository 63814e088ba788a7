#pragma once

// Turning the name of a saved connection into an open session.

#include "core/secrets.hpp"
#include "core/session.hpp"

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace stallwick::cli {

// Finds the saved connection called exactly `name`, reads its secret, and opens a session
// with the audit log of the data folder (none without a data folder). Asks no server and
// never prompts. Errors: "cannot find the settings folder", "there is no connection called
// \"{}\"", the connections file's reading errors, the secret store's errors, and the
// refusals of open_session. The file and the keyring are read on the blocking pool, and a
// stop ends the keyring's call.
core::CoreAsync<std::unique_ptr<core::Session>> open_connection(std::string name);

// The same with the secret store given, for tests. Blocks.
core::CoreResult<std::unique_ptr<core::Session>> open_connection(
    std::string_view name, core::SecretStore& secrets, const std::stop_token& stop);

} // namespace stallwick::cli
