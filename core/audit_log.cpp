#include "core/audit_log.hpp"

#include "core/folders.hpp"
#include "core/json_string.hpp"

#include <cerrno>
#include <fcntl.h>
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
// writing the same file land before or after it, not inside it.
void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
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
    std::error_code ignored;
    if (m_path.has_parent_path())
        std::filesystem::create_directories(m_path.parent_path(), ignored);
    int fd = -1;
    do {
        fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    write_all(fd, line);
    ::close(fd);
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
