#pragma once

// A thin wrapper over one SQLite connection: prepared statements with numbered
// parameters, a small cache of the statements that run often, and transactions
// that roll back unless committed. Every failure is a MetricsError::database
// carrying SQLite's own text.

#include "metrics/metrics_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace stallwick::metrics {

template <typename T = void> using MetricsResult = std::expected<T, MetricsError>;

class Database;

// One prepared statement. Parameters are numbered from 1, columns from 0.
// A statement taken from the cache is reset and its bindings cleared when handed out.
class Statement {
public:
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    MetricsResult<> bind(int index, std::int64_t value);
    MetricsResult<> bind(int index, double value);
    MetricsResult<> bind(int index, std::string_view value);
    MetricsResult<> bind_null(int index);
    MetricsResult<> bind(int index, const std::optional<std::int64_t>& value);
    MetricsResult<> bind(int index, const std::optional<double>& value);
    MetricsResult<> bind(int index, const std::optional<std::string>& value);
    MetricsResult<> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    MetricsResult<> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }

    // True while a row is ready to read; false once the statement is done.
    MetricsResult<bool> step();
    // Runs a statement that answers no rows (or ignores them) to its end.
    MetricsResult<> run();
    // Makes the statement ready to run again, keeping its bindings.
    void reset();

    bool is_null(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    std::optional<std::int64_t> optional_int64(int column) const;
    std::optional<double> optional_real(int column) const;
    std::optional<std::string> optional_text(int column) const;

private:
    friend class Database;
    Statement(Database* owner, sqlite3_stmt* statement, bool cached);
    MetricsResult<> check_bind(int code);

    Database* m_owner = nullptr;
    sqlite3_stmt* m_statement = nullptr;
    bool m_cached = false; // handed back to the cache instead of finalised
};

enum class TransactionKind : unsigned char { deferred, immediate };

class Transaction;

class Database {
public:
    // Opens (creating when missing) the file with SQLITE_OPEN_READWRITE | CREATE | URI | NOMUTEX.
    static MetricsResult<std::unique_ptr<Database>> open(const std::filesystem::path& path);

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // A statement prepared for this one run.
    MetricsResult<Statement> prepare(std::string_view sql);
    // A statement from the cache (room for k_cache_size); prepared on its first use.
    MetricsResult<Statement> cached(std::string_view sql);
    // Runs one or more statements with no parameters.
    MetricsResult<> execute(std::string_view sql);

    // How long a statement waits for another connection's lock before it fails with SQLite's
    // "database is locked". The wait ends at once when the blocking job it runs in is stopped
    // (platform::this_job_stop()), with the same failure.
    MetricsResult<> set_busy_timeout(int milliseconds);
    MetricsResult<Transaction> begin(TransactionKind kind = TransactionKind::deferred);

    std::int64_t last_insert_rowid() const;
    int changes() const;
    // SQLite's text for the last failure on this connection.
    std::string last_error() const;

    static constexpr std::size_t k_cache_size = 16;

private:
    friend class Statement;
    explicit Database(sqlite3* handle);
    void give_back(sqlite3_stmt* statement);
    // SQLite's busy handler: 1 to try again, 0 to give up.
    static int wait_while_busy(void* database, int count);

    struct CachedStatement {
        std::string sql;
        sqlite3_stmt* statement = nullptr;
        bool in_use = false;
    };

    sqlite3* m_handle;
    std::list<CachedStatement> m_cache; // most recently used first
    std::chrono::milliseconds m_busy_limit { 0 };
    std::chrono::steady_clock::time_point m_busy_since; // when the current wait for a lock began
};

// A transaction that rolls back when dropped without commit().
class Transaction {
public:
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    MetricsResult<> commit();

private:
    friend class Database;
    explicit Transaction(Database* database)
        : m_database(database)
    {
    }
    Database* m_database;
};

} // namespace stallwick::metrics
