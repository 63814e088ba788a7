#pragma once

// One run of a prepared command (local virsh, or ssh to a host) under a time
// limit, and the readers that pick the one line that matters out of a short
// virsh answer.

#include "platform/child_process.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace stallwick::libvirt {

struct RunFinished {
    std::optional<int> exit_code; // none when a signal ended the program
    std::string output;
    std::string error_output;
    int signal = 0; // the signal that ended it, else 0
};

struct RunNotStarted {
    std::string system_error; // the program could not be started, read or waited for
    bool input_unreadable = false; // the command's input file could not be opened
    bool output_unwritable = false; // the command's output file could not be opened
};

struct RunTooLate { };

// The caller was stopped (cancelled) while the program ran; it may have done its work, in part
// or whole.
struct RunStopped { };

using RunOutcome = std::variant<RunFinished, RunNotStarted, RunTooLate, RunStopped>;

// Starts the command with the input (if any) on its standard input, collects both outputs and
// the exit status. The limit covers the whole run; when it passes (RunTooLate), or the caller
// is cancelled (RunStopped), the program is killed and reaped before this returns. A non-zero
// exit is RunFinished: the caller judges it.
boost::asio::awaitable<RunOutcome> run_with_limit(
    platform::ChildRequest command, std::optional<std::string> input, platform::TimeLimit limit);

// The first trimmed line of the form 8-4-4-4-12 hexadecimal digits, or none.
std::optional<std::string> first_uuid_line(std::string_view text);

// The first trimmed line of 1 to 100 letters, digits, '.', '-' and '_' not starting with '-'.
std::optional<std::string> first_name_line(std::string_view text);

} // namespace stallwick::libvirt
