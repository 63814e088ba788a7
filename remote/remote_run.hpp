#pragma once

// One run of a prepared command (a program on this computer, or ssh to a host)
// under a time limit.

#include "platform/child_process.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <variant>

namespace stallwick::remote {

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

} // namespace stallwick::remote
