/*
 * Feeds the alert rules made-up hosts, guests, storages and failures at chosen times and compares
 * the resulting events and open alerts as lines of text. What one call leaves behind, such as a
 * running hold, a guest's last state, the failure count or an open alert, is seen by the next, so
 * the order and the times of the calls are part of each test. Table tests whose cases must not
 * affect each other open an empty store per case. Times are plain seconds, and no test waits for a
 * real clock.
 */
#include "metrics/alert_evaluation.hpp"

#include "testing/metrics_store_fixture.hpp"
#include "testing/processes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace stallwick::metrics {
namespace {

namespace fs = std::filesystem;
using provider::Guest;
using provider::GuestKind;
using provider::GuestRef;
using provider::Node;
using provider::NodeStatus;
using provider::PowerState;
using provider::Storage;
using provider::UnixTime;
using Events = std::vector<std::string>;

// failures() and the tests that write the count by hand spell this name inside the key
// failures/lab, so the two have to change together.
constexpr std::string_view k_lab = "lab";

// "raised warning host_cpu node/alpha: CPU of host alpha is at 95%"
std::string summary(const AlertEvent& event)
{
    return fmt::format("{} {} {} {}: {}", to_text(event.what), to_text(event.alert.severity), event.alert.rule,
        event.alert.resource, event.alert.text);
}

Events summaries(const std::vector<AlertEvent>& events)
{
    Events out;
    for (const auto& event : events)
        out.push_back(summary(event));
    return out;
}

// Sets no use or size, so each test adds just the readings it is about.
Node host(std::string name, NodeStatus status = NodeStatus::online)
{
    Node node;
    node.name = std::move(name);
    node.status = status;
    return node;
}

// A host whose memory use is `percent` exactly (tenths of a percent are exact).
Node host_at_memory(std::string name, std::optional<double> percent)
{
    Node node = host(std::move(name));
    // With a total of 1000 one byte is a tenth of a percent: 84.9 is stored as 849 and 92.5 as
    // 925. Without a percent the total is still set and the use is left out, which makes a missing
    // reading.
    node.mem_total = 1000;
    if (percent)
        node.mem_used = static_cast<provider::Bytes>(std::llround(*percent * 10));
    return node;
}

// Places the guest on alpha. Passing nullopt as the name gives a nameless guest, whose alert texts
// show its id instead.
Guest guest(std::string id, PowerState state, std::optional<std::string> name = "web", GuestKind kind = GuestKind::vm)
{
    Guest out;
    out.guest = GuestRef { "alpha", kind, std::move(id) };
    out.name = std::move(name);
    out.state = std::move(state);
    return out;
}

// A missing use or total is passed on as it is, so a test can build a storage whose fill level
// cannot be worked out.
Storage storage(std::string name, std::optional<provider::Bytes> used, std::optional<provider::Bytes> total)
{
    Storage out;
    out.name = std::move(name);
    out.node = "alpha";
    out.used = used;
    out.total = total;
    return out;
}

// Wraps the calls under test so that they return summaries ready to compare. An error is reported
// as a test failure together with the time of the call.
class AlertEvaluationTest : public stallwick::testing::MetricsStoreFixture {
protected:
    // Starts from the rules as loaded, so those a test does not touch keep their values, and
    // several changes in one test add up. The assertion leaves this helper alone; the test itself
    // goes on after a failure.
    void change_rules(const std::function<void(Rules&)>& change)
    {
        Rules rules = load_rules(*store);
        change(rules);
        const auto saved = save_rules(*store, rules);
        ASSERT_TRUE(saved) << saved.error().display_text();
    }

    // An ASSERT cannot be used in a function that returns a value, hence ADD_FAILURE and an empty
    // list. The recorded failure matters: the empty list by itself would satisfy a test that
    // expects no events.
    Events round(UnixTime now, const std::vector<Node>& hosts, const std::vector<Guest>& guests = {},
        const std::vector<Storage>& storages = {}, std::string_view connection = k_lab)
    {
        auto events = evaluate_round(*store, connection, now, hosts, guests, storages);
        if (!events) {
            ADD_FAILURE() << "round at " << now << ": " << events.error().display_text();
            return {};
        }
        return summaries(*events);
    }

    // Stands for a pass in which the connection could not be read, in place of a round.
    Events unreachable(UnixTime now, std::string_view error)
    {
        auto events = note_unreachable(*store, k_lab, now, error);
        if (!events) {
            ADD_FAILURE() << "failure at " << now << ": " << events.error().display_text();
            return {};
        }
        return summaries(*events);
    }

    // Backups are judged by a call of their own, which gets the time of the newest backup by guest
    // id; a guest without an entry has no backup.
    Events backups(UnixTime now, const std::vector<Guest>& guests, const NewestBackups& newest)
    {
        auto events = check_backups_overdue(*store, k_lab, now, guests, newest);
        if (!events) {
            ADD_FAILURE() << "backup check at " << now << ": " << events.error().display_text();
            return {};
        }
        return summaries(*events);
    }

    // "warning host_memory node/alpha: Memory of host alpha is at 93%" for each open alert, sorted.
    Events open_alerts(std::string_view connection = k_lab)
    {
        auto alerts = list_alerts(*store, AlertScope::open_only, 1000);
        EXPECT_TRUE(alerts);
        Events out;
        for (const auto& alert : alerts.value_or(std::vector<Alert> {})) {
            // The listing covers all connections, so the ones not asked for are dropped here.
            if (alert.connection == connection)
                out.push_back(
                    fmt::format("{} {} {}: {}", to_text(alert.severity), alert.rule, alert.resource, alert.text));
        }
        // Sorting frees the expectations from the order in which the store lists alerts.
        std::sort(out.begin(), out.end());
        return out;
    }

    // No value means that the setting was never written, which the tests keep apart from a stored
    // "0".
    std::optional<std::string> failures() { return store->get_setting("failures/lab").value(); }
};

// One host's memory rule followed through rounds: the hold time, the five-point
// margin below the threshold, and raised → worse → resolved.
TEST_F(AlertEvaluationTest, LevelsFollowTheReadingThroughRounds)
{
    // Events are what the round returns; open is what remains open after it. Both are needed, as a
    // reworded or eased alert changes without an event.
    struct Step {
        UnixTime time;
        std::optional<double> percent; // none: the host reports no memory use
        Events events;
        Events open;
    };
    // A level is written as warning percent, critical percent and hold in minutes, so { 90.0,
    // nullopt, 5 } warns at 90 after 300 seconds.
    struct Scenario {
        std::string_view name;
        Level level;
        std::vector<Step> steps;
    };
    const std::string_view raised_w = "raised warning host_memory node/alpha: Memory of host alpha is at ";
    const auto ev = [](std::string_view head, std::string_view percent) { return fmt::format("{}{}%", head, percent); };
    const auto open_w = [](std::string_view percent) {
        return Events { fmt::format("warning host_memory node/alpha: Memory of host alpha is at {}%", percent) };
    };
    const auto open_c = [](std::string_view percent) {
        return Events { fmt::format("critical host_memory node/alpha: Memory of host alpha is at {}%", percent) };
    };
    // With a threshold of 90 the margin ends at 85. In the first scenario 88 keeps the start at 0,
    // so 299 is a second short and 300 raises. In the second 84 clears it, so counting restarts at
    // 300 and ends at 600. The margin does not delay easing: 93 is within five points of the
    // critical 97 and still turns the alert into a warning. At 85 the alert stays open with its
    // old number, and 84.9 resolves it. When the clock goes from 1000 back to 400, the hold counts
    // from 400 and is full at 700.
    const Scenario scenarios[] = {
        { "a dip within five points keeps the hold", { 90.0, std::nullopt, 5 },
            {
                { 0, 92, {}, {} },
                { 60, 91, {}, {} },
                { 120, 88, {}, {} },
                { 299, 95, {}, {} },
                { 300, 95, { ev(raised_w, "95") }, open_w("95") },
            } },
        { "a dip past five points restarts the hold", { 90.0, std::nullopt, 5 },
            {
                { 0, 92, {}, {} },
                { 60, 91, {}, {} },
                { 120, 84, {}, {} },
                { 300, 95, {}, {} },
                { 599, 95, {}, {} },
                { 600, 95, { ev(raised_w, "95") }, open_w("95") },
            } },
        { "the hold counts from the first round at either level", { 90.0, 97.0, 5 },
            {
                { 0, 92, {}, {} },
                { 300, 98, { "raised critical host_memory node/alpha: Memory of host alpha is at 98%" }, open_c("98") },
            } },
        { "raised, worse, eased and resolved", { 90.0, 97.0, 0 },
            {
                { 0, 92, { ev(raised_w, "92") }, open_w("92") },
                { 60, 98, { "worse critical host_memory node/alpha: Memory of host alpha is at 98%" }, open_c("98") },
                { 120, 93, {}, open_w("93") },
                { 180, 85, {}, open_w("93") },
                { 240, 84.9, { "resolved warning host_memory node/alpha: Memory of host alpha is at 93%" }, {} },
            } },
        { "only a critical level: its value is the threshold", { std::nullopt, 90.0, 0 },
            {
                { 0, 95, { "raised critical host_memory node/alpha: Memory of host alpha is at 95%" }, open_c("95") },
                { 60, 86, {}, open_c("95") },
                { 120, 84, { "resolved critical host_memory node/alpha: Memory of host alpha is at 95%" }, {} },
            } },
        { "exactly at the level counts as at it", { 90.0, std::nullopt, 0 },
            {
                { 0, 89.9, {}, {} },
                { 60, 90, { ev(raised_w, "90") }, open_w("90") },
            } },
        { "a changed number alone rewords without an event", { 90.0, std::nullopt, 0 },
            {
                { 0, 93, { ev(raised_w, "93") }, open_w("93") },
                { 60, 95, {}, open_w("95") },
                { 120, 95, {}, open_w("95") },
            } },
        { "a missing reading changes nothing", { 90.0, std::nullopt, 5 },
            {
                { 0, 95, {}, {} },
                { 200, std::nullopt, {}, {} },
                { 300, 95, { ev(raised_w, "95") }, open_w("95") },
                { 360, std::nullopt, {}, open_w("95") },
            } },
        { "a start after now (the clock set back) counts from now", { 90.0, std::nullopt, 5 },
            {
                { 1000, 95, {}, {} },
                { 400, 95, {}, {} },
                { 700, 95, { ev(raised_w, "95") }, open_w("95") },
            } },
        { "halves round to the even neighbour", { 90.0, std::nullopt, 0 },
            {
                { 0, 92.5, { ev(raised_w, "92") }, open_w("92") },
                { 60, 93.5, {}, open_w("94") },
                { 120, 94.5, {}, open_w("94") },
            } },
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // A hold or an open alert left by the scenario before would change the first steps of this
        // one.
        open_empty_store();
        change_rules([&](Rules& rules) {
            // Switches the CPU level off, leaving memory as the level rule for the host.
            rules.host_cpu = {};
            rules.host_memory = scenario.level;
        });
        for (const auto& step : scenario.steps) {
            SCOPED_TRACE(step.time);
            EXPECT_EQ(round(step.time, { host_at_memory("alpha", step.percent) }), step.events);
            // Checked after silent rounds too, since that is where a new number or a lower
            // severity shows.
            EXPECT_EQ(open_alerts(), step.open);
        }
    }
}

// An alert is opened first, so that an odd value has something to disturb: read as low it would
// resolve the alert, read as high it would change the number in its text.
TEST_F(AlertEvaluationTest, AnUnreadableOrEndlessValueCountsAsMissing)
{
    change_rules([](Rules& rules) { rules.host_cpu = { 90.0, std::nullopt, 0 }; });
    Node alpha = host("alpha");
    // CPU use is a fraction, so 0.96 is 96 percent and over the warning level of 90.
    alpha.cpu_usage = 0.96;
    EXPECT_EQ(round(0, { alpha }), Events { "raised warning host_cpu node/alpha: CPU of host alpha is at 96%" });
    for (const double odd : { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
             -std::numeric_limits<double>::infinity() }) {
        alpha.cpu_usage = odd;
        EXPECT_EQ(round(60, { alpha }), Events {});
        EXPECT_EQ(open_alerts(), Events { "warning host_cpu node/alpha: CPU of host alpha is at 96%" });
    }
}

TEST_F(AlertEvaluationTest, ALevelSwitchedOffResolvesItsAlertAndForgetsItsHold)
{
    // Memory has no hold and raises in the first round. CPU has five minutes, so the same round
    // merely starts its hold at 0.
    change_rules([](Rules& rules) {
        rules.host_memory = { 90.0, std::nullopt, 0 };
        rules.host_cpu = { 90.0, std::nullopt, 5 };
    });
    Node alpha = host_at_memory("alpha", 95);
    alpha.cpu_usage = 0.96;
    EXPECT_EQ(round(0, { alpha }), Events { "raised warning host_memory node/alpha: Memory of host alpha is at 95%" });

    change_rules([](Rules& rules) {
        rules.host_memory = { std::nullopt, std::nullopt, 0 };
        rules.host_cpu = { std::nullopt, std::nullopt, 5 };
    });
    // Memory is still at 95 percent; the missing level alone resolves the alert, which keeps its
    // last text.
    EXPECT_EQ(
        round(60, { alpha }), Events { "resolved warning host_memory node/alpha: Memory of host alpha is at 95%" });

    // Switched on again, the CPU hold starts afresh rather than from 0.
    change_rules([](Rules& rules) { rules.host_cpu = { 90.0, std::nullopt, 5 }; });
    // Counted from 0, the 300 seconds would be full in this round, so the silence shows that the
    // old start is gone. Counted from here they are full at 600.
    EXPECT_EQ(round(300, { alpha }), Events {});
    EXPECT_EQ(round(600, { alpha }), Events { "raised warning host_cpu node/alpha: CPU of host alpha is at 96%" });
}

// Offline raises once and online resolves. Unknown does neither, so a host that cannot be judged
// keeps the alert it has.
TEST_F(AlertEvaluationTest, HostDownFollowsTheHostsStatus)
{
    struct Step {
        NodeStatus status;
        bool rule_on;
        Events events;
    };
    const std::string offline = "critical host_down node/alpha: Host alpha is offline";
    // The last two steps switch the rule off: the open alert is resolved even though the status is
    // unknown, and after that an offline host raises nothing.
    const Step steps[] = {
        { NodeStatus::online, true, {} },
        { NodeStatus::offline, true, { "raised " + offline } },
        { NodeStatus::offline, true, {} },
        { NodeStatus::unknown, true, {} },
        { NodeStatus::online, true, { "resolved " + offline } },
        { NodeStatus::offline, true, { "raised " + offline } },
        { NodeStatus::unknown, false, { "resolved " + offline } },
        { NodeStatus::offline, false, {} },
    };
    UnixTime now = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(now);
        change_rules([&](Rules& rules) { rules.host_down = step.rule_on; });
        // Far enough apart that the second raise is a new alert, not a reopened one.
        now += 1000;
        EXPECT_EQ(round(now, { host("alpha", step.status) }), step.events);
    }
}

// Calls evaluate_round directly, because the summaries leave out the label, the connection and the
// time of raising.
TEST_F(AlertEvaluationTest, FindingsCarryTheirResourceAndLabel)
{
    change_rules([](Rules& rules) {
        rules.guest_cpu = { 50.0, std::nullopt, 0 };
        rules.storage = { 50.0, std::nullopt, 0 };
    });
    Guest web = guest("100", PowerState::running());
    web.cpu_usage = 0.75;
    Guest nameless = guest("200", PowerState::running(), std::nullopt, GuestKind::container);
    nameless.cpu_usage = 0.75;
    auto events = evaluate_round(*store, k_lab, 0, std::vector { host("alpha", NodeStatus::offline) },
        std::vector { web, nameless }, std::vector { storage("local", 60, 100) });
    ASSERT_TRUE(events) << events.error().display_text();
    std::vector<std::tuple<std::string, std::string, std::string>> seen;
    for (const auto& event : *events)
        seen.emplace_back(event.alert.resource, event.alert.label, event.alert.text);
    // Events come in the order host, storage, guests, although guests are passed before storages.
    // The nameless container is called by its id in both label and text.
    const std::vector<std::tuple<std::string, std::string, std::string>> expected {
        { "node/alpha", "host alpha", "Host alpha is offline" },
        { "storage/alpha/local", "storage local on alpha", "Storage local on alpha is at 60%" },
        { "guest/vm/100", "virtual machine web", "CPU of web is at 75%" },
        { "guest/container/200", "container 200", "CPU of 200 is at 75%" },
    };
    EXPECT_EQ(seen, expected);
    for (const auto& event : *events) {
        EXPECT_EQ(event.alert.connection, k_lab);
        // The time of raising is the time given to the round, here 0.
        EXPECT_EQ(event.alert.raised, 0);
    }
}

// No rule is changed, so this relies on the store's own storage levels, by which 95 percent is
// critical. A total of 0 allows no percentage and a missing use gives none, so neither of those
// storages raises anything.
TEST_F(AlertEvaluationTest, StorageWithoutAKnownSizeIsNotJudged)
{
    EXPECT_EQ(
        round(0, {}, {}, { storage("empty", 90, 0), storage("unknown", std::nullopt, 100), storage("full", 95, 100) }),
        Events { "raised critical storage storage/alpha/full: Storage full on alpha is at 95%" });
}

// A stop counts as asked for when a change of the same guest on the same connection was noted less
// than 600 seconds before the round that finds it stopped.
TEST_F(AlertEvaluationTest, AStoppedGuestRaisesUnlessAChangeWasAskedInTheLastTenMinutes)
{
    struct Case {
        std::optional<UnixTime> asked_before; // seconds before the stopped round
        Events events;
    };
    const std::string stopped
        = "raised warning guest_stopped guest/vm/100: web has stopped, and Stallwick was not asked to stop it";
    // The seconds are taken from 5000: 599 puts the request at 4401, still recent enough, while
    // 600 puts it at 4400 and the alert is raised. With 0 the request falls in the same second as
    // the round and counts.
    const Case cases[] = {
        { std::nullopt, { stopped } },
        { 599, {} },
        { 600, { stopped } },
        { 3600, { stopped } },
        { 0, {} },
    };
    for (const auto& c : cases) {
        // In a failure message -1 stands for the case without a request.
        SCOPED_TRACE(c.asked_before.value_or(-1));
        open_empty_store();
        // A stop is found by comparing with the round before, so the guest has to be seen running
        // first.
        EXPECT_EQ(round(1000, {}, { guest("100", PowerState::running()) }), Events {});
        if (c.asked_before)
            note_guest_change(*store, k_lab, GuestRef { "alpha", GuestKind::vm, "100" }, 5000 - *c.asked_before);
        // A change asked for another connection or guest does not count.
        note_guest_change(*store, "other", GuestRef { "alpha", GuestKind::vm, "100" }, 5000);
        // Differs from the watched guest in its kind alone, so the id by itself must not be enough
        // to match a request.
        note_guest_change(*store, k_lab, GuestRef { "alpha", GuestKind::container, "100" }, 5000);
        EXPECT_EQ(round(5000, {}, { guest("100", PowerState::stopped()) }), c.events);
        // It was not running in the round before, so nothing is raised later either.
        EXPECT_EQ(round(5100, {}, { guest("100", PowerState::stopped()) }), Events {});
    }
}

// Plays a series of states, one round a minute, and looks at what the last change of state causes.
TEST_F(AlertEvaluationTest, OnlyAStopFromRunningOrPausedRaises)
{
    struct Case {
        std::string_view name;
        std::vector<PowerState> states;
        Events last_events;
    };
    const std::string stopped
        = "raised warning guest_stopped guest/vm/100: web has stopped, and Stallwick was not asked to stop it";
    // Just the state of the round directly before counts: after running, unknown, stopped the
    // comparison is with unknown, and nothing is raised. A pause raises nothing itself, but a stop
    // from paused does.
    const Case cases[] = {
        { "the first round after opening has nothing to compare with", { PowerState::stopped() }, {} },
        { "turning paused", { PowerState::running(), PowerState::paused() }, {} },
        { "paused, then stopped", { PowerState::paused(), PowerState::stopped() }, { stopped } },
        { "suspended", { PowerState::running(), PowerState::suspended() }, {} },
        { "unknown", { PowerState::running(), PowerState::unknown() }, {} },
        { "another state", { PowerState::running(), PowerState::other("migrating") }, {} },
        { "stopped, then stopped", { PowerState::stopped(), PowerState::stopped() }, {} },
        { "unknown in between", { PowerState::running(), PowerState::unknown(), PowerState::stopped() }, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_empty_store();
        Events events;
        UnixTime now = 0;
        // Each round overwrites the events, so those of the last one are compared; the earlier
        // rounds set up the state before it.
        for (const auto& state : c.states)
            events = round(now += 60, {}, { guest("100", state) });
        EXPECT_EQ(events, c.last_events);
    }
}

// The alert has two ways to end here: the guest is seen running again, or the rule is switched off
// while the guest is still stopped.
TEST_F(AlertEvaluationTest, GuestStoppedResolvesWhenTheGuestRunsOrTheRuleIsOff)
{
    const std::string stopped
        = "warning guest_stopped guest/vm/100: web has stopped, and Stallwick was not asked to stop it";
    round(0, {}, { guest("100", PowerState::running()) });
    EXPECT_EQ(round(60, {}, { guest("100", PowerState::stopped()) }), Events { "raised " + stopped });
    EXPECT_EQ(round(120, {}, { guest("100", PowerState::running()) }), Events { "resolved " + stopped });

    EXPECT_EQ(round(900, {}, { guest("100", PowerState::stopped()) }), Events { "raised " + stopped });
    change_rules([](Rules& rules) { rules.guest_stopped = false; });
    EXPECT_EQ(round(960, {}, { guest("100", PowerState::stopped()) }), Events { "resolved " + stopped });
    // Runs the guest once more, so that the stop in the next round would raise an alert if the
    // rule were on.
    round(1020, {}, { guest("100", PowerState::running()) });
    EXPECT_EQ(round(1080, {}, { guest("100", PowerState::stopped()) }), Events {});
}

// The template shows 99 percent CPU against a level of 50 and then goes from running to stopped.
// Either would raise an alert for an ordinary guest.
TEST_F(AlertEvaluationTest, TemplatesAreNeverEvaluated)
{
    change_rules([](Rules& rules) { rules.guest_cpu = { 50.0, std::nullopt, 0 }; });
    Guest base = guest("900", PowerState::running(), "base");
    base.is_template = true;
    base.cpu_usage = 0.99;
    EXPECT_EQ(round(0, {}, { base }), Events {});
    base.state = PowerState::stopped();
    EXPECT_EQ(round(60, {}, { base }), Events {});
    EXPECT_EQ(open_alerts(), Events {});
}

// Separates two kinds of absent use: a running guest without readings is unknown and keeps its
// alerts, whereas a guest that is not running counts as using nothing.
TEST_F(AlertEvaluationTest, GuestLevelsCountANotRunningGuestAsZero)
{
    change_rules([](Rules& rules) {
        rules.guest_cpu = { 50.0, std::nullopt, 0 };
        rules.guest_memory = { 50.0, std::nullopt, 0 };
    });
    Guest web = guest("100", PowerState::running());
    web.cpu_usage = 0.75;
    web.mem_used = 600;
    web.mem_max = 1000;
    EXPECT_EQ(round(0, {}, { web }),
        (Events { "raised warning guest_cpu guest/vm/100: CPU of web is at 75%",
            "raised warning guest_memory guest/vm/100: Memory of web is at 60%" }));

    // A running guest that reports no use keeps its alerts.
    Guest quiet = web;
    quiet.cpu_usage.reset();
    // A maximum of 0 makes the memory share unknown rather than zero, although 600 bytes are still
    // reported as used.
    quiet.mem_max = 0;
    EXPECT_EQ(round(60, {}, { quiet }), Events {});

    web.state = PowerState::paused();
    // The guest still carries 0.75 CPU and 600 of 1000 bytes. Being paused makes both count as 0,
    // which is below the 45 where an alert at level 50 resolves.
    EXPECT_EQ(round(120, {}, { web }),
        (Events { "resolved warning guest_cpu guest/vm/100: CPU of web is at 75%",
            "resolved warning guest_memory guest/vm/100: Memory of web is at 60%" }));
}

// The round that finds an asked-for stop skips the guest altogether: no stop alert is raised, and
// its level alerts are not resolved either.
TEST_F(AlertEvaluationTest, AnAskedStopLeavesTheGuestOutOfItsRound)
{
    change_rules([](Rules& rules) { rules.guest_cpu = { 50.0, std::nullopt, 0 }; });
    Guest web = guest("100", PowerState::running());
    web.cpu_usage = 0.75;
    EXPECT_EQ(round(0, {}, { web }), Events { "raised warning guest_cpu guest/vm/100: CPU of web is at 75%" });
    // Noted at 30, between the round that saw the guest running and the one at 60 that finds it
    // stopped.
    note_guest_change(*store, k_lab, web.guest, 30);
    web.state = PowerState::stopped();
    EXPECT_EQ(round(60, {}, { web }), Events {});
    EXPECT_EQ(open_alerts(), Events { "warning guest_cpu guest/vm/100: CPU of web is at 75%" });
    // By now the guest was already stopped in the round before, so it is judged again. Its CPU
    // counts as 0 and the alert resolves.
    EXPECT_EQ(round(120, {}, { web }), Events { "resolved warning guest_cpu guest/vm/100: CPU of web is at 75%" });

    // Unasked, the stop is a finding and the levels are checked in the same round.
    web.state = PowerState::running();
    // The time moves to 2000 so that the request noted at 30 is far more than ten minutes old and
    // cannot cover the stop found at 2060.
    EXPECT_EQ(round(2000, {}, { web }), Events { "raised warning guest_cpu guest/vm/100: CPU of web is at 75%" });
    web.state = PowerState::stopped();
    EXPECT_EQ(round(2060, {}, { web }),
        (Events { "raised warning guest_stopped guest/vm/100: web has stopped, and Stallwick was not asked to stop it",
            "resolved warning guest_cpu guest/vm/100: CPU of web is at 75%" }));
}

// The first failure is just counted, the second raises the alert, and later ones change its text
// to the newest error without an event. A successful round resolves it and sets the count back to
// 0.
TEST_F(AlertEvaluationTest, FailedReadsRaiseUnreachableFromTheSecondInARow)
{
    EXPECT_EQ(unreachable(0, "boom"), Events {});
    EXPECT_EQ(failures(), "1");
    EXPECT_EQ(unreachable(60, "boom"), Events { "raised critical unreachable connection: lab cannot be read: boom" });
    EXPECT_EQ(failures(), "2");
    EXPECT_EQ(unreachable(120, "timed out: later"), Events {});
    EXPECT_EQ(failures(), "3");
    EXPECT_EQ(open_alerts(), Events { "critical unreachable connection: lab cannot be read: timed out: later" });

    auto alerts = list_alerts(*store, AlertScope::open_only, 10);
    ASSERT_TRUE(alerts);
    // Ends the test here on a wrong size, since the next check reads the first element.
    ASSERT_EQ(alerts->size(), 1u);
    EXPECT_EQ((*alerts)[0].label, "lab");

    EXPECT_EQ(round(180, { host("alpha") }),
        Events { "resolved critical unreachable connection: lab cannot be read: timed out: later" });
    EXPECT_EQ(failures(), "0");
    // The count began again at 0, so this is a first failure once more and raises nothing.
    EXPECT_EQ(unreachable(1000, "boom"), Events {});
    EXPECT_EQ(failures(), "1");
}

// Two failures in a row would normally raise the alert. With the rule off the count still goes up,
// but nothing is opened.
TEST_F(AlertEvaluationTest, UnreachableSwitchedOffCountsButRaisesNothing)
{
    change_rules([](Rules& rules) { rules.unreachable = false; });
    EXPECT_EQ(unreachable(0, "boom"), Events {});
    EXPECT_EQ(unreachable(60, "boom"), Events {});
    EXPECT_EQ(failures(), "2");
    EXPECT_EQ(open_alerts(), Events {});
}

// The count is kept as text in the settings. A text that cannot be read counts as no failures so
// far, so the failure being noted becomes number 1.
TEST_F(AlertEvaluationTest, TheFailureCountReadsOnlyAnUnsigned32BitNumber)
{
    struct Case {
        std::string_view stored;
        std::string_view next;
    };
    // A leading plus is accepted; a minus, a space on either side or a fraction makes the text
    // unreadable. 4294967294 still counts up by one, but 4294967295 is the largest 32-bit value
    // and stays as it is instead of wrapping to 0. One more than that is out of range and starts
    // again at 1.
    const Case cases[] = {
        { "7", "8" },
        { "+3", "4" },
        { "0", "1" },
        { "x", "1" },
        { "", "1" },
        { "-1", "1" },
        { " 3", "1" },
        { "3 ", "1" },
        { "2.5", "1" },
        { "4294967296", "1" },
        { "4294967294", "4294967295" },
        { "4294967295", "4294967295" },
    };
    // The cases can share one store, because each writes the count it starts from.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(store->put_setting("failures/lab", c.stored));
        ASSERT_TRUE(note_unreachable(*store, k_lab, 0, "boom"));
        EXPECT_EQ(failures(), std::optional<std::string>(c.next));
    }
}

// Without a stored count a good round writes none, so the setting stays absent rather than
// becoming "0".
TEST_F(AlertEvaluationTest, ASuccessfulRoundClearsTheFailureCountOnlyWhenThereIsOne)
{
    round(0, {});
    EXPECT_EQ(failures(), std::nullopt);
    ASSERT_TRUE(store->put_setting("failures/lab", "3"));
    round(60, {});
    EXPECT_EQ(failures(), "0");
    // A text that is not a number is also replaced by "0", not left in place as if there were
    // nothing to clear.
    ASSERT_TRUE(store->put_setting("failures/lab", "x"));
    round(120, {});
    EXPECT_EQ(failures(), "0");
}

// Follows one set of guests through four checks: the first findings, one guest crossing the limit,
// one fresh backup, and the rule switched off.
TEST_F(AlertEvaluationTest, OverdueBackupsAreJudgedByTheNewestBackupOfEachGuest)
{
    constexpr UnixTime day = 86400;
    // Day 400 leaves room to subtract whole days without reaching negative times.
    constexpr UnixTime now = 400 * day;
    change_rules([](Rules& rules) { rules.backup_overdue_days = 7; });
    // A template without a backup; it is missing from the expected alerts because templates are
    // not judged.
    Guest base = guest("103", PowerState::stopped(), "base");
    base.is_template = true;
    const std::vector<Guest> guests {
        guest("100", PowerState::running(), "web"),
        guest("101", PowerState::running(), "db"),
        guest("102", PowerState::stopped(), "mail"),
        guest("104", PowerState::stopped(), std::nullopt, GuestKind::container),
        guest("105", PowerState::stopped(), "edge"),
        base,
    };
    // The backup of 100 is nine days and an hour old, which the text gives in whole days as 9. 101
    // is well within the limit, 102 and 104 have no entry and so no backup, and 999 belongs to no
    // listed guest and is passed over.
    const NewestBackups newest {
        { "100", now - 9 * day - 3600 },
        { "101", now - day },
        { "105", now - 7 * day }, // exactly the limit: not yet overdue
        { "999", 0 },
    };
    EXPECT_EQ(backups(now, guests, newest),
        (Events {
            "raised warning backup_overdue guest/vm/100: The newest backup of web (100) is more than 9 days old; one "
            "is overdue after 7.",
            "raised warning backup_overdue guest/vm/102: mail (102) has no backup.",
            "raised warning backup_overdue guest/container/104: 104 (104) has no backup.",
        }));

    // One second later the edge guest is overdue too, at seven whole days.
    EXPECT_EQ(backups(now + 1, guests, newest),
        Events { "raised warning backup_overdue guest/vm/105: The newest backup of edge (105) is more than 7 days "
                 "old; one is overdue after 7." });

    // A backup of web arrives.
    NewestBackups fresh = newest;
    fresh["100"] = now;
    EXPECT_EQ(backups(now + 2, guests, fresh),
        Events { "resolved warning backup_overdue guest/vm/100: The newest backup of web (100) is more than 9 days "
                 "old; one is overdue after 7." });

    change_rules([](Rules& rules) { rules.backup_overdue_days.reset(); });
    // Without a number of days the rule is off, and the remaining alerts are resolved whatever the
    // age of the backups. That of web is absent, as it was resolved one check earlier.
    Events resolved = backups(now + 3, guests, fresh);
    std::sort(resolved.begin(), resolved.end());
    EXPECT_EQ(resolved,
        (Events {
            "resolved warning backup_overdue guest/container/104: 104 (104) has no backup.",
            "resolved warning backup_overdue guest/vm/102: mail (102) has no backup.",
            "resolved warning backup_overdue guest/vm/105: The newest backup of edge (105) is more than 7 days old; "
            "one is overdue after 7.",
        }));
    EXPECT_EQ(open_alerts(), Events {});
}

// Opens one alert of each of four kinds, then runs a round that lists nothing. A resource missing
// from a successful round counts as gone, and its alerts are resolved.
TEST_F(AlertEvaluationTest, AlertsOfResourcesThatAreGoneAreResolved)
{
    change_rules([](Rules& rules) { rules.backup_overdue_days = 7; });
    const Guest web = guest("100", PowerState::running());
    Guest stopped_web = web;
    stopped_web.state = PowerState::stopped();

    round(0, { host("alpha", NodeStatus::offline) }, { web }, { storage("local", 95, 100) });
    // The second round is needed for the stopped guest, which was running in the first.
    round(60, { host("alpha", NodeStatus::offline) }, { stopped_web }, { storage("local", 95, 100) });
    backups(60, { stopped_web }, {});
    // An alert on another connection, there to show that the empty round of lab leaves it alone.
    round(60, { host("beta", NodeStatus::offline) }, {}, {}, "other");
    // A single failure opens no alert, so the four counted next are the host, the storage, the
    // stopped guest and its missing backup.
    ASSERT_TRUE(unreachable(70, "boom").empty());
    ASSERT_EQ(open_alerts().size(), 4u);

    // This round also resolves the backup alert, although that one was raised by the separate
    // backup check.
    Events resolved = round(120, {}, {}, {});
    std::sort(resolved.begin(), resolved.end());
    EXPECT_EQ(resolved,
        (Events {
            "resolved critical host_down node/alpha: Host alpha is offline",
            "resolved critical storage storage/alpha/local: Storage local on alpha is at 95%",
            "resolved warning backup_overdue guest/vm/100: web (100) has no backup.",
            "resolved warning guest_stopped guest/vm/100: web has stopped, and Stallwick was not asked to stop it",
        }));
    EXPECT_EQ(open_alerts(), Events {});
    EXPECT_EQ(open_alerts("other"), Events { "critical host_down node/beta: Host beta is offline" });
}

// Whether a resource is gone depends on its being listed, not on its being judged. The guest
// becomes a template, which the rules skip, yet it is still in the list and its alert stays open.
TEST_F(AlertEvaluationTest, AListedTemplateKeepsItsAlertsAsItsGuestsDo)
{
    change_rules([](Rules& rules) { rules.backup_overdue_days = 7; });
    Guest base = guest("900", PowerState::stopped(), "base");
    backups(0, { base }, {});
    ASSERT_EQ(open_alerts().size(), 1u);
    base.is_template = true;
    EXPECT_EQ(round(60, {}, { base }), Events {});
    EXPECT_EQ(open_alerts().size(), 1u);
}

// The host is over the level in each round that lists it, so its absence at 60 is the one thing
// that can break the hold.
TEST_F(AlertEvaluationTest, AHoldOfAResourceThatWentAwayStartsAfreshWhenItReturns)
{
    change_rules([](Rules& rules) {
        rules.host_cpu = {};
        rules.host_memory = { 90.0, std::nullopt, 5 };
    });
    EXPECT_EQ(round(0, { host_at_memory("alpha", 95) }), Events {});
    EXPECT_EQ(round(60, {}), Events {});
    EXPECT_EQ(round(120, { host_at_memory("alpha", 95) }), Events {});
    // Counted from 0 the hold would be full here. It counts from the return at 120, so the alert
    // comes at 420.
    EXPECT_EQ(round(300, { host_at_memory("alpha", 95) }), Events {});
    EXPECT_EQ(round(420, { host_at_memory("alpha", 95) }),
        Events { "raised warning host_memory node/alpha: Memory of host alpha is at 95%" });
}

// Even a round with nothing in it uses the alerts, so a missing table ends it with the database's
// error instead of an empty list of events.
TEST_F(AlertEvaluationTest, AFailingAlertLogEndsTheRoundWithItsError)
{
    store->with_database([](Database& db) { ASSERT_TRUE(db.execute("DROP TABLE alerts")); });
    auto events
        = evaluate_round(*store, k_lab, 0, std::vector<Node> {}, std::vector<Guest> {}, std::vector<Storage> {});
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().kind, MetricsError::Kind::database);
    EXPECT_EQ(events.error().display_text(), "the record of readings could not be used: no such table: alerts");

    // Starts the count at 1 so that the next failure is the second, the one that raises an alert
    // and therefore needs the missing table.
    ASSERT_TRUE(store->put_setting("failures/lab", "1"));
    auto unreachable_events = note_unreachable(*store, k_lab, 0, "boom");
    ASSERT_FALSE(unreachable_events);
    EXPECT_EQ(
        unreachable_events.error().display_text(), "the record of readings could not be used: no such table: alerts");
    // The new count is kept although the alert could not be written.
    EXPECT_EQ(failures(), "2");
}

// The alerts table is untouched here; both calls fail on the settings, and each must pass the
// error on rather than carry on without them.
TEST_F(AlertEvaluationTest, AFailingSettingsTableEndsEveryOperationWithItsError)
{
    store->with_database([](Database& db) { ASSERT_TRUE(db.execute("DROP TABLE settings")); });
    const std::string expected = "the record of readings could not be used: no such table: settings";
    auto round_events
        = evaluate_round(*store, k_lab, 0, std::vector<Node> {}, std::vector<Guest> {}, std::vector<Storage> {});
    ASSERT_FALSE(round_events);
    EXPECT_EQ(round_events.error().display_text(), expected);
    auto failure_events = note_unreachable(*store, k_lab, 0, "boom");
    ASSERT_FALSE(failure_events);
    EXPECT_EQ(failure_events.error().display_text(), expected);
}

using stallwick::testing::in_processes;

// Two processes note failures for the same connection in the same file. If both could read the
// same count before either wrote, one increase would be lost and the total would fall short.
TEST_F(AlertEvaluationTest, FailuresCountedByTwoProgramsAtOnceAreAllKept)
{
    constexpr int k_failures = 25;
    // Closes the fixture's store first, since an open SQLite connection must not be carried into a
    // forked process.
    store.reset();
    // The work reports through its return value, because a failed gtest check in another process
    // would not reach this one.
    ASSERT_TRUE(in_processes(2, [&](int) {
        auto opened = MetricsStore::open(file);
        if (!opened)
            return false;
        for (int i = 0; i < k_failures; ++i) {
            if (!note_unreachable(**opened, k_lab, i, "boom"))
                return false;
        }
        return true;
    }));
    auto opened = MetricsStore::open(file);
    ASSERT_TRUE(opened);
    // Put back into the fixture so that failures() and open_alerts() read what the two processes
    // left in the file.
    store = std::move(*opened);
    // 25 failures from each of two processes make 50.
    EXPECT_EQ(failures(), std::to_string(2 * k_failures));
    // Both processes go past the second failure, yet they must share one open alert instead of
    // opening one each.
    EXPECT_EQ(open_alerts(), Events { "critical unreachable connection: lab cannot be read: boom" });
}

} // namespace
} // namespace stallwick::metrics
