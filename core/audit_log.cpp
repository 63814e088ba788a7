#include "core/audit_log.hpp"

#include "core/folders.hpp"
#include "core/json_string.hpp"

#include "platform/folder_owner.hpp"
#include "platform/replace_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace stallwick::core {

namespace {

void append_member(std::string& out, std::string_view name, std::string_view value)
{
    out += ",\"";
    out += name;
    out += "\":";
    append_json_string(out, value);
}

// One write() for the whole line: with O_APPEND, lines of other programs
// writing the same file land before or after it, not inside it. The error is
// the system's.
int write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 ? errno : EIO;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// Appends the line to the log at `path`, making its folders and the file
// when missing; what this makes takes the owner and group of the folder it is
// made in (a first run with sudo in the user's data folder). Opened without
// blocking: a FIFO in its place is refused, not waited on.
std::error_code append_line(const std::filesystem::path& path, std::string_view line)
{
    const auto target = platform::final_target(path);
    if (!target)
        return target.error();
    if (target->has_parent_path()) {
        if (auto made = platform::make_folders(target->parent_path()); !made)
            return made.error();
    }
    auto opened = platform::open_or_make(*target, O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    // A FIFO with no reader, or a socket, cannot be opened for writing (ENXIO).
    if (!opened && opened.error() == std::errc::no_such_device_or_address)
        return platform::not_regular_file_error();
    if (!opened)
        return opened.error();
    std::error_code failed;
    struct stat status { };
    if (::fstat(opened->fd, &status) != 0)
        failed = std::error_code(errno, std::system_category());
    else if (!S_ISREG(status.st_mode))
        failed = platform::not_regular_file_error();
    else if (const int error = write_all(opened->fd, line); error != 0)
        failed = std::error_code(error, std::system_category());
    ::close(opened->fd);
    return failed;
}

} // namespace

AuditLog::AuditLog(const std::filesystem::path& folder)
    : m_path(folder / "audit.log")
{
}

std::shared_ptr<AuditLog> AuditLog::in_data_dir()
{
    auto folder = data_dir();
    if (!folder)
        return nullptr;
    return std::make_shared<AuditLog>(*folder);
}

void AuditLog::record(const AuditEntry& entry)
{
    std::string line = audit_line(entry);
    line.push_back('\n');

    std::lock_guard guard(m_lock);
    // The sink has no one to answer to: a lost line is said where the user sees it.
    if (const auto failed = append_line(m_path, line))
        std::fprintf(stderr, "stallwick: the audit log %s could not be written (%s); this entry is lost\n",
            m_path.c_str(), failed.message().c_str());
}

std::string audit_line(const AuditEntry& entry)
{
    std::string line = "{\"time\":" + std::to_string(entry.time);
    append_member(line, "connection", entry.connection);
    append_member(line, "target", entry.target);
    append_member(line, "operation", entry.operation);
    append_member(line, "outcome", entry.outcome);
    line.push_back('}');
    return line;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point when)
{
    auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

} // namespace stallwick::core
