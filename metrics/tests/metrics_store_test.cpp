/*
 * Runs MetricsStore on real SQLite files in a scratch folder: creating and upgrading the schema,
 * refusing files it must not use, changing settings and forgetting a connection. Many results are
 * checked behind the store's own methods, with SQL run through with_database or with a separate
 * sqlite3 handle. Other tests add competing writers, either child processes or a second handle
 * holding the write lock, to show that opens and updates take turns and that waiting for a lock
 * can be ended. The fixture supplies only paths, and each test opens its own store once the file
 * is in the state it needs.
 */
#include "metrics/metrics_store.hpp"

#include "platform/blocking.hpp"
#include "platform/within.hpp"
#include "testing/files.hpp"
#include "testing/other_user.hpp"
#include "testing/processes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace stallwick::metrics {
namespace {

namespace fs = std::filesystem;

// No store is opened here, because several tests have to put something at the path before the
// first open.
class MetricsStoreTest : public ::testing::Test {
protected:
    // Runs `sql` on the file with a connection of its own.
    static void raw(const fs::path& path, const std::string& sql)
    {
        sqlite3* handle = nullptr;
        // A failed ASSERT returns from this helper only, and the calling test carries on.
        ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
        char* message = nullptr;
        // sqlite3_exec runs all the statements in the string, which lets one call build a whole
        // schema. The message stays null on success, hence the check before printing it;
        // sqlite3_free accepts null.
        const int code = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
        EXPECT_EQ(code, SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(handle);
    }

    static std::vector<std::string> columns(MetricsStore& store, const std::string& table)
    {
        return store.with_database([&](Database& db) {
            std::vector<std::string> names;
            auto statement = db.prepare("SELECT name FROM pragma_table_info('" + table + "')");
            EXPECT_TRUE(statement);
            // A failed step ends the loop just as the last row does, so an error shows up as a
            // list that is too short.
            while (statement->step().value_or(false))
                names.push_back(statement->text(0));
            return names;
        });
    }

    static int version(MetricsStore& store)
    {
        // A version that cannot be read becomes -1, which matches none of the expected versions.
        return store.with_database([](Database& db) { return schema_version(db).value_or(-1); });
    }

    // Members are initialised in the order they are declared, so scratch has to stay before
    // folder, and folder before file.
    stallwick::testing::ScratchFolder scratch { "stallwick-metrics" };
    const fs::path folder = scratch.path();
    const fs::path file = folder / "metrics.db";
};

// The last four columns are the ones a version 1 table lacks. ALTER TABLE adds columns at the end,
// so a new file and an upgraded one can be held to the same order.
const std::vector<std::string> k_samples_columns { "connection", "target", "tier", "time", "cpu", "mem_used",
    "mem_total", "used", "total", "net_in", "net_out", "disk_read", "disk_write" };

TEST_F(MetricsStoreTest, NewFileEndsAtTheCurrentSchemaInWalMode)
{
    auto store = MetricsStore::open(file);
    ASSERT_TRUE(store) << store.error().display_text();
    EXPECT_EQ(version(**store), 2);
    EXPECT_EQ(columns(**store, "samples"), k_samples_columns);
    EXPECT_EQ(columns(**store, "alerts"),
        (std::vector<std::string> { "id", "connection", "resource", "label", "rule", "severity", "text", "raised",
            "resolved", "acknowledged" }));
    EXPECT_EQ(columns(**store, "settings"), (std::vector<std::string> { "key", "value" }));
    (*store)->with_database([](Database& db) {
        auto index = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'alerts_open'");
        // The prepared result is tested before it is stepped. An ASSERT in this lambda leaves only
        // the lambda.
        ASSERT_TRUE(index && index->step().value_or(false));
        EXPECT_EQ(index->int64(0), 1);
        // WAL mode is recorded in the database file, so connections opened by other programs use
        // it too.
        auto mode = db.prepare("PRAGMA journal_mode");
        ASSERT_TRUE(mode && mode->step().value_or(false));
        EXPECT_EQ(mode->text(0), "wal");
    });
}

TEST_F(MetricsStoreTest, UpgradesFromEachEarlierVersion)
{
    struct Case {
        const char* name;
        std::string setup;
    };
    // The old schema is spelled out in full, so the test does not move when the current schema
    // does. It has no network or disk columns and holds one reading, with cpu 0.5.
    const std::string version_1 = "CREATE TABLE samples (connection TEXT NOT NULL, target TEXT NOT NULL,"
                                  " tier INTEGER NOT NULL, time INTEGER NOT NULL, cpu REAL, mem_used INTEGER,"
                                  " mem_total INTEGER, used INTEGER, total INTEGER,"
                                  " PRIMARY KEY (connection, target, tier, time)) WITHOUT ROWID;"
                                  "CREATE TABLE alerts (id INTEGER PRIMARY KEY, connection TEXT NOT NULL,"
                                  " resource TEXT NOT NULL, label TEXT NOT NULL, rule TEXT NOT NULL,"
                                  " severity TEXT NOT NULL, text TEXT NOT NULL, raised INTEGER NOT NULL,"
                                  " resolved INTEGER, acknowledged INTEGER);"
                                  "CREATE INDEX alerts_open ON alerts (connection, resource, rule, resolved);"
                                  "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                                  "INSERT INTO samples (connection, target, tier, time, cpu)"
                                  " VALUES ('lab', 'node/pve1', 0, 100, 0.5);"
                                  "PRAGMA user_version = 1;";
    const Case cases[] = {
        { "empty file", "" },
        { "version 0 with nothing in it", "PRAGMA user_version = 0;" },
        { "version 1 with a reading", version_1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the previous database. The stores of the previous round are
        // closed by then, so no connection still holds the removed file.
        fs::remove(file);
        // With an empty setup nothing is run, so that case opens a path where no file exists.
        if (!c.setup.empty())
            raw(file, c.setup);
        auto store = MetricsStore::open(file);
        ASSERT_TRUE(store) << store.error().display_text();
        EXPECT_EQ(version(**store), 2);
        EXPECT_EQ(columns(**store, "samples"), k_samples_columns);
        (*store)->with_database([](Database& db) {
            auto rows = db.prepare("SELECT cpu, net_in, disk_write FROM samples");
            ASSERT_TRUE(rows);
            // The first two cases have no rows and skip the body. The version 1 reading must keep
            // its cpu of 0.5, and its new columns must be NULL, which tells "not measured" from a
            // measured 0.
            while (rows->step().value_or(false)) {
                EXPECT_EQ(rows->real(0), 0.5);
                EXPECT_TRUE(rows->is_null(1));
                EXPECT_TRUE(rows->is_null(2));
            }
        });
        // The arrow reaches the pointer inside the result, so this closes the store and does not
        // clear the result.
        store->reset();
        // Opening again changes nothing.
        auto again = MetricsStore::open(file);
        ASSERT_TRUE(again) << again.error().display_text();
        EXPECT_EQ(version(**again), 2);
    }
}

TEST_F(MetricsStoreTest, NewerSchemaIsRefusedAndLeftAlone)
{
    // Version 3 is one above the current 2. The table makes the file non-empty and gives the count
    // below something to find.
    raw(file, "CREATE TABLE mine (x INTEGER); PRAGMA user_version = 3;");
    const auto size_before = fs::file_size(file);
    auto store = MetricsStore::open(file);
    ASSERT_FALSE(store);
    // The refusal is the store's own message, not an SQLite failure.
    EXPECT_EQ(store.error().kind, MetricsError::Kind::message);
    EXPECT_EQ(store.error().display_text(),
        "the record of readings was written by a newer Stallwick; this one will not touch it");
    EXPECT_EQ(fs::file_size(file), size_before);
    // The store will not open this file, so its content is checked with a plain handle.
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &handle), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT count(*) FROM sqlite_master", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    // Only the table "mine" may be there. A matching file size alone would not prove this, since
    // SQLite can change pages in place.
    EXPECT_EQ(sqlite3_column_int(statement, 0), 1);
    sqlite3_finalize(statement);
    sqlite3_close(handle);
}

TEST_F(MetricsStoreTest, NotADatabaseIsADatabaseError)
{
    // The temporary stream is destroyed at the end of this statement, so the text is on disk
    // before the open. SQLite reads the header only when it first needs the file, so the error can
    // come from a later step than sqlite3_open.
    std::ofstream(file) << "this is not a database file, just some text that is long enough to matter\n";
    auto store = MetricsStore::open(file);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().display_text(), "the record of readings could not be used: file is not a database");
}

// SQLite would open a FIFO and wait on it; it is refused at once, in place of the database
// or of its journal, and a folder in its place is named too.
TEST_F(MetricsStoreTest, AnythingButARegularFileIsRefusedWithoutBlocking)
{
    struct Case {
        // The thing created under this name is the obstacle; the path that is opened is metrics.db
        // in each case.
        std::string name;
        bool folder;
        std::string text;
    };
    const Case cases[] = {
        { "metrics.db", false, (folder / "metrics.db").string() + " is not a regular file" },
        { "metrics.db-wal", false, (folder / "metrics.db-wal").string() + " is not a regular file" },
        { "metrics.db", true, (folder / "metrics.db").string() + ": Is a directory" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever an earlier case left under this name, so that mkfifo does not fail
        // because the entry exists.
        fs::remove_all(folder / c.name);
        if (c.folder)
            fs::create_directory(folder / c.name);
        else
            ASSERT_EQ(::mkfifo((folder / c.name).c_str(), 0644), 0);
        auto store = MetricsStore::open(file);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().display_text(), c.text);
        fs::remove_all(folder / c.name);
    }
    // With the obstacles gone the same path opens, so the refusals left nothing behind that blocks
    // it.
    EXPECT_TRUE(MetricsStore::open(file));
}

TEST_F(MetricsStoreTest, MissingFoldersOnTheWayAreCreated)
{
    // Two levels are missing, so creating only the direct parent would not be enough.
    auto store = MetricsStore::open(folder / "a" / "b" / "metrics.db");
    ASSERT_TRUE(store) << store.error().display_text();
    EXPECT_TRUE(fs::exists(folder / "a" / "b" / "metrics.db"));
}

// Root's first open in a user's fresh data folder (sudo) leaves the folders, the database and
// its journals to the user, whose own later runs then write to it.
TEST_F(MetricsStoreTest, WhatRootMakesInAUsersFolderIsTheUsers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root gives files away";
    const auto home = folder / "home";
    fs::create_directory(home);
    // The home folder belongs to the user while the process is root: this owner is the one that
    // new entries below it must take over.
    ASSERT_EQ(::chown(home.c_str(), stallwick::testing::k_nobody, stallwick::testing::k_nobody), 0);
    // The user needs the execute bit on the scratch folder to reach the home folder inside it.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const auto database = home / "data" / "metrics.db";
    {
        auto store = MetricsStore::open(database);
        ASSERT_TRUE(store) << store.error().display_text();
        ASSERT_TRUE((*store)->put_setting("by", "root"));
        // The two journal files exist while a WAL database is in use, and SQLite normally removes
        // them when the last connection closes. They are therefore checked while the store is
        // still open, after a write.
        for (const char* made : { "", "-wal", "-shm" }) {
            auto path = database;
            path += made;
            struct stat found { };
            // lstat describes the entry itself and would not follow a link to some other owner's
            // file.
            ASSERT_EQ(::lstat(path.c_str(), &found), 0) << path;
            EXPECT_EQ(found.st_uid, stallwick::testing::k_nobody) << path;
            EXPECT_EQ(found.st_gid, stallwick::testing::k_nobody) << path;
        }
        struct stat made_folder { };
        ASSERT_EQ(::lstat(database.parent_path().c_str(), &made_folder), 0);
        EXPECT_EQ(made_folder.st_uid, stallwick::testing::k_nobody);
    }
    // The exit code is 0 only if the user could both open the store and write to it. This runs
    // after the block above has closed root's store.
    const auto ended = stallwick::testing::run_as_user(
        stallwick::testing::k_nobody,
        [&] {
            auto store = MetricsStore::open(database);
            return store && (*store)->put_setting("by", "the user") ? 0 : 1;
        },
        std::chrono::seconds(60));
    EXPECT_EQ(ended, 0);
    auto store = MetricsStore::open(database);
    ASSERT_TRUE(store);
    // The value "root" has been replaced, so the user's write really reached the same database.
    EXPECT_EQ((*store)->get_setting("by").value(), std::optional<std::string>("the user"));
}

TEST_F(MetricsStoreTest, SettingsReadWriteAndUpdate)
{
    auto store = MetricsStore::open(file);
    ASSERT_TRUE(store);
    auto& s = **store;
    // A key that was never written is a success holding an empty optional, not an error.
    EXPECT_EQ(s.get_setting("rules").value(), std::optional<std::string>());
    ASSERT_TRUE(s.put_setting("rules", "first"));
    // Writing a key again replaces its value and does not fail on the primary key.
    ASSERT_TRUE(s.put_setting("rules", "second"));
    EXPECT_EQ(s.get_setting("rules").value(), std::optional<std::string>("second"));

    // A callback that returns nullopt asks for no change, and the call then gives back the value
    // already stored.
    auto kept = s.update_setting("rules",
        [](const std::optional<std::string>&) { return MetricsResult<std::optional<std::string>>(std::nullopt); });
    EXPECT_EQ(kept.value(), std::optional<std::string>("second"));

    // An error from the callback is handed to the caller as it is, and the stored value stays.
    auto refused = s.update_setting("rules", [](const std::optional<std::string>& current) {
        EXPECT_EQ(current, std::optional<std::string>("second"));
        return MetricsResult<std::optional<std::string>>(std::unexpected(MetricsError::message("no")));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display_text(), "no");
    EXPECT_EQ(s.get_setting("rules").value(), std::optional<std::string>("second"));

    // The callback builds on the current text, so "second" becomes "second+third", and the call
    // returns the new value rather than the old one.
    auto changed = s.update_setting("rules", [](const std::optional<std::string>& current) {
        return MetricsResult<std::optional<std::string>>(current.value_or("") + "+third");
    });
    EXPECT_EQ(changed.value(), std::optional<std::string>("second+third"));
    EXPECT_EQ(s.get_setting("rules").value(), std::optional<std::string>("second+third"));
}

TEST_F(MetricsStoreTest, ForgetConnectionKeepsOthersAndBackupChecks)
{
    auto store = MetricsStore::open(file);
    ASSERT_TRUE(store);
    auto& s = **store;
    s.with_database([](Database& db) {
        // Each table gets one row for "lab" and one for "other", so that deleting too much shows
        // as clearly as deleting too little.
        ASSERT_TRUE(db.execute("INSERT INTO samples (connection, target, tier, time) VALUES"
                               " ('lab', 'node/a', 0, 1), ('other', 'node/a', 0, 1);"
                               "INSERT INTO alerts (connection, resource, label, rule, severity, text, raised)"
                               " VALUES ('lab', 'r', 'l', 'cpu', 'warning', 't', 1),"
                               " ('other', 'r', 'l', 'cpu', 'warning', 't', 1);"));
    });
    // These keys carry the connection name after the slash. Forgetting must match the whole name
    // and the right prefix: failures/lab goes, while failures/other and backups_checked/lab stay.
    ASSERT_TRUE(s.put_setting("failures/lab", "3"));
    ASSERT_TRUE(s.put_setting("failures/other", "1"));
    ASSERT_TRUE(s.put_setting("backups_checked/lab", "100"));
    // This map is held beside the tables, so forgetting has to clear it as well as the rows.
    s.with_last_recorded([](auto& recorded) {
        recorded["lab"] = 10;
        recorded["other"] = 20;
    });

    ASSERT_TRUE(s.forget_connection("lab"));

    s.with_database([](Database& db) {
        // One row answers four questions. The first two counts must be 0 for "lab", and the totals
        // must be 1 each, which shows that the rows of "other" survived.
        auto count = db.prepare("SELECT (SELECT count(*) FROM samples WHERE connection = 'lab'),"
                                " (SELECT count(*) FROM alerts WHERE connection = 'lab'),"
                                " (SELECT count(*) FROM samples), (SELECT count(*) FROM alerts)");
        ASSERT_TRUE(count && count->step().value_or(false));
        EXPECT_EQ(count->int64(0), 0);
        EXPECT_EQ(count->int64(1), 0);
        EXPECT_EQ(count->int64(2), 1);
        EXPECT_EQ(count->int64(3), 1);
    });
    EXPECT_EQ(s.get_setting("failures/lab").value(), std::optional<std::string>());
    EXPECT_EQ(s.get_setting("failures/other").value(), std::optional<std::string>("1"));
    EXPECT_EQ(s.get_setting("backups_checked/lab").value(), std::optional<std::string>("100"));
    s.with_last_recorded([](auto& recorded) {
        EXPECT_FALSE(recorded.contains("lab"));
        EXPECT_EQ(recorded.at("other"), 20);
    });
}

using stallwick::testing::in_processes;

TEST_F(MetricsStoreTest, ProcessesOpeningANewFileAtOnceAllEndAtOneSchema)
{
    // Four processes find no file and race to create it. Each open must succeed, including those
    // that find the schema already being made by another.
    ASSERT_TRUE(in_processes(4, [&](int) {
        auto store = MetricsStore::open(file);
        return store.has_value();
    }));
    auto store = MetricsStore::open(file);
    ASSERT_TRUE(store) << store.error().display_text();
    EXPECT_EQ(version(**store), 2);
    EXPECT_EQ(columns(**store, "samples"), k_samples_columns);
}

TEST_F(MetricsStoreTest, SettingUpdatesFromTwoProcessesAreNeverLost)
{
    // The temporary store is closed again at the end of this statement. The schema then exists
    // before the race, and no open connection is carried into the children.
    ASSERT_TRUE(MetricsStore::open(file));
    constexpr int k_rounds = 50;
    ASSERT_TRUE(in_processes(2, [&](int) {
        auto store = MetricsStore::open(file);
        if (!store)
            return false;
        for (int i = 0; i < k_rounds; ++i) {
            auto done = (*store)->update_setting("counter", [](const std::optional<std::string>& current) {
                // A missing key counts as 0, so whichever process comes first starts the counter.
                const int value = current ? std::stoi(*current) : 0;
                // If both processes could read the same value, say 7, both would write 8 and one
                // increment would be gone. Reading and writing must therefore happen under one
                // write lock.
                return MetricsResult<std::optional<std::string>>(std::to_string(value + 1));
            });
            if (!done)
                return false;
        }
        return true;
    }));
    auto store = MetricsStore::open(file);
    ASSERT_TRUE(store);
    // Two processes with 50 rounds each must end at exactly 100; each lost update would lower the
    // total by one.
    EXPECT_EQ((*store)->get_setting("counter").value(), std::optional<std::string>(std::to_string(2 * k_rounds)));
}

TEST_F(MetricsStoreTest, WaitsForAShortWriteLockOfTheOtherProgram)
{
    auto store = MetricsStore::open(file);
    ASSERT_TRUE(store);
    // The pipe tells the parent when the child holds the lock, which a sleep could not guarantee.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        sqlite3* handle = nullptr;
        sqlite3_open(file.c_str(), &handle);
        // BEGIN IMMEDIATE takes the write lock at once instead of at the first write.
        sqlite3_exec(
            handle, "BEGIN IMMEDIATE; INSERT INTO settings VALUES ('held', 'yes');", nullptr, nullptr, nullptr);
        (void)::write(ready[1], "x", 1);
        // The lock is held for 800 milliseconds after the signal, so the parent's write arrives
        // while it is still taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
        // The child then leaves through _exit, which skips destructors and exit handlers and so
        // does not tear down what it shares with the parent test.
        sqlite3_close(handle);
        ::_exit(0);
    }
    char byte;
    // Blocks until the child has sent its byte. Without this the parent could write first and
    // never meet the lock.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // Without the busy time-out this would fail at once with "database is locked".
    EXPECT_TRUE((*store)->put_setting("mine", "1"));
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // Both writes are present: the child's was committed and the parent's followed it.
    EXPECT_EQ((*store)->get_setting("held").value(), std::optional<std::string>("yes"));
}

// The state letter of thread `tid` of this process: 'R' running, 'S' sleeping, and so on.
char thread_state(pid_t tid)
{
    // The kernel lists the threads of a process under this folder, one entry for each thread id.
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The thread name stands in parentheses and may itself contain spaces or a closing one, so the
    // last one marks its end. In "12 (a) b) S 1" the state is the S, two characters after it.
    const auto name_end = text.rfind(')');
    // A thread that has gone leaves the text empty, and the result is then '?'.
    return name_end != std::string::npos && name_end + 2 < text.size() ? text[name_end + 2] : '?';
}

// Another program holds the write lock: a write on the blocking pool waits for it, and a stop
// ends that wait at once, long before the busy limit; nothing is written.
TEST_F(MetricsStoreTest, AStopEndsTheWaitForTheOtherProgramsWriteLock)
{
    using Clock = std::chrono::steady_clock;
    auto store = MetricsStore::open(file);
    ASSERT_TRUE(store);
    // A second connection in the same process is enough to play the other program, since SQLite's
    // write lock works between connections.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(
                  holder, "BEGIN IMMEDIATE; INSERT INTO settings VALUES ('held', 'yes');", nullptr, nullptr, nullptr),
        SQLITE_OK);

    // Stays 0 until the write has started. It is atomic because the pool's thread sets it while
    // the context's thread reads it.
    std::atomic<pid_t> writer { 0 };
    std::optional<Clock::time_point> stopped_at;
    std::optional<Clock::time_point> ended_at;
    boost::asio::io_context context(1);
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            using namespace boost::asio::experimental::awaitable_operators;
            auto writing = platform::run_blocking([&] {
                // gettid gives the kernel's thread id, the one that names the entry under /proc.
                writer = static_cast<pid_t>(::gettid());
                return (*store)->put_setting("mine", "1");
            });
            // The write's thread sleeps once it waits for the lock; the race then stops it.
            auto waiting = platform::poll_until(Clock::now() + std::chrono::minutes(1), [&] {
                // The check for 0 comes first, since there is no thread to look up before the
                // write has begun.
                if (writer == 0 || thread_state(writer) != 'S')
                    return false;
                // The time is taken before returning true, because that return is what lets the
                // race stop the write.
                stopped_at = Clock::now();
                return true;
            });
            // The operator cancels the side that loses and completes only when both sides have
            // ended, so ended_at also covers the end of the write.
            auto race = std::move(writing) || std::move(waiting);
            (void)co_await std::move(race);
            ended_at = Clock::now();
        },
        boost::asio::detached);
    context.run();
    // The lock is released only now, after the race is over, so the write cannot have finished by
    // getting it.
    EXPECT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    ASSERT_TRUE(stopped_at);
    ASSERT_TRUE(ended_at);
    // Three seconds leave room for a slow machine and still rule out a write that sat out its
    // whole wait.
    EXPECT_LT(*ended_at - *stopped_at, std::chrono::seconds(3));
    // Read after the lock is free: the stopped write must not have gone in late, while the
    // holder's own row is there.
    EXPECT_EQ((*store)->get_setting("mine").value(), std::nullopt);
    EXPECT_EQ((*store)->get_setting("held").value(), std::optional<std::string>("yes"));
}

} // namespace
} // namespace stallwick::metrics
