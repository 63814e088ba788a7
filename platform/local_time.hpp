#pragma once

// Local time after the C library's time zone rules (the TZ variable, else the system's zone).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace stallwick::platform {

// A wall-clock reading: month 1 to 12, day 1 to 31, hour 0 to 23.
struct LocalDateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool operator==(const LocalDateTime&) const = default;
};

struct LocalTime {
    LocalDateTime clock;
    int weekday = 0; // 0 is Sunday
    int utc_offset_seconds = 0; // east of UTC is positive
    bool is_daylight_saving = false;
};

// The local clock at a Unix time. None when the year does not fit the C library's range.
std::optional<LocalTime> local_time_of(std::int64_t unix_seconds);

// "%Y-%m-%d %H:%M:%S" of the local clock at a Unix time; the year is not padded.
// None when local_time_of has none.
std::optional<std::string> local_time_text(std::int64_t unix_seconds);

// Every Unix time at which the local clock shows `clock`, earliest first: none when the clocks
// jumped over it (or it is no real date), two when they were set back over it, else one.
std::vector<std::int64_t> unix_times_of_local(const LocalDateTime& clock);

} // namespace stallwick::platform
