#pragma once

// Posting an alert to a web address through the HTTPS client, with the
// system's trusted authorities, 20 seconds at most. Every failure is kind
// config with a text naming what did not take the alert.

#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

namespace stallwick::core {

// POSTs `body` as compact JSON to the trimmed `url`. Failures: the TLS
// settings' text, "the web address did not take the alert: {innermost cause}",
// "the web address answered {status} {reason}", and once the task is stopped
// "sending to the web address was stopped".
boost::asio::awaitable<std::expected<void, CoreError>> send_alert_webhook(std::string url, nlohmann::json body);

} // namespace stallwick::core
