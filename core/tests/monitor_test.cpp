/*
 * Runs single monitoring passes over a provider whose answers the tests set and a real store in a
 * scratch folder. Each pass is given its time, so a half-hour wait is just a larger number. What
 * one pass leaves in the store, such as failures, open alerts and the time of the last backup
 * check, decides what the next one does, so the order and the times of the passes in a test
 * matter. The results are read from the outcome, from the store and from the provider's record of
 * calls.
 */
#include "core/monitor.hpp"

#include "core/alert_sending.hpp"
#include "core/secrets.hpp"
#include "core/session.hpp"
#include "core/timetable.hpp"
#include "metrics/alert_log.hpp"
#include "metrics/alert_rules.hpp"
#include "metrics/sqlite.hpp"
#include "testing/files.hpp"
#include "testing/recording_provider.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace stallwick::core {
namespace {

namespace fs = std::filesystem;
using namespace provider;

constexpr std::int64_t k_now = 1'750'000'000; // a Sunday, 15:06:40 UTC

// Answers the three inventory reads and the backups read from fields the test sets.
class ReadsProvider final : public stallwick::testing::RecordingProvider {
public:
    Result<std::vector<Node>> hosts = std::vector<Node> { Node { "pve1", NodeStatus::online, 4, 0.1, 1, 10, 100 } };
    Result<std::vector<Guest>> guest_list;
    Result<std::vector<Storage>> storage_list = std::vector<Storage> {};
    Result<BackupList> backup_list = BackupList {};

    // Like the other reads, it notes its name first, so that a test can count calls that fail as
    // well as those that succeed. The field keeps its value, and later passes get the same answer
    // until the test changes it.
    Async<std::vector<Node>> nodes() override
    {
        record("nodes");
        co_return hosts;
    }
    Async<std::vector<Guest>> guests() override
    {
        record("guests");
        co_return guest_list;
    }
    Async<std::vector<Storage>> storages() override
    {
        record("storages");
        co_return storage_list;
    }
    Async<BackupList> backups(const std::optional<std::string>& store) override
    {
        // A call that names no store is noted with an empty string.
        record("backups", store.value_or(""));
        co_return backup_list;
    }
};

// The guest lives on "pve1", the host that the provider reports by default.
Guest running_guest(std::string id)
{
    Guest g;
    g.guest = { "pve1", GuestKind::vm, std::move(id) };
    g.name = "web";
    g.state = PowerState::running();
    return g;
}

Backup backup_of(std::string guest, std::int64_t time, std::string store)
{
    Backup b;
    // The id comes from the time, so two backups of one guest differ as long as their times do.
    b.backup = { std::move(store), "pve1", "b-" + std::to_string(time) };
    b.guest_id = std::move(guest);
    b.time = time;
    return b;
}

class MonitorTest : public ::testing::Test {
protected:
    MonitorTest()
    {
        // Pins local time to UTC, so that a time of day means the same on every machine.
        m_environment.set("TZ", "UTC0");
        auto opened = metrics::MetricsStore::open(folder / "metrics.db");
        EXPECT_TRUE(opened);
        store = SharedStore(std::move(*opened));
        auto made = std::make_unique<ReadsProvider>();
        // The session takes ownership in the next step, so the plain pointer has to be kept before
        // the move. It stays good for as long as the session does.
        provider = made.get();
        session = std::make_unique<Session>("lab", Access::writable, std::move(made), nullptr);
    }

    // Runs one whole pass to its end, as if the clock showed the given time. Within a test the
    // times go forward.
    MonitorOutcome pass(std::int64_t now)
    {
        return stallwick::testing::run(monitor_once_at(secrets, *session, store, now));
    }

    std::int64_t samples()
    {
        return store->with_database([](metrics::Database& db) {
            auto count = db.prepare("SELECT count(*) FROM samples");
            // A count gives one row even for an empty table, so a step without a row is an error
            // and not a zero.
            EXPECT_TRUE(count && count->step().value_or(false));
            return count->int64(0);
        });
    }

    // Gives "rule resource" for each alert still open. A resolved alert drops out, so an empty
    // list means nothing is wrong now, not that nothing ever was.
    std::vector<std::string> open_rules()
    {
        std::vector<std::string> rules;
        const auto alerts = metrics::list_alerts(*store, metrics::AlertScope::open_only, 100).value();
        for (const auto& alert : alerts)
            rules.push_back(alert.rule + " " + alert.resource);
        return rules;
    }

    // Changes this one rule and saves the others as they were loaded. No value switches the rule
    // off.
    void set_backup_days(std::optional<std::uint32_t> days)
    {
        auto rules = metrics::load_rules(*store);
        rules.backup_overdue_days = days;
        ASSERT_TRUE(metrics::save_rules(*store, rules));
    }

    // No value means the key was never written, which the tests tell apart from a key that holds
    // an empty string.
    std::optional<std::string> setting(const std::string& key) { return store->get_setting(key).value(); }

    // The order of these members matters: folder is initialised from scratch, and since members
    // are destroyed in reverse, the session and the store are gone before the scratch folder and
    // the environment.
    stallwick::testing::ScopedEnvironment m_environment;
    stallwick::testing::ScratchFolder scratch { "stallwick-monitor" };
    const fs::path folder = scratch.path();
    SharedStore store;
    MemorySecretStore secrets;
    ReadsProvider* provider = nullptr;
    std::unique_ptr<Session> session;
};

TEST_F(MonitorTest, TheFirstFailedReadInOrderIsTheOutcomeAndNothingIsRecorded)
{
    struct Case {
        const char* name;
        bool hosts_fail;
        bool guests_fail;
        bool storages_fail;
        std::string text;
    };
    // Two reads fail at once in the later cases, which shows that hosts come before guests and
    // guests before storage.
    const Case cases[] = {
        { "storage alone", false, false, true, "storage down" },
        { "hosts and guests", true, true, false, "hosts down" },
        { "guests and storage", false, true, true, "guests down" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider->guest_list = std::vector<Guest> { running_guest("100") };
        if (c.hosts_fail)
            provider->hosts = std::unexpected(ProviderError::unreachable("hosts down"));
        if (c.guests_fail)
            provider->guest_list = std::unexpected(ProviderError::unreachable("guests down"));
        if (c.storages_fail)
            provider->storage_list = std::unexpected(ProviderError::unreachable("storage down"));
        const auto outcome = pass(k_now);
        ASSERT_FALSE(outcome.reads);
        EXPECT_EQ(outcome.reads.error().display_text(), "cannot reach the server: " + c.text);
        EXPECT_EQ(samples(), 0);
        EXPECT_EQ(provider->count("backups"), 0);
        // Clears the failures of this case for the next one; the guests are set again at the top
        // of the loop.
        provider->hosts = std::vector<Node> {};
        provider->storage_list = std::vector<Storage> {};
    }
}

// A store that another program holds locked past the busy limit: the pass goes on, and its
// outcome names the store and SQLite's reason, after a good read (the readings) and after a
// failed one (the count of failures). Once the lock is let go the next pass writes again.
TEST_F(MonitorTest, AWriteTheStoreRefusesIsTheOutcomesNotWritten)
{
    provider->guest_list = std::vector<Guest> { running_guest("100") };
    const std::string refused
        = "the readings of this pass were not written to " + (folder / "metrics.db").string() + ": database is locked";
    {
        // The lock lasts as long as this second connection, so the block sets its length: closing
        // the connection rolls the open transaction back. BEGIN IMMEDIATE takes the write lock at
        // once, where a plain BEGIN would wait for the first write.
        auto other = metrics::Database::open(folder / "metrics.db");
        ASSERT_TRUE(other);
        ASSERT_TRUE((*other)->execute("BEGIN IMMEDIATE"));
        const auto read = pass(k_now);
        EXPECT_TRUE(read.reads);
        ASSERT_TRUE(read.not_written);
        EXPECT_EQ(read.not_written->display_text(), refused);

        provider->hosts = std::unexpected(ProviderError::unreachable("no route"));
        const auto unread = pass(k_now + 60);
        EXPECT_FALSE(unread.reads);
        ASSERT_TRUE(unread.not_written);
        EXPECT_EQ(unread.not_written->display_text(), refused);
        provider->hosts = std::vector<Node> { Node { "pve1", NodeStatus::online, 4, 0.1, 1, 10, 100 } };
    }
    EXPECT_EQ(samples(), 0);
    const auto after = pass(k_now + 120);
    // The text after << is evaluated only if the expectation fails, which is when not_written has
    // a value to show.
    EXPECT_FALSE(after.not_written) << after.not_written->display_text();
    EXPECT_GT(samples(), 0);
}

TEST_F(MonitorTest, SecondFailedPassRaisesUnreachableAndASuccessEndsIt)
{
    provider->hosts = std::unexpected(ProviderError::unreachable("no route"));
    provider->guest_list = std::vector<Guest> {};
    // One failed pass is only counted; the alert comes with the second in a row.
    EXPECT_TRUE(pass(k_now).sent.events.empty());

    const auto second = pass(k_now + 60);
    ASSERT_EQ(second.sent.events.size(), 1u);
    EXPECT_EQ(second.sent.events[0].what, metrics::AlertEvent::What::raised);
    EXPECT_EQ(second.sent.events[0].alert.rule, "unreachable");
    EXPECT_EQ(second.sent.events[0].alert.connection, "lab");

    provider->hosts = std::vector<Node> { Node { "pve1", NodeStatus::online } };
    const auto third = pass(k_now + 120);
    ASSERT_TRUE(third.reads);
    ASSERT_EQ(third.sent.events.size(), 1u);
    EXPECT_EQ(third.sent.events[0].what, metrics::AlertEvent::What::resolved);
    EXPECT_TRUE(open_rules().empty());
    EXPECT_GT(samples(), 0);
}

TEST_F(MonitorTest, TimedReportsWaitForASuccessfulPass)
{
    Timed entry { "lab", "inventory", "csv", false, 0, 15, folder.string(), false, 0 };
    // Saved as if two days earlier, so the report is already due at the first pass. That pass
    // fails to read the guests and writes nothing, and the report is still due a minute later
    // rather than lost.
    ASSERT_TRUE(save_timed(*store, { entry }, k_now - 86400 * 2));
    provider->guest_list = std::unexpected(ProviderError::unreachable("down"));
    EXPECT_TRUE(pass(k_now).sent.reports.empty());

    provider->guest_list = std::vector<Guest> {};
    const auto outcome = pass(k_now + 60);
    ASSERT_EQ(outcome.sent.reports.size(), 1u);
    EXPECT_TRUE(outcome.sent.reports[0].starts_with("Report written: ")) << outcome.sent.reports[0];
}

TEST_F(MonitorTest, NoGuestsNeverChecksBackups)
{
    set_backup_days(1);
    provider->guest_list = std::vector<Guest> {};
    pass(k_now);
    // 4000 seconds is well past the half hour, so it is the lack of guests and not the interval
    // that holds the check back.
    pass(k_now + 4000);
    EXPECT_EQ(provider->count("backups"), 0);
    EXPECT_EQ(setting("backups_checked/lab"), std::nullopt);
}

TEST_F(MonitorTest, BackupCheckEveryHalfHourAndAtOnceAfterARuleChange)
{
    set_backup_days(7);
    provider->guest_list = std::vector<Guest> { running_guest("100") };
    provider->backup_list
        = BackupList { { backup_of("100", k_now - 86400 * 30, "old"), backup_of("100", k_now - 3600, "new") }, {} };

    pass(k_now);
    EXPECT_EQ(provider->count("backups"), 1);
    // Two settings steer the check: the time of the last one, and the number of days the rule had
    // then. A check is due when 1800 seconds have passed or the number differs.
    EXPECT_EQ(setting("backups_checked/lab"), std::to_string(k_now));
    EXPECT_EQ(setting("backups_checked/lab/rule"), "7");
    // The newer of the two backups counts: nothing is overdue.
    EXPECT_TRUE(open_rules().empty());

    // One second short of the half hour reads nothing; exactly 1800 seconds is enough.
    pass(k_now + 1799);
    EXPECT_EQ(provider->count("backups"), 1);
    pass(k_now + 1800);
    EXPECT_EQ(provider->count("backups"), 2);

    // A changed rule is checked at the next pass, a minute later.
    set_backup_days(1);
    provider->backup_list = BackupList { { backup_of("100", k_now - 86400 * 30, "old") }, {} };
    // Only 60 seconds after the last check, so the change from 7 days to 1 is what brings this one
    // on. The one backup left is 30 days old, and the alert is raised.
    pass(k_now + 1860);
    EXPECT_EQ(provider->count("backups"), 3);
    EXPECT_EQ(open_rules(), std::vector<std::string> { "backup_overdue guest/vm/100" });

    // Switching the rule off runs one last check without reading backups; it resolves.
    set_backup_days(std::nullopt);
    const auto off = pass(k_now + 1920);
    EXPECT_EQ(provider->count("backups"), 3);
    // The empty string records that the rule was checked while off, so the next pass sees no
    // change.
    EXPECT_EQ(setting("backups_checked/lab/rule"), "");
    EXPECT_TRUE(open_rules().empty());
    ASSERT_FALSE(off.sent.events.empty());
    EXPECT_EQ(off.sent.events.back().what, metrics::AlertEvent::What::resolved);
    // 7080 seconds after the last check the stored time is still the old one: with the rule off,
    // the interval no longer counts.
    pass(k_now + 9000);
    EXPECT_EQ(setting("backups_checked/lab"), std::to_string(k_now + 1920));
}

TEST_F(MonitorTest, AnUnreadableBackupStoreSkipsTheCheck)
{
    set_backup_days(1);
    provider->guest_list = std::vector<Guest> { running_guest("100") };
    // The read succeeds but one store in it could not be listed. A guest without backups in such
    // an answer may well have some in that store, so no alert is raised. The time is not stored
    // either, and the pass a minute later tries again.
    provider->backup_list = BackupList { {}, { StoreProblem { "pbs", std::nullopt, "offline" } } };
    pass(k_now);
    EXPECT_EQ(provider->count("backups"), 1);
    EXPECT_EQ(setting("backups_checked/lab"), std::nullopt);
    EXPECT_TRUE(open_rules().empty());

    provider->backup_list = std::unexpected(ProviderError::unreachable("pbs down"));
    pass(k_now + 60);
    EXPECT_EQ(provider->count("backups"), 2);
    EXPECT_EQ(setting("backups_checked/lab"), std::nullopt);
}

TEST_F(MonitorTest, QuietConnectionsKeepTheirEventsButSendNothing)
{
    Sending sending;
    sending.webhook = { true, "https://127.0.0.1:1/alerts" }; // nobody listens there
    ASSERT_TRUE(save_sending(*store, sending));
    provider->guest_list = std::unexpected(ProviderError::unreachable("down"));
    // The first failure raises nothing, so the event that is to be sent comes with the next pass.
    pass(k_now);

    const auto loud = pass(k_now + 60);
    ASSERT_EQ(loud.sent.events.size(), 1u);
    EXPECT_FALSE(loud.sent.quiet);
    ASSERT_EQ(loud.sent.not_sent.size(), 1u);
    EXPECT_TRUE(loud.sent.not_sent[0].starts_with("Alert not sent to the web address: ")) << loud.sent.not_sent[0];

    ASSERT_TRUE(set_quiet(*store, "lab", k_quiet_forever));
    provider->guest_list = std::vector<Guest> {};
    const auto quiet = pass(k_now + 120);
    // The resolved event is still reported. An attempt to send it would have failed as before and
    // left a line in not_sent, so the empty list shows that none was made.
    ASSERT_EQ(quiet.sent.events.size(), 1u);
    EXPECT_TRUE(quiet.sent.quiet);
    EXPECT_TRUE(quiet.sent.not_sent.empty());
}

} // namespace
} // namespace stallwick::core
