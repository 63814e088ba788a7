#include "platform/regular_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace stallwick::platform {

namespace fs = std::filesystem;

namespace {

FileFailure failure(int error)
{
    return FileFailure { error };
}

// A failure for anything but a regular file: a folder gives the system's "Is a directory".
std::optional<FileFailure> kind_failure(mode_t mode)
{
    if (S_ISREG(mode))
        return std::nullopt;
    if (S_ISDIR(mode))
        return failure(EISDIR);
    return FileFailure {};
}

// The result of open: a descriptor of a regular file, none when the file is missing. The
// kind is looked at before the open, so no device is opened, and again after it on what was
// opened; O_NONBLOCK keeps a FIFO put there in between from blocking the open.
std::expected<std::optional<int>, FileFailure> open_regular(const fs::path& path)
{
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return std::optional<int>();
        return std::unexpected(failure(errno));
    }
    if (auto refused = kind_failure(status.st_mode))
        return std::unexpected(*refused);
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<int>();
        return std::unexpected(failure(errno));
    }
    std::optional<FileFailure> refused;
    if (::fstat(fd, &status) != 0)
        refused = failure(errno);
    else
        refused = kind_failure(status.st_mode);
    if (!refused)
        return std::optional<int>(fd);
    ::close(fd);
    return std::unexpected(*refused);
}

} // namespace

std::string FileFailure::text(const fs::path& path) const
{
    if (!system_error)
        return path.string() + " is not a regular file";
    return path.string() + ": " + std::error_code(*system_error, std::system_category()).message();
}

std::expected<std::optional<std::string>, FileFailure> read_regular_file(const fs::path& path, std::size_t largest)
{
    auto opened = open_regular(path);
    if (!opened)
        return std::unexpected(opened.error());
    if (!*opened)
        return std::optional<std::string>();
    const int fd = **opened;
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(failure(error));
        }
        if (got == 0)
            break;
        if (text.size() + static_cast<std::size_t>(got) > largest) {
            ::close(fd);
            return std::unexpected(failure(EFBIG));
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(text));
}

std::expected<void, FileFailure> check_regular_file(const fs::path& path)
{
    auto opened = open_regular(path);
    if (!opened)
        return std::unexpected(opened.error());
    if (*opened)
        ::close(**opened);
    return {};
}

} // namespace stallwick::platform
