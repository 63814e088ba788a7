#pragma once

// The one way the command line asks the person at the keyboard for a secret.

#include "core/error.hpp"

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

namespace stallwick::cli {

// On a terminal: shows "{prompt}: " and reads one line without echo. With standard input
// piped or redirected: shows nothing and reads one line of it. Line breaks at the end are
// dropped, blanks are kept. Errors (kind secret): "nothing was entered" for an empty line
// or no input, "the input was interrupted" once `stop` is requested, else the system's
// description of the failure. Blocks the calling thread: call it on the blocking pool.
std::expected<std::string, core::CoreError> ask_secret(std::string_view prompt, const std::stop_token& stop);

// The non-terminal half of ask_secret: one line read from `descriptor`, byte by byte so
// nothing after its line break is taken, then trimmed and checked as above.
std::expected<std::string, core::CoreError> read_secret_line(int descriptor, const std::stop_token& stop);

// Removes every '\r' and '\n' at the end, in any order and number.
std::string without_line_end(std::string line);

} // namespace stallwick::cli
