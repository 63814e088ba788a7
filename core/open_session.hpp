#pragma once

#include "core/connections.hpp"
#include "core/session.hpp"

namespace stallwick::core {

// Builds the provider of a saved connection's kind and wraps it in a session.
// Sends nothing to the server. The secret is used by the two Proxmox kinds
// only; a demo connection starts from a fresh lab every time.
CoreResult<std::unique_ptr<Session>> open_session(
    const ConnectionProfile& profile, std::optional<std::string> secret, std::shared_ptr<AuditSink> audit);

} // namespace stallwick::core
