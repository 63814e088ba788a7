/*
 * Turns an alert event into the words sent out: a one-line subject, a plain-text body, and a JSON
 * object for the web post. The JSON reuses the subject as its "text", so a change to the subject's
 * wording also reaches web receivers. The functions keep no state and send nothing themselves.
 */
#include "core/alert_texts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace stallwick::core {

namespace {

using metrics::AlertEvent;
using nlohmann::json;

std::string_view first_line_word(AlertEvent::What what)
{
    switch (what) {
    case AlertEvent::What::raised:
        return "New alert";
    case AlertEvent::What::worse:
        return "Now critical";
    case AlertEvent::What::resolved:
        return "Over";
    }
    // Reached only by a value outside the enumerators above.
    return "New alert";
}

std::string_view severity_word(metrics::Severity severity)
{
    // Any severity other than critical reads as "warning".
    return severity == metrics::Severity::critical ? "critical" : "warning";
}

json optional_time(const std::optional<std::int64_t>& time)
{
    // An unset time becomes null, so the key is still present for the receiver.
    if (!time)
        return nullptr;
    return *time;
}

} // namespace

std::string alert_subject(const AlertEvent& event)
{
    const metrics::Alert& alert = event.alert;
    // A resolved event leaves out the severity and puts the alert text in brackets, as it
    // describes something that has ended.
    if (event.what == AlertEvent::What::resolved)
        return fmt::format("Stallwick: Over: {} on {} ({})", alert.label, alert.connection, alert.text);
    return fmt::format(
        "Stallwick {}: {} on {}: {}", severity_word(alert.severity), alert.label, alert.connection, alert.text);
}

std::string alert_body(const AlertEvent& event)
{
    const metrics::Alert& alert = event.alert;
    return fmt::format("{}\r\n\r\nConnection: {}\r\nAbout: {}\r\nSeverity: {}\r\nWhat: {}\r\n\r\n"
                       "Sent by Stallwick on this computer. To stop these, open Alerts, Sending.\r\n",
        first_line_word(event.what), alert.connection, alert.label, severity_word(alert.severity), alert.text);
}

json alert_json(const metrics::Alert& alert)
{
    json out = json::object();
    out["id"] = alert.id;
    out["connection"] = alert.connection;
    out["resource"] = alert.resource;
    out["label"] = alert.label;
    out["rule"] = alert.rule;
    out["severity"] = severity_word(alert.severity);
    out["text"] = alert.text;
    out["raised"] = alert.raised;
    out["resolved"] = optional_time(alert.resolved);
    out["acknowledged"] = optional_time(alert.acknowledged);
    return out;
}

json webhook_body(const AlertEvent& event)
{
    json out = json::object();
    out["text"] = alert_subject(event);
    out["what"] = metrics::to_text(event.what);
    out["alert"] = alert_json(event.alert);
    return out;
}

// Goes through the same text functions as a real event; its subject reads "Stallwick warning: a
// test on test: This is a test from Stallwick; nothing is wrong." The resolved and acknowledged
// times are not set here.
AlertEvent test_event(std::int64_t now)
{
    AlertEvent event;
    event.what = AlertEvent::What::raised;
    event.alert.id = 0;
    event.alert.connection = "test";
    event.alert.resource = "connection";
    event.alert.label = "a test";
    event.alert.rule = "test";
    event.alert.severity = metrics::Severity::warning;
    event.alert.text = "This is a test from Stallwick; nothing is wrong.";
    event.alert.raised = now;
    return event;
}

} // namespace stallwick::core
