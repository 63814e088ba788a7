#pragma once

// What a readings database holds of one connection, for tests of removing a connection: rows
// put in straight through SQL, and counted back.

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

namespace stallwick::testing {

struct ConnectionReadings {
    std::int64_t readings = 0;
    std::int64_t alerts = 0;
    bool failures = false; // its "failures/" setting
    bool backups_checked = false; // its "backups_checked/" setting
    bool operator==(const ConnectionReadings&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ConnectionReadings& kept);

// What record_connection_readings puts in, and what of it stays once the connection is forgotten.
inline constexpr ConnectionReadings k_recorded_readings { 3, 2, true, true };
inline constexpr ConnectionReadings k_forgotten_readings { 0, 0, false, true };

// Adds three readings, an open and a resolved alert, a failure count and a backup check of
// `connection` to the database `file` (made when missing); fails the test when it cannot.
void record_connection_readings(const std::filesystem::path& file, const std::string& connection);

// What `file` holds of `connection`; fails the test when it cannot be read.
ConnectionReadings connection_readings(const std::filesystem::path& file, const std::string& connection);

} // namespace stallwick::testing
