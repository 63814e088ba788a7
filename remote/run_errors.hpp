#pragma once

// Sorting a failed run of ssh, sftp or a program on the host into a provider
// error by the phrases OpenSSH and the host's programs print, keeping the
// program's own words. What the errors call the program and what it talks to
// is the caller's to say.

#include "provider-api/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace stallwick::remote {

// The words the errors of a caller's runs are told with.
struct RunWords {
    // The program the caller runs: "<program> on <host> was ended by signal N ...", and the
    // shell's "<program>: command not found" or "<program>: not found" (in any case) tell that
    // it is missing.
    std::string_view program;
    // The message of a program that is missing (the shell's exit code 127), on this computer
    // and on the host.
    std::string_view missing_here;
    std::string_view missing_there;
    // What the program talks to on the host: "<service> is not running there, or has no such
    // address: ..." and "<service> went away part-way: ...".
    std::string_view service;
    // Follows the message of a refused access; empty: the message alone.
    std::string_view access_advice;
};

// The error output's lines trimmed, without leading "error: " and without empty lines and
// ssh's "Warning: Permanently added" notes, joined with "; ".
std::string run_error_message(std::string_view error_output);

// True when ssh's error output says, in ssh's own words, that a session that was up went away
// (the host closed it, or the link broke), so the remote command may have been cut part-way.
// A remote program's own "Broken pipe" towards its service is not counted.
bool says_connection_lost(std::string_view error_output);

// The error of a run that its caller stopped (Ctrl+C, a closed page) once its program had
// started: ProviderError::stopped, sent, "stopped while <doing>", such as "stopped while the file
// was sent to h".
provider::ProviderError stopped_error(std::string_view doing);

// The error of a program that a signal ended (not one the run time sent), on this computer or
// (as "<program> on <host>") on the host: kind unreachable, "<program> was ended by signal N
// (<name>) before it had finished", and it may have done its work.
provider::ProviderError ended_by_signal(std::string_view program, int signal);

// True when a run over SSH (`over_ssh` present) ended on a lost connection: ssh says so, or it
// ended with its own code 255 and said nothing. What was sent may have reached the host.
bool is_lost_connection(
    std::optional<int> exit_code, std::string_view error_output, const std::optional<std::string>& over_ssh);

// Always an error. `over_ssh` is the remote's host: present when the program ran on another
// host through ssh or sftp, which lets ssh's own phrases count, and its exit code 255 with
// nothing said tell a lost connection. The program, the service and the advice after a refused
// access are named with `words`. A run cut off part-way (the ssh connection lost, the program
// on the host ended by a signal, its service gone mid-call) may have done its work: its end is
// RunEnd::may_have_run.
provider::ProviderError classify_run_error(std::optional<int> exit_code, std::string_view error_output,
    const std::optional<std::string>& over_ssh, const RunWords& words);

} // namespace stallwick::remote
