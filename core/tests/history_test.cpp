/*
 * Checks where load_history takes its readings from: the server behind the session, or the local
 * metrics store when that server keeps no history. Each test fills or breaks the store, wraps a
 * mock or scripted provider in a session, and runs the coroutine to its end. The source field of
 * the result, or the kind of the error, then shows which side answered.
 */
#include "core/history.hpp"

#include "core/session.hpp"
#include "fakes.hpp"
#include "metrics/time_text.hpp"
#include "mock/mock_provider.hpp"
#include "testing/metrics_store_fixture.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

using namespace stallwick;
using namespace stallwick::core;
using namespace stallwick::core::testing;
using stallwick::testing::run;

namespace {

class LoadHistoryTest : public stallwick::testing::MetricsStoreFixture {
protected:
    // A reading of node/pve1 for connection `connection`, `ago` seconds before now.
    void keep_reading(const std::string& connection, std::int64_t ago, double cpu)
    {
        const auto now = static_cast<std::int64_t>(metrics::now_unix());
        // std::to_string writes six decimals, so 0.25 is stored as 0.250000 and reads back
        // exactly. A value needing more digits would be rounded and fail an exact comparison.
        execute("INSERT INTO samples (connection, target, tier, time, cpu) VALUES ('" + connection
            + "', 'node/pve1', 0, " + std::to_string(now - ago) + ", " + std::to_string(cpu) + ")");
    }

    static Session session_of(std::unique_ptr<Provider> provider)
    {
        // The name "lab" ties the session to the stored rows: only readings kept under that same
        // connection name can come back as its local history.
        return Session("lab", Access::writable, std::move(provider), std::make_shared<RecordingSink>());
    }
};

TEST_F(LoadHistoryTest, AServerThatKeepsHistoryIsAskedEvenWhenTheStoreHoldsReadings)
{
    keep_reading("lab", 10, 0.5);
    auto session = session_of(mock::mock_lab());
    const MetricTarget target = NodeTarget { "pve1" };
    auto history = run(load_history(session, *store, target, Range::day));
    ASSERT_TRUE(history) << history.error().display_text();
    EXPECT_EQ(history->source, HistorySource::server);
    EXPECT_EQ(history->target, target);
    EXPECT_EQ(history->range, Range::day);
    // The demo server's own 56 readings of the day, not the one in the store.
    EXPECT_EQ(history->points.size(), 56u);
}

TEST_F(LoadHistoryTest, AServerWithoutHistoryGivesTheLocalReadingsOfItsConnection)
{
    // With the range of an hour, 120 seconds ago lies within 3600 and 7200 does not, so of the
    // three rows only this one passes both the time and the connection filter.
    keep_reading("lab", 120, 0.25);
    keep_reading("lab", 7200, 0.75); // outside the hour
    keep_reading("other", 60, 0.9); // another connection's
    auto session = session_of(std::make_unique<ScriptedProvider>());
    const MetricTarget target = NodeTarget { "pve1" };
    auto history = run(load_history(session, *store, target, Range::hour));
    ASSERT_TRUE(history) << history.error().display_text();
    EXPECT_EQ(history->source, HistorySource::local);
    EXPECT_EQ(history->target, target);
    EXPECT_EQ(history->range, Range::hour);
    // Must stop the test on a mismatch, since the next line indexes the first point.
    ASSERT_EQ(history->points.size(), 1u);
    EXPECT_EQ(history->points[0].cpu, 0.25);

    // No row was kept for this storage target. Finding nothing is a success with an empty list,
    // not an error.
    auto nothing = run(load_history(session, *store, StorageTarget { "pve1", "local" }, Range::year));
    ASSERT_TRUE(nothing) << nothing.error().display_text();
    EXPECT_EQ(nothing->source, HistorySource::local);
    EXPECT_TRUE(nothing->points.empty());
}

TEST_F(LoadHistoryTest, FailuresOfTheServerAndOfTheStore)
{
    // A server that cannot be reached is the answer; the store is not read (it would fail too).
    execute("DROP TABLE samples");
    auto lab = mock::mock_lab();
    // Has to come before the move below, which hands the provider to the session and leaves lab
    // null.
    lab->set_switched_off(true);
    auto unreachable = session_of(std::move(lab));
    auto failed = run(load_history(unreachable, *store, NodeTarget { "pve1" }, Range::hour));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, CoreErrorKind::provider);
    EXPECT_EQ(failed.error().provider_error, ProviderError::unreachable("mock server is switched off"));

    // Without server history the store's failure is the answer, as kind metrics.
    auto local = session_of(std::make_unique<ScriptedProvider>());
    auto broken = run(load_history(local, *store, NodeTarget { "pve1" }, Range::hour));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, CoreErrorKind::metrics);
    EXPECT_EQ(broken.error().display_text(), "the record of readings could not be used: no such table: samples");
}

} // namespace
