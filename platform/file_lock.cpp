#include "platform/file_lock.hpp"

#include "platform/fitted_name.hpp"
#include "platform/folder_owner.hpp"
#include "platform/replace_file.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace stallwick::platform {

namespace fs = std::filesystem;

namespace {

class LockFileCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "stallwick.lock"; }
    std::string message(int) const override { return "has more than one link (it is another file as well); remove it"; }
};

// A lock file of more than one name is some other file too: locking it, or giving it away,
// would touch that file.
std::error_code many_links_error()
{
    static const LockFileCategory category;
    return { 1, category };
}

// The lock file, opened without blocking (a FIFO put in its place would wait for a writer) and
// without following a link. One this call made takes its folder's owner and group
// (open_or_make); one that was there is not given to anyone. One made by another user may be
// open to this one for reading only (a change run with sudo); flock takes that as well.
std::expected<int, std::error_code> open_lock_file(const fs::path& lock_path)
{
    constexpr int k_flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = -1;
    if (auto opened = open_or_make(lock_path, O_RDWR | k_flags, 0644)) {
        fd = opened->fd;
    } else if (opened.error() == std::errc::permission_denied) {
        do {
            fd = ::open(lock_path.c_str(), O_RDONLY | k_flags);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return std::unexpected(opened.error());
    } else {
        // A socket cannot be opened at all (ENXIO): said as what it is. A folder keeps EISDIR.
        struct stat found { };
        if (opened.error() != std::errc::is_a_directory && ::lstat(lock_path.c_str(), &found) == 0
            && !S_ISREG(found.st_mode) && !S_ISLNK(found.st_mode))
            return std::unexpected(not_regular_file_error());
        return std::unexpected(opened.error());
    }
    struct stat status { };
    std::error_code refused;
    if (::fstat(fd, &status) != 0)
        refused = std::error_code(errno, std::system_category());
    else if (!S_ISREG(status.st_mode))
        refused = not_regular_file_error();
    else if (status.st_nlink != 1)
        refused = many_links_error();
    if (!refused)
        return fd;
    ::close(fd);
    return std::unexpected(refused);
}

} // namespace

std::expected<FileLock, std::error_code> FileLock::acquire(
    const fs::path& lock_path, std::chrono::milliseconds limit, const std::stop_token& stop)
{
    auto opened = open_lock_file(lock_path);
    if (!opened)
        return std::unexpected(opened.error());
    const int fd = *opened;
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

namespace {

constexpr std::string_view k_lock_tail = ".lock";

// FNV-1a of the name: the same in every program and every run.
std::uint32_t name_hash(std::string_view name)
{
    std::uint32_t hash = 2166136261U;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619U;
    }
    return hash;
}

} // namespace

fs::path lock_file_of(const fs::path& path)
{
    // Beside the file replace_file writes: two links to one file share one lock. A link that
    // cannot be followed makes every write fail too, so its own name serves then.
    const auto target = final_target(path).value_or(path);
    const std::string name = target.filename().native();
    const std::size_t longest = longest_name(target.parent_path());
    if (name.size() + k_lock_tail.size() <= longest)
        return target.parent_path() / (name + std::string(k_lock_tail));
    // Too long with ".lock": the name is cut short and its hash keeps it apart from other names
    // cut the same way, so it fits where the file does.
    char tail[32];
    std::snprintf(tail, sizeof tail, "-%08x.lock", static_cast<unsigned>(name_hash(name)));
    return target.parent_path() / fitted_name(name, tail, longest);
}

} // namespace stallwick::platform
