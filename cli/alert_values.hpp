#pragma once

// The values the alerts commands read and the cells of the rules table.

#include "core/error.hpp"
#include "metrics/alert_rules.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::cli {

// "off" gives none; else the number before any '%' at the end. Error: config
// "\"{}\" is not a percent or \"off\"". No range is checked here.
std::expected<std::optional<double>, core::CoreError> parse_percent(std::string_view text);

// "on" or "off".
std::string_view on_off_text(bool flag);

// RULE, WARNING, CRITICAL and AFTER of one rule with levels.
std::vector<std::string> level_rule_row(std::string_view rule, const metrics::Level& level);

// The end of a quiet time of `text` from `now`: 0 for "off", the largest time for "on",
// else now plus 1 to 10000 minutes ("m"), hours ("h") or days ("d"). Error: config
// "how long: such as 30m, 2h or 1d, or on, or off".
std::expected<std::int64_t, core::CoreError> parse_quiet_length(std::string_view text, std::int64_t now);

} // namespace stallwick::cli
