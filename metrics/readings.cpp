/*
 * Records monitoring passes as rows of tier 0, thins them out as they age and reads them back as
 * chart points or CSV text. record_samples drops a pass that follows the last one too closely,
 * writes the rest in one transaction and from time to time calls compact_samples. That averages
 * tier 0 into five-minute rows of tier 1, those into hourly rows of tier 2, and deletes what is
 * older still. sample_history averages whatever tiers the asked range covers into evenly spaced
 * buckets. The store's locks are taken one after another, not nested.
 */
#include "metrics/readings.hpp"

#include "metrics/time_text.hpp"
#include "provider-api/try.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace stallwick::metrics {

namespace {

using provider::MetricPoint;

// Hosts and storage share this statement: a host row leaves used and total NULL, a storage row
// leaves the CPU and memory columns NULL. A second row for the same target and second replaces the
// first.
constexpr std::string_view k_insert_host_or_storage
    = "INSERT OR REPLACE INTO samples (connection, target, tier, time, cpu, mem_used, mem_total, used, total) "
      "VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::string_view k_insert_guest
    = "INSERT OR REPLACE INTO samples (connection, target, tier, time, cpu, mem_used, mem_total, net_in, net_out, "
      "disk_read, disk_write) VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// The targets with rows due come from the age index; their rows are then read and deleted
// by key, target after target, so each target's pages are visited once rather than once
// for every minute of the rolled hour.
constexpr std::string_view k_due_targets
    = "SELECT DISTINCT connection, target FROM samples WHERE tier = ?1 AND time < ?2 ORDER BY connection, target";

// Integer division finds the bucket: with a width of 300, time 1000 gives 3 * 300 = 900. avg skips
// NULLs and gives NULL when there is nothing else, so a missing reading does not pull an average
// towards zero. The casts turn averaged byte counts back into the integers those columns hold.
constexpr std::string_view k_roll_up_target
    = "INSERT OR REPLACE INTO samples (connection, target, tier, time, cpu, mem_used, mem_total, used, total, "
      "net_in, net_out, disk_read, disk_write) "
      "SELECT connection, target, ?2, (time / ?3) * ?3, avg(cpu), CAST(avg(mem_used) AS INTEGER), "
      "CAST(avg(mem_total) AS INTEGER), CAST(avg(used) AS INTEGER), CAST(avg(total) AS INTEGER), "
      "avg(net_in), avg(net_out), avg(disk_read), avg(disk_write) "
      "FROM samples WHERE connection = ?5 AND target = ?6 AND tier = ?1 AND time < ?4 GROUP BY time / ?3";

// The condition has to pick exactly the rows k_roll_up_target averaged; a wider one would drop
// readings that were not counted, a narrower one would leave rows to be counted again.
constexpr std::string_view k_delete_target_rolled_up
    = "DELETE FROM samples WHERE connection = ?1 AND target = ?2 AND tier = ?3 AND time < ?4";
// Tier 2 is the last one, so its old rows are dropped rather than averaged further.
constexpr std::string_view k_delete_hourly = "DELETE FROM samples WHERE tier = 2 AND time < ?1";
// An alert that is still open has NULL in resolved and stays, however old it is.
constexpr std::string_view k_delete_resolved_alerts = "DELETE FROM alerts WHERE resolved IS NOT NULL AND resolved < ?1";

// There is no condition on the tier: a long range reaches from hourly rows to raw ones, and a
// rolled-up reading exists in one tier only, so nothing is counted twice. Both ends of the range
// are included.
constexpr std::string_view k_history
    = "SELECT (time / ?4) * ?4 AS t, avg(cpu), CAST(avg(mem_used) AS INTEGER), CAST(avg(mem_total) AS INTEGER), "
      "CAST(avg(used) AS INTEGER), CAST(avg(total) AS INTEGER), "
      "avg(net_in), avg(net_out), avg(disk_read), avg(disk_write) "
      "FROM samples WHERE connection = ?1 AND target = ?2 AND time >= ?3 AND time <= ?5 "
      "GROUP BY t ORDER BY t";

constexpr std::string_view k_first_time = "SELECT min(time) FROM samples WHERE connection = ?1 AND target = ?2";

// A byte count the database can hold as a signed integer; larger ones are stored as missing.
std::optional<std::int64_t> storable(const std::optional<provider::Bytes>& bytes)
{
    // The largest value kept is 9223372036854775807; one more would turn negative in the cast.
    if (!bytes || *bytes > static_cast<provider::Bytes>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return static_cast<std::int64_t>(*bytes);
}

// A byte column read back: NULL and negative values are missing.
std::optional<provider::Bytes> bytes_column(const Statement& row, int column)
{
    // Asked for first because SQLite hands out a NULL as the integer 0, which would look like a
    // real reading of zero bytes.
    if (row.is_null(column))
        return std::nullopt;
    const std::int64_t value = row.int64(column);
    if (value < 0)
        return std::nullopt;
    return static_cast<provider::Bytes>(value);
}

// Floor division, so the bucket of a time before 1970 starts before it.
std::int64_t floor_to(std::int64_t value, std::int64_t width)
{
    // C++ division rounds towards zero: -1 / 300 is 0 with a remainder, so the quotient is lowered
    // to -1 and the bucket starts at -300. `width` must be above zero.
    std::int64_t quotient = value / width;
    if (value % width != 0 && value < 0)
        --quotient;
    return quotient * width;
}

// Both insert statements number connection, target and time as 1 to 3, which is what lets them
// share this.
MetricsResult<> bind_common(Statement& statement, std::string_view connection, std::string_view key, std::int64_t now)
{
    SW_TRY(statement.bind(1, connection));
    SW_TRY(statement.bind(2, std::string_view(key)));
    return statement.bind(3, now);
}

MetricsResult<> insert_host(
    Statement& statement, std::string_view connection, std::int64_t now, const provider::Node& host)
{
    SW_TRY(bind_common(statement, connection, metric_target_key(provider::NodeTarget { host.name }), now));
    SW_TRY(statement.bind(4, host.cpu_usage));
    SW_TRY(statement.bind(5, storable(host.mem_used)));
    SW_TRY(statement.bind(6, storable(host.mem_total)));
    // Bindings stay from one run to the next, and this statement also writes storage rows, so the
    // unused columns are set to NULL for each host.
    SW_TRY(statement.bind_null(7));
    SW_TRY(statement.bind_null(8));
    return statement.run();
}

// The guest's memory limit goes into mem_total, so hosts and guests can be read back through the
// same columns.
MetricsResult<> insert_guest(
    Statement& statement, std::string_view connection, std::int64_t now, const provider::Guest& guest)
{
    SW_TRY(bind_common(statement, connection, metric_target_key(provider::GuestTarget { guest.guest }), now));
    SW_TRY(statement.bind(4, guest.cpu_usage));
    SW_TRY(statement.bind(5, storable(guest.mem_used)));
    SW_TRY(statement.bind(6, storable(guest.mem_max)));
    SW_TRY(statement.bind(7, guest.net_in));
    SW_TRY(statement.bind(8, guest.net_out));
    SW_TRY(statement.bind(9, guest.disk_read));
    SW_TRY(statement.bind(10, guest.disk_write));
    return statement.run();
}

// The target is built from the node and the storage name together. CPU and memory are bound as
// NULL because the statement may still hold a host's values.
MetricsResult<> insert_storage(
    Statement& statement, std::string_view connection, std::int64_t now, const provider::Storage& storage)
{
    SW_TRY(bind_common(
        statement, connection, metric_target_key(provider::StorageTarget { storage.node, storage.name }), now));
    SW_TRY(statement.bind_null(4));
    SW_TRY(statement.bind_null(5));
    SW_TRY(statement.bind_null(6));
    SW_TRY(statement.bind(7, storable(storage.used)));
    SW_TRY(statement.bind(8, storable(storage.total)));
    return statement.run();
}

// One transaction covers the whole pass, so it is stored completely or not at all. Hosts that are
// not online and guests that are not running get no row, which leaves a gap in their history
// instead of zeros.
MetricsResult<> write_pass(Database& db, std::string_view connection, std::int64_t now,
    std::span<const provider::Node> hosts, std::span<const provider::Guest> guests,
    std::span<const provider::Storage> storages)
{
    // Deferred takes no lock until the first insert, so a pass with nothing to store does not hold
    // up other writers.
    auto transaction = SW_TRY(db.begin(TransactionKind::deferred));
    {
        auto host_or_storage = SW_TRY(db.cached(k_insert_host_or_storage));
        auto guest_statement = SW_TRY(db.cached(k_insert_guest));
        for (const auto& host : hosts) {
            if (host.status == provider::NodeStatus::online)
                SW_TRY(insert_host(host_or_storage, connection, now, host));
        }
        for (const auto& guest : guests) {
            if (guest.state.kind == provider::PowerState::Kind::running)
                SW_TRY(insert_guest(guest_statement, connection, now, guest));
        }
        for (const auto& storage : storages) {
            // One of the two values is enough for a row; the other is stored as NULL.
            if (storage.used || storage.total)
                SW_TRY(insert_storage(host_or_storage, connection, now, storage));
        }
    }
    return transaction.commit();
}

// One step of the roll-up: the whole buckets of `from` tier older than `cutoff` go into
// `to` tier as averages over `width` seconds.
struct TierStep {
    int from = 0;
    int to = 0;
    std::int64_t width = 0;
    // Rows strictly before this time are due. It must be a multiple of `width`: a cutoff inside a
    // bucket would average its first part now and its second part later, and the later average
    // would replace the earlier one under the same key.
    std::int64_t cutoff = 0;
};

struct DueTarget {
    std::string connection;
    std::string target;
};

// The list is read to its end before anything is rolled up, so no query is open on the rows that
// the batches delete.
MetricsResult<std::vector<DueTarget>> due_targets(Database& db, const TierStep& step)
{
    std::vector<DueTarget> due;
    auto statement = SW_TRY(db.prepare(k_due_targets));
    SW_TRY(statement.bind(1, step.from));
    SW_TRY(statement.bind(2, step.cutoff));
    while (SW_TRY(statement.step()))
        due.push_back({ statement.text(0), statement.text(1) });
    return due;
}

// Writes the averages of the targets' due rows and deletes those rows, in one transaction:
// after its commit or its rollback every reading is counted exactly once.
MetricsResult<> roll_up_batch(Database& db, std::span<const DueTarget> batch, const TierStep& step)
{
    // The write lock is taken up front, so the wait for another program comes before any row is
    // averaged.
    auto transaction = SW_TRY(db.begin(TransactionKind::immediate));
    {
        auto insert = SW_TRY(db.cached(k_roll_up_target));
        auto remove = SW_TRY(db.cached(k_delete_target_rolled_up));
        // These values are the same for the whole batch and are bound once; the loop changes only
        // connection and target.
        SW_TRY(insert.bind(1, step.from));
        SW_TRY(insert.bind(2, step.to));
        SW_TRY(insert.bind(3, step.width));
        SW_TRY(insert.bind(4, step.cutoff));
        SW_TRY(remove.bind(3, step.from));
        SW_TRY(remove.bind(4, step.cutoff));
        for (const auto& due : batch) {
            SW_TRY(insert.bind(5, std::string_view(due.connection)));
            SW_TRY(insert.bind(6, std::string_view(due.target)));
            // The averages must be written before the delete, which removes the rows they are made
            // from. The new rows are in the `to` tier, so the delete does not touch them. If
            // another program has rolled this target up meanwhile, there are no groups and nothing
            // is written over its averages.
            SW_TRY(insert.run());
            SW_TRY(remove.bind(1, std::string_view(due.connection)));
            SW_TRY(remove.bind(2, std::string_view(due.target)));
            SW_TRY(remove.run());
        }
    }
    return transaction.commit();
}

// `sql` takes the time as its only parameter. The caller opens the transaction, so several deletes
// can share one.
MetricsResult<> delete_before(Database& db, std::string_view sql, std::int64_t before)
{
    auto statement = SW_TRY(db.prepare(sql));
    SW_TRY(statement.bind(1, before));
    return statement.run();
}

// The column numbers follow the select list of k_history; a change to one needs the same change in
// the other. The time is the start of the bucket.
MetricPoint point_from_row(const Statement& row)
{
    MetricPoint point;
    point.time = row.int64(0);
    point.cpu = row.optional_real(1);
    point.mem_used = bytes_column(row, 2);
    point.mem_total = bytes_column(row, 3);
    point.used = bytes_column(row, 4);
    point.total = bytes_column(row, 5);
    point.net_in = row.optional_real(6);
    point.net_out = row.optional_real(7);
    point.disk_read = row.optional_real(8);
    point.disk_write = row.optional_real(9);
    return point;
}

void append_real(std::string& line, const std::optional<double>& value, double scale, int decimals)
{
    // The comma is written even when the value is missing, so later values stay under their own
    // headings.
    line += ',';
    if (!value)
        return;
    // Not-a-number and infinities from a server are no reading, nor is a value whose scaled
    // form is out of range; they are left empty.
    const double scaled = *value * scale;
    if (std::isfinite(scaled))
        line += fmt::format("{:.{}f}", scaled, decimals);
}

void append_bytes(std::string& line, const std::optional<provider::Bytes>& value)
{
    line += ',';
    if (value)
        line += fmt::format("{}", *value);
}

} // namespace

// Gives the bucket width and the length of the range, both in seconds. The pairs keep a chart at a
// few hundred points at most: 3600 / 60 = 60 for an hour, 86400 / 300 = 288 for a day, 336 for a
// week, 360 for a month and 365 for a year.
RangeWindow range_window(provider::Range range)
{
    switch (range) {
    case provider::Range::hour:
        return { 60, 3600 };
    case provider::Range::day:
        return { 300, 86400 };
    case provider::Range::week:
        return { 1800, 604800 };
    case provider::Range::month:
        return { 7200, 2592000 };
    case provider::Range::year:
        return { 86400, 31536000 };
    }
    // Reached only by a value that none of the cases names; it is treated as an hour.
    return { 60, 3600 };
}

// Roll-ups look for rows by tier and age over all connections. The primary key starts with the
// connection and cannot serve that, so this index does.
MetricsResult<> ensure_age_index(Database& db)
{
    {
        auto found = SW_TRY(db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'samples_age'"));
        if (SW_TRY(found.step()))
            return {};
    }
    // IF NOT EXISTS covers another program that made the index after the look-up above.
    return db.execute("CREATE INDEX IF NOT EXISTS samples_age ON samples (tier, time)");
}

// Answers false when the pass was dropped as too soon, which is not an error, and true once its
// rows are stored. The look at the last time and its update happen under one lock, so of two
// passes arriving together for a connection only one goes on.
MetricsResult<bool> record_samples(MetricsStore& store, std::string_view connection, std::int64_t now,
    std::span<const provider::Node> hosts, std::span<const provider::Guest> guests,
    std::span<const provider::Storage> storages)
{
    // The entry is set before anything is written, so a failed pass still counts as the last one.
    const bool too_soon = store.with_last_recorded([&](auto& last_recorded) {
        const auto found = last_recorded.find(connection);
        // The test for a negative difference matters when the clock is set back: without it, each
        // pass would count as too soon until the clock had caught up with the old entry.
        if (found != last_recorded.end() && now - found->second >= 0 && now - found->second < k_record_gap)
            return true;
        if (found != last_recorded.end())
            found->second = now;
        else
            last_recorded.emplace(std::string(connection), now);
        return false;
    });
    if (too_soon)
        return false;

    SW_TRY(store.with_database([&](Database& db) { return write_pass(db, connection, now, hosts, guests, storages); }));

    const bool roll_up_due = store.with_last_compaction([&](std::int64_t& last_compaction) {
        if (now - last_compaction < k_compaction_gap)
            return false;
        // Set before the roll-up runs, so one that fails is not tried again on the very next pass.
        // The value starts at 0, so the first pass after opening normally finds a roll-up due.
        last_compaction = now;
        return true;
    });
    // The pass is already committed here, so an error from the roll-up does not undo the rows just
    // written.
    if (roll_up_due)
        SW_TRY(compact_samples(store, now));
    return true;
}

// Works in small batches, each with its own transaction and its own hold of the main lock, so that
// other tasks and programs get their turn in between. Stopping or failing part way keeps the
// finished batches; the remaining rows are still old enough to be found by the next call.
MetricsResult<> compact_samples(MetricsStore& store, std::int64_t now, const RollUpOptions& options)
{
    // A batch size of 0 would keep the loop below from ever moving on.
    const std::size_t batch_size = std::max<std::size_t>(options.batch_targets, 1);
    std::size_t batches = 0;
    std::optional<std::chrono::steady_clock::duration> last_held;
    // A writer of another program that waited through a batch asks for the lock again
    // within about as long as it has waited, and at least every 100 ms (SQLite's busy
    // handler: after 1, 3, 8, 18, 33 ... ms), so a pause as long as the batch, from 10 ms
    // to 100 ms, lets it in before the next batch.
    const auto locked = [&](auto&& work) {
        // The first batch has nothing to wait for. The sleep comes before with_database, so the
        // main lock is free during it.
        if (last_held)
            std::this_thread::sleep_for(std::clamp<std::chrono::steady_clock::duration>(
                *last_held, k_roll_up_pause_least, k_roll_up_pause_limit));
        const auto start = std::chrono::steady_clock::now();
        auto result = store.with_database(work);
        last_held = std::chrono::steady_clock::now() - start;
        return result;
    };
    // With now - k_raw_keep at 1000, the first cutoff is 900: the rows from 900 to 999 wait until
    // the whole bucket up to 1199 is past its time.
    const TierStep steps[] = {
        { 0, 1, 300, floor_to(now - k_raw_keep, 300) },
        { 1, 2, 3600, floor_to(now - k_five_minute_keep, 3600) },
    };
    for (const TierStep& step : steps) {
        // Looked up anew for each step, after the one before has finished, so five-minute rows
        // just made that are already old enough move on to hourly in the same call. This only
        // reads, so it goes without the pause.
        auto due = SW_TRY(store.with_database([&](Database& db) { return due_targets(db, step); }));
        for (std::size_t first = 0; first < due.size(); first += batch_size) {
            // The last batch may be smaller: 25 targets in batches of 10 go as 10, 10 and 5.
            const auto batch = std::span(due).subspan(first, std::min(batch_size, due.size() - first));
            SW_TRY(locked([&](Database& db) { return roll_up_batch(db, batch, step); }));
            ++batches;
            // A stop is a success, and it also skips the deletes at the end.
            if (options.after_batch && options.after_batch(batches) == RollUpStep::stop)
                return {};
        }
    }
    // Resolved alerts are kept as long as hourly rows, counted from when they were resolved, and
    // both deletes are committed together.
    return locked([&](Database& db) -> MetricsResult<> {
        auto transaction = SW_TRY(db.begin(TransactionKind::immediate));
        SW_TRY(delete_before(db, k_delete_hourly, now - k_hourly_keep));
        SW_TRY(delete_before(db, k_delete_resolved_alerts, now - k_hourly_keep));
        return transaction.commit();
    });
}

// Once the oldest rows are rolled up, the answer is the start of their bucket, so it can be up to
// an hour before the first real reading.
MetricsResult<std::optional<std::int64_t>> first_sample_time(
    MetricsStore& store, std::string_view connection, const provider::MetricTarget& target)
{
    const auto key = metric_target_key(target);
    return store.with_database([&](Database& db) -> MetricsResult<std::optional<std::int64_t>> {
        auto statement = SW_TRY(db.prepare(k_first_time));
        SW_TRY(statement.bind(1, connection));
        SW_TRY(statement.bind(2, std::string_view(key)));
        if (!SW_TRY(statement.step()))
            return std::nullopt;
        // min over no rows still gives one row, holding NULL, so a target without samples is
        // answered here with none.
        return statement.optional_int64(0);
    });
}

// Buckets without rows give no point, so the caller sees gaps rather than zeros. The first point
// can lie before the start of the range, because its time is the start of its bucket: a row at
// 1000 in buckets of 300 is shown at 900.
MetricsResult<std::vector<MetricPoint>> sample_history(MetricsStore& store, std::string_view connection,
    const provider::MetricTarget& target, provider::Range range, std::int64_t now)
{
    const auto window = range_window(range);
    const auto key = metric_target_key(target);
    return store.with_database([&](Database& db) -> MetricsResult<std::vector<MetricPoint>> {
        auto statement = SW_TRY(db.cached(k_history));
        SW_TRY(statement.bind(1, connection));
        SW_TRY(statement.bind(2, std::string_view(key)));
        SW_TRY(statement.bind(3, now - window.span));
        SW_TRY(statement.bind(4, window.width));
        SW_TRY(statement.bind(5, now));
        std::vector<MetricPoint> points;
        while (SW_TRY(statement.step()))
            points.push_back(point_from_row(statement));
        return points;
    });
}

// Without points the text is the header line alone. The order of the calls in the loop has to
// match the columns of k_csv_header.
std::string export_csv(std::span<const MetricPoint> points)
{
    std::string text(k_csv_header);
    text += '\n';
    for (const auto& point : points) {
        std::string line = format_utc_minute(point.time);
        // CPU is stored as a fraction and written as a percentage: 0.1234 becomes 12.34.
        append_real(line, point.cpu, 100.0, 2);
        append_bytes(line, point.mem_used);
        append_bytes(line, point.mem_total);
        append_bytes(line, point.used);
        append_bytes(line, point.total);
        append_real(line, point.net_in, 1.0, 1);
        append_real(line, point.net_out, 1.0, 1);
        append_real(line, point.disk_read, 1.0, 1);
        append_real(line, point.disk_write, 1.0, 1);
        text += line;
        text += '\n';
    }
    return text;
}

} // namespace stallwick::metrics
