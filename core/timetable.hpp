#pragma once

// The report timetable: reports written every day or once a week at an hour
// of local time, kept as one JSON list under the settings key "timed_reports".
// Nothing runs on a timer here: a connection's monitoring pass runs its due
// entries (timed_reports.hpp). This file holds the entries, their stored form,
// their checks, when one is due and where its file goes.

#include "core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::metrics {
class MetricsStore;
}

namespace stallwick::core {

struct Timed {
    std::string connection; // compared exactly with the name a pass runs for
    std::string kind; // a report kind's word
    std::string format; // "html", "csv" or "json"
    bool weekly = false; // once a week on `weekday`, else every day
    std::uint8_t weekday = 0; // 0 Monday to 6 Sunday, checked even for a daily entry
    std::uint8_t hour = 0; // 0 to 23, local time; due at minute 0
    std::string folder; // absolute
    bool email = false; // also mailed to the alert recipients
    std::int64_t last = 0; // Unix seconds of the last run, or of the save that made it
    bool operator==(const Timed&) const = default;
};

inline constexpr std::string_view k_timetable_key = "timed_reports";
inline constexpr std::size_t k_timetable_limit = 50;

// The stored form: a compact JSON array of objects with the keys connection,
// kind, format, weekly, weekday, hour, folder, email, last in that order.
std::string timed_text(const std::vector<Timed>& entries);
// Reads the stored form. connection, kind, format, hour and folder are
// required; weekly and email default to false, weekday and last to 0; other
// keys are skipped. None when anything is wrong: a key twice in one object, a
// wrong type, a number out of its range, text after the closing bracket.
std::optional<std::vector<Timed>> read_timed(std::string_view text);

// The saved timetable; empty when none is saved, the store cannot be read or
// the text is unreadable. Never fails.
std::vector<Timed> load_timed(metrics::MetricsStore& store);

// Replaces the whole timetable. Refuses more than 50 entries ("at most 50
// reports on a timetable") and the first entry validate_timed refuses, each
// with kind config and nothing written. Each entry takes the `last` of the
// first saved entry equal to it in connection, kind, format, weekly, weekday
// and hour, else `now`. The saved list is re-read inside the writing
// transaction, so a run marked meanwhile by the other program is kept. A store
// failure is kind metrics.
std::expected<void, CoreError> save_timed(metrics::MetricsStore& store, std::vector<Timed> entries, std::int64_t now);

// The first refusal of an entry, kind config: no connection, an unknown kind or
// format, an hour or day out of range, a folder not given in full.
std::expected<void, CoreError> validate_timed(const Timed& entry);

// The latest instant at or before `now` when the entry was to run, looking at
// today and the 7 days before in local time: a day whose hour the clocks
// skipped has no slot; an hour that came twice counts from its first coming.
// None when the hour is out of range or no day in the 8 fits.
std::optional<std::int64_t> latest_slot(const Timed& entry, std::int64_t now);

// True when a latest slot exists and `last` is earlier than it.
bool is_due(const Timed& entry, std::int64_t now);

// folder / "stallwick-{safe connection}-{kind}-{local date}.{format}".
std::filesystem::path report_file_path(const Timed& entry, std::int64_t now);

// Every character but an ASCII letter, digit or "-" as one "_" (a character of
// several UTF-8 bytes gives one "_"; a byte that is not UTF-8 gives one too).
std::string safe_file_part(std::string_view text);

} // namespace stallwick::core
