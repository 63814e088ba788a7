/*
 * Reads the clock as Unix seconds and turns Unix times into UTC minute text. A time is split into
 * whole days and the seconds left in that day; the days become a calendar date by integer
 * arithmetic alone, so no time zone or locale takes part.
 */
#include "metrics/time_text.hpp"

#include <fmt/format.h>

#include <chrono>

namespace stallwick::metrics {

namespace {

// Floor division: times before 1970 fall on the day before, not on day 0.
constexpr std::int64_t floor_div(std::int64_t value, std::int64_t divisor)
{
    const std::int64_t quotient = value / divisor;
    // C++ division rounds toward zero: -1 / 86400 is 0 with remainder -1, so one is taken off to
    // give -1.
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date: the epoch is shifted to
// 0000-03-01 so the leap day ends each year, and counted in 400-year eras of 146097 days.
constexpr CivilDate civil_from_days(std::int64_t days)
{
    days += 719468;
    const std::int64_t era = floor_div(days, 146097);
    const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
    // Takes the leap days out before dividing by 365. The last day of an era, 146096, gives
    // (146096 - 100 + 4 - 1) / 365 = 399, not 400.
    const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March as 0. For 1970-01-01 day_of_year is 306, so this is 1532 / 153 = 10,
    // which is January, and the day comes out as 1.
    const std::uint64_t month_from_march = (5 * day_of_year + 2) / 153;
    const auto day = static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return { year, month, day };
}

} // namespace

std::uint64_t now_unix()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string format_utc_minute(std::int64_t unix_seconds)
{
    const std::int64_t days = floor_div(unix_seconds, 86400);
    const std::int64_t second_of_day = unix_seconds - days * 86400;
    const auto date = civil_from_days(days);
    // The sign is written apart because a width of four would count it: year -5 becomes "-0005",
    // not "-005".
    const auto year = date.year < 0 ? fmt::format("-{:04}", -date.year) : fmt::format("{:04}", date.year);
    return fmt::format(
        "{}-{:02}-{:02} {:02}:{:02}", year, date.month, date.day, second_of_day / 3600, (second_of_day % 3600) / 60);
}

} // namespace stallwick::metrics
