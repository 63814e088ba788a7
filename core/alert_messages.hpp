#pragma once

// Sending alert events by the saved settings: the events of a monitoring pass,
// and the sending test. E-mail goes through core/smtp_send.hpp, posts through
// core/web_post.hpp, with the texts of core/alert_texts.hpp.

#include "core/alert_sending.hpp"
#include "core/error.hpp"
#include "core/readings_store.hpp"
#include "metrics/alert_log.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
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

inline constexpr std::string_view k_nothing_switched_on = "neither email nor a web address is switched on";

// Validates `sending`, then sends the test event by e-mail (when on) and to the
// web address (when on; not tried after a failed e-mail). Answers "Sent an
// email to {to} and a message to the web address." (what was sent), or the
// first failure, or k_nothing_switched_on, each kind config.
boost::asio::awaitable<std::expected<std::string, CoreError>> send_test_alert(Sending sending, SecretStore& secrets);

// Sends a pass's events by the saved settings, skipping the events of quiet
// connections, and notes each failure (a note equal to the one before it is
// dropped). `secrets` must outlive the call. Never fails.
boost::asio::awaitable<SendReport> notify_alert(
    std::vector<metrics::AlertEvent> events, std::string connection, SharedStore store, SecretStore& secrets);

} // namespace stallwick::core
