/*
 * Pins down the timetable rules: when an entry is due, how its latest slot is worked out, how
 * lists are checked, written and read back, and what saving does to the time of the last run. A
 * slot is the newest moment at or before now that matches the entry's hour and weekday on the
 * local clock, and an entry is due while that slot is later than its last. Cases that depend on
 * the local clock run under one fixed time zone, so their expected seconds hold on any machine.
 * The store cases go through a single setting that holds the whole list as JSON text, the same one
 * the report runner claims entries from.
 */
#include "core/timetable.hpp"

#include "platform/local_time.hpp"
#include "report_fixtures.hpp"
#include "testing/scoped_environment.hpp"

#include <gtest/gtest.h>

using namespace stallwick;
using namespace stallwick::core;
using namespace stallwick::core::testing;

namespace {

// Central European time: summer time from the last Sunday of March (02:00 → 03:00)
// to the last Sunday of October (03:00 → 02:00). A POSIX rule, no zone files.
constexpr const char* k_timetable_central_europe = "CET-1CEST,M3.5.0,M10.5.0/3";

// The first instant the local clock shows this minute.
std::int64_t local_seconds(int year, int month, int day, int hour, int minute, int second = 0)
{
    // The list is empty for a minute the clocks skip and holds two instants for one they repeat,
    // so front() is the earlier coming.
    const auto times = platform::unix_times_of_local({ year, month, day, hour, minute, second });
    EXPECT_FALSE(times.empty()) << year << "-" << month << "-" << day << " " << hour << ":" << minute;
    // EXPECT only records the failure and goes on, so the empty list must be handled here, as
    // front() on it would be undefined.
    return times.empty() ? 0 : times.front();
}

Timed daily(std::uint8_t hour, std::int64_t last)
{
    // The fields not set here (weekly, weekday, email) keep their defaults, which the text tests
    // show as false, 0 and false.
    Timed t;
    t.connection = "lab";
    t.kind = "all";
    t.format = "html";
    t.hour = hour;
    t.folder = "/srv/reports";
    t.last = last;
    return t;
}

Timed weekly(std::uint8_t weekday, std::uint8_t hour, std::int64_t last)
{
    Timed t = daily(hour, last);
    t.weekly = true;
    t.weekday = weekday;
    return t;
}

class TimetableClock : public ::testing::Test {
protected:
    // Runs before the body of each test on this fixture, so the rule is in force before any local
    // time is converted.
    void SetUp() override { m_environment.set("TZ", k_timetable_central_europe); }

private:
    stallwick::testing::ScopedEnvironment m_environment;
};

} // namespace

TEST_F(TimetableClock, TheTestZoneChangesItsClocks)
{
    // Fixed points the cases below rely on.
    EXPECT_EQ(local_seconds(2026, 6, 10, 10, 0), 1781078400);
    EXPECT_EQ(local_seconds(2026, 3, 29, 7, 0), 1774760400);
    // A skipped local time has no instant at all; the spring cases need this to make the slot fall
    // back to an earlier day.
    EXPECT_TRUE(platform::unix_times_of_local({ 2026, 3, 29, 2, 0, 0 }).empty());
    // Both comings are listed, one hour apart and earlier first, which is the order local_seconds
    // depends on.
    EXPECT_EQ(platform::unix_times_of_local({ 2026, 10, 25, 2, 0, 0 }),
        (std::vector<std::int64_t> { 1792886400, 1792890000 }));
}

TEST_F(TimetableClock, DailyEntriesAreDueOnceFromTheirHour)
{
    struct Case {
        std::string name;
        Timed entry;
        std::int64_t now;
        bool due;
    };
    // Serves as the last of an entry that has not run yet: saving stamps the current time, so the
    // 07:00 slot of the same day is already behind it.
    const std::int64_t saved_at_ten = local_seconds(2026, 6, 10, 10, 0);
    // Thirty seconds after the slot, as a real pass starts a little late; a last later than the
    // slot is what marks that slot as done.
    const std::int64_t ran_at_seven = local_seconds(2026, 6, 10, 7, 0, 30);
    // Missed slots do not pile up. After five idle days the latest slot is 15 June 07:00, later
    // than the last run on 10 June, so the entry is due; once last is 12:00 that day, the same
    // slot is behind it. With last 0 even yesterday's slot counts, so hour 23 is due at 22:00.
    const Case cases[] = {
        { "saved at 10:00 for 07:00, at 10:01", daily(7, saved_at_ten), local_seconds(2026, 6, 10, 10, 1), false },
        { "saved at 10:00 for 07:00, next day 06:59:59", daily(7, saved_at_ten), local_seconds(2026, 6, 11, 6, 59, 59),
            false },
        { "saved at 10:00 for 07:00, next day 07:00:00", daily(7, saved_at_ten), local_seconds(2026, 6, 11, 7, 0),
            true },
        { "ran 07:00:30, tomorrow 06:59", daily(7, ran_at_seven), local_seconds(2026, 6, 11, 6, 59), false },
        { "ran 07:00:30, tomorrow 07:00", daily(7, ran_at_seven), local_seconds(2026, 6, 11, 7, 0), true },
        { "five days without a pass", daily(7, ran_at_seven), local_seconds(2026, 6, 15, 12, 0), true },
        { "after that run", daily(7, local_seconds(2026, 6, 15, 12, 0)), local_seconds(2026, 6, 15, 23, 59), false },
        { "never ran, before its first hour", daily(23, 0), local_seconds(2026, 6, 10, 22, 0), true },
        { "hour 0 at midnight", daily(0, ran_at_seven), local_seconds(2026, 6, 11, 0, 0), true },
        { "hour 24 is never due", daily(24, 0), local_seconds(2026, 6, 11, 12, 0), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_due(c.entry, c.now), c.due);
    }
    // Noon is past the hour, so the slot is today's; 06:00 is before it, so the slot is
    // yesterday's.
    EXPECT_EQ(latest_slot(daily(7, 0), local_seconds(2026, 6, 15, 12, 0)), local_seconds(2026, 6, 15, 7, 0));
    EXPECT_EQ(latest_slot(daily(7, 0), local_seconds(2026, 6, 15, 6, 0)), local_seconds(2026, 6, 14, 7, 0));
    // An hour off the clock has no slot, which is why such an entry stays not due even with last
    // 0.
    EXPECT_EQ(latest_slot(daily(24, 0), local_seconds(2026, 6, 15, 6, 0)), std::nullopt);
}

TEST_F(TimetableClock, WeeklyEntriesWaitForTheirDay)
{
    // 2026-06-10 is a Wednesday (weekday 2), 2026-06-03 the one before.
    const Timed wednesday = weekly(2, 18, local_seconds(2026, 6, 3, 18, 5));
    // The last run, 3 June 18:05, covers the slot of 3 June 18:00, and that remains the latest
    // slot until 18:00 on the 10th.
    EXPECT_FALSE(is_due(wednesday, local_seconds(2026, 6, 10, 17, 59)));
    EXPECT_TRUE(is_due(wednesday, local_seconds(2026, 6, 10, 18, 0)));
    // On the right weekday but before the hour, the search goes back a full seven days.
    EXPECT_EQ(latest_slot(wednesday, local_seconds(2026, 6, 10, 17, 59)), local_seconds(2026, 6, 3, 18, 0));
    EXPECT_EQ(latest_slot(wednesday, local_seconds(2026, 6, 9, 12, 0)), local_seconds(2026, 6, 3, 18, 0));

    const Timed monday = weekly(0, 7, 0);
    // Days count from Monday as 0, so from Sunday the 14th, day 6, Monday's slot lies six days
    // back, on the 8th.
    EXPECT_EQ(latest_slot(monday, local_seconds(2026, 6, 14, 23, 0)), local_seconds(2026, 6, 8, 7, 0)); // a Sunday
    const Timed sunday = weekly(6, 7, 0);
    // A slot includes its own first second: now equal to the slot already counts.
    EXPECT_EQ(latest_slot(sunday, local_seconds(2026, 6, 14, 7, 0)), local_seconds(2026, 6, 14, 7, 0));
    // Weekday 7 does not wrap round to Monday; a weekly entry with it has no slot.
    EXPECT_EQ(latest_slot(weekly(7, 7, 0), local_seconds(2026, 6, 14, 7, 0)), std::nullopt);
}

TEST_F(TimetableClock, SlotsFollowTheClocksAcrossDaylightSavingChanges)
{
    struct Case {
        std::string name;
        Timed entry;
        std::int64_t now;
        std::optional<std::int64_t> slot;
    };
    // A slot missing from the clock is not moved to a nearby hour. The daily 02:00 entry gets
    // 1774659600, which is 02:00 on 28 March, and the weekly one goes back to 22 March. In autumn
    // 1792888200 is half an hour after the first 02:00, and the slot is still 1792886400.
    const Case cases[] = {
        // Spring: 02:00 does not exist on 2026-03-29, so the slot is the day before.
        { "daily 02:00 on the day the clocks skip it", daily(2, 0), local_seconds(2026, 3, 29, 12, 0), 1774659600 },
        { "daily 07:00 the morning after the change", daily(7, 0), local_seconds(2026, 3, 29, 7, 0), 1774760400 },
        { "daily 07:00 a second before it", daily(7, 0), local_seconds(2026, 3, 29, 6, 59, 59),
            local_seconds(2026, 3, 28, 7, 0) },
        { "weekly Sunday 07:00 across the change", weekly(6, 7, 0), local_seconds(2026, 3, 29, 7, 0), 1774760400 },
        { "weekly Sunday 02:00 on the change goes a week back", weekly(6, 2, 0), local_seconds(2026, 3, 29, 12, 0),
            local_seconds(2026, 3, 22, 2, 0) },
        // Autumn: 02:00 comes twice on 2026-10-25 and counts from its first coming.
        { "daily 02:00 on the day it comes twice", daily(2, 0), local_seconds(2026, 10, 25, 12, 0), 1792886400 },
        { "daily 02:00 between its two comings", daily(2, 0), 1792888200, 1792886400 },
        { "daily 07:00 after the change", daily(7, 0), local_seconds(2026, 10, 25, 7, 0),
            local_seconds(2026, 10, 25, 7, 0) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(latest_slot(c.entry, c.now), c.slot);
    }
    // A daily entry that ran a week before the spring change is due the morning of it, and once only.
    const Timed before_change = daily(7, local_seconds(2026, 3, 28, 7, 0, 30));
    // The slots of 28 and 29 March are only 23 hours apart, so stepping by a fixed 24 hours would
    // make the entry due an hour late.
    EXPECT_FALSE(is_due(before_change, local_seconds(2026, 3, 29, 6, 59, 59)));
    EXPECT_TRUE(is_due(before_change, local_seconds(2026, 3, 29, 7, 0)));
    // Run at the first 02:00 of the autumn day: the second 02:00 does not make it due again.
    const Timed ran_first = daily(2, 1792886400 + 10);
    // At 1792890600 the latest slot is still 1792886400, ten seconds before the last run, so the
    // repeated hour adds no second report.
    EXPECT_FALSE(is_due(ran_first, 1792890000 + 600));
    EXPECT_TRUE(is_due(ran_first, local_seconds(2026, 10, 26, 2, 0)));
}

TEST_F(TimetableClock, FileNamesUseTheLocalDateAndASafeConnectionName)
{
    Timed entry = daily(7, 0);
    entry.connection = "my lab.1";
    // 23:30 UTC is already the next day here.
    const std::int64_t late = 1781134200; // 2026-06-10 23:30 UTC, 2026-06-11 01:30 CEST
    // The date comes from the moment passed in, read on the local clock, and not from the entry's
    // hour. The blank and the dot in the connection each become an underscore.
    EXPECT_EQ(
        report_file_path(entry, late), std::filesystem::path("/srv/reports/stallwick-my_lab_1-all-2026-06-11.html"));
    entry.connection = "Zürich_x-y";
    entry.kind = "backups";
    entry.format = "csv";
    // Month and day are padded to two digits, and the two-byte ü gives a single underscore.
    EXPECT_EQ(report_file_path(entry, local_seconds(2026, 1, 2, 9, 0)),
        std::filesystem::path("/srv/reports/stallwick-Z_rich_x-y-backups-2026-01-02.csv"));
}

TEST(SafeFilePart, KeepsLettersDigitsAndDashesOnly)
{
    // Replacement goes by character, not by byte: the two Japanese letters take six bytes in UTF-8
    // but give two underscores, the four-byte emoji gives one, and a stray byte that is not UTF-8
    // also gives one. Dots and both kinds of slash are replaced, so the result cannot name another
    // folder.
    const std::pair<std::string_view, std::string_view> cases[] = {
        { "lab", "lab" },
        { "my lab.1", "my_lab_1" },
        { "a_b-c", "a_b-c" },
        { "Zürich", "Z_rich" },
        { "日本", "__" },
        { "bad\xff", "bad_" },
        { "../x", "___x" },
        { "a/b\\c", "a_b_c" },
        { "", "" },
        { "😀", "_" },
    };
    for (const auto& [text, part] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(safe_file_part(text), part);
    }
}

TEST(ValidateTimed, RefusesInTheFixedOrder)
{
    // Starts from an entry that passes and lets the case spoil it, so a refusal can come only from
    // the changed fields.
    auto entry = [](auto change) {
        Timed t = daily(7, 0);
        change(t);
        return t;
    };
    struct Case {
        std::string name;
        Timed entry;
        std::optional<std::string> refusal;
    };
    // Kind and format must match exactly, with no trimming or change of case, while a connection
    // of blanks counts as none. The weekday is checked on daily entries too, although their slots
    // do not use it.
    const Case cases[] = {
        { "good daily", entry([](Timed&) {}), std::nullopt },
        { "good weekly", weekly(6, 23, 0), std::nullopt },
        { "blank connection", entry([](Timed& t) { t.connection = " \t"; }),
            "a report on a timetable needs a connection" },
        { "kind with a capital", entry([](Timed& t) { t.kind = "Inventory"; }),
            "\"Inventory\" is not inventory, backups, snapshots, alerts or all" },
        { "kind with a blank", entry([](Timed& t) { t.kind = "all "; }),
            "\"all \" is not inventory, backups, snapshots, alerts or all" },
        { "format htm", entry([](Timed& t) { t.format = "htm"; }), "\"htm\" is not html, csv or json" },
        { "format text", entry([](Timed& t) { t.format = "text"; }), "\"text\" is not html, csv or json" },
        { "hour 24", entry([](Timed& t) { t.hour = 24; }), "the hour is 0 to 23, the day 0 (Monday) to 6 (Sunday)" },
        { "weekday 7 on a daily entry", entry([](Timed& t) { t.weekday = 7; }),
            "the hour is 0 to 23, the day 0 (Monday) to 6 (Sunday)" },
        { "relative folder", entry([](Timed& t) { t.folder = "reports"; }),
            "the folder must be given in full, from the top" },
        { "empty folder", entry([](Timed& t) { t.folder = ""; }), "the folder must be given in full, from the top" },
        { "dot folder", entry([](Timed& t) { t.folder = "./reports"; }),
            "the folder must be given in full, from the top" },
        { "kind before format", entry([](Timed& t) {
             // Two faults at once: the message must be the one about the kind, which shows that
             // the kind is checked first.
             t.kind = "x";
             t.format = "y";
         }),
            "\"x\" is not inventory, backups, snapshots, alerts or all" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto valid = validate_timed(c.entry);
        if (!c.refusal) {
            EXPECT_TRUE(valid) << valid.error().display_text();
        } else {
            // Must stop the test here, since error() may not be called on a result that holds a
            // value.
            ASSERT_FALSE(valid);
            EXPECT_EQ(valid.error().kind, CoreErrorKind::config);
            EXPECT_EQ(valid.error().display_text(), *c.refusal);
        }
    }
}

TEST(TimedText, WritesCompactlyInKeyOrderAndReadsBack)
{
    Timed a = daily(7, 1781078400);
    // Quotes and a backslash must be escaped on writing and restored on reading, or the round trip
    // below would differ.
    a.connection = "say \"hi\"\\";
    Timed b = weekly(6, 23, -5);
    b.email = true;
    b.format = "json";
    const std::string text = timed_text({ a, b });
    EXPECT_EQ(text,
        "[{\"connection\":\"say \\\"hi\\\"\\\\\",\"kind\":\"all\",\"format\":\"html\",\"weekly\":false,"
        "\"weekday\":0,\"hour\":7,\"folder\":\"/srv/reports\",\"email\":false,\"last\":1781078400},"
        "{\"connection\":\"lab\",\"kind\":\"all\",\"format\":\"json\",\"weekly\":true,\"weekday\":6,\"hour\":23,"
        "\"folder\":\"/srv/reports\",\"email\":true,\"last\":-5}]");
    EXPECT_EQ(read_timed(text), (std::vector<Timed> { a, b }));
    EXPECT_EQ(timed_text({}), "[]");
}

TEST(TimedText, ReadsDefaultsAndRefusesTheWholeListOnAnyFault)
{
    // The object is left open, so each case can add its own keys and close it.
    const std::string head = R"({"connection":"lab","kind":"all","format":"csv","folder":"/r")";
    struct Case {
        std::string name;
        std::string text;
        bool readable;
    };
    // Hour and folder are required, while weekly, weekday, email and last may be left out. Numbers
    // must be whole and fit their field: 256 is one past an eight-bit hour, and
    // 9223372036854775808 is one past the largest signed 64-bit last. A key given twice or a wrong
    // type also fails, and one bad entry loses the whole list.
    const Case cases[] = {
        { "defaults", "[" + head + R"(,"hour":7}])", true },
        { "unknown keys skipped", "[" + head + R"(,"hour":7,"colour":"red"}])", true },
        { "blanks after the bracket", "[" + head + R"(,"hour":7}]  )" + "\n", true },
        { "empty list", "[]", true },
        { "no hour", "[" + head + "}]", false },
        { "no folder", R"([{"connection":"lab","kind":"all","format":"csv","hour":7}])", false },
        { "hour twice", "[" + head + R"(,"hour":7,"hour":8}])", false },
        { "hour as text", "[" + head + R"(,"hour":"7"}])", false },
        { "hour 256", "[" + head + R"(,"hour":256}])", false },
        { "hour -1", "[" + head + R"(,"hour":-1}])", false },
        { "hour 7.0", "[" + head + R"(,"hour":7.0}])", false },
        { "weekly as text", "[" + head + R"(,"hour":7,"weekly":"yes"}])", false },
        { "email null", "[" + head + R"(,"hour":7,"email":null}])", false },
        { "connection null", R"([{"connection":null,"kind":"all","format":"csv","folder":"/r","hour":7}])", false },
        { "last past i64", "[" + head + R"(,"hour":7,"last":9223372036854775808}])", false },
        { "text after the bracket", "[" + head + R"(,"hour":7}] x)", false },
        { "one bad entry of two", "[" + head + R"(,"hour":7},)" + head + "}]", false },
        { "an object, not a list", head + R"(,"hour":7})", false },
        { "not JSON", "[{", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_timed(c.text).has_value(), c.readable);
    }
    // Reading checks only that the weekday fits its eight bits; the range 0 to 6 is left to
    // validate_timed.
    auto read = read_timed("[" + head + R"(,"hour":7,"weekday":255}])");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front().weekday, 255);
    EXPECT_FALSE(read->front().weekly);
    EXPECT_FALSE(read->front().email);
    // A missing last reads as 0, so an entry with a valid slot counts as due at the first pass.
    EXPECT_EQ(read->front().last, 0);
}

class TimetableStore : public ::testing::Test {
protected:
    // Declared before the store because the store is opened inside it, and members are destroyed
    // in reverse order.
    ScratchFolder folder { "stallwick-report" };
    SharedStore store = open_test_store(folder.path());

    // Writes the raw setting and bypasses save_timed, so a test can plant damaged text or a last
    // of its choice. A failed ASSERT here leaves only this helper, not the calling test.
    void put(std::string_view text) { ASSERT_TRUE(store->put_setting(k_timetable_key, text)); }
};

TEST_F(TimetableStore, LoadsNothingWhenAbsentOrDamaged)
{
    EXPECT_TRUE(load_timed(*store).empty());
    // Unreadable text gives the same empty list as a missing setting, so a caller of load_timed
    // cannot tell the two apart.
    put("[{\"connection\":\"lab\"}]");
    EXPECT_TRUE(load_timed(*store).empty());
    put(timed_text({ daily(7, 5) }));
    EXPECT_EQ(load_timed(*store), std::vector<Timed> { daily(7, 5) });
}

TEST_F(TimetableStore, SavingKeepsTheLastOfUnchangedEntriesOnly)
{
    // Both entries are new to the store, so each gets the save time 1000 in place of 123 and 456.
    // That keeps a new entry from being due at once for a slot already past.
    ASSERT_TRUE(save_timed(*store, { daily(7, 123), weekly(2, 18, 456) }, 1000));
    EXPECT_EQ(load_timed(*store), (std::vector<Timed> { daily(7, 1000), weekly(2, 18, 1000) }))
        << "given last is never used";

    // Folder and e-mail flag do not count when an entry is matched with its stored one; hour and
    // kind do, so the next two are treated as new.
    Timed moved = daily(7, 0);
    moved.folder = "/elsewhere";
    moved.email = true;
    Timed later = weekly(2, 19, 0);
    Timed added = daily(7, 0);
    added.kind = "alerts";
    ASSERT_TRUE(save_timed(*store, { moved, later, added }, 2000));
    const auto saved = load_timed(*store);
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0].last, 1000) << "a new folder or e-mail flag keeps the history";
    EXPECT_EQ(saved[0].folder, "/elsewhere");
    EXPECT_TRUE(saved[0].email);
    EXPECT_EQ(saved[1].last, 2000) << "a changed hour waits for its next time";
    EXPECT_EQ(saved[2].last, 2000) << "a new entry waits for its next time";

    // Saving an empty list stores "[]" and does not remove the setting.
    ASSERT_TRUE(save_timed(*store, {}, 3000));
    EXPECT_EQ(store->get_setting(k_timetable_key).value(), std::optional<std::string>("[]"));
}

TEST_F(TimetableStore, RefusalsWriteNothing)
{
    ASSERT_TRUE(save_timed(*store, { daily(7, 0) }, 1000));
    const auto before = store->get_setting(k_timetable_key).value();

    // The entries are all valid, so only their number can be refused; the 50 below show that the
    // limit is inclusive and that equal entries are allowed.
    auto too_many = save_timed(*store, std::vector<Timed>(51, daily(7, 0)), 2000);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), CoreError::config("at most 50 reports on a timetable"));
    EXPECT_TRUE(save_timed(*store, std::vector<Timed>(50, daily(7, 0)), 2000));
    // The save of 50 replaced the list, so the single entry is put back to match the text held in
    // before.
    ASSERT_TRUE(save_timed(*store, { daily(7, 0) }, 1000));

    Timed relative = daily(7, 0);
    relative.folder = "reports";
    // The first entry is valid and the second is not: the save is all or nothing, so the valid one
    // must not reach the store either.
    auto refused = save_timed(*store, { weekly(1, 1, 0), relative }, 2000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::config("the folder must be given in full, from the top"));
    EXPECT_EQ(store->get_setting(k_timetable_key).value(), before);
}

TEST_F(TimetableStore, SavingTakesTheLastTimesAsStoredAtTheTimeOfWriting)
{
    // A front end read the list at 1000; meanwhile a pass of the other program ran the entry at 5000.
    ASSERT_TRUE(save_timed(*store, { daily(7, 0) }, 1000));
    const std::vector<Timed> read_by_front_end = load_timed(*store);
    // Plays the part of claim_due_reports, which rewrites this same setting with last set to the
    // time of its pass.
    put(timed_text({ daily(7, 5000) }));

    std::vector<Timed> edited = read_by_front_end;
    edited.push_back(weekly(3, 3, 0));
    // The edited list still carries 1000 for the first entry. Writing that back would undo the run
    // at 5000 and could make the same slot due again, so the stored 5000 must win, while the added
    // entry gets 6000.
    ASSERT_TRUE(save_timed(*store, edited, 6000));
    EXPECT_EQ(load_timed(*store), (std::vector<Timed> { daily(7, 5000), weekly(3, 3, 6000) }));
}
