/*
 * Drives the alert functions against a SQLite-backed store and checks two results side by side:
 * the events a call appends to the caller's vector, and the rows the table then holds. Time is
 * passed in as plain seconds, so spans such as the reopening window are tested by choosing numbers
 * instead of waiting. Most tests change alerts through upsert_alert and acknowledge_alert and read
 * them back through list_alerts; the listing test inserts its rows with SQL, and the JSON test
 * needs no store. The last test runs several processes on one database file to check that an
 * identity is opened and reported once between them.
 */
#include "metrics/alert_log.hpp"

#include "testing/metrics_store_fixture.hpp"
#include "testing/processes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace stallwick::metrics {
namespace {

namespace fs = std::filesystem;

using What = AlertEvent::What;

class AlertLogTest : public stallwick::testing::MetricsStoreFixture {
protected:
    // Reads back alerts in either state, newest first, so index 0 is the latest one. A failed read
    // records a test failure and gives an empty list, which lets the caller go on to its own size
    // check.
    std::vector<Alert> all_alerts()
    {
        auto listed = list_alerts(*store, AlertScope::all, 1000);
        EXPECT_TRUE(listed) << listed.error().display_text();
        return listed.value_or(std::vector<Alert> {});
    }
};

// One step of an identity's life: what the rule found at `now`, or a person
// acknowledging the alert, and the event that step must give.
struct Step {
    std::int64_t now = 0;
    AlertCondition condition;
    // Empty means the step must append no event at all, not that the event is left unchecked.
    std::optional<What> event;
    // When set, the loop calls acknowledge_alert and skips the upsert, so condition and event are
    // not read.
    bool acknowledge = false;
};

// Leaving out the event states that the finding must pass quietly, as with a repeated finding or a
// mere change of text.
Step found(std::int64_t now, Severity severity, std::string text, std::optional<What> event = std::nullopt)
{
    return { now, AlertCondition::found(severity, std::move(text)), event };
}
Step fine(std::int64_t now, std::optional<What> event = std::nullopt)
{
    return { now, AlertCondition::nothing_wrong(), event };
}
Step acknowledge(std::int64_t now)
{
    return { now, {}, std::nullopt, true };
}

// How the identity's rows look after the steps, oldest id first.
struct RowState {
    // Ids are predictable because the table is emptied before each case: the first alert is 1, and
    // one raised after the reopening window is 2.
    std::int64_t id;
    Severity severity;
    std::string text;
    std::int64_t raised;
    // Empty while the alert is open. Reopening must clear it again, which the 600-second case
    // checks.
    std::optional<std::int64_t> resolved;
    std::optional<std::int64_t> acknowledged;
};

TEST_F(AlertLogTest, AnIdentityIsRaisedWorsenedReopenedAndResolved)
{
    using S = Severity;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<RowState> rows;
    };
    // The reopening window is measured from the resolved time, not the raised time. An alert ended
    // at 160 and found at 760 is 600 seconds old, so row 1 reopens and keeps raised = 100; at 761
    // the gap is 601 and row 2 is raised. Only a step up to critical clears an acknowledgement,
    // and only on an alert that is still open: reopening as critical gives the worse event but
    // keeps the 120.
    const Case cases[] = {
        { "nothing wrong with nothing open does nothing", { fine(100) }, {} },
        { "a finding raises a new alert", { found(100, S::warning, "CPU at 91%", What::raised) },
            { { 1, S::warning, "CPU at 91%", 100, {}, {} } } },
        { "the same finding again changes nothing",
            { found(100, S::warning, "a", What::raised), found(160, S::warning, "a") },
            { { 1, S::warning, "a", 100, {}, {} } } },
        { "a new text at the same severity is kept without an event",
            { found(100, S::warning, "CPU at 93%", What::raised), found(160, S::warning, "CPU at 95%") },
            { { 1, S::warning, "CPU at 95%", 100, {}, {} } } },
        { "turning critical is worse and clears the acknowledgement",
            { found(100, S::warning, "a", What::raised), acknowledge(120), found(160, S::critical, "b", What::worse) },
            { { 1, S::critical, "b", 100, {}, {} } } },
        { "easing back to warning gives no event and keeps the acknowledgement",
            { found(100, S::critical, "a", What::raised), acknowledge(120), found(160, S::warning, "b") },
            { { 1, S::warning, "b", 100, {}, 120 } } },
        { "nothing wrong resolves the open alert",
            { found(100, S::warning, "a", What::raised), fine(160, What::resolved) },
            { { 1, S::warning, "a", 100, 160, {} } } },
        { "found again 600 seconds after it ended, the same alert reopens quietly",
            { found(100, S::warning, "a", What::raised), fine(160, What::resolved), found(760, S::warning, "b") },
            { { 1, S::warning, "b", 100, {}, {} } } },
        { "found again 601 seconds after it ended, a new alert is raised",
            { found(100, S::warning, "a", What::raised), fine(160, What::resolved),
                found(761, S::warning, "b", What::raised) },
            { { 1, S::warning, "a", 100, 160, {} }, { 2, S::warning, "b", 761, {}, {} } } },
        { "a reopened alert that comes back worse is worse and stays acknowledged",
            { found(100, S::warning, "a", What::raised), acknowledge(120), fine(160, What::resolved),
                found(200, S::critical, "b", What::worse) },
            { { 1, S::critical, "b", 100, {}, 120 } } },
        { "a reopened critical alert coming back as a warning gives no event",
            { found(100, S::critical, "a", What::raised), fine(160, What::resolved), found(200, S::warning, "b") },
            { { 1, S::warning, "b", 100, {}, {} } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        execute("DELETE FROM alerts"); // ids start again from 1 in an empty table
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // Steps are numbered from 1 in failure messages, so "step 2" is the second entry in
            // the case's list.
            SCOPED_TRACE("step " + std::to_string(i + 1));
            const auto& step = c.steps[i];
            if (step.acknowledge) {
                // Id 1 can be fixed here because the cases that acknowledge do so right after
                // their first finding, when the table holds one row. The result must be true,
                // since that row has no acknowledgement yet.
                EXPECT_EQ(acknowledge_alert(*store, 1, step.now).value(), true);
                continue;
            }
            // The vector is new for each step because upsert_alert appends to it; a shared one
            // would mix in events from earlier steps and spoil the size check below.
            std::vector<AlertEvent> events;
            auto done
                = upsert_alert(*store, events, "lab", "node/pve1", "host pve1", "host_cpu", step.now, step.condition);
            ASSERT_TRUE(done) << done.error().display_text();
            // This must stop the test on a mismatch, because events[0] is read below whenever the
            // step expects an event.
            ASSERT_EQ(events.size(), step.event ? 1u : 0u);
            if (!step.event)
                continue;
            EXPECT_EQ(events[0].what, *step.event);
            // The event carries the alert as it now is in the table.
            auto now_in_table = all_alerts();
            // The whole alert is compared, not just its id, so an event built from values older
            // than the stored row would find no match.
            bool seen = false;
            for (const auto& alert : now_in_table)
                seen = seen || alert == events[0].alert;
            EXPECT_TRUE(seen) << json_of(events[0]).dump();
        }
        auto alerts = all_alerts();
        // The listing comes newest first while the expected rows are written oldest id first. In
        // the 601-second case it gives 2, 1 and the reversal makes it 1, 2.
        std::reverse(alerts.begin(), alerts.end());
        // Equal sizes are required before the loop, which indexes both vectors with the same i.
        ASSERT_EQ(alerts.size(), c.rows.size());
        for (std::size_t i = 0; i < alerts.size(); ++i) {
            const auto& want = c.rows[i];
            const auto& got = alerts[i];
            EXPECT_EQ(got.id, want.id);
            EXPECT_EQ(got.connection, "lab");
            EXPECT_EQ(got.resource, "node/pve1");
            EXPECT_EQ(got.label, "host pve1");
            EXPECT_EQ(got.rule, "host_cpu");
            EXPECT_EQ(got.severity, want.severity);
            EXPECT_EQ(got.text, want.text);
            EXPECT_EQ(got.raised, want.raised);
            EXPECT_EQ(got.resolved, want.resolved);
            EXPECT_EQ(got.acknowledged, want.acknowledged);
        }
    }
}

TEST_F(AlertLogTest, IdentitiesAreConnectionResourceAndRule)
{
    // One vector collects the events of all five calls, so its final size counts the alerts raised
    // across them.
    std::vector<AlertEvent> events;
    const auto condition = AlertCondition::found(Severity::warning, "x");
    ASSERT_TRUE(upsert_alert(*store, events, "lab", "node/a", "host a", "host_cpu", 100, condition));
    ASSERT_TRUE(upsert_alert(*store, events, "lab", "node/a", "host a", "host_memory", 100, condition));
    ASSERT_TRUE(upsert_alert(*store, events, "lab", "node/b", "host b", "host_cpu", 100, condition));
    ASSERT_TRUE(upsert_alert(*store, events, "other", "node/a", "host a", "host_cpu", 100, condition));
    // Same connection, resource and rule as the first call with only the label changed, so it
    // meets the open alert and adds neither an event nor a row. That is why five calls give four
    // of each.
    ASSERT_TRUE(upsert_alert(*store, events, "lab", "node/a", "other label", "host_cpu", 100, condition));
    ASSERT_EQ(events.size(), 4u);
    for (const auto& event : events)
        EXPECT_EQ(event.what, What::raised);
    EXPECT_EQ(all_alerts().size(), 4u);
}

TEST_F(AlertLogTest, AFailedChangeAppendsNoEvent)
{
    std::vector<AlertEvent> events;
    // This alert has to exist before the triggers do: worsening and resolving need an open row to
    // update, and the insert would be refused afterwards.
    ASSERT_TRUE(upsert_alert(
        *store, events, "lab", "node/a", "host a", "host_cpu", 100, AlertCondition::found(Severity::warning, "x")));
    // Two triggers with different messages show which statement each change ran: raising must fail
    // on an insert, worsening and resolving on an update.
    execute("CREATE TRIGGER refuse_insert BEFORE INSERT ON alerts BEGIN SELECT RAISE(ABORT, 'no new alerts'); END;"
            "CREATE TRIGGER refuse_update BEFORE UPDATE ON alerts BEGIN SELECT RAISE(ABORT, 'no changes'); END");
    struct Case {
        const char* name;
        std::string resource;
        AlertCondition condition;
        std::string error;
    };
    const Case cases[] = {
        { "raising", "node/b", AlertCondition::found(Severity::warning, "x"), "no new alerts" },
        { "worsening", "node/a", AlertCondition::found(Severity::critical, "y"), "no changes" },
        { "resolving", "node/a", AlertCondition::nothing_wrong(), "no changes" },
    };
    // The cases share one table and depend on each failure leaving it as it was. The refused
    // worsening keeps node/a open, so the resolving case still has an alert to end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AlertEvent> none;
        auto done = upsert_alert(*store, none, "lab", c.resource, "host", "host_cpu", 200, c.condition);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind, MetricsError::Kind::database);
        // The display text is a fixed opening followed by the database's own message, here the
        // text given to RAISE.
        EXPECT_EQ(done.error().display_text(), "the record of readings could not be used: " + c.error);
        EXPECT_TRUE(none.empty());
    }
    auto alerts = all_alerts();
    // One row means the refused alert for node/b left nothing behind; the remaining row is node/a,
    // still an open warning.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].severity, Severity::warning);
    EXPECT_TRUE(alerts[0].is_open());
}

TEST_F(AlertLogTest, AcknowledgingAnswersWhetherItChangedARow)
{
    std::vector<AlertEvent> events;
    ASSERT_TRUE(upsert_alert(
        *store, events, "lab", "node/a", "host a", "host_cpu", 100, AlertCondition::found(Severity::warning, "x")));
    ASSERT_TRUE(upsert_alert(
        *store, events, "lab", "node/b", "host b", "host_cpu", 100, AlertCondition::found(Severity::warning, "x")));
    // Ends alert 2 at 150 so that acknowledging an alert that is already over can be tried below.
    ASSERT_TRUE(
        upsert_alert(*store, events, "lab", "node/b", "host b", "host_cpu", 150, AlertCondition::nothing_wrong()));

    // The first acknowledgement wins: the second call answers false and the stored time stays 200,
    // as checked below. An id with no row, 99, also answers false and is not an error.
    EXPECT_EQ(acknowledge_alert(*store, 1, 200).value(), true);
    EXPECT_EQ(acknowledge_alert(*store, 1, 300).value(), false);
    EXPECT_EQ(acknowledge_alert(*store, 99, 300).value(), false);
    // An ended alert can be acknowledged too.
    EXPECT_EQ(acknowledge_alert(*store, 2, 400).value(), true);
    auto alerts = all_alerts();
    ASSERT_EQ(alerts.size(), 2u);
    // Both alerts were raised at 100, so the higher id is listed first: index 0 is alert 2 and
    // index 1 is alert 1.
    EXPECT_EQ(alerts[1].acknowledged, std::optional<std::int64_t>(200));
    EXPECT_EQ(alerts[0].acknowledged, std::optional<std::int64_t>(400));
}

TEST_F(AlertLogTest, ListingIsNewestFirstWithinItsScopeAndLimit)
{
    // Direct SQL allows severity texts that the enum has no value for, and a chosen mix of times.
    // Alerts 2 and 4 share raised = 300 to force the tie on id, and only alert 2 is resolved.
    execute("INSERT INTO alerts (id, connection, resource, label, rule, severity, text, raised, resolved) VALUES "
            "(1, 'lab', 'r', 'l', 'host_cpu', 'critical', 'one', 100, NULL),"
            "(2, 'lab', 'r', 'l', 'host_memory', 'Critical', 'two', 300, 400),"
            "(3, 'lab', 'r', 'l', 'storage', 'warning', 'three', 200, NULL),"
            "(4, 'lab', 'r', 'l', 'guest_cpu', 'nonsense', 'four', 300, NULL)");
    struct Case {
        const char* name;
        AlertScope scope;
        std::uint64_t limit;
        std::vector<std::int64_t> ids;
    };
    // Ordering by raised gives 300, 300, 200, 100, and the tie at 300 puts 4 before 2. Open only
    // drops 2. The largest unsigned limit does not fit SQLite's signed 64-bit integer, so it must
    // be brought into range before the query; the result must still be all three open rows.
    const Case cases[] = {
        { "all, raised then id descending", AlertScope::all, 10, { 4, 2, 3, 1 } },
        { "open only", AlertScope::open_only, 10, { 4, 3, 1 } },
        { "a limit", AlertScope::all, 2, { 4, 2 } },
        { "a limit of 0", AlertScope::all, 0, {} },
        { "the largest limit is capped", AlertScope::open_only, std::numeric_limits<std::uint64_t>::max(),
            { 4, 3, 1 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto listed = list_alerts(*store, c.scope, c.limit);
        ASSERT_TRUE(listed) << listed.error().display_text();
        std::vector<std::int64_t> ids;
        for (const auto& alert : *listed)
            ids.push_back(alert.id);
        EXPECT_EQ(ids, c.ids);
    }
    // Only exactly "critical" reads as critical.
    auto alerts = all_alerts();
    // In the order 4, 2, 3, 1 these are the rows stored as 'nonsense', 'Critical' and 'critical'.
    // Unknown text falls back to warning and does not fail the listing, and the match is
    // case-sensitive.
    EXPECT_EQ(alerts[0].severity, Severity::warning);
    EXPECT_EQ(alerts[1].severity, Severity::warning);
    EXPECT_EQ(alerts[3].severity, Severity::critical);
}

// Comparing dumped strings makes key order part of the check. The default nlohmann::json object
// sorts its keys, which would put "acknowledged" first, so json_of has to use a type that keeps
// insertion order.
TEST(AlertJson, FieldsInDeclaredOrderWithEmptyTimesAsNull)
{
    Alert alert;
    alert.id = 7;
    alert.connection = "lab";
    alert.resource = "guest/vm/100";
    alert.label = "virtual machine web";
    alert.rule = "guest_cpu";
    alert.severity = Severity::critical;
    alert.text = "CPU of web is at 98%";
    alert.raised = 1700000000;
    EXPECT_EQ(json_of(alert).dump(),
        R"({"id":7,"connection":"lab","resource":"guest/vm/100","label":"virtual machine web","rule":"guest_cpu",)"
        R"("severity":"critical","text":"CPU of web is at 98%","raised":1700000000,"resolved":null,)"
        R"("acknowledged":null})");
    alert.severity = Severity::warning;
    alert.resolved = 1700000100;
    alert.acknowledged = 1700000050;
    // An event wraps the alert under its own key, and filled times appear as plain numbers where
    // the first dump had null. This dump also covers the text for resolved, leaving raised and
    // worse for the checks below.
    const AlertEvent event { What::resolved, alert };
    EXPECT_EQ(json_of(event).dump(),
        R"({"what":"resolved","alert":{"id":7,"connection":"lab","resource":"guest/vm/100",)"
        R"("label":"virtual machine web","rule":"guest_cpu","severity":"warning","text":"CPU of web is at 98%",)"
        R"("raised":1700000000,"resolved":1700000100,"acknowledged":1700000050}})");
    EXPECT_EQ(to_text(What::raised), "raised");
    EXPECT_EQ(to_text(What::worse), "worse");
}

using stallwick::testing::exit_codes_of_processes;

TEST_F(AlertLogTest, TwoProgramsNeverOpenOneIdentityTwiceNorReportItTwice)
{
    static constexpr int k_processes = 4;
    // Must stay below 250: a child reports its count as its exit code, and 250 is taken to mean
    // failure.
    static constexpr int k_resources = 40;
    // Closed before the children start, because a SQLite connection must not be carried into a
    // forked process.
    store.reset();
    // Each child opens its own store, as a second program would, and answers how many
    // events of the kind it looked for it got (or 250 for a failure).
    auto pass = [&](bool raising) {
        // The child's index is ignored on purpose: all children walk the same resources in the
        // same order, so they compete for the same identities.
        return exit_codes_of_processes(k_processes, [&](int) {
            auto own = MetricsStore::open(file);
            if (!own)
                return 250;
            int events_seen = 0;
            for (int r = 0; r < k_resources; ++r) {
                std::vector<AlertEvent> events;
                const auto condition
                    = raising ? AlertCondition::found(Severity::critical, "down") : AlertCondition::nothing_wrong();
                const std::string resource = "node/host" + std::to_string(r);
                // Losing the race is not a failure. The call must still succeed and simply append
                // nothing, so a child that came second adds 0 to its count.
                if (!upsert_alert(**own, events, "lab", resource, "host", "host_down", 1000, condition))
                    return 250;
                events_seen += static_cast<int>(events.size());
            }
            return events_seen;
        });
    };
    // A failed child's 250 breaks the upper bound of 40, so it shows up as a failure of its own as
    // well as in the sum.
    auto total = [](const std::vector<int>& codes) {
        int sum = 0;
        for (int code : codes) {
            EXPECT_GE(code, 0);
            EXPECT_LE(code, k_resources);
            sum += code;
        }
        return sum;
    };

    const auto raised = pass(true);
    ASSERT_EQ(raised.size(), static_cast<std::size_t>(k_processes));
    // How the events are shared out does not matter: 40, 0, 0, 0 is as good as 10 each. If each
    // child raised its own alerts the sum would be 160.
    EXPECT_EQ(total(raised), k_resources);
    auto reopened = MetricsStore::open(file);
    ASSERT_TRUE(reopened);
    store = std::move(*reopened);
    // The event count alone could hide duplicate rows, so the table is checked as well: one open
    // alert for each resource.
    auto open = list_alerts(*store, AlertScope::open_only, 1000);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->size(), static_cast<std::size_t>(k_resources));

    store.reset();
    // The same race for ending alerts: the first child to reach an open alert gets the resolved
    // event, and the others find nothing open and get none.
    const auto resolved = pass(false);
    EXPECT_EQ(total(resolved), k_resources);
    reopened = MetricsStore::open(file);
    ASSERT_TRUE(reopened);
    store = std::move(*reopened);
    EXPECT_TRUE(list_alerts(*store, AlertScope::open_only, 1000).value().empty());
    // The total is still 40, so resolving ended the existing rows and neither added nor removed
    // one.
    EXPECT_EQ(list_alerts(*store, AlertScope::all, 1000).value().size(), static_cast<std::size_t>(k_resources));
}

} // namespace
} // namespace stallwick::metrics
