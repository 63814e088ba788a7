#include "platform/file_lock.hpp"

#include "platform/replace_file.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace stallwick::platform {

namespace fs = std::filesystem;

std::expected<FileLock, std::error_code> FileLock::acquire(
    const fs::path& lock_path, std::chrono::milliseconds limit, const std::stop_token& stop)
{
    int fd = -1;
    do {
        fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    FileLock lock(fd);
    // flock belongs to the open file, so two threads of one process exclude each other too.
    // A blocking flock cannot be given a time limit or a stop; short waits between tries can,
    // and a stop ends the wait between two of them at once.
    const auto until = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::microseconds(200);
    std::mutex waiting;
    std::condition_variable_any woken;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return lock;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return std::unexpected(std::error_code(errno, std::system_category()));
        if (stop.stop_requested())
            return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        if (std::chrono::steady_clock::now() >= until)
            return std::unexpected(std::make_error_code(std::errc::timed_out));
        std::unique_lock held(waiting);
        (void)woken.wait_for(held, stop, pause, [] { return false; });
        pause = std::min(pause * 2, std::chrono::microseconds(20'000));
    }
}

FileLock::FileLock(FileLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FileLock::~FileLock()
{
    // Closing the only descriptor of the open file lets the lock go.
    if (m_fd >= 0)
        ::close(m_fd);
}

fs::path lock_file_of(const fs::path& path)
{
    // Beside the file replace_file writes: two links to one file share one lock. A link that
    // cannot be followed makes every write fail too, so its own name serves then.
    auto lock = final_target(path).value_or(path);
    lock += ".lock";
    return lock;
}

} // namespace stallwick::platform
