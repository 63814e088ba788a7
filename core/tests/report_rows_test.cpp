/*
 * Checks how hosts, guests, storages, backups, snapshots and alerts become the text cells and
 * notes of report sections. The tests build small records by hand, pass a fixed current time where
 * ages or dates matter, and compare whole rows, so the order of columns is checked as well. Two
 * rules run through the tests: a value that is absent gives an empty cell rather than a zero, and
 * templates are not counted as guests of a host or listed among the backups.
 */
#include "core/report_rows.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace stallwick;
using namespace stallwick::core;
using namespace stallwick::provider;

namespace {

// Unsigned long long, so products such as 200 * k_rows_gib are worked out in 64 bits; with a plain
// int they would overflow.
constexpr Bytes k_rows_gib = 1ull << 30;
// 1700000000 is 2023-11-14 22:13:20 UTC.
constexpr std::int64_t k_rows_now = 1700000000;

// Fills only what identifies a guest and its state; the tests set sizes, tags and the template
// mark where they matter.
Guest guest(std::string node, GuestKind kind, std::string id, std::optional<std::string> name, PowerState state)
{
    Guest g;
    g.guest = GuestRef { std::move(node), kind, std::move(id) };
    g.name = std::move(name);
    g.state = std::move(state);
    return g;
}

// The backups made here share one BackupRef, so the counts below hold only if backups are counted
// singly and not merged by reference.
Backup backup(std::optional<GuestKind> kind, std::optional<std::string> id, std::optional<std::int64_t> time)
{
    Backup b;
    b.backup = BackupRef { "vault", std::nullopt, "b" };
    b.guest_kind = kind;
    b.guest_id = std::move(id);
    b.time = time;
    return b;
}

} // namespace

TEST(ReportCells, StateTextsWords)
{
    EXPECT_EQ(guest_state_text(PowerState::running()), "running");
    EXPECT_EQ(guest_state_text(PowerState::stopped()), "stopped");
    EXPECT_EQ(guest_state_text(PowerState::paused()), "paused");
    EXPECT_EQ(guest_state_text(PowerState::suspended()), "suspended");
    EXPECT_EQ(guest_state_text(PowerState::unknown()), "not known");
    // A state outside the fixed ones is shown in the word it carries.
    EXPECT_EQ(guest_state_text(PowerState::other("migrating")), "migrating");
}

TEST(ReportCells, PercentRoundsHalvesToEvenAndIsEmptyWithoutAWhole)
{
    struct Case {
        std::optional<Bytes> part;
        std::optional<Bytes> whole;
        std::string_view text;
    };
    // Eighths are exact in binary, so 12.5 and 37.5 are true ties: they go to the even neighbours
    // 12 and 38, where plain rounding up would give 13. More than the whole is not capped, and a
    // whole of 0 gives an empty cell instead of a division by zero.
    const Case cases[] = {
        { 50 * k_rows_gib, 200 * k_rows_gib, "25%" },
        { 1, 3, "33%" },
        { 1, 8, "12%" }, // 12.5
        { 3, 8, "38%" }, // 37.5
        { 0, 5, "0%" },
        { 3, 2, "150%" },
        { 1, 0, "" },
        { std::nullopt, 5, "" },
        { 5, std::nullopt, "" },
    };
    for (const auto& c : cases) {
        // A 99 in the trace stands for an absent value.
        SCOPED_TRACE(::testing::Message() << c.part.value_or(99) << " of " << c.whole.value_or(99));
        EXPECT_EQ(format_percent(c.part, c.whole), c.text);
    }
}

TEST(ReportCells, OptionalSizesTimesAndDaysAgo)
{
    EXPECT_EQ(format_optional_size(std::nullopt), "");
    EXPECT_EQ(format_optional_size(1536), "1.5 KiB");
    EXPECT_EQ(format_optional_utc_minute(std::nullopt), "");
    EXPECT_EQ(format_optional_utc_minute(k_rows_now), "2023-11-14 22:13");

    struct Case {
        std::optional<std::int64_t> time;
        std::string_view text;
    };
    // Only full days of 86400 seconds count, so 23 hours and 59 minutes give 0, and a time in the
    // future gives 0 instead of a negative number. For the smallest 64-bit time the difference is
    // 9223372038554775808 seconds, too large for a signed 64-bit number, so a plain subtraction
    // would overflow.
    const Case cases[] = {
        { std::nullopt, "" },
        { k_rows_now, "0" },
        { k_rows_now - (23 * 3600 + 59 * 60), "0" },
        { k_rows_now - 86400, "1" },
        { k_rows_now - 86400 * 10 - 5, "10" },
        { k_rows_now + 5 * 86400, "0" },
        { std::numeric_limits<std::int64_t>::min(), "106751991186976" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(days_ago(c.time, k_rows_now), c.text);
    }
}

TEST(ReportHostRows, CountsTheHostsOwnGuestsButNoTemplates)
{
    // The load of 0.125 is 12.5 percent and is shown as 12%, by the same rounding to even as in
    // format_percent.
    Node alpha { "alpha", NodeStatus::online, 16, 0.125, 8 * k_rows_gib, 32 * k_rows_gib, 100 };
    Node empty { "empty", NodeStatus::offline, std::nullopt, std::nullopt, std::nullopt, 64 * k_rows_gib,
        std::nullopt };
    Node unknown { "unknown", NodeStatus::unknown, 4, 0.375, std::nullopt, std::nullopt, std::nullopt };

    Guest web = guest("alpha", GuestKind::vm, "100", "web", PowerState::running());
    web.cpu_count = 4;
    web.mem_max = 16 * k_rows_gib;
    Guest db = guest("alpha", GuestKind::vm, "101", "db", PowerState::stopped());
    db.mem_max = 32 * k_rows_gib; // no CPU count: adds 0
    Guest base = guest("alpha", GuestKind::vm, "900", "base", PowerState::stopped());
    // As a template, its 64 CPUs and 64 GiB must not show up in alpha's sums.
    base.is_template = true;
    base.cpu_count = 64;
    base.mem_max = 64 * k_rows_gib;
    // Its host beta is not in the list passed below, so this guest is counted nowhere and gets no
    // row of its own.
    Guest elsewhere = guest("beta", GuestKind::container, "200", "dns", PowerState::running());
    elsewhere.cpu_count = 2;

    const ReportRows rows = report_host_rows({ alpha, empty, unknown }, { web, db, base, elsewhere });
    // For alpha, web and db make 2 guests with 1 running, 4 + 0 CPUs and 16 + 32 = 48 GiB, which
    // is 150% of its 32 GiB. A host without guests gets zeros, as those are known counts, but
    // without a memory total the last share stays empty.
    const ReportRows expected = {
        { "alpha", "Online", "16", "12%", "8.0 GiB", "32.0 GiB", "2", "1", "4", "48.0 GiB", "150%" },
        { "empty", "Offline", "", "", "", "64.0 GiB", "0", "0", "0", "0 B", "0%" },
        { "unknown", "Unknown", "4", "38%", "", "", "0", "0", "0", "0 B", "" },
    };
    EXPECT_EQ(rows, expected);
}

TEST(ReportGuestAndStorageRows, LeaveAbsentValuesEmpty)
{
    Guest bare = guest("alpha", GuestKind::container, "7", std::nullopt, PowerState::unknown());
    Guest base = guest("alpha", GuestKind::vm, "900", "base", PowerState::stopped());
    base.is_template = true;
    base.cpu_count = 2;
    base.mem_max = 2 * k_rows_gib;
    base.disk_max = 10 * k_rows_gib;
    base.tags = { "gold", "linux" };
    base.lock = "backup";
    // The kind column says "template" in place of the guest kind. The tags are joined with a comma
    // and a space, and the lock appears in no column.
    EXPECT_EQ(report_guest_rows({ bare, base }),
        (ReportRows { { "7", "", "container", "alpha", "not known", "", "", "", "" },
            { "900", "base", "template", "alpha", "stopped", "2", "2.0 GiB", "10.0 GiB", "gold, linux" } }));

    Storage local { "local", "alpha", "dir", { "images", "iso" }, true, false, 200 * k_rows_gib, 50 * k_rows_gib };
    // Both sizes are known to be 0, so they are shown as "0 B", but a share of nothing cannot be
    // given and stays empty.
    Storage down { "nfs", "beta", std::nullopt, {}, false, std::nullopt, 0, 0 };
    Storage vague { "x", "beta", std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt, 5 };
    // Used comes before total in the row, the reverse of the order in the Storage values above.
    // The state has three forms: true is "available", false "not available" and an absent value an
    // empty cell.
    EXPECT_EQ(report_storage_rows({ local, down, vague }),
        (ReportRows { { "local", "alpha", "dir", "available", "50.0 GiB", "200.0 GiB", "25%", "images, iso" },
            { "nfs", "beta", "", "not available", "0 B", "0 B", "", "" },
            { "x", "beta", "", "", "5 B", "", "", "" } }));
}

TEST(ReportBackups, DescribesEachGuestsNewestBackup)
{
    const std::vector<Guest> guests = {
        guest("alpha", GuestKind::vm, "100", "web", PowerState::running()),
        guest("beta", GuestKind::container, "100", std::nullopt, PowerState::running()),
        guest("alpha", GuestKind::vm, "101", "db", PowerState::stopped()),
        [] {
            Guest t = guest("alpha", GuestKind::vm, "900", "base", PowerState::stopped());
            t.is_template = true;
            return t;
        }(),
    };
    Backup older = backup(GuestKind::vm, "100", k_rows_now - 3 * 86400);
    older.protected_ = true;
    // 86399 seconds is one short of a full day, so the row says 0 days ago although the date is
    // that of the day before.
    Backup tie_first = backup(GuestKind::vm, "100", k_rows_now - 86399);
    tie_first.verified = Verified::ok;
    // Same time as tie_first but later in the list. The row says FAILED, so of two equally new
    // backups the later one is described.
    Backup tie_last = backup(GuestKind::vm, "100", k_rows_now - 86399);
    tie_last.verified = Verified::failed;
    tie_last.protected_ = true;
    Backup any_kind = backup(std::nullopt, "100", std::nullopt); // counts for both guests with id 100
    Backup of_template = backup(GuestKind::vm, "900", k_rows_now);

    const ReportRows rows
        = report_backup_rows(guests, { older, tie_first, tie_last, any_kind, of_template }, k_rows_now);
    // VM 100 has four backups: older, both ties and any_kind, of which older and tie_last are
    // protected. any_kind comes last in the list but has no time, so it does not count as newest.
    // Container 100 has only that one, hence its empty date, while "none" means that there is no
    // backup at all. The template gets no row.
    const ReportRows expected = {
        { "100", "web", "virtual machine", "4", "2023-11-13 22:13", "0", "FAILED", "2" },
        { "100", "", "container", "1", "", "", "not checked", "0" },
        { "101", "db", "virtual machine", "0", "none", "", "", "0" },
    };
    EXPECT_EQ(rows, expected);
}

TEST(ReportBackups, NoteNamesGuestsNoLongerHereSortedOnceAndUnreadStores)
{
    // Only the virtual machine 100 still exists, so a backup of container 100 counts as one of a
    // guest that is gone.
    const std::vector<Guest> guests = { guest("alpha", GuestKind::vm, "100", "web", PowerState::running()) };
    struct Case {
        std::string name;
        std::vector<Backup> backups;
        std::size_t unread;
        std::optional<std::string> note;
    };
    // Names are sorted as text, so 10 comes before 5, and a guest with two backups is named once.
    // A backup lacking its kind or its id cannot be tied to a missing guest and is left out. The
    // first sentence carries its own trailing space, ready for the second, and keeps it when none
    // follows.
    const Case cases[] = {
        { "nothing to say", { backup(GuestKind::vm, "100", k_rows_now), backup(std::nullopt, "5", k_rows_now) }, 0,
            std::nullopt },
        { "gone guests",
            { backup(GuestKind::vm, "9", 1), backup(GuestKind::vm, "5", 1), backup(GuestKind::container, "9", 1),
                backup(GuestKind::vm, "10", 1), backup(GuestKind::vm, "5", 2), backup(GuestKind::container, "100", 1),
                backup(GuestKind::vm, std::nullopt, 1) },
            0,
            "There are also backups of guests that are no longer here: container 100, container 9, virtual machine 10, "
            "virtual machine 5, virtual machine 9. " },
        { "unread stores", {}, 2, "2 storage(s) could not be read, so this may not be every backup." },
        { "both", { backup(GuestKind::container, "7", 1) }, 1,
            "There are also backups of guests that are no longer here: container 7. 1 storage(s) could not be read, so "
            "this may not be every backup." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number of entries is what reaches the note; the storages themselves are not named in
        // it.
        BackupList list { c.backups, std::vector<StoreProblem>(c.unread, StoreProblem { "s", std::nullopt, "down" }) };
        const ReportSection section = backups_section(guests, list, k_rows_now);
        EXPECT_EQ(section.title, "Backups of each guest");
        EXPECT_EQ(section.note, c.note);
        // The guest keeps its row even in the cases where none of the backups is its own.
        EXPECT_EQ(section.rows.size(), 1u);
    }
    const ReportSection unsupported = backups_unsupported_section();
    EXPECT_EQ(unsupported.note, "Stallwick cannot read backups on this kind of connection.");
    // The header stays the full one although there are no rows.
    EXPECT_EQ(unsupported.columns,
        (std::vector<std::string> {
            "ID", "Name", "Kind", "Backups", "Newest", "Days ago", "Newest checked", "Protected" }));
    EXPECT_TRUE(unsupported.rows.empty());
}

TEST(ReportSnapshots, ListsEachGuestsSnapshotsAndCountsFailedReads)
{
    const Guest web = guest("alpha", GuestKind::vm, "100", "web", PowerState::running());
    const Guest nameless = guest("alpha", GuestKind::vm, "102", std::nullopt, PowerState::running());
    const Guest broken = guest("beta", GuestKind::vm, "103", "broken", PowerState::running());
    // The first has all the shown values and a line break in its description, which must become a
    // space to keep the row on one line. The second has only a name and gives empty cells.
    const std::vector<Snapshot> web_snapshots = {
        Snapshot { "before", "two\nlines", k_rows_now - 2 * 86400, std::nullopt, true },
        Snapshot { "after", std::nullopt, std::nullopt, std::nullopt, std::nullopt },
    };
    const std::vector<Snapshot> other = { Snapshot { "s1", "x", k_rows_now, std::nullopt, false } };

    const ReportSection all_read = snapshots_section({ { web, web_snapshots }, { nameless, other } }, k_rows_now);
    EXPECT_EQ(all_read.note, "A snapshot is not a backup, and old ones take room.");
    EXPECT_EQ(all_read.columns,
        (std::vector<std::string> { "ID", "Guest", "Snapshot", "Taken", "Days ago", "With memory", "Description" }));
    const ReportRows expected = {
        { "100", "web", "before", "2023-11-12 22:13", "2", "yes", "two lines" },
        { "100", "web", "after", "", "", "", "" },
        { "102", "", "s1", "2023-11-14 22:13", "0", "no", "x" },
    };
    EXPECT_EQ(all_read.rows, expected);

    // nullopt in place of a list means that the snapshots could not be read. Such a guest adds to
    // the count at the start of the note and gets no row.
    const ReportSection one_failed = snapshots_section({ { broken, std::nullopt }, { nameless, other } }, k_rows_now);
    EXPECT_EQ(one_failed.note,
        "The snapshots of 1 guest(s) could not be read. A snapshot is not a backup, and old ones take room.");
    EXPECT_EQ(one_failed.rows, (ReportRows { { "102", "", "s1", "2023-11-14 22:13", "0", "no", "x" } }));
}

TEST(ReportAlerts, ShowsOnlyThisConnectionsAlertsInTheOrderRead)
{
    using metrics::Alert;
    using metrics::Severity;
    // The last three values are the times raised, ended and seen. The alert of "other" is there to
    // be left out.
    const std::vector<Alert> alerts = {
        Alert { 3, "lab", "node/alpha", "host alpha", "host_cpu", Severity::critical, "CPU at 97%", k_rows_now,
            std::nullopt, k_rows_now + 60 },
        Alert { 2, "other", "node/x", "host x", "host_down", Severity::warning, "down", k_rows_now, std::nullopt,
            std::nullopt },
        Alert { 1, "lab", "guest/vm/100", "guest web", "guest_stopped", Severity::warning, "stopped", k_rows_now - 3600,
            k_rows_now - 60, std::nullopt },
    };
    const ReportSection section = alerts_section(alerts, "lab");
    EXPECT_EQ(section.note, "Alerts are only noticed while Stallwick is open and connected.");
    EXPECT_EQ(section.columns, (std::vector<std::string> { "Severity", "About", "What", "Raised", "Ended", "Seen" }));
    // An alert without an end says "still open", but one not yet seen has an empty cell. The rows
    // keep the order of the list and are not sorted again by time or severity.
    const ReportRows expected = {
        { "critical", "host alpha", "CPU at 97%", "2023-11-14 22:13", "still open", "2023-11-14 22:14" },
        { "warning", "guest web", "stopped", "2023-11-14 21:13", "2023-11-14 22:12", "" },
    };
    EXPECT_EQ(section.rows, expected);

    // nullopt means the store could not be opened, and the note says so instead of letting the
    // empty table pass for a time without alerts.
    const ReportSection without_store = alerts_section(std::nullopt, "lab");
    EXPECT_EQ(without_store.note, "The record of alerts could not be opened.");
    EXPECT_TRUE(without_store.rows.empty());
}
