#include "platform/file_lock.hpp"

#include "platform/fitted_name.hpp"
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

// A lock file root made or keeps in a user's folder (a change run with sudo), and a folder of
// lock files made there, are given the owner and group of the folder they are in, as a replaced
// file keeps its own, so that the user's later changes can still take them. Only root may give
// a file away; for anyone else this does nothing. An open lock file (`fd`) is given away through
// its descriptor, and only when its owner or group differs; a folder (`fd` -1) by its name, not
// followed.
void take_owner_of_parent(const fs::path& path, int fd)
{
    if (::geteuid() != 0)
        return;
    struct stat file { };
    if (fd >= 0 && ::fstat(fd, &file) != 0)
        return;
    struct stat holder { };
    if (::stat(path.has_parent_path() ? path.parent_path().c_str() : ".", &holder) != 0)
        return;
    if (fd < 0) {
        (void)::lchown(path.c_str(), holder.st_uid, holder.st_gid);
        return;
    }
    if (file.st_uid == holder.st_uid && file.st_gid == holder.st_gid)
        return;
    (void)::fchown(fd, holder.st_uid, holder.st_gid);
}

} // namespace

std::expected<FileLock, std::error_code> FileLock::acquire(
    const fs::path& lock_path, std::chrono::milliseconds limit, const std::stop_token& stop)
{
    int fd = -1;
    do {
        fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    } while (fd < 0 && errno == EINTR);
    // One made by another user (a change run with sudo) may be open to this one for reading
    // only; flock takes that as well.
    if (fd < 0 && errno == EACCES) {
        do {
            fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    FileLock lock(fd);
    take_owner_of_parent(lock_path, fd);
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

void take_parents_owner(const fs::path& folder)
{
    take_owner_of_parent(folder, -1);
}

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
