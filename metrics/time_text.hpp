#pragma once

// The clock of the readings subsystem and the UTC minute texts of reports and exports.

#include <cstdint>
#include <string>

namespace stallwick::metrics {

// Whole seconds since the Unix epoch; 0 when the system clock is set before it.
std::uint64_t now_unix();

// The UTC date and minute of a Unix time, as "2024-03-05 07:09". The year has at
// least four digits; times before 1970 fall on their own day (-60 is 1969-12-31 23:59).
std::string format_utc_minute(std::int64_t unix_seconds);

} // namespace stallwick::metrics
