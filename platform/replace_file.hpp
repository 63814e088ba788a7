#pragma once

// Replacing a file whole, so that a reader sees the old contents or the new ones and never a
// part, and two writers at once never share a temporary file.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace stallwick::platform {

// Writes `content` to a new temporary file of its own beside `path` (a name no other writer
// uses), flushes it to disk, renames it over `path` and flushes the folder, so the rename
// itself lasts. The folder must exist. On any failure the temporary file is removed and
// `path` is as it was; the error is the system's. A file that is replaced keeps its mode, and
// its owner and group where the process may set them; a new file is made with mode 0644 less
// the process's umask. When `path` is a symbolic link, the link's final target is replaced
// (or made) and the link stays.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view content);

// The file a write to `path` lands in: its final target when `path` is a symbolic link (a
// file kept in a folder of dotfiles, say), else `path` itself. The target need not exist.
// Fails with ELOOP past 40 links, or with the system's error of reading a link.
std::expected<std::filesystem::path, std::error_code> final_target(const std::filesystem::path& path);

} // namespace stallwick::platform
