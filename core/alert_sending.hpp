#pragma once

// Where alerts go: the "sending" settings document of the readings store
// (e-mail through an SMTP server, a post to a web address, and quiet
// connections). The mail password is never part of it; it lives in the
// secret store under k_mail_password_key (core/secrets.hpp).
//
// Stored form, compact JSON with the keys in this order:
//   {"email":{"on":false,"server":"","port":587,"security":"starttls","user":"","from":"","to":""},
//    "webhook":{"on":false,"url":""},"quiet":{"lab":1700000000}}

#include "core/error.hpp"
#include "core/mail_text.hpp"
#include "proxmox/https_url.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::metrics {
class MetricsStore;
}

namespace stallwick::core {

inline constexpr std::string_view k_sending_key = "sending";
// A quiet time without end.
inline constexpr std::int64_t k_quiet_forever = std::numeric_limits<std::int64_t>::max();

struct Email {
    bool on = false;
    std::string server;
    std::uint16_t port = 587;
    std::string security = "starttls"; // "starttls", "tls" or "none"
    std::string user; // empty: no sign-in
    std::string from; // one mailbox
    std::string to; // mailboxes between commas
    bool operator==(const Email&) const = default;
};

struct Webhook {
    bool on = false;
    std::string url;
    bool operator==(const Webhook&) const = default;
};

// Texts are held as they were entered; they are trimmed where they are used.
struct Sending {
    Email email;
    Webhook webhook;
    // connection name (exact) → Unix seconds until which it is quiet.
    std::map<std::string, std::int64_t, std::less<>> quiet;
    bool operator==(const Sending&) const = default;
};

// The stored form.
std::string sending_document(const Sending& sending);

// Reads the stored form: missing keys take their defaults and unknown keys are
// skipped; none for text that is no JSON, a key twice in the outer object, in
// "email" or in "webhook", a value of the wrong type or range, or anything
// after the closing brace. A name twice in "quiet" keeps its later time.
std::optional<Sending> read_sending_document(std::string_view text);

// The saved document, or the default one when none is saved, the store cannot
// be read or the document is unreadable. Never fails. Blocks on the database.
Sending load_sending(metrics::MetricsStore& store);

// Checks `sending` (validate_sending and check_new_web_address; a refusal is
// kind config with its text) and saves its e-mail and web address settings. A
// web address given in its shown form (shown_web_address) of the stored one
// keeps the stored one. The document is re-read and
// written in one BEGIN IMMEDIATE transaction and its quiet times stay as
// stored, so a quiet time the other program set meanwhile is kept; quiet
// times change only through set_quiet. A store failure is kind metrics.
std::expected<void, CoreError> save_sending(metrics::MetricsStore& store, const Sending& sending);

// Replaces only the e-mail (or only the web address) settings of the stored
// document, re-read in the same transaction, so an edit of the other part
// saved meanwhile by the other program is kept. The resulting document must
// pass validate_sending and its web address check_new_web_address (kind
// config) before it is written; the shown form of the stored address keeps it.
std::expected<void, CoreError> save_email(metrics::MetricsStore& store, const Email& email);
std::expected<void, CoreError> save_webhook(metrics::MetricsStore& store, const Webhook& webhook);

// Nothing, or the refusal, kind config ("email: enter the mail server", ...).
// Only the parts that are switched on are looked at.
std::expected<void, CoreError> validate_sending(const Sending& sending);

// Refuses, kind config "web address: it carries user information", an address
// with user information before its host (which the web post refuses) unless it
// is the stored one or its shown form: one that an earlier version stored is
// kept, so that it can still be switched off or replaced, but none is taken in.
std::expected<void, CoreError> check_new_web_address(std::string_view url, std::string_view stored);

// The web address as it is shown: user information before its host becomes
// "***", so a password in it is never printed.
inline std::string shown_web_address(std::string_view url)
{
    return proxmox::shown_url(url);
}

// Sets (until > 0) or removes (until <= 0) one connection's quiet time without
// checking the rest of the document, re-reading and writing it in one
// BEGIN IMMEDIATE transaction. An unreadable document is replaced by the
// default one with this entry. A store failure is kind metrics.
std::expected<void, CoreError> set_quiet(metrics::MetricsStore& store, std::string_view connection, std::int64_t until);

// True when `quiet` holds the connection with a time later than `now`.
bool is_quiet(const Sending& sending, std::string_view connection, std::int64_t now);

// The mailboxes of a `to` text, in order, duplicates kept: parts between
// commas, trimmed, empty ones skipped. Refusals, kind config: "\"{}\" is not an
// email address" for the first part that is no mailbox, "enter who the alerts
// go to" when there is none.
std::expected<std::vector<Mailbox>, CoreError> parse_recipients(std::string_view to);

// One mailbox of the trimmed text, or kind config "\"{}\" is not an email address" with it.
std::expected<Mailbox, CoreError> parse_mailbox(std::string_view text);

} // namespace stallwick::core
