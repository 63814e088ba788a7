#pragma once

// Replacing a file whole, so that a reader sees the old contents or the new ones and never a
// part, and two writers at once never share a temporary file. Written with the C library and
// the standard library alone, so the desktop uses it too.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace stallwick::platform {

// The new content of the file at a path, written to a temporary file of its own beside it (a
// name no other writer uses) and, on `commit`, flushed to disk, renamed over the file and the
// folder flushed, so the rename itself lasts. On any failure, or when it ends without a
// commit, the temporary file is removed and the file is as it was. When the path is a
// symbolic link, the link's final target is replaced (or made) and the link stays. A file
// that is replaced keeps its mode, and its owner and group where the process may set them; a
// new file is made with mode 0644 less the process's umask, and takes the owner and group of
// its folder (folder_owner.hpp). Only a regular file (or none) is
// replaced: a folder fails with EISDIR, anything else with not_regular_file_error().
class FileReplacement {
public:
    // Makes the temporary file; the folder must exist. The error is the system's.
    static std::expected<FileReplacement, std::error_code> begin(const std::filesystem::path& path);

    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&& other) noexcept;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    // Removes the temporary file unless `commit` succeeded.
    ~FileReplacement();

    // Appends `content` to the temporary file.
    std::expected<void, std::error_code> write(std::string_view content);
    // Puts the written content in place; on a failure the temporary file is gone.
    std::expected<void, std::error_code> commit();

private:
    FileReplacement(int fd, std::filesystem::path temporary, std::filesystem::path target);
    void discard();

    int m_fd = -1;
    std::filesystem::path m_temporary; // empty once there is no temporary file
    std::filesystem::path m_target;
};

// Writes `content` whole in place of the file at `path` (FileReplacement, begun, written and
// committed).
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view content);

// The error of a replacement whose target is neither a regular file nor a folder; its text
// is "not a regular file".
std::error_code not_regular_file_error();

// The file a write to `path` lands in: its final target when `path` is a symbolic link (a
// file kept in a folder of dotfiles, say), else `path` itself. The target need not exist.
// Fails with ELOOP past 40 links, or with the system's error of reading a link. A link of
// another user is followed only to what that user owns (a file there, or a folder for one not
// there yet); else it fails with an error of its own (a run as root in a user's folder).
std::expected<std::filesystem::path, std::error_code> final_target(const std::filesystem::path& path);

} // namespace stallwick::platform
