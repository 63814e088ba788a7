#pragma once

// Sorting a failed run of ssh, sftp or virsh into a provider error by the
// phrases OpenSSH and libvirt print, keeping the program's own words.

#include "provider-api/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stallwick::remote {

// What a refusal of access is told with, chosen by the kind of host the caller drives.
enum class AccessAdvice : std::uint8_t {
    libvirt_group, // ". For qemu:///system the user must be in the libvirt group" after the message
    none, // the message alone
};

// The error output's lines trimmed, without leading "error: " and without empty lines and
// ssh's "Warning: Permanently added" notes, joined with "; ".
std::string run_error_message(std::string_view error_output);

// True when ssh's error output says, in ssh's own words, that a session that was up went away
// (the host closed it, or the link broke), so the remote command may have been cut part-way.
// A remote virsh's own "Broken pipe" towards its daemon is not counted.
bool says_connection_lost(std::string_view error_output);

// The error of a run that its caller stopped (Ctrl+C, a closed page): kind invalid, shown as it
// is, "stopped while <doing>", such as "stopped while libvirt ran \"vol-upload\"".
provider::ProviderError stopped_error(std::string_view doing);

// True for an error made by stopped_error, also with words added after it.
bool is_stopped_error(const provider::ProviderError& error);

// The error of a program that a signal ended (not one the run time sent), on this computer or
// (as "virsh on <host>") on the host:
// kind unreachable, "<program> was ended by signal N (<name>) before it had finished".
provider::ProviderError ended_by_signal(std::string_view program, int signal);

// True when the error says that the link to libvirt went away while the command ran (the ssh
// connection was lost, libvirt's daemon ended mid-call), that it ran past its limit, that a
// signal ended it (ended_by_signal), or that it was stopped (stopped_error): a change may then
// have been made all the same.
bool may_have_run(const provider::ProviderError& error);

// True when a run over SSH (`over_ssh` present) ended on a lost connection: ssh says so, or it
// ended with its own code 255 and said nothing. What was sent may have reached the host.
bool is_lost_connection(
    std::optional<int> exit_code, std::string_view error_output, const std::optional<std::string>& over_ssh);

// Always an error. `over_ssh` is the remote's host: present when the program ran on another
// host through ssh or sftp, which lets ssh's own phrases count, and its exit code 255 with
// nothing said tell a lost connection. `advice` follows the message of a refused access.
provider::ProviderError classify_virsh_error(std::optional<int> exit_code, std::string_view error_output,
    const std::optional<std::string>& over_ssh, AccessAdvice advice);

} // namespace stallwick::remote
