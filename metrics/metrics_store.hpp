#pragma once

// The readings store: the one local database (metrics.db) with the readings of
// hosts, guests and storage, the alerts and the settings documents, and what the
// monitoring passes keep in memory between them. One object per program, shared
// by every task that needs it; each part sits under its own lock, and no code
// holds two of them except forget_connection (main lock, then last_recorded).

#include "metrics/sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace stallwick::metrics {

// The schema version this program writes and reads.
inline constexpr int k_schema_version = 2;
inline constexpr int k_busy_timeout_ms = 5000;

// What the alert evaluation keeps between passes, under the store's maps lock.
struct EvaluationMemory {
    // (connection, resource, rule) → when the reading first stood at a level.
    std::map<std::tuple<std::string, std::string, std::string>, std::int64_t> level_starts;
    // connection → resource keys of the guests running or paused in its last round.
    std::map<std::string, std::set<std::string>> running_guests;
    // (connection, guest resource key) → when a change to that guest was asked for.
    std::map<std::pair<std::string, std::string>, std::int64_t> asked_changes;
};

class MetricsStore {
public:
    // Opens `file` (creating it and its folders when missing), sets the busy time-out,
    // switches to write-ahead logging when it can and brings the schema up to date. A file
    // (or journal beside it) that is not a regular file is refused before it is opened:
    // "{path} is not a regular file", or "{path}: Is a directory".
    static MetricsResult<std::unique_ptr<MetricsStore>> open(const std::filesystem::path& file);

    MetricsStore(const MetricsStore&) = delete;
    MetricsStore& operator=(const MetricsStore&) = delete;

    // The file it was opened on, to name it in messages.
    const std::filesystem::path& file() const { return m_file; }

    // The value of one settings key; none when it was never written.
    MetricsResult<std::optional<std::string>> get_setting(std::string_view key);
    // Writes one settings key, replacing its value.
    MetricsResult<> put_setting(std::string_view key, std::string_view value);
    // Reads one settings key and writes what `change` makes of it, in one
    // BEGIN IMMEDIATE transaction, so an edit the other program saved meanwhile is
    // the one `change` sees. `change` answers the new value, or none to leave the
    // key as it is; its error rolls back. Answers the value the key holds after.
    using SettingChange
        = std::function<MetricsResult<std::optional<std::string>>(const std::optional<std::string>& current)>;
    MetricsResult<std::optional<std::string>> update_setting(std::string_view key, const SettingChange& change);

    // Removes the readings, alerts and failure count of one connection and forgets
    // its last recorded pass; its other settings stay.
    MetricsResult<> forget_connection(std::string_view connection);

    // Runs `work` with the database under the main lock.
    template <typename Work> decltype(auto) with_database(Work&& work)
    {
        const std::lock_guard lock(m_main_lock);
        return std::forward<Work>(work)(*m_db);
    }

    // Runs `work` with the time of the last roll-up (0 after opening) under its lock.
    template <typename Work> decltype(auto) with_last_compaction(Work&& work)
    {
        const std::lock_guard lock(m_compaction_lock);
        return std::forward<Work>(work)(m_last_compaction);
    }

    // Runs `work` with the map of each connection's last recorded pass under its lock.
    template <typename Work> decltype(auto) with_last_recorded(Work&& work)
    {
        const std::lock_guard lock(m_recorded_lock);
        return std::forward<Work>(work)(m_last_recorded);
    }

    // Runs `work` with the alert evaluation's memory under the maps lock.
    template <typename Work> decltype(auto) with_memory(Work&& work)
    {
        const std::lock_guard lock(m_maps_lock);
        return std::forward<Work>(work)(m_memory);
    }

private:
    MetricsStore(std::filesystem::path file, std::unique_ptr<Database> db)
        : m_file(std::move(file))
        , m_db(std::move(db))
    {
    }

    std::filesystem::path m_file;
    std::mutex m_main_lock;
    std::unique_ptr<Database> m_db;

    std::mutex m_compaction_lock;
    std::int64_t m_last_compaction = 0;

    std::mutex m_recorded_lock;
    std::map<std::string, std::int64_t, std::less<>> m_last_recorded;

    std::mutex m_maps_lock;
    EvaluationMemory m_memory;
};

// Brings the schema of `db` up to k_schema_version, one transaction per step.
MetricsResult<> upgrade_schema(Database& db);

// The schema version of `db` (PRAGMA user_version).
MetricsResult<int> schema_version(Database& db);

} // namespace stallwick::metrics
