#pragma once

// Files and folders the program makes in a user's folders. Run as root in them (a command run
// with sudo -E), what this run makes is given the owner and group of the folder it is made in,
// so the user's own later runs can still write it; anything that was there before keeps its
// owner. Only root may give a file away: for anyone else nothing changes hands. Written with the
// C library and the standard library alone, as the rest of the file library.

#include <expected>
#include <filesystem>
#include <system_error>

#include <sys/types.h>

namespace stallwick::platform {

// Gives the file open as `fd`, which this run made at `path`, the owner and group of the folder
// it is in.
void give_to_folders_owner(int fd, const std::filesystem::path& path);

// Makes the one folder `folder`, whose own folder must exist, with `mode` less the umask; one
// made takes the owner and group of the folder it is made in. True when this call made it,
// false when a folder was there already. The error is the system's (ENOTDIR for something
// else in its place).
std::expected<bool, std::error_code> make_folder(const std::filesystem::path& folder, mode_t mode);

// Makes the folder `folder` (mode 0777 less the umask, or `mode`) and every missing folder above
// it; each folder made takes the owner and group of the folder it is made in. A folder that is
// there already is left as it is. The error is the system's.
std::expected<void, std::error_code> make_folders(const std::filesystem::path& folder, mode_t mode = 0777);

// A file opened by open_or_make, and whether this call made it.
struct OpenedFile {
    int fd = -1;
    bool made = false;
};

// Opens the file at `path` with `flags` (an access mode and such flags as O_APPEND, O_NOFOLLOW,
// O_NONBLOCK; never O_CREAT), making it with `mode` less the umask when it is missing. A file
// this call made (O_CREAT | O_EXCL) takes the owner and group of its folder; one that was there
// is opened as it is. The error is the system's.
std::expected<OpenedFile, std::error_code> open_or_make(const std::filesystem::path& path, int flags, mode_t mode);

// Whether `folder` is a folder itself (not a symbolic link) of this process's user or, for
// root, of the owner of the folder it is in (what a run as root in a user's folder made and
// gave away).
bool is_own_folder(const std::filesystem::path& folder);

} // namespace stallwick::platform
