// The readings store under load, in one run:
//  1. one monitoring pass of 10 hosts, 20 storages and 1000 guests through record_samples,
//     against the same rows inserted by one bare prepared statement per kind in one
//     transaction (goal: at least 0.8 of the bare rate);
//  2. the hourly roll-up of a store holding a year of readings of 200 targets, while a
//     second connection keeps writing: how long the roll-up takes, its batches (each holds
//     the write lock once), and the longest wait of that writer (goal: well under the
//     5-second busy time-out);
//  3. a history read of a year of one target (goal: under 50 ms);
//  4. the same at 10,000 targets (50 hosts, 100 storages, 9850 guests): the pass against
//     bare statements (goal: 0.8), the second writer's longest wait through the roll-up
//     (goal: under 1 s), a year of one target read back (goal: under 50 ms), and the file's size after
//     a year (goal: under 30 GB), projected from a slice written through the store's code.
// Figures are medians (pass) or the worst seen (lock); no figure is asserted.
//
//   readings-bench [--quick] [--folder FOLDER]

#include "metrics/metrics_store.hpp"
#include "metrics/readings.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace stallwick;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Settings {
    bool quick = false;
    fs::path folder;
};

struct Round {
    std::vector<provider::Node> hosts;
    std::vector<provider::Guest> guests;
    std::vector<provider::Storage> storages;
};

Round make_round(int host_count, int storage_count, int guest_count)
{
    Round round;
    for (int i = 0; i < host_count; ++i) {
        provider::Node host;
        host.name = "pve" + std::to_string(i);
        host.status = provider::NodeStatus::online;
        host.cpu_usage = 0.1 + 0.01 * i;
        host.mem_used = 40ull << 30;
        host.mem_total = 128ull << 30;
        round.hosts.push_back(host);
    }
    for (int i = 0; i < storage_count; ++i) {
        provider::Storage storage;
        storage.node = "pve" + std::to_string(i % host_count);
        storage.name = "store" + std::to_string(i);
        storage.used = (100ull + i) << 30;
        storage.total = 2000ull << 30;
        round.storages.push_back(storage);
    }
    for (int i = 0; i < guest_count; ++i) {
        provider::Guest guest;
        guest.guest = provider::GuestRef { "pve" + std::to_string(i % host_count), provider::GuestKind::vm,
            std::to_string(100 + i) };
        guest.state = provider::PowerState::running();
        guest.cpu_usage = 0.001 * (i % 1000);
        guest.mem_used = (1ull << 30) + i;
        guest.mem_max = 4ull << 30;
        guest.net_in = 1000.0 + i;
        guest.net_out = 500.0 + i;
        guest.disk_read = 20000.0 + i;
        guest.disk_write = 10000.0 + i;
        round.guests.push_back(guest);
    }
    return round;
}

std::unique_ptr<metrics::MetricsStore> open_store(const fs::path& file)
{
    auto store = metrics::MetricsStore::open(file);
    if (!store) {
        std::fprintf(stderr, "readings-bench: %s\n", store.error().display_text().c_str());
        std::exit(1);
    }
    return std::move(*store);
}

void check(int code, sqlite3* db, const char* what)
{
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
        std::fprintf(stderr, "readings-bench: %s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// The same rows as record_samples writes, through two bare prepared statements, in one
// transaction; the target keys are made beforehand, as plain SQLite code would have them.
class BareWriter {
public:
    explicit BareWriter(const fs::path& file, const Round& round)
    {
        check(sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), m_db, "open");
        sqlite3_busy_timeout(m_db, 5000);
        check(sqlite3_exec(m_db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), m_db, "wal");
        check(sqlite3_prepare_v2(m_db,
                  "INSERT OR REPLACE INTO samples (connection, target, tier, time, cpu, mem_used, mem_total, "
                  "used, total) VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6, ?7, ?8)",
                  -1, &m_plain, nullptr),
            m_db, "prepare");
        check(sqlite3_prepare_v2(m_db,
                  "INSERT OR REPLACE INTO samples (connection, target, tier, time, cpu, mem_used, mem_total, "
                  "net_in, net_out, disk_read, disk_write) VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                  -1, &m_guest, nullptr),
            m_db, "prepare");
        for (const auto& host : round.hosts)
            m_host_keys.push_back("node/" + host.name);
        for (const auto& guest : round.guests)
            m_guest_keys.push_back("guest/vm/" + guest.guest.id);
        for (const auto& storage : round.storages)
            m_storage_keys.push_back("storage/" + storage.node + "/" + storage.name);
    }
    ~BareWriter()
    {
        sqlite3_finalize(m_plain);
        sqlite3_finalize(m_guest);
        sqlite3_close_v2(m_db);
    }

    void write(const Round& round, std::int64_t now)
    {
        check(sqlite3_exec(m_db, "BEGIN DEFERRED", nullptr, nullptr, nullptr), m_db, "begin");
        for (std::size_t i = 0; i < round.hosts.size(); ++i) {
            const auto& host = round.hosts[i];
            start(m_plain, m_host_keys[i], now);
            sqlite3_bind_double(m_plain, 4, *host.cpu_usage);
            sqlite3_bind_int64(m_plain, 5, static_cast<sqlite3_int64>(*host.mem_used));
            sqlite3_bind_int64(m_plain, 6, static_cast<sqlite3_int64>(*host.mem_total));
            sqlite3_bind_null(m_plain, 7);
            sqlite3_bind_null(m_plain, 8);
            finish(m_plain);
        }
        for (std::size_t i = 0; i < round.guests.size(); ++i) {
            const auto& guest = round.guests[i];
            start(m_guest, m_guest_keys[i], now);
            sqlite3_bind_double(m_guest, 4, *guest.cpu_usage);
            sqlite3_bind_int64(m_guest, 5, static_cast<sqlite3_int64>(*guest.mem_used));
            sqlite3_bind_int64(m_guest, 6, static_cast<sqlite3_int64>(*guest.mem_max));
            sqlite3_bind_double(m_guest, 7, *guest.net_in);
            sqlite3_bind_double(m_guest, 8, *guest.net_out);
            sqlite3_bind_double(m_guest, 9, *guest.disk_read);
            sqlite3_bind_double(m_guest, 10, *guest.disk_write);
            finish(m_guest);
        }
        for (std::size_t i = 0; i < round.storages.size(); ++i) {
            const auto& storage = round.storages[i];
            start(m_plain, m_storage_keys[i], now);
            sqlite3_bind_null(m_plain, 4);
            sqlite3_bind_null(m_plain, 5);
            sqlite3_bind_null(m_plain, 6);
            sqlite3_bind_int64(m_plain, 7, static_cast<sqlite3_int64>(*storage.used));
            sqlite3_bind_int64(m_plain, 8, static_cast<sqlite3_int64>(*storage.total));
            finish(m_plain);
        }
        check(sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr), m_db, "commit");
    }

private:
    void start(sqlite3_stmt* statement, const std::string& key, std::int64_t now)
    {
        sqlite3_bind_text(statement, 1, "lab", 3, SQLITE_STATIC);
        sqlite3_bind_text(statement, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        sqlite3_bind_int64(statement, 3, now);
    }
    void finish(sqlite3_stmt* statement)
    {
        check(sqlite3_step(statement), m_db, "insert");
        sqlite3_reset(statement);
    }

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_plain = nullptr;
    sqlite3_stmt* m_guest = nullptr;
    std::vector<std::string> m_host_keys;
    std::vector<std::string> m_guest_keys;
    std::vector<std::string> m_storage_keys;
};

// 1. One pass through record_samples against the bare statements, alternating, each on a
//    file of its own, with the roll-up kept out of the way (it is measured below).
void bench_pass(const Settings& settings, const std::string& name, int hosts, int storages, int guests, int passes)
{
    const Round round = make_round(hosts, storages, guests);
    const fs::path ours_file = settings.folder / (name + "-ours.db");
    const fs::path bare_file = settings.folder / (name + "-bare.db");
    auto store = open_store(ours_file);
    open_store(bare_file).reset(); // the same schema for the bare side
    store->with_last_compaction([](std::int64_t& last) { last = std::numeric_limits<std::int64_t>::max(); });
    BareWriter bare(bare_file, round);

    std::vector<double> ours_times;
    std::vector<double> bare_times;
    std::int64_t now = 1700000000;
    for (int i = 0; i < passes; ++i, now += 60) {
        const auto bare_start = Clock::now();
        bare.write(round, now);
        bare_times.push_back(seconds_since(bare_start));

        const auto ours_start = Clock::now();
        auto recorded = metrics::record_samples(*store, "lab", now, round.hosts, round.guests, round.storages);
        ours_times.push_back(seconds_since(ours_start));
        if (!recorded || !*recorded) {
            std::fprintf(stderr, "readings-bench: the pass was not recorded\n");
            std::exit(1);
        }
    }
    const double ours = median(ours_times);
    const double theirs = median(bare_times);
    const double rows = static_cast<double>(round.hosts.size() + round.guests.size() + round.storages.size());
    std::printf("pass of %zu hosts, %zu storages, %zu guests (%d passes, medians):\n", round.hosts.size(),
        round.storages.size(), round.guests.size(), passes);
    std::printf("  record_samples:   %8.2f ms  (%.0f rows/s)\n", ours * 1000, rows / ours);
    std::printf("  bare statements:  %8.2f ms  (%.0f rows/s)\n", theirs * 1000, rows / theirs);
    std::printf("  ratio (record_samples rate / bare rate): %.2f (goal >= 0.8)\n", theirs / ours);
}

// A store as it stands after a year of hourly roll-ups, one hour before the next one is
// due: hourly rows from a year ago up to 30 days, five-minute rows from 30 days to 2 days,
// raw rows (one a minute) for the last 2 days, and one more hour at each edge to roll up.
// With Span::roll_up_edges only the rows around the two edges the next roll-up works on are
// written: a day of hourly rows, two hours of five-minute rows on each side, two hours of raw
// rows; the roll-up reads and writes the same rows as on the full year.
enum class Span { year, roll_up_edges };

void fill_year(metrics::MetricsStore& store, int first, int targets, std::int64_t now, Span span = Span::year)
{
    const std::int64_t year_ago = now - 365 * 86400;
    const std::int64_t five_minute_from = (now - metrics::k_five_minute_keep - 3600) / 3600 * 3600;
    const std::int64_t raw_from = (now - metrics::k_raw_keep - 3600) / 300 * 300;
    store.with_database([&](metrics::Database& db) {
        auto transaction = db.begin();
        auto insert = db.prepare("INSERT INTO samples (connection, target, tier, time, cpu, mem_used, mem_total) "
                                 "VALUES ('lab', ?1, ?2, ?3, ?4, ?5, ?6)");
        if (!transaction || !insert) {
            std::fprintf(stderr, "readings-bench: cannot fill the store\n");
            std::exit(1);
        }
        auto put = [&](const std::string& key, int tier, std::int64_t time) {
            (void)insert->bind(1, std::string_view(key));
            (void)insert->bind(2, tier);
            (void)insert->bind(3, time);
            (void)insert->bind(4, 0.25);
            (void)insert->bind(5, std::int64_t { 1 } << 30);
            (void)insert->bind(6, std::int64_t { 4 } << 30);
            if (!insert->run()) {
                std::fprintf(stderr, "readings-bench: cannot fill the store\n");
                std::exit(1);
            }
        };
        const bool edges = span == Span::roll_up_edges;
        for (int t = first; t < first + targets; ++t) {
            const std::string key = "guest/vm/" + std::to_string(100 + t);
            for (std::int64_t time = edges ? five_minute_from - 86400 : year_ago / 3600 * 3600; time < five_minute_from;
                 time += 3600)
                put(key, 2, time);
            for (std::int64_t time = five_minute_from; time < raw_from; time += 300) {
                if (!edges || time < five_minute_from + 7200 || time >= raw_from - 7200)
                    put(key, 1, time);
            }
            for (std::int64_t time = raw_from; time <= (edges ? raw_from + 7200 : now); time += 60)
                put(key, 0, time);
        }
        (void)transaction->commit();
    });
}

std::int64_t count_rows(metrics::MetricsStore& store)
{
    return store.with_database([](metrics::Database& db) -> std::int64_t {
        auto count = db.prepare("SELECT count(*) FROM samples");
        if (!count || !count->step().value_or(false))
            return -1;
        return count->int64(0);
    });
}

// The roll-up due at `now` while a second connection keeps writing; each batch of the
// roll-up holds the write lock from its first write to its commit.
void measure_roll_up(metrics::MetricsStore& store, const fs::path& file, std::int64_t now, double goal_ms)
{
    // The other program: its own connection, writing one small transaction every 20 ms and
    // noting the longest it had to wait for the write lock.
    std::atomic<bool> stop { false };
    std::atomic<long long> worst_wait_us { 0 };
    std::atomic<int> writes { 0 };
    std::atomic<int> failures { 0 };
    std::thread writer([&] {
        auto other = open_store(file);
        std::int64_t time = now + 1;
        while (!stop.load()) {
            const auto start = Clock::now();
            auto done = other->put_setting("failures/other", std::to_string(time++));
            const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
            if (!done)
                ++failures;
            ++writes;
            long long seen = worst_wait_us.load();
            while (waited > seen && !worst_wait_us.compare_exchange_weak(seen, waited)) { }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long long wait_before = worst_wait_us.load();

    // Each batch holds the write lock from its first write to its commit; the time from one
    // batch's end to the next's end is that batch and the pause before it.
    std::size_t batches = 0;
    double longest_batch = 0;
    auto batch_start = Clock::now();
    metrics::RollUpOptions options;
    options.after_batch = [&](std::size_t done) {
        batches = done;
        longest_batch = std::max(longest_batch, seconds_since(batch_start));
        batch_start = Clock::now();
        return metrics::RollUpStep::go_on;
    };
    const auto roll_start = Clock::now();
    auto rolled = metrics::compact_samples(store, now, options);
    const double roll_seconds = seconds_since(roll_start);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    writer.join();
    if (!rolled) {
        std::fprintf(stderr, "readings-bench: %s\n", rolled.error().display_text().c_str());
        std::exit(1);
    }
    std::printf("hourly roll-up while another connection writes:\n");
    std::printf("  roll-up in all:                            %8.1f ms in %zu batches of up to %zu targets\n",
        roll_seconds * 1000, batches, options.batch_targets);
    std::printf("  longest batch with the pause before it:    %8.1f ms\n", longest_batch * 1000);
    std::printf("  the other writer's longest wait:           %8.1f ms (goal under %.0f ms; %.1f ms before the "
                "roll-up; %d writes, %d failed)\n",
        worst_wait_us.load() / 1000.0, goal_ms, wait_before / 1000.0, writes.load(), failures.load());
}

// A year of one target, first from a store just opened, then warm.
void measure_history(std::unique_ptr<metrics::MetricsStore>& store, const fs::path& file, std::int64_t now)
{
    store.reset();
    store = open_store(file);
    const provider::MetricTarget target = provider::GuestTarget { { "pve0", provider::GuestKind::vm, "100" } };
    std::vector<double> times;
    std::size_t points = 0;
    for (int i = 0; i < 11; ++i) {
        const auto start = Clock::now();
        auto history = metrics::sample_history(*store, "lab", target, provider::Range::year, now);
        times.push_back(seconds_since(start));
        points = history ? history->size() : 0;
    }
    std::printf("history of a year of one target (%zu points): first %.2f ms, median %.2f ms (goal under 50 ms)\n",
        points, times.front() * 1000, median(times) * 1000);
}

// 2. and 3.
void bench_year(const Settings& settings)
{
    const int targets = settings.quick ? 5 : 200;
    const std::int64_t now = 1700000000;
    const fs::path file = settings.folder / "year.db";
    auto store = open_store(file);

    // Filled without the age index, which is then built as the first open on a store of an
    // earlier program would build it.
    const auto fill_start = Clock::now();
    store->with_database([](metrics::Database& db) { (void)db.execute("DROP INDEX samples_age"); });
    fill_year(*store, 0, targets, now);
    std::printf("a year of readings of %d targets: %lld rows, written in %.1f s\n", targets,
        static_cast<long long>(count_rows(*store)), seconds_since(fill_start));
    const auto index_start = Clock::now();
    auto indexed = store->with_database([](metrics::Database& db) { return metrics::ensure_age_index(db); });
    if (!indexed) {
        std::fprintf(stderr, "readings-bench: %s\n", indexed.error().display_text().c_str());
        std::exit(1);
    }
    std::printf(
        "  building its age index (once, on a store of an earlier program): %.1f s\n", seconds_since(index_start));

    measure_roll_up(*store, file, now, 5000);
    measure_history(store, file, now);
}

// Rows per tier and the bytes the samples table and its age index take, from the file's pages.
struct TierSize {
    std::int64_t rows[3] = { 0, 0, 0 };
    double table_bytes = 0;
    double index_bytes = 0;
    // The bytes of those pages that hold cells, headers and pointers: what they would take
    // packed full.
    double used_bytes = 0;
};

TierSize measure_size(metrics::MetricsStore& store)
{
    return store.with_database([](metrics::Database& db) {
        TierSize size;
        auto rows = db.prepare("SELECT tier, count(*) FROM samples GROUP BY tier");
        auto pages = db.prepare(
            "SELECT name, sum(pgsize), sum(pgsize - unused) FROM dbstat WHERE name IN ('samples', 'samples_age') "
            "GROUP BY name");
        if (!rows || !pages) {
            std::fprintf(stderr, "readings-bench: cannot measure the file (no dbstat?)\n");
            std::exit(1);
        }
        while (rows->step().value_or(false)) {
            const auto tier = rows->int64(0);
            if (tier >= 0 && tier < 3)
                size.rows[tier] = rows->int64(1);
        }
        while (pages->step().value_or(false)) {
            const std::string name = pages->text(0);
            (name == "samples" ? size.table_bytes : size.index_bytes) = static_cast<double>(pages->int64(1));
            size.used_bytes += static_cast<double>(pages->int64(2));
        }
        return size;
    });
}

// The file after a year at full scale, from a slice: the slice's targets write passes once a
// minute through record_samples, and are rolled up by compact_samples into five-minute and
// then hourly rows; each tier's bytes per row (table and index, from the pages in use) times
// the rows a year leaves per target of that tier times the targets.
void project_year_size(const Settings& settings, int hosts, int storages, int guests, int scale_targets)
{
    const int passes = settings.quick ? 60 : 720;
    const Round round = make_round(hosts, storages, guests);
    const int targets = hosts + storages + guests;
    auto store = open_store(settings.folder / "slice.db");
    store->with_last_compaction([](std::int64_t& last) { last = std::numeric_limits<std::int64_t>::max(); });
    const std::int64_t start = 1700000000 / 3600 * 3600;
    std::int64_t now = start;
    for (int i = 0; i < passes; ++i, now += 60) {
        auto recorded = metrics::record_samples(*store, "lab", now, round.hosts, round.guests, round.storages);
        if (!recorded || !*recorded) {
            std::fprintf(stderr, "readings-bench: the slice's pass was not recorded\n");
            std::exit(1);
        }
    }
    TierSize measured[3];
    measured[0] = measure_size(*store);
    const std::int64_t raw_rolled = now + metrics::k_raw_keep + 3600;
    const std::int64_t five_rolled = raw_rolled + metrics::k_five_minute_keep + 3600;
    for (auto [tier, when] : { std::pair { 1, raw_rolled }, std::pair { 2, five_rolled } }) {
        auto rolled = metrics::compact_samples(*store, when);
        if (!rolled) {
            std::fprintf(stderr, "readings-bench: %s\n", rolled.error().display_text().c_str());
            std::exit(1);
        }
        measured[tier] = measure_size(*store);
    }

    // What a year leaves per target in each tier, one pass a minute.
    const double per_target[3]
        = { metrics::k_raw_keep / 60.0, (metrics::k_five_minute_keep - metrics::k_raw_keep) / 300.0,
              (365.0 * 86400 - metrics::k_five_minute_keep) / 3600.0 };
    const char* names[3] = { "raw (1 min, 2 days)", "five-minute (28 days)", "hourly (335 days)" };
    std::printf("file size after a year of %d targets, projected from a slice of %d targets (%d hosts, %d "
                "storages, %d guests; %d passes a minute apart through record_samples, rolled up by "
                "compact_samples; bytes per row from dbstat's pages of the table and its age index):\n",
        scale_targets, targets, hosts, storages, guests, passes);
    double total = 0;
    double table_total = 0;
    double packed_total = 0;
    for (int tier = 0; tier < 3; ++tier) {
        const auto& m = measured[tier];
        const double rows = static_cast<double>(m.rows[tier]);
        const double table_per_row = rows > 0 ? m.table_bytes / rows : 0;
        const double index_per_row = rows > 0 ? m.index_bytes / rows : 0;
        const double year_rows = per_target[tier] * scale_targets;
        const double bytes = year_rows * (table_per_row + index_per_row);
        total += bytes;
        table_total += year_rows * table_per_row;
        packed_total += rows > 0 ? year_rows * m.used_bytes / rows : 0;
        std::printf("  %-22s %8.0f rows measured, %5.1f B/row table + %5.1f B/row index; a year: %6.0f M rows, "
                    "%6.2f GB\n",
            names[tier], rows, table_per_row, index_per_row, year_rows / 1e6, bytes / 1e9);
    }
    std::printf("  total %.2f GB (goal under 30 GB): table %.2f GB, age index %.2f GB; with every page packed "
                "full %.2f GB; 400 days of hourly rows (kept that long) add %.2f GB\n",
        total / 1e9, table_total / 1e9, (total - table_total) / 1e9, packed_total / 1e9,
        65.0 * 24 * scale_targets * (measured[2].table_bytes + measured[2].index_bytes)
            / std::max<double>(1, measured[2].rows[2]) / 1e9);
}

// 4. At scale: 50 hosts, 100 storages and 9850 guests (a tenth of each in the quick run).
void bench_scale(const Settings& settings)
{
    const int hosts = settings.quick ? 2 : 50;
    const int storages = settings.quick ? 4 : 100;
    const int guests = settings.quick ? 94 : 9850;
    const int targets = hosts + storages + guests;
    std::printf("\nat scale: %d targets\n", targets);
    bench_pass(settings, "scale-pass", hosts, storages, guests, settings.quick ? 3 : 15);

    // A year of one target and the rows around the roll-up's edges of all the others.
    const std::int64_t now = 1700000000;
    const fs::path file = settings.folder / "scale.db";
    auto store = open_store(file);
    const auto fill_start = Clock::now();
    store->with_database([](metrics::Database& db) { (void)db.execute("DROP INDEX samples_age"); });
    fill_year(*store, 0, 1, now);
    fill_year(*store, 1, targets - 1, now, Span::roll_up_edges);
    auto indexed = store->with_database([](metrics::Database& db) { return metrics::ensure_age_index(db); });
    if (!indexed) {
        std::fprintf(stderr, "readings-bench: %s\n", indexed.error().display_text().c_str());
        std::exit(1);
    }
    std::printf("a year of one target and the rows at the roll-up's edges of %d more: %lld rows, written and "
                "indexed in %.1f s\n",
        targets - 1, static_cast<long long>(count_rows(*store)), seconds_since(fill_start));
    measure_roll_up(*store, file, now, 1000);
    measure_history(store, file, now);
    store.reset();

    project_year_size(settings, 1, 2, settings.quick ? 17 : 197, targets);
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            settings.quick = true;
        else if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc)
            settings.folder = argv[++i];
        else {
            std::fprintf(stderr, "usage: readings-bench [--quick] [--folder FOLDER]\n");
            return 2;
        }
    }
    const bool own_folder = settings.folder.empty();
    if (own_folder)
        settings.folder = fs::temp_directory_path() / ("sw-readings-bench-" + std::to_string(::getpid()));
    fs::remove_all(settings.folder);
    fs::create_directories(settings.folder);

    bench_pass(settings, "pass", 10, 20, 1000, settings.quick ? 5 : 60);
    bench_year(settings);
    bench_scale(settings);

    if (own_folder)
        fs::remove_all(settings.folder);
    return 0;
}
