#include "platform/folder_owner.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace stallwick::platform {

namespace fs = std::filesystem;

namespace {

std::error_code system_error(int error)
{
    return { error, std::system_category() };
}

fs::path folder_of(const fs::path& path)
{
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// The folder's owner and group, when this process is root and may give files away.
bool folders_owner(const fs::path& path, struct stat& holder)
{
    return ::geteuid() == 0 && ::stat(folder_of(path).c_str(), &holder) == 0;
}

// A folder this run made, given away by its name, not followed.
void give_folder_to_folders_owner(const fs::path& folder)
{
    struct stat holder { };
    if (folders_owner(folder, holder))
        (void)::lchown(folder.c_str(), holder.st_uid, holder.st_gid);
}

} // namespace

void give_to_folders_owner(int fd, const fs::path& path)
{
    struct stat holder { };
    struct stat file { };
    if (!folders_owner(path, holder) || ::fstat(fd, &file) != 0)
        return;
    if (file.st_uid != holder.st_uid || file.st_gid != holder.st_gid)
        (void)::fchown(fd, holder.st_uid, holder.st_gid);
}

std::expected<bool, std::error_code> make_folder(const fs::path& folder, mode_t mode)
{
    if (::mkdir(folder.c_str(), mode) == 0) {
        give_folder_to_folders_owner(folder);
        return true;
    }
    const int error = errno;
    // A folder that is there may still refuse a mkdir (a read-only file system) with another
    // error than EEXIST.
    struct stat found { };
    if (::stat(folder.c_str(), &found) == 0 && S_ISDIR(found.st_mode))
        return false;
    return std::unexpected(system_error(error == EEXIST ? ENOTDIR : error));
}

std::expected<void, std::error_code> make_folders(const fs::path& folder, mode_t mode)
{
    // From the top down, so that each folder made is given away once the one above it has its
    // final owner. Only the last one takes `mode`.
    fs::path made;
    fs::path whole = folder.lexically_normal();
    if (!whole.has_filename())
        whole = whole.parent_path(); // "a/b/" is "a/b"
    for (auto part = whole.begin(); part != whole.end(); ++part) {
        made /= *part;
        if (part->empty())
            continue;
        auto one = make_folder(made, std::next(part) == whole.end() ? mode : 0777);
        if (!one)
            return std::unexpected(one.error());
    }
    return {};
}

std::expected<OpenedFile, std::error_code> open_or_make(const fs::path& path, int flags, mode_t mode)
{
    // Made by this call or opened as it was: a file removed between the two tries is made again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = -1;
        do {
            fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            give_to_folders_owner(fd, path);
            return OpenedFile { fd, true };
        }
        if (errno != EEXIST)
            return std::unexpected(system_error(errno));
        do {
            fd = ::open(path.c_str(), flags);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0)
            return OpenedFile { fd, false };
        if (errno != ENOENT)
            return std::unexpected(system_error(errno));
    }
    return std::unexpected(system_error(ENOENT));
}

bool is_own_folder(const fs::path& folder)
{
    struct stat found { };
    if (::lstat(folder.c_str(), &found) != 0 || !S_ISDIR(found.st_mode))
        return false;
    if (found.st_uid == ::geteuid())
        return true;
    // Only root gives folders away, and only root uses one it gave.
    if (::geteuid() != 0)
        return false;
    struct stat holder { };
    return ::stat(folder_of(folder).c_str(), &holder) == 0 && holder.st_uid == found.st_uid;
}

} // namespace stallwick::platform
