#include "platform/local_time.hpp"

#include <algorithm>
#include <ctime>
#include <fmt/format.h>
#include <limits>

namespace stallwick::platform {

static_assert(sizeof(std::time_t) >= sizeof(std::int64_t), "every Unix time must fit time_t");

namespace {

LocalDateTime clock_of(const std::tm& tm)
{
    return { tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec };
}

} // namespace

std::optional<LocalTime> local_time_of(std::int64_t unix_seconds)
{
    // localtime_r need not look at TZ again; tzset makes a changed TZ count.
    ::tzset();
    const std::time_t time = static_cast<std::time_t>(unix_seconds);
    std::tm tm {};
    if (::localtime_r(&time, &tm) == nullptr)
        return std::nullopt;
    return LocalTime { clock_of(tm), tm.tm_wday, static_cast<int>(tm.tm_gmtoff), tm.tm_isdst > 0 };
}

std::optional<std::string> local_time_text(std::int64_t unix_seconds)
{
    auto local = local_time_of(unix_seconds);
    if (!local)
        return std::nullopt;
    const LocalDateTime& c = local->clock;
    return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::vector<std::int64_t> unix_times_of_local(const LocalDateTime& clock)
{
    if (clock.year < std::numeric_limits<int>::min() + 1900)
        return {};
    ::tzset();
    std::vector<std::int64_t> found;
    // mktime picks one reading of an ambiguous clock and shifts a skipped one, so each
    // daylight-saving guess is tried and kept only when it maps back to the same clock.
    for (int is_dst : { 0, 1, -1 }) {
        std::tm tm {};
        tm.tm_year = clock.year - 1900;
        tm.tm_mon = clock.month - 1;
        tm.tm_mday = clock.day;
        tm.tm_hour = clock.hour;
        tm.tm_min = clock.minute;
        tm.tm_sec = clock.second;
        tm.tm_isdst = is_dst;
        const std::time_t time = std::mktime(&tm);
        auto back = local_time_of(time);
        if (!back || back->clock != clock)
            continue;
        if (std::find(found.begin(), found.end(), time) == found.end())
            found.push_back(time);
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace stallwick::platform
