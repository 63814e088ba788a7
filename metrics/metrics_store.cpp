/*
 * Opens the SQLite file behind the store, brings its tables up to date and serves the settings
 * documents, along with the removal of a connection's data. Opening runs in a fixed order: the
 * files are checked, the database is opened, the busy time-out is set, the schema steps run and
 * the age index follows. After that, each settings call takes the main lock, prepares a statement,
 * binds it and steps it. Errors go back to the caller as values, and a transaction left without a
 * commit is rolled back.
 */
#include "metrics/metrics_store.hpp"

#include "metrics/readings.hpp"
#include "platform/folder_owner.hpp"
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace stallwick::metrics {

namespace {

// The script sets user_version itself, so the new number and the tables are committed together or
// not at all. The primary key of samples allows one row per connection, target, tier and time,
// which is what the INSERT OR REPLACE statements on that table rely on.
constexpr std::string_view k_version_1 = R"(
CREATE TABLE samples (
    connection TEXT NOT NULL, target TEXT NOT NULL,
    tier INTEGER NOT NULL, time INTEGER NOT NULL,
    cpu REAL, mem_used INTEGER, mem_total INTEGER, used INTEGER, total INTEGER,
    PRIMARY KEY (connection, target, tier, time)) WITHOUT ROWID;
CREATE TABLE alerts (
    id INTEGER PRIMARY KEY, connection TEXT NOT NULL, resource TEXT NOT NULL,
    label TEXT NOT NULL, rule TEXT NOT NULL, severity TEXT NOT NULL, text TEXT NOT NULL,
    raised INTEGER NOT NULL, resolved INTEGER, acknowledged INTEGER);
CREATE INDEX alerts_open ON alerts (connection, resource, rule, resolved);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
PRAGMA user_version = 1;
)";

// The added columns have no default, so rows written under version 1 read as NULL in them, the
// same as a reading that was missing.
constexpr std::string_view k_version_2 = R"(
ALTER TABLE samples ADD COLUMN net_in REAL;
ALTER TABLE samples ADD COLUMN net_out REAL;
ALTER TABLE samples ADD COLUMN disk_read REAL;
ALTER TABLE samples ADD COLUMN disk_write REAL;
PRAGMA user_version = 2;
)";

constexpr std::string_view k_newer_schema
    = "the record of readings was written by a newer Stallwick; this one will not touch it";

// Runs one upgrade script in its own immediate transaction. The version is read
// again inside it: when the other program did this step meanwhile, nothing is run.
MetricsResult<> run_step(Database& db, int from_version, std::string_view script)
{
    // Immediate takes the write lock before the version is read, so the number cannot change
    // between the check and the script.
    auto transaction = db.begin(TransactionKind::immediate);
    if (!transaction)
        return std::unexpected(std::move(transaction.error()));
    auto version = schema_version(db);
    if (!version)
        return std::unexpected(std::move(version.error()));
    // Checked again here because another program may have moved the file past this version since
    // upgrade_schema looked.
    if (*version > k_schema_version)
        return std::unexpected(MetricsError::message(std::string(k_newer_schema)));
    // Going from 0, a file now found at 1 or 2 is left alone, while any number below 1 still
    // counts as the empty start. Going from 1, a file now found at 2 is left alone.
    if (*version != from_version && !(from_version == 0 && *version < 1))
        return transaction->commit();
    // On failure the function returns without a commit, so a script that stopped half way leaves
    // neither tables nor a new version number.
    auto ran = db.execute(script);
    if (!ran)
        return ran;
    return transaction->commit();
}

} // namespace

MetricsResult<int> schema_version(Database& db)
{
    // SQLite reports 0 for a database that never set this number, so a file just made starts at
    // the first upgrade step.
    auto statement = db.prepare("PRAGMA user_version");
    if (!statement)
        return std::unexpected(std::move(statement.error()));
    auto row = statement->step();
    if (!row)
        return std::unexpected(std::move(row.error()));
    return *row ? static_cast<int>(statement->int64(0)) : 0;
}

// The version is read once and then compared with each step in turn: a file at 0 runs both
// scripts, a file at 1 only the second, and a file at 2 takes no write lock here. A new step goes
// at the end, together with a higher k_schema_version.
MetricsResult<> upgrade_schema(Database& db)
{
    auto version = schema_version(db);
    if (!version)
        return std::unexpected(std::move(version.error()));
    if (*version > k_schema_version)
        return std::unexpected(MetricsError::message(std::string(k_newer_schema)));
    if (*version < 1) {
        auto done = run_step(db, 0, k_version_1);
        if (!done)
            return done;
    }
    if (*version < 2) {
        auto done = run_step(db, 1, k_version_2);
        if (!done)
            return done;
    }
    return {};
}

MetricsResult<std::unique_ptr<MetricsStore>> MetricsStore::open(const std::filesystem::path& file)
{
    // What this makes takes the owner and group of the folder it is made in (a first run with
    // sudo in the user's data folder); a folder that cannot be made fails the open below.
    if (file.has_parent_path())
        (void)platform::make_folders(file.parent_path());
    // SQLite would open a FIFO put in place of the database or of its journals and wait on it
    // for ever; anything but a regular file is refused first, with its name.
    for (const char* suffix : { "", "-wal", "-shm", "-journal" }) {
        // The suffix is appended to the file name itself, giving "metrics.db-wal"; joining with a
        // slash would name a child of the database file.
        auto part = file;
        part += suffix;
        if (auto checked = platform::check_regular_file(part); !checked)
            return std::unexpected(MetricsError::message(checked.error().text(part)));
    }
    // A new database is made here, empty (which SQLite reads as a database of no tables), so it
    // is given away as it is made; run as root, SQLite gives its journals and shared memory the
    // database's owner itself.
    if (auto made = platform::open_or_make(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644); made)
        ::close(made->fd);

    auto db = Database::open(file);
    if (!db)
        return std::unexpected(std::move(db.error()));
    // Set before the schema steps, which need the write lock: with it they wait up to 5000 ms for
    // another program instead of failing at once.
    if (auto timed = (*db)->set_busy_timeout(k_busy_timeout_ms); !timed)
        return std::unexpected(std::move(timed.error()));
    // When the switch fails the file keeps the journal mode it had.
    (void)(*db)->execute("PRAGMA journal_mode = WAL");
    if (auto upgraded = upgrade_schema(**db); !upgraded)
        return std::unexpected(std::move(upgraded.error()));
    // The index belongs to no schema version and is added whenever it is missing. It has to come
    // after the upgrade, since it is built on the samples table.
    if (auto indexed = ensure_age_index(**db); !indexed)
        return std::unexpected(std::move(indexed.error()));
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<MetricsStore>(new MetricsStore(file, std::move(*db)));
}

// A key that was never written is a success holding none, so callers can tell it from a failed
// read and from a stored empty text.
MetricsResult<std::optional<std::string>> MetricsStore::get_setting(std::string_view key)
{
    const std::lock_guard lock(m_main_lock);
    auto statement = m_db->cached("SELECT value FROM settings WHERE key = ?1");
    if (!statement)
        return std::unexpected(std::move(statement.error()));
    if (auto bound = statement->bind(1, key); !bound)
        return std::unexpected(std::move(bound.error()));
    auto row = statement->step();
    if (!row)
        return std::unexpected(std::move(row.error()));
    if (!*row)
        return std::optional<std::string>();
    return std::optional<std::string>(statement->text(0));
}

// Replaces whatever is there without looking at it. An edit that depends on the old value belongs
// in update_setting, or a change saved in between is lost.
MetricsResult<> MetricsStore::put_setting(std::string_view key, std::string_view value)
{
    const std::lock_guard lock(m_main_lock);
    auto statement = m_db->prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
    if (!statement)
        return std::unexpected(std::move(statement.error()));
    if (auto bound = statement->bind(1, key); !bound)
        return bound;
    if (auto bound = statement->bind(2, value); !bound)
        return bound;
    return statement->run();
}

// `change` runs with the main lock held and the transaction open. It must not call back into a
// store method that takes the same lock, as std::mutex is not recursive, and it should be quick,
// since other writers wait for it.
MetricsResult<std::optional<std::string>> MetricsStore::update_setting(
    std::string_view key, const SettingChange& change)
{
    const std::lock_guard lock(m_main_lock);
    auto transaction = m_db->begin(TransactionKind::immediate);
    if (!transaction)
        return std::unexpected(std::move(transaction.error()));

    std::optional<std::string> current;
    {
        // The inner block ends this statement before `change` runs and before the commit.
        auto read = m_db->cached("SELECT value FROM settings WHERE key = ?1");
        if (!read)
            return std::unexpected(std::move(read.error()));
        if (auto bound = read->bind(1, key); !bound)
            return std::unexpected(std::move(bound.error()));
        auto row = read->step();
        if (!row)
            return std::unexpected(std::move(row.error()));
        if (*row)
            current = read->text(0);
    }

    auto changed = change(current);
    if (!changed)
        return std::unexpected(std::move(changed.error()));
    // None means leave the key alone: the commit only closes a transaction that wrote nothing, and
    // the value read above is the answer.
    if (!*changed) {
        if (auto done = transaction->commit(); !done)
            return std::unexpected(std::move(done.error()));
        return current;
    }

    auto write = m_db->prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
    if (!write)
        return std::unexpected(std::move(write.error()));
    if (auto bound = write->bind(1, key); !bound)
        return std::unexpected(std::move(bound.error()));
    if (auto bound = write->bind(2, std::string_view(**changed)); !bound)
        return std::unexpected(std::move(bound.error()));
    if (auto ran = write->run(); !ran)
        return std::unexpected(std::move(ran.error()));
    // The new value is answered only once the commit has succeeded.
    if (auto done = transaction->commit(); !done)
        return std::unexpected(std::move(done.error()));
    return *changed;
}

MetricsResult<> MetricsStore::forget_connection(std::string_view connection)
{
    const std::lock_guard lock(m_main_lock);
    // For a connection "home" the key is "failures/home". The string is a named local because the
    // table below keeps only a view of it.
    const std::string failures_key = "failures/" + std::string(connection);
    const std::pair<std::string_view, std::string_view> steps[] = {
        { "DELETE FROM samples WHERE connection = ?1", connection },
        { "DELETE FROM alerts WHERE connection = ?1", connection },
        { "DELETE FROM settings WHERE key = ?1", failures_key },
    };
    for (const auto& [sql, value] : steps) {
        auto statement = m_db->prepare(sql);
        if (!statement)
            return std::unexpected(std::move(statement.error()));
        if (auto bound = statement->bind(1, value); !bound)
            return bound;
        if (auto ran = statement->run(); !ran)
            return ran;
    }
    // Taken while the main lock is still held; code that took the two in the opposite order could
    // deadlock with this.
    const std::lock_guard recorded(m_recorded_lock);
    // With the entry gone, record_samples does not turn away the next pass of a connection with
    // this name as too soon.
    if (const auto found = m_last_recorded.find(connection); found != m_last_recorded.end())
        m_last_recorded.erase(found);
    return {};
}

} // namespace stallwick::metrics
