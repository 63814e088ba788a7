#include "platform/replace_file.hpp"

#include "platform/fitted_name.hpp"
#include "platform/folder_owner.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace stallwick::platform {

namespace fs = std::filesystem;

namespace {

std::error_code system_error(int error)
{
    return { error, std::system_category() };
}

class NotRegularFileCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "stallwick.file"; }
    std::string message(int) const override { return "not a regular file"; }
};

class ForeignLinkCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "stallwick.link"; }
    std::string message(int) const override
    {
        return "a symbolic link of another user to what is not theirs; it is not followed";
    }
};

std::error_code foreign_link_error()
{
    static const ForeignLinkCategory category;
    return { 1, category };
}

// Whether a link that `owner` made may be followed to `next`: only to what that user owns (or,
// for a file not there yet, into a folder of theirs), so a link of someone else never points a
// run as root at a file that user could not write.
bool may_follow(uid_t owner, const fs::path& next)
{
    if (owner == ::geteuid())
        return true;
    struct stat status { };
    if (::lstat(next.c_str(), &status) == 0)
        return status.st_uid == owner;
    if (errno != ENOENT)
        return false;
    const fs::path folder = next.has_parent_path() ? next.parent_path() : fs::path(".");
    return ::stat(folder.c_str(), &status) == 0 && status.st_uid == owner;
}

// "<name>.<pid>-<count>-<random>.tmp" beside the file: the process id and a count keep the
// writers of this machine apart, the random part a name left behind by a process that died.
// The file's name is cut short where the whole would be too long for the folder (before a
// character, not inside one), so a temporary name fits wherever the file's own does.
fs::path temporary_name(const fs::path& path, unsigned attempt)
{
    static std::atomic<unsigned long> count { 0 };
    thread_local std::minstd_rand random { std::random_device {}() };
    char tail[64];
    std::snprintf(tail, sizeof tail, ".%ld-%lu-%08lx.tmp", static_cast<long>(::getpid()), count.fetch_add(1) + attempt,
        static_cast<unsigned long>(random()));
    return path.parent_path() / fitted_name(path.filename().native(), tail, longest_name(path.parent_path()));
}

// The new file, created by this call alone (O_EXCL): nothing else writes to it. It replaces
// a file that exists with mode 0600 until its own mode is set, so no one else may open it.
std::expected<int, std::error_code> create_temporary(const fs::path& path, bool replaces, fs::path& temporary)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        temporary = temporary_name(path, attempt);
        int fd = -1;
        do {
            fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                replaces ? 0600 : 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            return std::unexpected(system_error(errno));
    }
    return std::unexpected(system_error(EEXIST));
}

// Gives the new file the mode of the one it replaces, and its owner and group where this
// process may (a file of another user's, written by root, stays theirs).
std::expected<void, std::error_code> keep_mode_and_owner(int fd, const struct stat& replaced)
{
    if (::fchmod(fd, replaced.st_mode & 07777) != 0)
        return std::unexpected(system_error(errno));
    (void)::fchown(fd, replaced.st_uid, replaced.st_gid); // refused unless root or already the owner: kept as is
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

std::error_code not_regular_file_error()
{
    static const NotRegularFileCategory category;
    return { 1, category };
}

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
        next = next.is_absolute() ? next : target.parent_path() / next;
        if (!may_follow(status.st_uid, next))
            return std::unexpected(foreign_link_error());
        target = std::move(next);
    }
}

std::expected<FileReplacement, std::error_code> FileReplacement::begin(const fs::path& given)
{
    auto target = final_target(given);
    if (!target)
        return std::unexpected(target.error());
    struct stat status { };
    const bool replaces = ::stat(target->c_str(), &status) == 0;
    if (!replaces && errno != ENOENT)
        return std::unexpected(system_error(errno));
    if (replaces && S_ISDIR(status.st_mode))
        return std::unexpected(system_error(EISDIR));
    if (replaces && !S_ISREG(status.st_mode))
        return std::unexpected(not_regular_file_error());
    fs::path temporary;
    auto created = create_temporary(*target, replaces, temporary);
    if (!created)
        return std::unexpected(created.error());
    FileReplacement replacement(*created, std::move(temporary), std::move(*target));
    if (replaces) {
        auto kept = keep_mode_and_owner(replacement.m_fd, status);
        if (!kept)
            return std::unexpected(kept.error()); // the replacement's end removes the temporary file
    } else {
        give_to_folders_owner(replacement.m_fd, replacement.m_target);
    }
    return replacement;
}

FileReplacement::FileReplacement(int fd, fs::path temporary, fs::path target)
    : m_fd(fd)
    , m_temporary(std::move(temporary))
    , m_target(std::move(target))
{
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_temporary(std::exchange(other.m_temporary, {}))
    , m_target(std::exchange(other.m_target, {}))
{
}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept
{
    if (this != &other) {
        discard();
        m_fd = std::exchange(other.m_fd, -1);
        m_temporary = std::exchange(other.m_temporary, {});
        m_target = std::exchange(other.m_target, {});
    }
    return *this;
}

FileReplacement::~FileReplacement()
{
    discard();
}

std::expected<void, std::error_code> FileReplacement::write(std::string_view content)
{
    if (m_fd < 0)
        return std::unexpected(system_error(EBADF));
    while (!content.empty()) {
        const ssize_t written = ::write(m_fd, content.data(), content.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return std::unexpected(system_error(written < 0 ? errno : EIO));
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, std::error_code> FileReplacement::commit()
{
    if (m_fd < 0)
        return std::unexpected(system_error(EBADF));
    auto fail = [this](int error) -> std::expected<void, std::error_code> {
        discard();
        return std::unexpected(system_error(error));
    };
    // The blocks reach the disk before the rename can show them under the file's name.
    if (::fsync(m_fd) != 0)
        return fail(errno);
    if (::close(std::exchange(m_fd, -1)) != 0)
        return fail(errno);
    if (::rename(m_temporary.c_str(), m_target.c_str()) != 0)
        return fail(errno);
    m_temporary.clear();
    sync_folder(m_target.parent_path());
    return {};
}

void FileReplacement::discard()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    if (!m_temporary.empty()) {
        ::unlink(m_temporary.c_str());
        m_temporary.clear();
    }
}

std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view content)
{
    auto replacement = FileReplacement::begin(path);
    if (!replacement)
        return std::unexpected(replacement.error());
    auto written = replacement->write(content);
    if (!written)
        return written;
    return replacement->commit();
}

} // namespace stallwick::platform
