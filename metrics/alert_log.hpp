#pragma once

// The alert log: the alerts table of the readings store. The evaluation tells it
// what a rule finds about a resource (an AlertCondition); the log raises, rewords,
// worsens, reopens or resolves the one open alert of that identity (connection,
// resource, rule) and reports what a person should hear of as AlertEvents.

#include "metrics/metrics_store.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stallwick::metrics {

// Ordered: warning is below critical.
enum class Severity : unsigned char { warning, critical };

// "warning" or "critical", as in the table and in JSON.
std::string_view to_text(Severity severity);

struct Alert {
    std::int64_t id = 0;
    std::string connection;
    std::string resource; // a readings target key, or "connection"
    std::string label; // set when raised, never changed
    std::string rule;
    Severity severity = Severity::warning;
    std::string text;
    std::int64_t raised = 0;
    std::optional<std::int64_t> resolved; // none while open
    std::optional<std::int64_t> acknowledged;

    bool is_open() const { return !resolved.has_value(); }
    bool operator==(const Alert&) const = default;
};

struct AlertEvent {
    enum class What : unsigned char { raised, worse, resolved };
    What what = What::raised;
    Alert alert; // as it is after the change
    bool operator==(const AlertEvent&) const = default;
};

// "raised", "worse" or "resolved".
std::string_view to_text(AlertEvent::What what);

// What a rule found: a severity and the alert's text.
struct AlertFinding {
    Severity severity = Severity::warning;
    std::string text;
    bool operator==(const AlertFinding&) const = default;
};

// What one rule finds about one resource in one round; no finding is nothing wrong.
struct AlertCondition {
    std::optional<AlertFinding> finding;

    static AlertCondition nothing_wrong() { return {}; }
    static AlertCondition found(Severity severity, std::string text)
    {
        return { AlertFinding { severity, std::move(text) } };
    }
    bool operator==(const AlertCondition&) const = default;
};

// Which alerts list_alerts gives.
enum class AlertScope : unsigned char { open_only, all };

// The column list every alert query reads, in alert_from_row's order.
inline constexpr std::string_view k_alert_columns
    = "id, connection, resource, label, rule, severity, text, raised, resolved, acknowledged";

// One row of k_alert_columns; a severity other than exactly "critical" reads as warning.
Alert alert_from_row(const Statement& row);

// Applies what a rule found about one resource at `now` to the open alert of its
// identity, appending to `events` only after the change is committed:
// - open, finding of higher severity: new severity and text, acknowledgement cleared, `worse`;
// - open, lower severity or other text: updated without an event; the same: nothing;
// - open, nothing wrong: resolved at now, `resolved`;
// - none open, one of the identity resolved at most 600 s ago: that row reopened with
//   its id, label, raised and acknowledgement, `worse` only when the severity rose;
// - none open otherwise: a new alert, `raised`; nothing wrong and none open: nothing.
// The lookup and the change run in one BEGIN IMMEDIATE transaction, so two programs
// passing over one connection at once never open one identity twice.
MetricsResult<> upsert_alert(MetricsStore& store, std::vector<AlertEvent>& events, std::string_view connection,
    std::string_view resource, std::string_view label, std::string_view rule, std::int64_t now,
    const AlertCondition& condition);

// Records at `time` that a person saw alert `id`, open or ended. True when it did;
// false for an unknown id or one already acknowledged (never overwritten).
MetricsResult<bool> acknowledge_alert(MetricsStore& store, std::int64_t id, std::int64_t time);

// At most `limit` alerts, newest raised first (then the higher id); `open_only`
// leaves out every alert with a resolved time.
MetricsResult<std::vector<Alert>> list_alerts(MetricsStore& store, AlertScope scope, std::uint64_t limit);

// The JSON forms: an Alert object with its fields in declared order (times as
// whole numbers, empty ones null); an event {"what": ..., "alert": {...}}.
nlohmann::ordered_json json_of(const Alert& alert);
nlohmann::ordered_json json_of(const AlertEvent& event);

} // namespace stallwick::metrics
