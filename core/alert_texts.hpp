#pragma once

// The texts of an alert event: the subject and body of its e-mail and the JSON
// posted to a web address.

#include "metrics/alert_log.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace stallwick::core {

// "Stallwick warning: {label} on {connection}: {text}", or for a resolved event
// "Stallwick: Over: {label} on {connection} ({text})".
std::string alert_subject(const metrics::AlertEvent& event);

// The plain-text body, CRLF lines: the event's word ("New alert", "Now
// critical", "Over"), then connection, about, severity and what.
std::string alert_body(const metrics::AlertEvent& event);

// {"acknowledged","connection","id","label","raised","resolved","resource","rule","severity","text"},
// keys sorted; empty times are null.
nlohmann::json alert_json(const metrics::Alert& alert);

// {"alert": alert_json, "text": alert_subject, "what": "raised"|"worse"|"resolved"}.
nlohmann::json webhook_body(const metrics::AlertEvent& event);

// The made-up event of the sending test, raised at `now`.
metrics::AlertEvent test_event(std::int64_t now);

} // namespace stallwick::core
