#pragma once

// The frame of one run of stallwick-cli: the run time, the main task that parses the
// arguments and hands the command to the runner, and the exit status.

#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace stallwick::cli {

inline constexpr int k_exit_ok = 0;
inline constexpr int k_exit_failed = 1;
inline constexpr int k_exit_usage = 2;
inline constexpr int k_exit_needs_confirmation = 3;
inline constexpr int k_exit_read_only = 4;
inline constexpr int k_exit_no_run_time = 101;

// Writes the error lines of a runner's result to `err` ("stallwick-cli: {}", and the hint
// for a change that needs confirming) and answers the exit status it stands for.
int report_result(const std::expected<void, core::CoreError>& result, std::ostream& err);

// The main task: parses `args` (args[0] is the program's path), calls `before_command` once
// the arguments form a command, runs the command and answers the exit status. Everything
// the command opened is dropped before it answers.
boost::asio::awaitable<int> run_main(std::vector<std::string> args, std::function<void()> before_command = {});

// The whole program: ignores SIGPIPE, builds the run time (status 101 when it cannot be
// built), runs the main task to its end, flushes standard output and answers the exit
// status; output that could not be written makes a successful run end with status 1.
int run_program(int argc, char** argv);

} // namespace stallwick::cli
