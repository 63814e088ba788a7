#include "platform/file_lock.hpp"

#include "platform/replace_file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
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

// A lock file root made or keeps in a user's folder (a change run with sudo) is given the
// folder's owner and group, as a replaced file keeps its own, so that the user's later changes
// can still take it. Only root may give a file away; for anyone else this does nothing.
void take_folders_owner(int fd, const fs::path& folder)
{
    if (::geteuid() != 0)
        return;
    struct stat file { };
    struct stat holder { };
    if (::fstat(fd, &file) != 0 || ::stat(folder.empty() ? "." : folder.c_str(), &holder) != 0)
        return;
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
    take_folders_owner(fd, lock_path.parent_path());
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
    if (::geteuid() != 0)
        return;
    struct stat parent { };
    if (::stat(folder.has_parent_path() ? folder.parent_path().c_str() : ".", &parent) != 0)
        return;
    (void)::lchown(folder.c_str(), parent.st_uid, parent.st_gid);
}

fs::path lock_file_of(const fs::path& path)
{
    // Beside the file replace_file writes: two links to one file share one lock. A link that
    // cannot be followed makes every write fail too, so its own name serves then.
    const auto target = final_target(path).value_or(path);
    std::string name = target.filename().native();
    const long folder_longest = ::pathconf(target.has_parent_path() ? target.parent_path().c_str() : ".", _PC_NAME_MAX);
    const std::size_t longest = folder_longest > 0 ? static_cast<std::size_t>(folder_longest) : NAME_MAX;
    if (name.size() + 5 <= longest)
        return target.parent_path() / (name + ".lock");
    // Too long with ".lock": the name is cut short (before a character, not inside one) and
    // its hash keeps it apart from other names cut the same way, so it fits where the file does.
    char tail[32];
    std::snprintf(tail, sizeof tail, "-%08x.lock", static_cast<unsigned>(name_hash(name)));
    const std::size_t tail_size = std::char_traits<char>::length(tail);
    std::size_t keep = longest > tail_size ? longest - tail_size : 0;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    name.resize(keep);
    return target.parent_path() / (name + tail);
}

} // namespace stallwick::platform
