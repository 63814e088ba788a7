/*
 * Checks conversion between Unix times and local clock readings in both directions, with the zone
 * taken from TZ. Each test sets TZ before its first conversion, so the expected values do not
 * depend on the machine's own zone. The forward tests compare text, offset and summer flag for
 * given instants; the reverse test turns a clock reading into the list of instants that show it.
 * Both lean on the two clock changes of 2024, where an hour of readings is skipped or comes twice.
 */
#include "platform/local_time.hpp"
#include "testing/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using stallwick::platform::local_time_of;
using stallwick::platform::local_time_text;
using stallwick::platform::LocalDateTime;
using stallwick::platform::unix_times_of_local;
using stallwick::testing::ScopedEnvironment;

// Central Europe: one hour east of UTC, two in summer; the clocks change at 01:00 UTC on the
// last Sundays of March and October.
constexpr const char* k_central_europe = "CET-1CEST,M3.5.0,M10.5.0/3";
// Each constant is the first second of the new offset: k_spring_2024 reads 03:00:00, one second
// less reads 01:59:59.
constexpr std::int64_t k_spring_2024 = 1711846800; // 2024-03-31 01:00:00 UTC
constexpr std::int64_t k_autumn_2024 = 1729990800; // 2024-10-27 01:00:00 UTC

TEST(LocalTime, FormatsAroundTheClockChanges)
{
    ScopedEnvironment environment;
    environment.set("TZ", k_central_europe);
    struct Case {
        std::int64_t time;
        const char* text;
        int offset;
        bool summer;
    };
    const Case cases[] = {
        { 0, "1970-01-01 01:00:00", 3600, false }, { -1, "1970-01-01 00:59:59", 3600, false },
        { k_spring_2024 - 1, "2024-03-31 01:59:59", 3600, false }, { k_spring_2024, "2024-03-31 03:00:00", 7200, true },
        { k_autumn_2024 - 1, "2024-10-27 02:59:59", 7200, true }, { k_autumn_2024, "2024-10-27 02:00:00", 3600, false },
        { 1717236000, "2024-06-01 12:00:00", 7200, true },
        { -30610231200, "999-12-31 23:00:00", 3600, false }, // the year is not padded
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A missing text becomes "(none)", so it fails as a plain mismatch instead of reading an
        // empty optional.
        EXPECT_EQ(local_time_text(c.time).value_or("(none)"), c.text);
        auto local = local_time_of(c.time);
        ASSERT_TRUE(local);
        EXPECT_EQ(local->utc_offset_seconds, c.offset);
        EXPECT_EQ(local->is_daylight_saving, c.summer);
    }
    EXPECT_EQ(local_time_of(1717236000)->weekday, 6); // a Saturday
}

TEST(LocalTime, FollowsAChangedZone)
{
    ScopedEnvironment environment;
    environment.set("TZ", "UTC0");
    EXPECT_EQ(local_time_text(0).value_or("(none)"), "1970-01-01 00:00:00");
    environment.set("TZ", k_central_europe);
    EXPECT_EQ(local_time_text(0).value_or("(none)"), "1970-01-01 01:00:00");
    // POSIX counts offsets west of UTC as positive, so 3:30 means 12600 seconds behind: midnight
    // reads 20:30 the day before.
    environment.set("TZ", "<-0330>3:30");
    EXPECT_EQ(local_time_text(0).value_or("(none)"), "1969-12-31 20:30:00");
    EXPECT_EQ(local_time_of(0)->utc_offset_seconds, -12600);
}

TEST(LocalTime, TimesOutOfTheCalendarsRangeHaveNoText)
{
    ScopedEnvironment environment;
    environment.set("TZ", k_central_europe);
    // The year of such a time does not fit the int that the C calendar structure holds it in.
    EXPECT_FALSE(local_time_text(std::numeric_limits<std::int64_t>::max()));
    EXPECT_FALSE(local_time_text(std::numeric_limits<std::int64_t>::min()));
    EXPECT_FALSE(local_time_of(std::numeric_limits<std::int64_t>::max()));
}

TEST(LocalTime, FindsEveryInstantOfALocalClockReading)
{
    ScopedEnvironment environment;
    environment.set("TZ", k_central_europe);
    struct Case {
        const char* name;
        LocalDateTime clock;
        // Compared as a whole vector, so order counts: 02:30 on 2024-10-27 gives the summer
        // instant (00:30 UTC) first, then the winter one (01:30 UTC). A reading that never occurs
        // gives an empty list.
        std::vector<std::int64_t> times;
    };
    // The instant -1 is also what mktime returns on failure, so that row checks that a real time
    // is not taken for an error.
    const Case cases[] = {
        { "summer noon", { 2024, 6, 1, 12, 0, 0 }, { 1717236000 } },
        { "epoch", { 1970, 1, 1, 1, 0, 0 }, { 0 } },
        { "a second before the epoch", { 1970, 1, 1, 0, 59, 59 }, { -1 } },
        { "just before the spring gap", { 2024, 3, 31, 1, 59, 59 }, { k_spring_2024 - 1 } },
        { "inside the spring gap", { 2024, 3, 31, 2, 30, 0 }, {} },
        { "just after the spring gap", { 2024, 3, 31, 3, 0, 0 }, { k_spring_2024 } },
        { "twice in autumn", { 2024, 10, 27, 2, 30, 0 }, { k_autumn_2024 - 1800, k_autumn_2024 + 1800 } },
        { "after the autumn change", { 2024, 10, 27, 3, 0, 0 }, { k_autumn_2024 + 3600 } },
        { "no such day", { 2024, 2, 30, 12, 0, 0 }, {} },
        { "no such hour", { 2024, 6, 1, 24, 0, 0 }, {} },
        { "no such month", { 2024, 13, 1, 12, 0, 0 }, {} },
        { "leap day", { 2024, 2, 29, 0, 0, 0 }, { 1709161200 } },
        { "year out of range", { std::numeric_limits<int>::min(), 1, 1, 0, 0, 0 }, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unix_times_of_local(c.clock), c.times);
    }
}

} // namespace
