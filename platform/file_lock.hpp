#pragma once

// A lock that every process and every thread of this user shares: an exclusive flock(2) on
// a lock file of its own. Held around a read-change-write of a shared file, so two changes
// at once both land, one after the other.

#include <chrono>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <system_error>

namespace stallwick::platform {

// How long a change usually waits for another holder of its lock.
inline constexpr std::chrono::milliseconds k_lock_patience = std::chrono::seconds(10);

class FileLock {
public:
    // Takes the lock on `lock_path`, creating the file (mode 0644 less the umask) when it is
    // missing; its folder must exist. A file this call made takes the owner and group of its
    // folder (folder_owner.hpp). Opening it never blocks: a lock that is not a regular file
    // fails with not_regular_file_error() (a folder with EISDIR), a symbolic link with ELOOP,
    // and one with more than one link (another file as well) with an error of its own. Waits
    // at most `limit` for another holder; past it the error is std::errc::timed_out, and once
    // `stop` is requested std::errc::operation_canceled. Other errors are the system's.
    static std::expected<FileLock, std::error_code> acquire(
        const std::filesystem::path& lock_path, std::chrono::milliseconds limit, const std::stop_token& stop);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Lets the lock go. The lock file stays: removing it would let a waiter lock a file that
    // the next writer no longer finds.
    ~FileLock();

private:
    explicit FileLock(int fd)
        : m_fd(fd)
    {
    }
    int m_fd = -1;
};

// "<path>.lock", the lock file of a shared file; when `path` is a symbolic link, beside its
// final target (final_target), where replace_file writes, so every name of one file has
// one lock. A name too long for ".lock" is cut short and given its hash, so the lock fits
// wherever the file does.
std::filesystem::path lock_file_of(const std::filesystem::path& path);

} // namespace stallwick::platform
