#pragma once

// The sections of a report, built from records already read: their fixed
// titles, column headings, notes and rows. Report cells leave an absent value
// empty (never "-"). Rows keep the order of the records handed in. Shared by
// both programs; the command line's report rows call these too.

#include "core/report.hpp"
#include "metrics/alert_log.hpp"
#include "provider-api/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace stallwick::core {

using ReportRows = std::vector<std::vector<std::string>>;

// Cell formats.

// "running", "stopped", "paused", "suspended", "not known", or an other state's own words.
std::string guest_state_text(const provider::PowerState& state);
// part × 100 / whole rounded half to even, then "%"; empty unless both are known and whole is not 0.
std::string format_percent(std::optional<provider::Bytes> part, std::optional<provider::Bytes> whole);
// format_size of the count, or empty.
std::string format_optional_size(std::optional<provider::Bytes> bytes);
// format_utc_minute of the time, or empty.
std::string format_optional_utc_minute(std::optional<std::int64_t> unix_seconds);
// Whole days from `time` to `now` rounded down (a time in the future counts 0), or empty.
std::string days_ago(std::optional<std::int64_t> time, std::int64_t now);

// Rows of the sections.

// One row per host; a host's guests are the listed non-templates on it.
ReportRows report_host_rows(const std::vector<provider::Node>& nodes, const std::vector<provider::Guest>& guests);
// One row per guest, templates included.
ReportRows report_guest_rows(const std::vector<provider::Guest>& guests);
ReportRows report_storage_rows(const std::vector<provider::Storage>& storages);
// One row per non-template guest: its backups counted, the newest described.
ReportRows report_backup_rows(
    const std::vector<provider::Guest>& guests, const std::vector<provider::Backup>& backups, std::int64_t now);
// The alerts of `connection` only, in the order given.
ReportRows report_alert_rows(const std::vector<metrics::Alert>& alerts, std::string_view connection);

// Whole sections, with titles, columns and notes.

ReportSection hosts_section(const std::vector<provider::Node>& nodes, const std::vector<provider::Guest>& guests);
ReportSection guests_section(const std::vector<provider::Guest>& guests);
ReportSection storage_section(const std::vector<provider::Storage>& storages);
// The backups section of a list read; the note names backups of guests no
// longer listed and stores that could not be read.
ReportSection backups_section(
    const std::vector<provider::Guest>& guests, const provider::BackupList& backups, std::int64_t now);
// The backups section of a connection that cannot list backups.
ReportSection backups_unsupported_section();
// The snapshots read for each non-template guest, in guest order: the list,
// or none when that guest's read failed.
struct GuestSnapshots {
    provider::Guest guest;
    std::optional<std::vector<provider::Snapshot>> snapshots;
};
ReportSection snapshots_section(const std::vector<GuestSnapshots>& read, std::int64_t now);
// The alerts section with the alerts read (newest first); none: no store was open.
ReportSection alerts_section(const std::optional<std::vector<metrics::Alert>>& alerts, std::string_view connection);

} // namespace stallwick::core
