#include "platform/replace_file.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <fmt/format.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace stallwick::platform {

namespace fs = std::filesystem;

namespace {

std::error_code system_error(int error)
{
    return { error, std::system_category() };
}

// The longest name the folder takes, in bytes.
std::size_t longest_name(const fs::path& folder)
{
    const long longest = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
}

// "<name>.<pid>-<count>-<random>.tmp" beside the file: the process id and a count keep the
// writers of this machine apart, the random part a name left behind by a process that died.
// The file's name is cut short where the whole would be too long for the folder (before a
// character, not inside one), so a temporary name fits wherever the file's own does.
fs::path temporary_name(const fs::path& path, unsigned attempt)
{
    static std::atomic<unsigned long> count { 0 };
    thread_local std::minstd_rand random { std::random_device {}() };
    const std::string tail = fmt::format(".{}-{}-{:08x}.tmp", ::getpid(), count.fetch_add(1) + attempt, random());
    std::string name = path.filename().native();
    const std::size_t longest = longest_name(path.parent_path());
    if (name.size() + tail.size() > longest) {
        std::size_t keep = longest > tail.size() ? longest - tail.size() : 0;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
            --keep;
        name.resize(keep);
    }
    return path.parent_path() / (name + tail);
}

// The new file, created by this call alone (O_EXCL): nothing else writes to it.
std::expected<int, std::error_code> create_temporary(const fs::path& path, fs::path& temporary)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        temporary = temporary_name(path, attempt);
        int fd = -1;
        do {
            fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            return std::unexpected(system_error(errno));
    }
    return std::unexpected(system_error(EEXIST));
}

std::expected<void, std::error_code> write_content(int fd, std::string_view content)
{
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return std::unexpected(system_error(errno));
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Gives the new file the mode of the one it replaces, and its owner and group where this
// process may (a file of another user's, written by root, stays theirs).
std::expected<void, std::error_code> keep_mode_and_owner(int fd, const fs::path& replaced)
{
    struct stat status { };
    if (::stat(replaced.c_str(), &status) != 0)
        return {}; // nothing replaced: the new file keeps 0644 less the umask
    if (::fchmod(fd, status.st_mode & 07777) != 0)
        return std::unexpected(system_error(errno));
    (void)::fchown(fd, status.st_uid, status.st_gid); // refused unless root or already the owner: kept as is
    return {};
}

// Best effort: the file is replaced already; this only makes the rename survive a crash.
void sync_folder(const fs::path& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

std::expected<fs::path, std::error_code> final_target(const fs::path& path)
{
    fs::path target = path;
    for (int links = 0;; ++links) {
        struct stat status { };
        if (::lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return target;
        if (links == 40)
            return std::unexpected(system_error(ELOOP));
        std::error_code error;
        fs::path next = fs::read_symlink(target, error);
        if (error)
            return std::unexpected(error);
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
}

std::expected<void, std::error_code> replace_file(const fs::path& given, std::string_view content)
{
    auto target = final_target(given);
    if (!target)
        return std::unexpected(target.error());
    const fs::path& path = *target;
    fs::path temporary;
    auto created = create_temporary(path, temporary);
    if (!created)
        return std::unexpected(created.error());
    const int fd = *created;
    auto fail = [&temporary](std::error_code error) -> std::expected<void, std::error_code> {
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    };
    auto written = keep_mode_and_owner(fd, path);
    if (written)
        written = write_content(fd, content);
    if (!written) {
        ::close(fd);
        return fail(written.error());
    }
    // The blocks reach the disk before the rename can show them under the file's name.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(system_error(error));
    }
    if (::close(fd) != 0)
        return fail(system_error(errno));
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(system_error(errno));
    sync_folder(path.parent_path());
    return {};
}

} // namespace stallwick::platform
