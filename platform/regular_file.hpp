#pragma once

// Reading the files a program reads at its start (settings, themes, saved state, the
// readings database) without blocking: a FIFO, a socket or a device in place of one is
// refused with a clear text instead of being opened and waited on. A link to a regular file
// is followed.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace stallwick::platform {

// Why a file could not be read: the system's error number, or none when the path names
// something other than a regular file or a folder.
struct FileFailure {
    std::optional<int> system_error;

    // "{path}: {system text}" (such as "…: Is a directory"), or "{path} is not a regular file".
    std::string text(const std::filesystem::path& path) const;
};

// The whole file; none when it does not exist. At most `largest` bytes are read: a longer
// file fails with EFBIG.
std::expected<std::optional<std::string>, FileFailure> read_regular_file(
    const std::filesystem::path& path, std::size_t largest = std::size_t(64) << 20);

// Succeeds when `path` is a regular file (or a link to one) or does not exist yet.
std::expected<void, FileFailure> check_regular_file(const std::filesystem::path& path);

} // namespace stallwick::platform
