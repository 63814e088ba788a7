// The roll-up in batches of targets: the same rows as one transaction over everything,
// another writer let in between batches, and a roll-up cut off after some batches (by
// its caller or by a killed process) leaving every reading counted exactly once.

#include "metrics/readings.hpp"

#include "testing/metrics_store_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace stallwick::metrics {
namespace {

// now - 172800 = 2426500: the raw cutoff is 2426400; now - 2592000 = 7300: the
// five-minute cutoff is 7200. Both steps have work.
constexpr std::int64_t k_now = 2599300;
constexpr std::int64_t k_raw_cutoff = 2426400;
constexpr std::int64_t k_five_minute_cutoff = 7200;

// The roll-up as one transaction over every target, in the statements' plain form.
const char* const k_one_transaction = R"(
BEGIN;
INSERT OR REPLACE INTO samples (connection, target, tier, time, cpu, mem_used, mem_total, used, total,
    net_in, net_out, disk_read, disk_write)
  SELECT connection, target, 1, (time / 300) * 300, avg(cpu), CAST(avg(mem_used) AS INTEGER),
    CAST(avg(mem_total) AS INTEGER), CAST(avg(used) AS INTEGER), CAST(avg(total) AS INTEGER),
    avg(net_in), avg(net_out), avg(disk_read), avg(disk_write)
  FROM samples WHERE tier = 0 AND time < 2426400 GROUP BY connection, target, time / 300;
DELETE FROM samples WHERE tier = 0 AND time < 2426400;
INSERT OR REPLACE INTO samples (connection, target, tier, time, cpu, mem_used, mem_total, used, total,
    net_in, net_out, disk_read, disk_write)
  SELECT connection, target, 2, (time / 3600) * 3600, avg(cpu), CAST(avg(mem_used) AS INTEGER),
    CAST(avg(mem_total) AS INTEGER), CAST(avg(used) AS INTEGER), CAST(avg(total) AS INTEGER),
    avg(net_in), avg(net_out), avg(disk_read), avg(disk_write)
  FROM samples WHERE tier = 1 AND time < 7200 GROUP BY connection, target, time / 3600;
DELETE FROM samples WHERE tier = 1 AND time < 7200;
COMMIT;
)";

// Every row of every target, as text, by (connection, target).
using Rows = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

class RollUpBatches : public stallwick::testing::MetricsStoreFixture {
protected:
    static constexpr int k_targets = 9; // 7 of "lab", 2 of "other"

    void SetUp() override
    {
        MetricsStoreFixture::SetUp();
        fill();
        before = rows();
        execute(k_one_transaction);
        after = rows();
        open_empty_store();
        fill();
    }

    // Raw rows on both sides of the raw cutoff and five-minute rows on both sides of theirs,
    // with values that differ per target and row (and some missing).
    void fill()
    {
        std::string values;
        for (int t = 0; t < k_targets; ++t) {
            const std::string connection = t < 7 ? "lab" : "other";
            const std::string target = "guest/vm/" + std::to_string(100 + t % 7);
            auto add = [&](int tier, std::int64_t time, int n) {
                values += values.empty() ? "" : ",";
                values += "('" + connection + "','" + target + "'," + std::to_string(tier) + "," + std::to_string(time)
                    + "," + (n % 5 == 0 ? "NULL" : std::to_string(0.01 * (n % 97))) + ","
                    + std::to_string(1000 + 37 * n + t) + "," + (n % 3 == 0 ? "NULL" : std::to_string(7 * n)) + ")";
            };
            for (std::int64_t time = 0; time <= 1200; time += 60)
                add(0, time, t * 31 + static_cast<int>(time / 60));
            for (std::int64_t time : { 2426100, 2426340, 2426399, 2426400, 2426460 })
                add(0, time, t * 17 + static_cast<int>(time % 97));
            for (std::int64_t time : { 3600, 3900, 7100, 7200, 7500 })
                add(1, time, t * 13 + static_cast<int>(time / 100));
        }
        execute("INSERT INTO samples (connection, target, tier, time, cpu, mem_used, net_in) VALUES " + values);
    }

    Rows rows()
    {
        return store->with_database([&](Database& db) {
            Rows found;
            auto statement = db.prepare("SELECT connection, target, tier, time, quote(cpu), quote(mem_used), "
                                        "quote(net_in) FROM samples ORDER BY connection, target, tier, time");
            EXPECT_TRUE(statement);
            while (statement->step().value_or(false))
                found[{ statement->text(0), statement->text(1) }].push_back(statement->text(2) + " "
                    + statement->text(3) + " " + statement->text(4) + " " + statement->text(5) + " "
                    + statement->text(6));
            return found;
        });
    }

    Rows before;
    Rows after;
};

TEST_F(RollUpBatches, GivesTheRowsOfOneTransactionWhateverTheBatchSize)
{
    for (std::size_t size : { std::size_t { 1 }, std::size_t { 2 }, std::size_t { 4 }, k_roll_up_batch_targets }) {
        SCOPED_TRACE(size);
        open_empty_store();
        fill();
        std::size_t batches = 0;
        RollUpOptions options { size, [&](std::size_t done) {
                                   batches = done;
                                   return RollUpStep::go_on;
                               } };
        auto done = compact_samples(*store, k_now, options);
        ASSERT_TRUE(done) << done.error().display_text();
        EXPECT_EQ(rows(), after);
        // Two steps (raw to five minutes, five minutes to hours), each over every target.
        EXPECT_EQ(batches, 2 * ((k_targets + size - 1) / size));
    }
}

TEST_F(RollUpBatches, AStopAfterSomeBatchesKeepsEachTargetWholeAndTheNextRollUpFinishes)
{
    // Batches of 2: the first 3 of the raw step are done, the other targets untouched.
    RollUpOptions options { 2, [](std::size_t done) { return done == 3 ? RollUpStep::stop : RollUpStep::go_on; } };
    ASSERT_TRUE(compact_samples(*store, k_now, options));
    const Rows stopped = rows();
    EXPECT_NE(stopped, before);
    EXPECT_NE(stopped, after);
    // The targets of the done batches: no raw row before the cutoff is left, and their
    // five-minute rows stand for them.
    int untouched = 0;
    for (const auto& [key, target_rows] : stopped) {
        if (target_rows == before.at(key)) {
            ++untouched;
            continue;
        }
        SCOPED_TRACE(key.first + " " + key.second);
        for (const auto& row : target_rows)
            EXPECT_FALSE(row.starts_with("0 ") && std::stoll(row.substr(2)) < k_raw_cutoff) << row;
    }
    EXPECT_EQ(untouched, k_targets - 6);

    ASSERT_TRUE(compact_samples(*store, k_now));
    EXPECT_EQ(rows(), after);
}

TEST_F(RollUpBatches, AKilledRollUpLeavesEveryReadingOnceAndTheNextOneFinishes)
{
    // At this time only the raw step has work (the five-minute cutoff is 0), so each target
    // is wholly as before or as after.
    constexpr std::int64_t raw_only = 2595000;
    store.reset();
    {
        auto reference = MetricsStore::open(folder / "reference.db");
        ASSERT_TRUE(reference);
        store = std::move(*reference);
        fill();
        ASSERT_TRUE(compact_samples(*store, raw_only));
        after = rows();
        store.reset();
    }

    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(progress[0]);
        auto opened = MetricsStore::open(file);
        if (!opened)
            ::_exit(2);
        RollUpOptions options { 1, [&](std::size_t) {
                                   const char done = 'b';
                                   (void)!::write(progress[1], &done, 1);
                                   return RollUpStep::go_on;
                               } };
        (void)compact_samples(**opened, raw_only, options);
        ::_exit(0);
    }
    ::close(progress[1]);
    // Killed once it has committed two batches: in the pause after that or inside the next batch.
    char done = 0;
    for (int seen = 0; seen < 2; ++seen)
        ASSERT_EQ(::read(progress[0], &done, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the roll-up ended before it was killed";

    auto reopened = MetricsStore::open(file);
    ASSERT_TRUE(reopened) << reopened.error().display_text();
    store = std::move(*reopened);
    const Rows killed = rows();
    ASSERT_EQ(killed.size(), before.size());
    int rolled = 0;
    for (const auto& [key, target_rows] : killed) {
        SCOPED_TRACE(key.first + " " + key.second);
        if (target_rows == after.at(key))
            ++rolled;
        else
            EXPECT_EQ(target_rows, before.at(key));
    }
    EXPECT_GE(rolled, 2);
    EXPECT_LT(rolled, k_targets);
    ASSERT_TRUE(compact_samples(*store, raw_only));
    EXPECT_EQ(rows(), after);
}

TEST_F(RollUpBatches, AnotherWriterGetsInBetweenEveryTwoBatches)
{
    // Another program's connection to the file: between two batches the roll-up holds no
    // lock, so a write from it goes in at once; one that held its transaction over the
    // batches would keep it waiting until its busy limit and fail.
    auto between = MetricsStore::open(file);
    ASSERT_TRUE(between) << between.error().display_text();
    // And one that keeps writing all along, which waits at most through a batch, never
    // until its busy limit. How soon it gets in after a batch depends on the machine's load,
    // so it is only counted here; bench/readings measures its longest wait.
    std::atomic<bool> stop { false };
    std::atomic<int> writes { 0 };
    std::atomic<int> failures { 0 };
    std::thread writer([&] {
        auto other = MetricsStore::open(file);
        if (!other) {
            ++failures;
            return;
        }
        for (int n = 0; !stop.load(); ++n) {
            const auto start = std::chrono::steady_clock::now();
            if (!(*other)->put_setting("other", std::to_string(n)))
                ++failures;
            ++writes;
            // It rests at least as long as its write held the file (a commit waits for the
            // disk, which under load takes far longer than the rest), so the roll-up, whose
            // busy handler asks only now and then, is not shut out by it.
            std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
                std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2)));
        }
    });
    while (writes.load() == 0 && failures.load() == 0)
        std::this_thread::yield();

    std::vector<std::string> refused;
    RollUpOptions options { 1, [&](std::size_t batches) {
                               auto put = (*between)->put_setting("between", std::to_string(batches));
                               if (!put)
                                   refused.push_back(put.error().display_text());
                               return RollUpStep::go_on;
                           } };
    auto done = compact_samples(*store, k_now, options);
    stop = true;
    writer.join();
    ASSERT_TRUE(done) << done.error().display_text();
    EXPECT_EQ(refused, std::vector<std::string> {});
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(writes.load(), 1);
    auto last = (*between)->get_setting("between");
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, std::optional<std::string>(std::to_string(2 * k_targets)));
    EXPECT_EQ(rows(), after);
}

} // namespace
} // namespace stallwick::metrics
