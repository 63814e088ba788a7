#pragma once

// The alert rule set: which conditions raise alerts and at which levels. One
// set for all connections, kept as a compact JSON document under the settings
// key "rules". It is checked before it is stored and never when it is read;
// there is no cached copy, so every evaluation reads it again.

#include "metrics/metrics_error.hpp"
#include "metrics/sqlite.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace stallwick::metrics {

class MetricsStore;

inline constexpr std::string_view k_rules_key = "rules";

// The rule for one percentage reading. With neither level the rule is off.
struct Level {
    std::optional<double> warning; // percent at or above which the reading is at warning
    std::optional<double> critical; // percent at or above which the reading is at critical
    std::uint32_t minutes = 0; // how long a reading must stay at a level before it raises; 0: at once
    bool operator==(const Level&) const = default;
};

// A default-made Rules is the built-in rule set. Fields in the order of the
// stored document's keys.
struct Rules {
    bool host_down = true;
    bool guest_stopped = true;
    bool unreachable = true;
    Level host_cpu { 90.0, std::nullopt, 5 };
    Level host_memory { 90.0, 97.0, 5 };
    Level storage { 80.0, 90.0, 0 };
    Level guest_cpu { std::nullopt, std::nullopt, 5 };
    Level guest_memory { std::nullopt, std::nullopt, 5 };
    std::optional<std::uint32_t> backup_overdue_days; // none: no overdue-backup alerts
    bool operator==(const Rules&) const = default;
};

// The built-in rule set (the desktop hands it out besides the stored one).
Rules default_rules();

// The stored document: one compact JSON object, keys in the order of Rules,
// level values always with a decimal point ("90.0"), a value that is not
// finite as null.
std::string rules_document(const Rules& rules);

// Reads a stored document. Missing keys take their defaults one by one and
// unknown keys are skipped; inside a level `minutes` is required. A value of
// the wrong type, a repeated key or text that is not JSON gives none.
std::optional<Rules> read_rules_document(std::string_view text);

// The stored rule set, unchecked; the built-in one when nothing is stored,
// when the document cannot be read or when the read fails. Never fails.
Rules load_rules(MetricsStore& store);

// Checks `rules` (validate_rules) and stores its document under "rules".
// A failed check is a MetricsError::message with the rule's text and writes
// nothing; a failed write is the store's database error.
MetricsResult<> save_rules(MetricsStore& store, const Rules& rules);

// Changes the stored rule set in one BEGIN IMMEDIATE transaction: the stored
// document is read again there (as load_rules reads it), `change` edits it, and
// the result is checked and written, so a rule the other program saved meanwhile
// is kept. For edits of a few fields (the command line's alerts commands); a
// refused or failed change writes nothing. Answers the rule set now stored.
MetricsResult<Rules> update_rules(MetricsStore& store, const std::function<void(Rules&)>& change);

// The first broken limit of the five levels (host CPU, host memory, storage,
// guest CPU, guest memory) and then of the overdue days, as a MetricsError::message.
MetricsResult<> validate_rules(const Rules& rules);

// The first broken limit of one level, its text led by `label`:
// "{label}: a level is from 1 to 100 percent", "{label}: critical cannot be
// under warning", "{label}: at most 1440 minutes".
MetricsResult<> validate_level(const Level& level, std::string_view label);

} // namespace stallwick::metrics
