#pragma once

// Readings in the store: each monitoring pass writes raw rows (tier 0), which are
// rolled up into five-minute (tier 1) and hourly (tier 2) averages as they age and
// finally thrown away; histories are read back over a range in buckets, and can be
// exported as CSV.

#include "metrics/metrics_store.hpp"
#include "provider-api/records.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::metrics {

// Passes of one connection closer together than this are not recorded.
inline constexpr std::int64_t k_record_gap = 30;
// The roll-up runs at most once in this many seconds per open store.
inline constexpr std::int64_t k_compaction_gap = 3600;
// Raw rows older than this are rolled up into five-minute averages.
inline constexpr std::int64_t k_raw_keep = 172800;
// Five-minute rows older than this are rolled up into hourly averages.
inline constexpr std::int64_t k_five_minute_keep = 2592000;
// Hourly rows and resolved alerts older than this are deleted.
inline constexpr std::int64_t k_hourly_keep = 34560000;

// How a history range is read back: buckets of `width` seconds over the `span`
// seconds up to now, both ends included.
struct RangeWindow {
    std::int64_t width = 0;
    std::int64_t span = 0;
};
RangeWindow range_window(provider::Range range);

// Writes one pass of a connection as raw readings at `now`: online hosts, running
// guests and storages whose use or size is known, in one transaction. Answers false,
// writing nothing, when the connection's last recorded pass is less than 30 seconds
// before `now` (a pass dated before the last one is recorded). The first recorded
// pass after opening, and then one an hour, also rolls up (compact_samples); a
// failed roll-up is the result although the pass stays written. Fails with the
// database's error; a failed pass leaves no row.
MetricsResult<bool> record_samples(MetricsStore& store, std::string_view connection, std::int64_t now,
    std::span<const provider::Node> hosts, std::span<const provider::Guest> guests,
    std::span<const provider::Storage> storages);

// The roll-up takes the targets with rows due this many at a time, one transaction each.
inline constexpr std::size_t k_roll_up_batch_targets = 250;
// The pause between two batches of the roll-up: as long as the batch took, within these.
inline constexpr std::chrono::milliseconds k_roll_up_pause_least { 10 };
inline constexpr std::chrono::milliseconds k_roll_up_pause_limit { 100 };

enum class RollUpStep : unsigned char { go_on, stop };

struct RollUpOptions {
    std::size_t batch_targets = k_roll_up_batch_targets;
    // Called after each committed batch with the number committed so far; stop ends the
    // roll-up there, with what is committed kept.
    std::function<RollUpStep(std::size_t batches)> after_batch;
};

// Rolls whole buckets of raw rows older than two days into five-minute averages and
// of five-minute rows older than 30 days into hourly averages, and deletes hourly
// rows and resolved alerts older than 400 days. The targets are rolled up a batch at a
// time, each batch one transaction that writes their averages and deletes the rows
// averaged, with the store's lock let go and a short pause between batches: another
// writer waits at most about one batch, and a roll-up cut off between or inside batches
// leaves every reading counted exactly once (the next one carries on). The deletions
// by age come last, in one more transaction. Fails with the database's error; the
// failed batch leaves nothing, the batches before it stay.
MetricsResult<> compact_samples(MetricsStore& store, std::int64_t now, const RollUpOptions& options = {});

// The time of the earliest stored reading of a target in any tier; none when there is none.
MetricsResult<std::optional<std::int64_t>> first_sample_time(
    MetricsStore& store, std::string_view connection, const provider::MetricTarget& target);

// The stored readings of a target over `range` up to `now`, averaged per bucket of
// the range across all tiers, oldest first; buckets without rows are absent.
MetricsResult<std::vector<provider::MetricPoint>> sample_history(MetricsStore& store, std::string_view connection,
    const provider::MetricTarget& target, provider::Range range, std::int64_t now);

// The CSV text of a history: the header line, then one line per point; every line
// ends with "\n", a missing value is an empty cell, cells are never quoted.
std::string export_csv(std::span<const provider::MetricPoint> points);

// Adds the index on (tier, time) that the roll-up and the clean-up look rows up by, when
// the file has none; without it every hourly roll-up reads the whole table under the
// write lock. Building it on a large store of an earlier program takes a while, once.
MetricsResult<> ensure_age_index(Database& db);

// The CSV header line, without its line feed.
inline constexpr std::string_view k_csv_header
    = "time_utc,cpu_percent,memory_used_bytes,memory_total_bytes,storage_used_bytes,storage_total_bytes,"
      "net_in_bytes_per_s,net_out_bytes_per_s,disk_read_bytes_per_s,disk_write_bytes_per_s";

} // namespace stallwick::metrics
