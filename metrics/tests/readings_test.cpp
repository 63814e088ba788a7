/*
 * Checks how readings are stored, thinned out, read back and exported, mostly against a real
 * SQLite store. Tests write rows either through record_samples, which applies the thirty-second
 * limit and starts the roll-up, or by raw SQL, which places rows at exact tiers and times.
 * compact_samples or a further pass then moves them, and rows(), places() or sample_history shows
 * what is left. Times are passed in as plain Unix seconds, so each cutoff can be worked out by
 * hand. The last tests need no store: they cover the CSV text, the minute format and the clock.
 */
#include "metrics/readings.hpp"

#include "metrics/alert_log.hpp"
#include "metrics/time_text.hpp"

#include "testing/metrics_store_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <time.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace stallwick::metrics {
namespace {

namespace fs = std::filesystem;
using namespace provider;

// One row of the samples table as the test reads it back.
struct Row {
    std::string target;
    // Tier 0 holds raw readings, 1 holds five-minute averages and 2 holds hourly averages.
    int tier = 0;
    // Unix seconds. For a row made by the roll-up this is the start of its bucket, not the time of
    // a reading.
    std::int64_t time = 0;
    // A share of one, not a percentage. An empty optional stands for SQL NULL here and in the
    // columns below.
    std::optional<double> cpu;
    std::optional<std::int64_t> mem_used;
    std::optional<std::int64_t> mem_total;
    std::optional<std::int64_t> used;
    std::optional<std::int64_t> total;
    std::optional<double> net_in;
    std::optional<double> net_out;
    std::optional<double> disk_read;
    std::optional<double> disk_write;
    // Doubles are compared exactly, so tests that compare whole rows use values whose averages
    // come out exact, such as 0.25 and 0.75 giving 0.5.
    bool operator==(const Row&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison of rows fails, so it has to
// stay in the namespace of Row.
void PrintTo(const Row& row, std::ostream* out)
{
    auto show = [out](const auto& value) {
        if (value)
            *out << *value;
        else
            *out << "NULL";
        *out << ' ';
    };
    *out << row.target << " tier " << row.tier << " at " << row.time << ": ";
    show(row.cpu);
    show(row.mem_used);
    show(row.mem_total);
    show(row.used);
    show(row.total);
    show(row.net_in);
    show(row.net_out);
    show(row.disk_read);
    show(row.disk_write);
}

class ReadingsTest : public stallwick::testing::MetricsStoreFixture {
protected:
    // Every row of one connection, ordered by target, tier and time.
    std::vector<Row> rows(const std::string& connection = "lab")
    {
        // The checks inside the lambda are EXPECT and not ASSERT, because a fatal GoogleTest
        // assertion returns without a value and cannot be used in a function that returns one.
        return store->with_database([&](Database& db) {
            std::vector<Row> found;
            auto statement = db.prepare("SELECT target, tier, time, cpu, mem_used, mem_total, used, total, net_in, "
                                        "net_out, disk_read, disk_write FROM samples WHERE connection = ?1 "
                                        "ORDER BY target, tier, time");
            EXPECT_TRUE(statement);
            EXPECT_TRUE(statement->bind(1, std::string_view(connection)));
            // A step that fails ends the loop just as the end of the rows does, so a read error
            // shows up in the tests as missing rows.
            while (statement->step().value_or(false)) {
                // Row is filled by position: the column numbers, the SELECT list and the order of
                // Row's members must change together.
                found.push_back(Row { statement->text(0), static_cast<int>(statement->int64(1)), statement->int64(2),
                    statement->optional_real(3), statement->optional_int64(4), statement->optional_int64(5),
                    statement->optional_int64(6), statement->optional_int64(7), statement->optional_real(8),
                    statement->optional_real(9), statement->optional_real(10), statement->optional_real(11) });
            }
            return found;
        });
    }

    // (tier, time) of every row, in the order of rows().
    std::vector<std::pair<int, std::int64_t>> places()
    {
        std::vector<std::pair<int, std::int64_t>> out;
        for (const auto& row : rows())
            out.emplace_back(row.tier, row.time);
        return out;
    }

    // Writes one row at any tier, past the limit and checks of record_samples. The last argument
    // is SQL text for the cpu column alone, and the other reading columns stay NULL. The target is
    // pasted between quotes, so it must not contain one itself.
    void insert_raw(const std::string& target, int tier, std::int64_t time, const std::string& values = "NULL")
    {
        execute("INSERT INTO samples (connection, target, tier, time, cpu) VALUES ('lab', '" + target + "', "
            + std::to_string(tier) + ", " + std::to_string(time) + ", " + values + ")");
    }

    // Empty lists are allowed: such a pass stores no row but still counts as recorded and can
    // start the roll-up, which the hourly test relies on.
    MetricsResult<bool> record(std::int64_t now, const std::vector<Node>& hosts = {},
        const std::vector<Guest>& guests = {}, const std::vector<Storage>& storages = {})
    {
        return record_samples(*store, "lab", now, hosts, guests, storages);
    }
};

Node online_host(std::string name)
{
    Node host;
    host.name = std::move(name);
    host.status = NodeStatus::online;
    host.cpu_usage = 0.25;
    host.mem_used = 1000;
    host.mem_total = 4000;
    return host;
}

Guest running_guest(std::string id)
{
    Guest guest;
    guest.guest = GuestRef { "pve1", GuestKind::vm, std::move(id) };
    guest.state = PowerState::running();
    guest.cpu_usage = 0.5;
    guest.mem_used = 100;
    guest.mem_max = 200;
    // Set so that a leak would show: the expected guest row has NULL in total, so a guest's disk
    // size must not end up in the storage columns.
    guest.disk_max = 999;
    guest.net_in = 1.5;
    guest.net_out = 2.5;
    guest.disk_read = 3.5;
    guest.disk_write = 4.5;
    return guest;
}

// Leaving out used, total or both lets a test tell a storage with one known figure, which gets a
// row, from one with none, which does not.
Storage storage_of(std::string name, std::optional<Bytes> used, std::optional<Bytes> total)
{
    Storage storage;
    storage.name = std::move(name);
    storage.node = "pve1";
    storage.used = used;
    storage.total = total;
    return storage;
}

TEST_F(ReadingsTest, PassesOfOneConnectionAreRecordedAtMostEveryThirtySeconds)
{
    struct Case {
        const char* name;
        std::int64_t first;
        std::int64_t second;
        bool second_recorded;
    };
    // The limit looks at the time since the last pass: 29 seconds is too soon and 30 is enough. A
    // second pass 10 seconds before the first is recorded too, so a clock set back does not block
    // recording until it catches up.
    const Case cases[] = {
        { "29 seconds later", 100000, 100029, false },
        { "30 seconds later", 100000, 100030, true },
        { "at the same second", 100000, 100000, false },
        { "earlier than the last one", 100000, 99990, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        execute("DELETE FROM samples");
        // The last pass is remembered apart from the table, so deleting the rows does not reset
        // it. Without this, the second case would start at 100000 with 100000 still remembered
        // from the first, and its first pass would be refused.
        store->with_last_recorded([](auto& last) { last.clear(); });
        ASSERT_EQ(record(c.first, { online_host("pve1") }).value(), true);
        auto second = record(c.second, { online_host("pve1") });
        ASSERT_TRUE(second) << second.error().display_text();
        EXPECT_EQ(*second, c.second_recorded);
        EXPECT_EQ(rows().size(), c.second_recorded ? 2u : 1u);
    }
    // Another connection has its own last pass.
    EXPECT_EQ(record_samples(*store, "other", 99990, std::vector { online_host("pve1") }, {}, {}).value(), true);
}

TEST_F(ReadingsTest, EachKindOfRecordFillsItsOwnColumns)
{
    const std::int64_t now = 1700000000;
    Node offline = online_host("down");
    offline.status = NodeStatus::offline;
    Node unknown = online_host("unsure");
    unknown.status = NodeStatus::unknown;
    Node huge = online_host("huge");
    // One more than the largest signed 64-bit value, which an SQLite integer cannot hold, so the
    // column is expected to be NULL. The used figure on the next line is exactly the largest that
    // fits and is kept.
    huge.mem_total = static_cast<Bytes>(std::numeric_limits<std::int64_t>::max()) + 1;
    huge.mem_used = static_cast<Bytes>(std::numeric_limits<std::int64_t>::max());
    Guest stopped = running_guest("101");
    stopped.state = PowerState::stopped();
    Guest paused = running_guest("102");
    paused.state = PowerState::paused();
    // Running, but without a single figure. It still gets a row holding just its key and time,
    // unlike the storage with neither figure.
    Guest empty;
    empty.guest = GuestRef { "pve1", GuestKind::container, "200" };
    empty.state = PowerState::running();

    ASSERT_EQ(
        record(now, { online_host("pve1"), offline, unknown, huge }, { running_guest("100"), stopped, paused, empty },
            { storage_of("both", 10, 20), storage_of("size-only", std::nullopt, 20),
                storage_of("use-only", 10, std::nullopt), storage_of("neither", std::nullopt, std::nullopt) })
            .value(),
        true);

    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    // Twelve records give seven rows: the offline and unknown hosts, the stopped and paused guests
    // and the storage without figures leave none. The list is in the text order of the targets, as
    // rows() sorts them, and members left out at the end of an entry are NULL.
    const std::vector<Row> expected {
        { "guest/container/200", 0, now },
        { "guest/vm/100", 0, now, 0.5, 100, 200, std::nullopt, std::nullopt, 1.5, 2.5, 3.5, 4.5 },
        { "node/huge", 0, now, 0.25, largest, std::nullopt },
        { "node/pve1", 0, now, 0.25, 1000, 4000 },
        { "storage/pve1/both", 0, now, std::nullopt, std::nullopt, std::nullopt, 10, 20 },
        { "storage/pve1/size-only", 0, now, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 20 },
        { "storage/pve1/use-only", 0, now, std::nullopt, std::nullopt, std::nullopt, 10, std::nullopt },
    };
    EXPECT_EQ(rows(), expected);
}

// The trigger refuses one guest among otherwise good records. RAISE(ABORT) undoes just the
// statement it interrupts, so rows written by other statements of the same pass vanish only if the
// whole pass is rolled back.
TEST_F(ReadingsTest, AFailedPassLeavesNoRowAndStillCountsAsTheLastPass)
{
    execute("CREATE TRIGGER refuse BEFORE INSERT ON samples WHEN NEW.target = 'guest/vm/666' "
            "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    auto failed = record(100000, { online_host("pve1") }, { running_guest("100"), running_guest("666") });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, MetricsError::Kind::database);
    EXPECT_EQ(failed.error().display_text(), "the record of readings could not be used: refused by the test");
    EXPECT_TRUE(rows().empty());
    // Ten seconds after the failed pass is refused, so the failure did set the last pass. This
    // refusal does not move it: 100030 is accepted below because it is 30 seconds after 100000,
    // although only 20 after this attempt.
    EXPECT_EQ(record(100010, { online_host("pve1") }).value(), false);
    // The store stays usable.
    EXPECT_EQ(record(100030, { online_host("pve1") }).value(), true);
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(ReadingsTest, RollUpMovesWholeBucketsAndDropsWhatIsTooOld)
{
    struct Case {
        const char* name;
        std::int64_t now;
        std::vector<std::pair<int, std::int64_t>> before;
        std::vector<std::pair<int, std::int64_t>> after;
    };
    // now - 172800 = 1000: the raw cutoff is 900.
    const std::int64_t raw_edge = 173800;
    // now - 2592000 = 7300: the five-minute cutoff is 7200 (and the raw one 2426400).
    const std::int64_t five_minute_edge = 2599300;
    // now - 34560000 = 5000, not aligned.
    const std::int64_t hourly_edge = 34565000;
    // Rows land on their bucket's start by integer division: 600 and 899 both give 2 * 300 = 600,
    // and 3600 and 7199 both give 3600. The raw row at 100 becomes a five-minute row at 0 and then
    // an hourly row at 0, which works in one call because the raw step runs before the five-minute
    // step.
    const Case cases[] = {
        { "raw rows before the raw cutoff become one five-minute row", raw_edge,
            { { 0, 600 }, { 0, 899 }, { 0, 900 }, { 0, 1000 } }, { { 0, 900 }, { 0, 1000 }, { 1, 600 } } },
        { "raw rows in different buckets stay apart", raw_edge, { { 0, 0 }, { 0, 299 }, { 0, 300 } },
            { { 1, 0 }, { 1, 300 } } },
        { "five-minute rows before their cutoff become hourly rows", five_minute_edge,
            { { 1, 3600 }, { 1, 7199 }, { 1, 7200 }, { 1, 10800 } }, { { 1, 7200 }, { 1, 10800 }, { 2, 3600 } } },
        { "an old raw row goes through both tiers in one roll-up", five_minute_edge, { { 0, 100 } }, { { 2, 0 } } },
        { "hourly rows older than 400 days are deleted, to the second", hourly_edge,
            { { 2, 3600 }, { 2, 4999 }, { 2, 5000 } }, { { 2, 5000 } } },
        { "rows at or after every cutoff stay where they are", raw_edge, { { 0, 900 }, { 1, 0 }, { 2, 0 } },
            { { 0, 900 }, { 1, 0 }, { 2, 0 } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        execute("DELETE FROM samples");
        // These rows have NULL in every reading column. They still turn into a row of the next
        // tier, so a bucket without values is not lost.
        for (const auto& [tier, time] : c.before)
            insert_raw("node/pve1", tier, time);
        auto done = compact_samples(*store, c.now);
        ASSERT_TRUE(done) << done.error().display_text();
        // places() sorts by tier and then time, so each expected list has to be written in that
        // order.
        EXPECT_EQ(places(), c.after);
    }
}

TEST_F(ReadingsTest, RollUpAveragesEveryColumnAndCutsBytesTowardZero)
{
    execute("INSERT INTO samples (connection, target, tier, time, cpu, mem_used, mem_total, used, total, net_in, "
            "net_out, disk_read, disk_write) VALUES "
            "('lab', 'guest/vm/100', 0, 0, 0.25, 1, 10, NULL, NULL, 10.0, NULL, 1.0, NULL),"
            "('lab', 'guest/vm/100', 0, 100, NULL, 2, 11, NULL, NULL, 20.0, NULL, NULL, NULL),"
            "('lab', 'guest/vm/100', 0, 200, 0.75, NULL, 12, NULL, NULL, 60.0, NULL, 2.0, NULL),"
            "('lab', 'storage/pve1/local', 0, 50, NULL, NULL, NULL, 5, 9, NULL, NULL, NULL, NULL),"
            "('lab', 'storage/pve1/local', 0, 60, NULL, NULL, NULL, 8, 9, NULL, NULL, NULL, NULL),"
            "('other', 'guest/vm/100', 0, 0, 0.9, 9, 9, NULL, NULL, NULL, NULL, NULL, NULL)");
    // The raw cutoff for this time is 900, and all the rows lie between 0 and 200, so each target
    // ends up with the single bucket at 0.
    ASSERT_TRUE(compact_samples(*store, 173800));
    const std::vector<Row> expected {
        { "guest/vm/100", 1, 0, 0.5, 1, 11, std::nullopt, std::nullopt, 30.0, std::nullopt, 1.5, std::nullopt },
        { "storage/pve1/local", 1, 0, std::nullopt, std::nullopt, std::nullopt, 6, 9 },
    };
    EXPECT_EQ(rows(), expected);
    // Another connection's rows are rolled up on their own.
    EXPECT_EQ(rows("other"), (std::vector<Row> { { "guest/vm/100", 1, 0, 0.9, 9, 9 } }));
}

TEST_F(ReadingsTest, RollUpKeepsEveryTargetAndConnectionApart)
{
    // Rows of several targets interleaved in time; the same target name under two connections.
    execute("INSERT INTO samples (connection, target, tier, time, cpu) VALUES "
            "('lab', 'guest/vm/1', 0, 0, 0.25), ('lab', 'guest/vm/2', 0, 0, 0.5), ('other', 'guest/vm/1', 0, 0, 1.0),"
            "('lab', 'guest/vm/1', 0, 60, 0.75), ('lab', 'guest/vm/2', 0, 600, 0.125),"
            "('lab', 'guest/vm/1', 0, 900, 0.5), ('lab', 'guest/vm/3', 0, 900, 0.375),"
            "('lab', 'node/a', 1, 0, 0.875), ('lab', 'node/a', 0, 120, 0.625)");
    // With the cutoff at 900, the rows at 900 stay raw and the rest are averaged per connection,
    // target and bucket. For guest/vm/1 of lab, 0.25 at 0 and 0.75 at 60 give 0.5. The 1.0 of the
    // other connection at the same place must not be mixed in.
    ASSERT_TRUE(compact_samples(*store, 173800));
    auto brief = [this](const std::string& connection) {
        std::vector<std::tuple<std::string, int, std::int64_t, std::optional<double>>> out;
        for (const auto& row : rows(connection))
            out.emplace_back(row.target, row.tier, row.time, row.cpu);
        return out;
    };
    using Brief = std::vector<std::tuple<std::string, int, std::int64_t, std::optional<double>>>;
    // For node/a the five-minute row held 0.875 and the raw row at 120 holds 0.625. The result is
    // 0.625, not the mean of the two, because the new row takes the place of the one with the same
    // key.
    EXPECT_EQ(brief("lab"),
        (Brief {
            { "guest/vm/1", 0, 900, 0.5 },
            { "guest/vm/1", 1, 0, 0.5 },
            { "guest/vm/2", 1, 0, 0.5 },
            { "guest/vm/2", 1, 600, 0.125 },
            { "guest/vm/3", 0, 900, 0.375 },
            // A five-minute row already at the bucket is replaced by the bucket's average.
            { "node/a", 1, 0, 0.625 },
        }));
    EXPECT_EQ(brief("other"), (Brief { { "guest/vm/1", 1, 0, 1.0 } }));
}

// The cutoff is 34565000 - 34560000 = 5000 and is compared with the time an alert was resolved.
// All three were raised at 0, so the age since raising plays no part, and the alert that is still
// open stays.
TEST_F(ReadingsTest, RollUpDeletesOnlyResolvedAlertsOlderThan400Days)
{
    execute("INSERT INTO alerts (connection, resource, label, rule, severity, text, raised, resolved) VALUES "
            "('lab', 'node/a', 'host a', 'host_cpu', 'warning', 'old', 0, 4999),"
            "('lab', 'node/b', 'host b', 'host_cpu', 'warning', 'edge', 0, 5000),"
            "('lab', 'node/c', 'host c', 'host_cpu', 'warning', 'open', 0, NULL)");
    ASSERT_TRUE(compact_samples(*store, 34565000));
    // The limit of 10 is above the three alerts inserted, so an alert missing from the result was
    // deleted and not cut off by the limit.
    auto left = list_alerts(*store, AlertScope::all, 10);
    ASSERT_TRUE(left);
    std::vector<std::string> texts;
    for (const auto& alert : *left)
        texts.push_back(alert.text);
    EXPECT_EQ(texts, (std::vector<std::string> { "open", "edge" }));
}

TEST_F(ReadingsTest, TheRollUpFindsOldRowsByAnIndexThatEveryOpenStoreHas)
{
    // Asks SQLite how it would run a statement, without running it, so the DELETE statements below
    // remove nothing. The lambda reads the store member on each call and so follows the store when
    // it is replaced further down.
    auto plan_of = [this](const std::string& sql) {
        return store->with_database([&](Database& db) {
            std::string plan;
            auto statement = db.prepare("EXPLAIN QUERY PLAN " + sql);
            EXPECT_TRUE(statement);
            while (statement->step().value_or(false))
                plan += statement->text(3) + "\n";
            return plan;
        });
    };
    // Shortened forms of the roll-up's statements: what matters for the plan is the equality on
    // tier and the upper bound on time, so these should keep the same conditions as the real ones.
    const char* lookups[] = {
        "SELECT connection, target, avg(cpu) FROM samples WHERE tier = 0 AND time < 900 "
        "GROUP BY connection, target, time / 300",
        "DELETE FROM samples WHERE tier = 1 AND time < 900",
        "DELETE FROM samples WHERE tier = 2 AND time < 900",
    };
    for (const char* sql : lookups) {
        SCOPED_TRACE(sql);
        // The text in brackets shows that both conditions narrow the index search. Looking for the
        // index name alone would also accept a plan that scans the whole index.
        EXPECT_NE(plan_of(sql).find("INDEX samples_age (tier=? AND time<?)"), std::string::npos) << plan_of(sql);
    }
    // A file of an earlier program without the index gains it when it is opened.
    execute("DROP INDEX samples_age");
    // Lets go of the store before the same file is opened again, so that the index can only come
    // back through open().
    store.reset();
    auto opened = MetricsStore::open(folder / "metrics.db");
    ASSERT_TRUE(opened) << opened.error().display_text();
    store = std::move(*opened);
    EXPECT_NE(plan_of(lookups[0]).find("samples_age"), std::string::npos);
}

TEST_F(ReadingsTest, RecordingRollsUpOnTheFirstPassAndThenHourly)
{
    const std::int64_t now = 10000000;
    // One hour past the two days that raw rows are kept: 9823600, while the cutoff at this time is
    // 9827100. Its bucket starts at 9823500, and the row added later at old + 600 belongs to the
    // one at 9824100.
    const std::int64_t old = now - 2 * 86400 - 3600;
    insert_raw("node/old", 0, old);
    ASSERT_EQ(record(now).value(), true);
    EXPECT_EQ(store->with_last_compaction([](std::int64_t& last) { return last; }), now);
    insert_raw("node/old", 0, old + 600);
    // The pass itself is accepted, since 1800 seconds are well past the thirty-second limit. Only
    // the roll-up is held back, because the last one was less than an hour ago.
    ASSERT_EQ(record(now + 1800).value(), true);
    // Within the hour: the new old row stays raw.
    auto tiers = places();
    EXPECT_EQ(tiers, (std::vector<std::pair<int, std::int64_t>> { { 0, old + 600 }, { 1, old / 300 * 300 } }));
    // Exactly 3600 seconds after the last roll-up is enough for the next one.
    ASSERT_EQ(record(now + 3600).value(), true);
    EXPECT_EQ(places(),
        (std::vector<std::pair<int, std::int64_t>> { { 1, old / 300 * 300 }, { 1, (old + 600) / 300 * 300 } }));
}

// The trigger lets raw rows in and refuses five-minute rows, so the pass succeeds and the roll-up
// it starts fails. An error from record_samples therefore does not mean that nothing was stored.
TEST_F(ReadingsTest, AFailedRollUpIsTheResultButThePassStays)
{
    execute("CREATE TRIGGER refuse BEFORE INSERT ON samples WHEN NEW.tier = 1 "
            "BEGIN SELECT RAISE(ABORT, 'no roll-up'); END");
    insert_raw("node/old", 0, 0);
    auto done = record(1000000, { online_host("pve1") });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display_text(), "the record of readings could not be used: no roll-up");
    // The pass is kept, and so is the old raw row the roll-up could not move.
    EXPECT_EQ(places(), (std::vector<std::pair<int, std::int64_t>> { { 0, 0 }, { 0, 1000000 } }));
}

TEST_F(ReadingsTest, HistoryRangesReadBucketsWithBothEndsIncluded)
{
    struct Case {
        Range range;
        std::int64_t width;
        std::int64_t span;
    };
    const Case cases[] = {
        { Range::hour, 60, 3600 },
        { Range::day, 300, 86400 },
        { Range::week, 1800, 604800 },
        { Range::month, 7200, 2592000 },
        { Range::year, 86400, 31536000 },
    };
    // 34560000 is a multiple of every width in the table, and each span is a whole number of
    // widths. Both ends of the window thus fall on the start of a bucket, so now - span and now -
    // span + 1 always share one.
    const std::int64_t now = 400 * 86400;
    for (const auto& c : cases) {
        SCOPED_TRACE(to_text(c.range));
        EXPECT_EQ(range_window(c.range).width, c.width);
        EXPECT_EQ(range_window(c.range).span, c.span);
        execute("DELETE FROM samples");
        // The rows with 0.9 must all be left out: one second before the window, one second after
        // it, and another node. If the row at now + 1 were read, it would join the last bucket and
        // raise its average from 0.5 to 0.7.
        insert_raw("node/pve1", 0, now - c.span - 1, "0.9");
        insert_raw("node/pve1", 2, now - c.span, "0.1");
        insert_raw("node/pve1", 1, now - c.span + 1, "0.3");
        insert_raw("node/pve1", 0, now, "0.5");
        insert_raw("node/pve1", 0, now + 1, "0.9");
        insert_raw("node/other", 0, now, "0.9");
        auto points = sample_history(*store, "lab", NodeTarget { "pve1" }, c.range, now);
        ASSERT_TRUE(points) << points.error().display_text();
        // The first two rows share a bucket whatever the width; rows of every tier count alike.
        ASSERT_EQ(points->size(), 2u);
        EXPECT_EQ((*points)[0].time, (now - c.span) / c.width * c.width);
        // The mean of 0.1 and 0.3 from an hourly and a five-minute row. These have no exact binary
        // form, so the comparison allows for rounding.
        EXPECT_DOUBLE_EQ((*points)[0].cpu.value(), 0.2);
        EXPECT_EQ((*points)[1].time, now);
        EXPECT_EQ((*points)[1].cpu, 0.5);
    }
}

TEST_F(ReadingsTest, HourHistoryHasAPointPerMinuteWithRows)
{
    const std::int64_t now = 1000 * 3600;
    // Rows every 30 seconds, starting an hour before the window and running a minute past its end,
    // so a wrong bound would change the number of points.
    for (std::int64_t t = now - 7200; t <= now + 60; t += 30)
        insert_raw("guest/vm/100", 0, t, "0.5");
    // The node in the reference is not where the rows came from, yet they are found: a guest's
    // target is made of its kind and id, so its history stays with it on any node.
    auto points = sample_history(
        *store, "lab", GuestTarget { GuestRef { "anywhere", GuestKind::vm, "100" } }, Range::hour, now);
    ASSERT_TRUE(points);
    // 3600 / 60 is 60 minutes, plus one point for the row exactly at now, as both ends are
    // included.
    ASSERT_EQ(points->size(), 61u);
    for (std::size_t i = 0; i < points->size(); ++i)
        EXPECT_EQ((*points)[i].time, now - 3600 + static_cast<std::int64_t>(i) * 60);
}

TEST_F(ReadingsTest, HistoryReadsNegativeBytesAsMissingAndNothingAsEmpty)
{
    execute("INSERT INTO samples (connection, target, tier, time, mem_used, mem_total, used, total, net_in) "
            "VALUES ('lab', 'storage/pve1/local', 0, 1000, -5, 7, NULL, 9, 2.5)");
    auto points = sample_history(*store, "lab", StorageTarget { "pve1", "local" }, Range::hour, 1000);
    ASSERT_TRUE(points);
    MetricPoint expected;
    // 1000 / 60 * 60 = 960, the start of the minute. The -5 in mem_used comes back as missing,
    // while the other columns of the same row are still read.
    expected.time = 960;
    expected.mem_total = 7;
    expected.total = 9;
    expected.net_in = 2.5;
    EXPECT_EQ(*points, std::vector { expected });

    // The name is the same but the node differs. Unlike a guest, a storage has its node in its
    // target, so nothing matches, and that is an empty list and not an error.
    auto none = sample_history(*store, "lab", StorageTarget { "pve2", "local" }, Range::year, 1000);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// The earliest time here is in the hourly tier, so looking at raw rows alone would give 5000
// instead of 3600. The row at 100 belongs to another node. A target without rows gives a success
// holding no value.
TEST_F(ReadingsTest, FirstSampleTimeLooksAtEveryTier)
{
    const MetricTarget target = NodeTarget { "pve1" };
    EXPECT_EQ(first_sample_time(*store, "lab", target).value(), std::nullopt);
    insert_raw("node/pve1", 0, 5000);
    insert_raw("node/pve1", 2, 3600);
    insert_raw("node/pve1", 1, 4200);
    insert_raw("node/pve2", 0, 100);
    EXPECT_EQ(first_sample_time(*store, "lab", target).value(), std::optional<std::int64_t>(3600));
    EXPECT_EQ(first_sample_time(*store, "elsewhere", target).value(), std::nullopt);
}

TEST(ExportCsv, WritesTheHeaderAndOneLinePerPoint)
{
    const std::string header = "time_utc,cpu_percent,memory_used_bytes,memory_total_bytes,storage_used_bytes,"
                               "storage_total_bytes,net_in_bytes_per_s,net_out_bytes_per_s,disk_read_bytes_per_s,"
                               "disk_write_bytes_per_s\n";
    MetricPoint full;
    full.time = 1709622540;
    full.cpu = 0.125;
    full.mem_used = 1;
    // The largest unsigned 64-bit value, which neither a signed integer nor a double holds
    // exactly, so the export must print byte counts as unsigned integers.
    full.mem_total = 18446744073709551615ull;
    full.used = 0;
    full.total = 3;
    full.net_in = 1234.56;
    full.net_out = 0;
    full.disk_read = 0.04;
    // Just above 99.95, so rounding to one decimal clearly goes up to 100.0. In the same way
    // 1234.56 gives 1234.6 and 0.04 gives 0.0, while cpu is multiplied by 100 and gets two
    // decimals: 0.125 is 12.50.
    full.disk_write = 99.95001;
    MetricPoint bare;
    bare.time = 0;
    MetricPoint odd;
    odd.time = -60;
    odd.cpu = std::numeric_limits<double>::quiet_NaN();
    odd.net_in = std::numeric_limits<double>::infinity();
    MetricPoint huge_cpu;
    huge_cpu.time = 0;
    // Finite as a share, but 1e307 * 100 is beyond the range of a double and becomes infinity, so
    // the check for a usable number has to come after the multiplication.
    huge_cpu.cpu = 1e307;

    struct Case {
        const char* name;
        std::vector<MetricPoint> points;
        std::string lines;
    };
    // A missing value leaves its cell empty but keeps its comma, so each line has nine commas for
    // ten columns. A zero is a real value and is written as 0 or 0.0.
    const Case cases[] = {
        { "no points", {}, "" },
        { "every value", { full }, "2024-03-05 07:09,12.50,1,18446744073709551615,0,3,1234.6,0.0,0.0,100.0\n" },
        { "only a time", { bare }, "1970-01-01 00:00,,,,,,,,,\n" },
        { "values that are no number are empty cells", { odd }, "1969-12-31 23:59,,,,,,,,,\n" },
        { "a cpu share whose percent is out of range is an empty cell", { huge_cpu }, "1970-01-01 00:00,,,,,,,,,\n" },
        { "points keep their order", { bare, full, bare },
            "1970-01-01 00:00,,,,,,,,,\n2024-03-05 07:09,12.50,1,18446744073709551615,0,3,1234.6,0.0,0.0,100.0\n"
            "1970-01-01 00:00,,,,,,,,,\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(export_csv(c.points), header + c.lines);
    }
}

TEST(FormatUtcMinute, WritesTheProlepticGregorianDateAndMinute)
{
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    // Seconds are rounded down, also before 1970: -1 belongs to 23:59 of the day before, where
    // cutting toward zero would give 00:00. The dates cover the leap day of 2000, the day after
    // February in 1900, which had none, years padded to four digits and a year that needs five.
    const Case cases[] = {
        { 0, "1970-01-01 00:00" },
        { -60, "1969-12-31 23:59" },
        { -1, "1969-12-31 23:59" },
        { 59, "1970-01-01 00:00" },
        { 1709622540, "2024-03-05 07:09" },
        { 951782400, "2000-02-29 00:00" },
        { 1709251140, "2024-02-29 23:59" },
        { -2203846200, "1900-03-01 12:30" },
        { -62135596800, "0001-01-01 00:00" },
        { 253402300740, "9999-12-31 23:59" },
        { 253402300800, "10000-01-01 00:00" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(format_utc_minute(c.seconds), c.text);
    }
}

TEST(NowUnix, IsTheSystemClockInWholeSeconds)
{
    // Read with clock_gettime: time() reads the coarse clock, which can still show the
    // second before when the precise one has passed into the next.
    const auto seconds_now = [] {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<std::uint64_t>(now.tv_sec);
    };
    // The value under test is read between two readings of the same clock, so the test holds even
    // when a second passes in the middle, as long as the system clock is not set back meanwhile.
    const auto before = seconds_now();
    const auto now = now_unix();
    const auto after = seconds_now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

} // namespace
} // namespace stallwick::metrics
