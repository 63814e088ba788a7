/*
 * Runs SQL on one SQLite connection and turns failing return codes into MetricsError values with
 * SQLite's message. A Database hands out Statements, compiled for one use or lent from its list of
 * kept ones; a Statement is bound, stepped and read, and on destruction is finalised or given
 * back. Statements and Transactions hold a plain pointer to their Database, so they must be gone
 * before it. Waits for another connection's lock go through a busy handler that keeps its limit
 * and starting time in the Database.
 */
#include "metrics/sqlite.hpp"

#include "platform/blocking.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

namespace stallwick::metrics {

namespace {

// sqlite3_errmsg describes the latest failure on the connection, so this must run before another
// call on the handle replaces the text. Without a handle, the general text for the code is used.
MetricsError error_of(sqlite3* handle, int code)
{
    const char* text = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
    return MetricsError::database(text != nullptr ? text : sqlite3_errstr(code));
}

} // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(Database* owner, sqlite3_stmt* statement, bool cached)
    : m_owner(owner)
    , m_statement(statement)
    , m_cached(cached)
{
}

// The source is left with a null statement, which its destructor skips, so the statement is
// released once.
Statement::Statement(Statement&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr))
    , m_statement(std::exchange(other.m_statement, nullptr))
    , m_cached(other.m_cached)
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    // Without this check a move onto itself would release the statement and then store the
    // released pointer again.
    if (this != &other) {
        this->~Statement();
        m_owner = std::exchange(other.m_owner, nullptr);
        m_statement = std::exchange(other.m_statement, nullptr);
        m_cached = other.m_cached;
    }
    return *this;
}

Statement::~Statement()
{
    if (m_statement == nullptr)
        return;
    if (m_cached)
        m_owner->give_back(m_statement);
    else
        sqlite3_finalize(m_statement);
}

MetricsResult<> Statement::check_bind(int code)
{
    if (code != SQLITE_OK)
        return std::unexpected(error_of(sqlite3_db_handle(m_statement), code));
    return {};
}

MetricsResult<> Statement::bind(int index, std::int64_t value)
{
    return check_bind(sqlite3_bind_int64(m_statement, index, value));
}

MetricsResult<> Statement::bind(int index, double value)
{
    return check_bind(sqlite3_bind_double(m_statement, index, value));
}

MetricsResult<> Statement::bind(int index, std::string_view value)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may end right
    // after it. A default-constructed view has a null data pointer, which SQLite binds as NULL and
    // not as empty text.
    return check_bind(
        sqlite3_bind_text64(m_statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

MetricsResult<> Statement::bind_null(int index)
{
    return check_bind(sqlite3_bind_null(m_statement, index));
}

MetricsResult<> Statement::bind(int index, const std::optional<std::int64_t>& value)
{
    return value ? bind(index, *value) : bind_null(index);
}

MetricsResult<> Statement::bind(int index, const std::optional<double>& value)
{
    return value ? bind(index, *value) : bind_null(index);
}

MetricsResult<> Statement::bind(int index, const std::optional<std::string>& value)
{
    return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

MetricsResult<bool> Statement::step()
{
    const int code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    // The error is read before the reset, while the connection still holds the text of this
    // failure.
    auto error = error_of(sqlite3_db_handle(m_statement), code);
    sqlite3_reset(m_statement);
    return std::unexpected(std::move(error));
}

MetricsResult<> Statement::run()
{
    for (;;) {
        auto row = step();
        if (!row)
            return std::unexpected(std::move(row.error()));
        if (!*row)
            break;
    }
    // Ends the statement so that new values can be bound; SQLite refuses a bind on a statement
    // that has been stepped and not reset. On failure step() has already done this.
    sqlite3_reset(m_statement);
    return {};
}

void Statement::reset()
{
    sqlite3_reset(m_statement);
}

bool Statement::is_null(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

std::int64_t Statement::int64(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

double Statement::real(int column) const
{
    return sqlite3_column_double(m_statement, column);
}

std::string Statement::text(int column) const
{
    const auto* bytes = sqlite3_column_text(m_statement, column);
    // Asked after sqlite3_column_text, which may convert the value: the size then belongs to the
    // converted text. Using it keeps embedded zero bytes.
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column));
    if (bytes == nullptr)
        return {};
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

// SQLite reads NULL as 0, so the type is checked first to tell a missing number from a stored
// zero.
std::optional<std::int64_t> Statement::optional_int64(int column) const
{
    if (is_null(column))
        return std::nullopt;
    return int64(column);
}

std::optional<double> Statement::optional_real(int column) const
{
    if (is_null(column))
        return std::nullopt;
    return real(column);
}

std::optional<std::string> Statement::optional_text(int column) const
{
    if (is_null(column))
        return std::nullopt;
    return text(column);
}

// ---------------------------------------------------------------- Database

Database::Database(sqlite3* handle)
    : m_handle(handle)
{
}

Database::~Database()
{
    // Kept statements go first; sqlite3_close_v2 would otherwise keep the connection alive until
    // its last statement is finalised.
    for (auto& entry : m_cache)
        sqlite3_finalize(entry.statement);
    sqlite3_close_v2(m_handle);
}

MetricsResult<std::unique_ptr<Database>> Database::open(const std::filesystem::path& path)
{
    sqlite3* handle = nullptr;
    // With NOMUTEX SQLite does not serialise calls on this connection, so callers must keep to one
    // thread at a time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int code = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (code != SQLITE_OK) {
        auto error = error_of(handle, code);
        // A failed open can still hand back a handle. It is closed here, after the error text has
        // been read from it.
        sqlite3_close_v2(handle);
        return std::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(handle, 0);
    return std::unique_ptr<Database>(new Database(handle));
}

MetricsResult<Statement> Database::prepare(std::string_view sql)
{
    sqlite3_stmt* statement = nullptr;
    // Compiles the first statement of the text; anything after it is ignored, unlike in execute().
    const int code = sqlite3_prepare_v2(m_handle, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (code != SQLITE_OK) {
        sqlite3_finalize(statement);
        return std::unexpected(error_of(m_handle, code));
    }
    return Statement(this, statement, false);
}

MetricsResult<Statement> Database::cached(std::string_view sql)
{
    // Entries in use are passed over, so asking for the same SQL while it is held compiles a
    // second copy instead of disturbing the first.
    const auto found = std::find_if(m_cache.begin(), m_cache.end(),
        [&](const CachedStatement& entry) { return !entry.in_use && entry.sql == sql; });
    if (found != m_cache.end()) {
        m_cache.splice(m_cache.begin(), m_cache, found);
        auto& entry = m_cache.front();
        sqlite3_reset(entry.statement);
        // A reset keeps the bindings, so without this call values from the previous use would
        // carry over.
        sqlite3_clear_bindings(entry.statement);
        entry.in_use = true;
        return Statement(this, entry.statement, true);
    }
    sqlite3_stmt* statement = nullptr;
    const int code = sqlite3_prepare_v3(
        m_handle, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (code != SQLITE_OK) {
        sqlite3_finalize(statement);
        return std::unexpected(error_of(m_handle, code));
    }
    // Make room: the least recently used statement that nobody holds goes.
    if (m_cache.size() >= k_cache_size) {
        // Searches from the least recently used end and drops at most one entry. When all 16 are
        // held none goes, and the list grows to 17.
        for (auto it = m_cache.end(); it != m_cache.begin();) {
            --it;
            if (!it->in_use) {
                sqlite3_finalize(it->statement);
                m_cache.erase(it);
                break;
            }
        }
    }
    m_cache.push_front(CachedStatement { std::string(sql), statement, true });
    return Statement(this, statement, true);
}

void Database::give_back(sqlite3_stmt* statement)
{
    // The reset ends any unfinished read, which could otherwise hold its lock while the statement
    // lies idle in the list.
    sqlite3_reset(statement);
    for (auto& entry : m_cache) {
        if (entry.statement == statement) {
            entry.in_use = false;
            return;
        }
    }
    sqlite3_finalize(statement);
}

MetricsResult<> Database::execute(std::string_view sql)
{
    // sqlite3_exec needs zero-terminated text, which a view does not promise.
    const std::string text(sql);
    char* message = nullptr;
    const int code = sqlite3_exec(m_handle, text.c_str(), nullptr, nullptr, &message);
    if (code != SQLITE_OK) {
        auto error = MetricsError::database(message != nullptr ? message : sqlite3_errstr(code));
        sqlite3_free(message);
        return std::unexpected(std::move(error));
    }
    return {};
}

MetricsResult<> Database::set_busy_timeout(int milliseconds)
{
    // A negative limit counts as 0, and with 0 the handler gives up on its first call.
    m_busy_limit = std::chrono::milliseconds(std::max(milliseconds, 0));
    const int code = sqlite3_busy_handler(m_handle, &Database::wait_while_busy, this);
    if (code != SQLITE_OK)
        return std::unexpected(error_of(m_handle, code));
    return {};
}

// SQLite passes how often it has already called for the same lock, so a count of 0 starts the
// clock. The waits are 1, 2, 4, 8 and 16 ms, then 20 ms each, cut to the time left.
int Database::wait_while_busy(void* database, int count)
{
    auto& db = *static_cast<Database*>(database);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0)
        db.m_busy_since = now;
    const std::stop_token stop = platform::this_job_stop();
    const auto left = db.m_busy_since + db.m_busy_limit - now;
    if (stop.stop_requested() || left <= std::chrono::steady_clock::duration::zero())
        return 0;
    // Short steps at first, as the other connection's write is usually short; a stop ends the
    // step at once.
    const std::chrono::steady_clock::duration step = std::chrono::milliseconds(count < 5 ? 1 << count : 20);
    // Nothing notifies this condition and the mutex guards no data; they are what a wait with a
    // stop token requires. The predicate stays false, so the wait ends by time or by the stop.
    std::mutex waiting;
    std::condition_variable_any woken;
    std::unique_lock held(waiting);
    (void)woken.wait_for(held, stop, std::min(step, left), [] { return false; });
    return stop.stop_requested() ? 0 : 1;
}

// Immediate takes the write lock here, so the wait for another writer happens at BEGIN; deferred
// puts it off until a statement needs a lock. SQLite refuses a BEGIN inside an open transaction.
MetricsResult<Transaction> Database::begin(TransactionKind kind)
{
    auto begun = execute(kind == TransactionKind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    if (!begun)
        return std::unexpected(std::move(begun.error()));
    return Transaction(this);
}

std::int64_t Database::last_insert_rowid() const
{
    return sqlite3_last_insert_rowid(m_handle);
}

int Database::changes() const
{
    return sqlite3_changes(m_handle);
}

std::string Database::last_error() const
{
    return sqlite3_errmsg(m_handle);
}

// ---------------------------------------------------------------- Transaction

Transaction::Transaction(Transaction&& other) noexcept
    : m_database(std::exchange(other.m_database, nullptr))
{
}

Transaction::~Transaction()
{
    if (m_database != nullptr)
        (void)m_database->execute("ROLLBACK");
}

MetricsResult<> Transaction::commit()
{
    // Cleared first so that the destructor does not roll back as well. It also means commit() may
    // be called once per transaction.
    auto* database = std::exchange(m_database, nullptr);
    auto committed = database->execute("COMMIT");
    if (!committed) {
        // A failed COMMIT may leave the transaction open; end it so the connection stays usable.
        (void)database->execute("ROLLBACK");
    }
    return committed;
}

} // namespace stallwick::metrics
