#pragma once

// Sorting a failed run of ssh, sftp or virsh into a provider error by the
// phrases OpenSSH and libvirt print, keeping the program's own words.

#include "provider-api/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace stallwick::libvirt {

// The error output's lines trimmed, without leading "error: " and without empty lines and
// ssh's "Warning: Permanently added" notes, joined with "; ".
std::string run_error_message(std::string_view error_output);

// True when ssh's error output says, in ssh's own words, that a session that was up went away
// (the host closed it, or the link broke), so the remote command may have been cut part-way.
// A remote virsh's own "Broken pipe" towards its daemon is not counted.
bool says_connection_lost(std::string_view error_output);

// Always an error. `over_ssh` is the remote's host: present when the program ran on another
// host through ssh or sftp, which lets ssh's own phrases count, and its exit code 255 with
// nothing said tell a lost connection.
provider::ProviderError classify_virsh_error(
    std::optional<int> exit_code, std::string_view error_output, const std::optional<std::string>& over_ssh);

} // namespace stallwick::libvirt
