#pragma once

// Alert events as e-mails and web posts, and sending them.
//
// E-mail goes through libcurl on the blocking pool (core/blocking.hpp), one
// SMTP connection per message, 20 seconds at most; web posts go through the
// HTTPS client with the system's trusted authorities, 20 seconds at most.
// Every failure is kind config with a text naming what did not take the message.

#include "core/alert_sending.hpp"
#include "core/readings_store.hpp"
#include "metrics/alert_log.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::core {

class SecretStore;

// What sending did for one monitoring pass.
struct SendReport {
    std::vector<metrics::AlertEvent> events; // the pass's events, unchanged
    std::vector<std::string> not_sent; // "Alert not sent by email: ...", "Alert not sent to the web address: ..."
    std::vector<std::string> reports; // notes of timed reports; notify_alert leaves it empty
    bool quiet = false; // the pass's own connection was quiet
    bool operator==(const SendReport&) const = default;
};

inline constexpr std::string_view k_missing_mail_password
    = "the mail password is not in the keyring; enter it again under Alerts, Sending";
inline constexpr std::string_view k_nothing_switched_on = "neither email nor a web address is switched on";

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

// The name this computer gives in the SMTP greeting: its DNS host name when it
// has a dot and does not end with one; else "[a.b.c.d]", the local address a
// UDP socket gets when connected to the server (nothing is sent); else
// "[127.0.0.1]". Blocks on name lookup.
std::string hello_name(std::string_view server, std::uint16_t port);

// Sends one message with `email`'s server, security, sender and recipients;
// signs in with the trimmed user and `password` when the user is not empty.
// Failures: the mailbox refusals, "the message could not be made: {}",
// k_missing_mail_password, "the mail server {} did not answer in time",
// "the mail server {} did not take the message: {}".
boost::asio::awaitable<std::expected<void, CoreError>> send_alert_email(
    std::optional<std::string> password, Email email, std::string subject, std::string body);

// POSTs `body` as compact JSON to the trimmed `url`. Failures: the TLS
// settings' text, "the web address did not take the alert: {innermost cause}",
// "the web address answered {status} {reason}".
boost::asio::awaitable<std::expected<void, CoreError>> send_alert_webhook(std::string url, nlohmann::json body);

// Reads the mail password for `email` when a message is to be signed in:
// none when the user is empty, the secret is missing or the store fails.
std::optional<std::string> mail_password(const Email& email, SecretStore& secrets);

// Validates `sending`, then sends the test event by e-mail (when on) and to the
// web address (when on; not tried after a failed e-mail). Answers "Sent an
// email to {to} and a message to the web address." (what was sent), or the
// first failure, or k_nothing_switched_on.
boost::asio::awaitable<std::expected<std::string, CoreError>> send_test_alert(Sending sending, SecretStore& secrets);

// Sends a pass's events by the saved settings, skipping the events of quiet
// connections, and notes each failure (a note equal to the one before it is
// dropped). `secrets` must outlive the call. Never fails.
boost::asio::awaitable<SendReport> notify_alert(
    std::vector<metrics::AlertEvent> events, std::string connection, SharedStore store, SecretStore& secrets);

} // namespace stallwick::core
