#pragma once

// Sending one e-mail through an SMTP server with libcurl, on the blocking pool
// (core/blocking.hpp): one connection per message, 20 seconds at most, ended
// within about a second once the job is stopped. Every failure is kind config
// with a text naming what did not take the message.

#include "core/alert_sending.hpp"
#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace stallwick::core {

class SecretStore;

inline constexpr std::string_view k_missing_mail_password
    = "the mail password is not in the keyring; enter it again under Alerts, Sending";

// The name this computer gives in the SMTP greeting: its DNS host name when it
// has a dot and does not end with one; else "[a.b.c.d]", the local address a
// UDP socket gets when connected to the server (nothing is sent); else
// "[127.0.0.1]". Blocks on name lookup.
std::string hello_name(std::string_view server, std::uint16_t port);

// Sends one message with `email`'s server, security, sender and recipients;
// signs in with the trimmed user and `password` when the user is not empty.
// Failures: the mailbox refusals, "the message could not be made: {}",
// k_missing_mail_password, "the mail server {} did not answer in time",
// "the mail server {} did not take the message: {}", and once stopped
// "sending to the mail server {} was stopped".
boost::asio::awaitable<std::expected<void, CoreError>> send_alert_email(
    std::optional<std::string> password, Email email, std::string subject, std::string body);

// Reads the mail password for `email` when a message is to be signed in: none when the user is
// empty or nothing is stored. A keyring that fails (down, locked, stopped) is the error, kind
// secret: "the mail password could not be read: {the keyring's text}". Blocks; a `stop` ends the
// keyring's call.
std::expected<std::optional<std::string>, CoreError> mail_password(
    const Email& email, SecretStore& secrets, const std::stop_token& stop);

} // namespace stallwick::core
