#pragma once

// The file a command writes its answer into (a report, a screenshot).

#include "core/error.hpp"

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string_view>

namespace stallwick::cli {

inline constexpr std::string_view k_write_stopped = "the write was stopped";

// Writes the whole of `contents` to `path`. A regular file (or a new name) is replaced whole,
// so a write that fails leaves an older file as it was; anything else that can be written (a
// pipe, a terminal, /dev/stdout) has nothing to replace and is written as it is. A pipe that
// nobody reads yet is waited for until a reader comes, and a full one until it has room. Blocks:
// call it on the blocking pool; a `stop` ends every wait, with k_write_stopped. Failures are of
// kind config with the system's text.
std::expected<void, core::CoreError> write_output_file(
    const std::filesystem::path& path, std::string_view contents, const std::stop_token& stop);

} // namespace stallwick::cli
