/*
 * Puts a fixed set of rows for one connection into a readings database and later counts what is
 * left of them. Both directions open the store by file path and run plain SQL inside its database
 * callback, so they share nothing but the file. Samples and alerts are matched by their connection
 * column, settings by a key that ends in the connection's name.
 */
#include "testing/connection_readings.hpp"

#include "metrics/metrics_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string_view>

namespace stallwick::testing {

// Lets a failed comparison print the four values by name; the doubled braces come out as single
// ones.
std::ostream& operator<<(std::ostream& out, const ConnectionReadings& kept)
{
    return out << fmt::format("{{readings {}, alerts {}, failures {}, backups_checked {}}}", kept.readings, kept.alerts,
               kept.failures, kept.backups_checked);
}

void record_connection_readings(const std::filesystem::path& file, const std::string& connection)
{
    auto store = metrics::MetricsStore::open(file);
    ASSERT_TRUE(store) << store.error().display_text();
    // Names in these tests are plain words, so they go into the text as they are.
    const auto sql = fmt::format("INSERT INTO samples (connection, target, tier, time, cpu) VALUES "
                                 "('{0}', 'node/a', 0, 100, 0.5), ('{0}', 'node/a', 0, 110, 0.6), "
                                 "('{0}', 'guest/a/vm/100', 1, 120, 0.7);"
                                 "INSERT INTO alerts (connection, resource, label, rule, severity, text, raised, "
                                 "resolved) VALUES ('{0}', 'node/a', 'a', 'cpu', 'warning', 't', 100, NULL), "
                                 "('{0}', 'node/a', 'a', 'cpu', 'warning', 't', 50, 60);"
                                 "INSERT INTO settings (key, value) VALUES ('failures/{0}', '2'), "
                                 "('backups_checked/{0}', '1');",
        connection);
    (*store)->with_database([&](metrics::Database& db) {
        // One call runs all three statements. A failed assertion in here leaves only the lambda,
        // though the test is still marked as failed.
        auto done = db.execute(sql);
        ASSERT_TRUE(done) << done.error().display_text();
    });
}

ConnectionReadings connection_readings(const std::filesystem::path& file, const std::string& connection)
{
    ConnectionReadings found;
    auto store = metrics::MetricsStore::open(file);
    // ASSERT_TRUE can't be used in a function that returns a value, so the failure is recorded and
    // the defaults are returned by hand.
    EXPECT_TRUE(store) << store.error().display_text();
    if (!store)
        return found;
    (*store)->with_database([&](metrics::Database& db) {
        // Answers -1 on failure, which can't be mistaken for a connection without rows.
        auto count = [&](std::string_view sql) -> std::int64_t {
            auto statement = db.prepare(sql);
            EXPECT_TRUE(statement) << statement.error().display_text();
            if (!statement || !statement->bind(1, std::string_view(connection)))
                return -1;
            // The outer result tells whether the step worked, the inner one whether it gave a row.
            // An ungrouped count(*) yields a row even when nothing matches, so a missing row is a
            // failure too.
            auto row = statement->step();
            EXPECT_TRUE(row && *row) << sql;
            return row && *row ? statement->int64(0) : -1;
        };
        found.readings = count("SELECT count(*) FROM samples WHERE connection = ?1");
        found.alerts = count("SELECT count(*) FROM alerts WHERE connection = ?1");
        // The key is compared whole: for "lab" only 'failures/lab' counts, not 'failures/lab2'.
        found.failures = count("SELECT count(*) FROM settings WHERE key = 'failures/' || ?1") == 1;
        found.backups_checked = count("SELECT count(*) FROM settings WHERE key = 'backups_checked/' || ?1") == 1;
    });
    return found;
}

} // namespace stallwick::testing
