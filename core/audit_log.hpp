#pragma once

// The audit log: one compact JSON line per change sent to a server or console
// opened, appended to "audit.log" in the data folder. Nothing reads it back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace stallwick::core {

struct AuditEntry {
    std::uint64_t time = 0; // Unix seconds; 0 for a clock before 1970
    std::string connection;
    std::string target;
    std::string operation;
    std::string outcome;
    bool operator==(const AuditEntry&) const = default;
};

// Where audit entries go. A sink never reports a failure and may be called
// from several threads at once.
class AuditSink {
public:
    virtual ~AuditSink() = default;
    virtual void record(const AuditEntry& entry) = 0;
};

// The file "audit.log" in a folder. Each entry creates the folder if needed,
// opens the file for appending, writes its line in one write and closes it;
// a folder or file it makes takes the owner and group of the folder it is made
// in. A failure at any step loses the entry and nothing else, and is said in
// one line on standard error naming the file and the system's reason.
class AuditLog final : public AuditSink {
public:
    // Touches nothing on disk.
    explicit AuditLog(const std::filesystem::path& folder);

    // The log in data_dir(); null when there is no data folder, and sessions
    // then record nothing.
    static std::shared_ptr<AuditLog> in_data_dir();

    const std::filesystem::path& path() const { return m_path; }

    void record(const AuditEntry& entry) override;

private:
    std::filesystem::path m_path;
    // Held for one whole entry, so lines from one log never mix and follow the calls' order.
    std::mutex m_lock;
};

// {"time":…,"connection":"…","target":"…","operation":"…","outcome":"…"}
// without white space or line feed. Bytes that are not UTF-8 become U+FFFD.
std::string audit_line(const AuditEntry& entry);

// Whole seconds since 1970, 0 for an earlier time.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point when);

} // namespace stallwick::core
