#pragma once

// Reading a secret line from the terminal without showing what is typed.

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

namespace stallwick::platform {

enum class PromptErrorKind {
    no_terminal, // this program has no controlling terminal
    interrupted, // a signal ended the read
    failed, // the terminal could not be set up, written or read
};

struct [[nodiscard]] PromptError {
    PromptErrorKind kind;
    std::string text;
};

// Writes `prompt` to the controlling terminal, then reads one line there with echo off (the
// line break alone is echoed). Result: the line without its line break; the end of input
// ends the line too. The terminal's settings are restored on every path: when SIGINT, SIGTERM,
// SIGHUP or SIGQUIT arrives during the read they are restored before the signal takes its
// usual course. A `stop` ends the read too, as interrupted. Errors: no_terminal when /dev/tty
// cannot be opened, interrupted, failed. Blocks the calling thread; one prompt runs at a time.
std::expected<std::string, PromptError> read_hidden_line(std::string_view prompt, const std::stop_token& stop);

// The same on a terminal that is already open; the descriptor stays open.
std::expected<std::string, PromptError> read_hidden_line_on(
    int terminal, std::string_view prompt, const std::stop_token& stop);

} // namespace stallwick::platform
