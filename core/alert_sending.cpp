/*
 * Reads, checks and rewrites one JSON settings document kept in the metrics store. Reading is
 * strict and all or nothing: one bad value makes the whole document unreadable, and callers then
 * work from the defaults. The save functions and set_quiet share update_sending, which reads the
 * stored text, lets a callback change it, and writes the result inside one store transaction. A
 * callback that refuses leaves the stored text as it was. Web addresses get an extra step on
 * saving, because a caller may hand back the masked form it was shown instead of the real one.
 */
#include "core/alert_sending.hpp"

#include "core/json_string.hpp"
#include "metrics/metrics_store.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>

namespace stallwick::core {

namespace {

using nlohmann::json;

// Both name and text go through append_json_string, so quotes and control characters in entered
// text cannot break the document. The caller writes the commas.
void append_field(std::string& out, std::string_view name, std::string_view text)
{
    append_json_string(out, name);
    out += ':';
    append_json_string(out, text);
}

// Finds a key given twice in the outer object, in "email" or in "webhook".
// nlohmann keeps the later of two equal keys, which is right for "quiet" only.
class DuplicateWatch {
public:
    // Valid only after the parse has ended, as a repeated key may come last.
    bool found() const { return m_found; }

    // Called by the parser for each event. It keeps one Level per open object or array, so the
    // back of m_levels is the container being read. For {"email":{"on":true,"on":false}} the outer
    // level notes "email", the inner level is opened as watched, and the second "on" fails to
    // insert, which sets m_found.
    bool operator()(int depth, json::parse_event_t event, json& parsed)
    {
        switch (event) {
        case json::parse_event_t::object_start:
            m_levels.push_back({ is_watched(depth), {}, {} });
            break;
        // Arrays get a level too, so that each end event pops its own start. An object in an array
        // under "email" then sits too deep to be watched.
        case json::parse_event_t::array_start:
            m_levels.push_back({ false, {}, {} });
            break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            if (!m_levels.empty())
                m_levels.pop_back();
            break;
        case json::parse_event_t::key:
            if (!m_levels.empty() && parsed.is_string()) {
                Level& level = m_levels.back();
                // Noted before the duplicate test and for unwatched levels as well; is_watched
                // reads it from the outer level to learn which member an opening object belongs
                // to.
                level.last_key = parsed.get_ref<const std::string&>();
                if (level.watched && !level.keys.insert(level.last_key).second)
                    m_found = true;
            }
            break;
        case json::parse_event_t::value:
            break;
        }
        // Returning false would make the parser drop the value; this class only looks on.
        return true;
    }

private:
    struct Level {
        bool watched = false;
        std::set<std::string> keys;
        std::string last_key;
    };

    // The object opening now is the outer one, or "email" or "webhook" right in it.
    bool is_watched(int depth) const
    {
        if (m_levels.empty())
            return depth == 0;
        // Exactly one open level means the new object sits directly in the outer one. An outer
        // array leaves its level unwatched, so nothing below it is watched either.
        if (m_levels.size() != 1 || !m_levels.front().watched)
            return false;
        const std::string& key = m_levels.front().last_key;
        return key == "email" || key == "webhook";
    }

    std::vector<Level> m_levels;
    bool m_found = false;
};

// A missing key is success and leaves `out` untouched, which is how defaults survive. A key that
// is present with another type, null included, is a failure.
bool read_text(const json& object, std::string_view key, std::string& out)
{
    auto found = object.find(key);
    if (found == object.end())
        return true;
    if (!found->is_string())
        return false;
    out = found->get<std::string>();
    return true;
}

bool read_flag(const json& object, std::string_view key, bool& out)
{
    auto found = object.find(key);
    if (found == object.end())
        return true;
    if (!found->is_boolean())
        return false;
    out = found->get<bool>();
    return true;
}

// The parser marks a literal as unsigned only when it is a whole number without a minus sign, so
// -1 and 587.0 are refused, as is 65536. Port 0 reads fine here and is turned down by
// validate_sending once e-mail is on.
bool read_port(const json& object, std::uint16_t& out)
{
    auto found = object.find("port");
    if (found == object.end())
        return true;
    if (found->is_number_unsigned() && found->get<std::uint64_t>() <= 65535) {
        out = static_cast<std::uint16_t>(found->get<std::uint64_t>());
        return true;
    }
    return false;
}

// Stops at the first bad member, with the earlier ones already written to `out`. The caller drops
// its whole Sending in that case, so the half-filled struct is not used.
bool read_email(const json& object, Email& out)
{
    if (!object.is_object())
        return false;
    return read_flag(object, "on", out.on) && read_text(object, "server", out.server) && read_port(object, out.port)
        && read_text(object, "security", out.security) && read_text(object, "user", out.user)
        && read_text(object, "from", out.from) && read_text(object, "to", out.to);
}

bool read_webhook(const json& object, Webhook& out)
{
    if (!object.is_object())
        return false;
    return read_flag(object, "on", out.on) && read_text(object, "url", out.url);
}

bool read_quiet(const json& object, std::map<std::string, std::int64_t, std::less<>>& out)
{
    if (!object.is_object())
        return false;
    for (const auto& [name, until] : object.items()) {
        // is_number_integer is also true for unsigned numbers, so this branch takes the negative
        // ones alone.
        if (until.is_number_integer() && !until.is_number_unsigned()) {
            out[name] = until.get<std::int64_t>();
            continue;
        }
        // Compared as unsigned before the cast, so nothing wraps to a negative time:
        // 9223372036854775807 is k_quiet_forever and passes, one more is refused.
        if (until.is_number_unsigned() && until.get<std::uint64_t>() <= static_cast<std::uint64_t>(k_quiet_forever)) {
            out[name] = static_cast<std::int64_t>(until.get<std::uint64_t>());
            continue;
        }
        return false;
    }
    return true;
}

// The stored document, or the default one when there is none or it does not read.
Sending sending_or_default(const std::optional<std::string>& stored)
{
    if (!stored)
        return {};
    return read_sending_document(*stored).value_or(Sending {});
}

bool is_web_address(std::string_view url)
{
    return url.size() >= 12 && (url.starts_with("https://") || url.starts_with("http://"));
}

// A user (and perhaps a password) before the host, "scheme://user:pw@host/", as the HTTP
// client reads the host part.
bool carries_user_information(std::string_view url)
{
    if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos)
        url.remove_prefix(scheme_end + 3);
    return url.substr(0, url.find_first_of("/?#")).find('@') != std::string_view::npos;
}

// The web address a save writes: the stored one when the given one is its shown form (a
// caller that was given that form and left it), else the given one once it is checked.
std::expected<void, CoreError> keep_web_address(Webhook& given, const std::string& stored)
{
    const auto url = text::trim_unicode_space(given.url);
    const auto kept = text::trim_unicode_space(stored);
    // With a stored address that carries a password, the shown form differs from it, and saving
    // that form as given would replace the password with the mask. The stored text is put back
    // untrimmed. When both forms are equal there is nothing to restore.
    if (url != kept && url == shown_web_address(kept)) {
        given.url = stored;
        return {};
    }
    return check_new_web_address(url, stored);
}

// Writes what `change` makes of the stored document, re-read in the same
// BEGIN IMMEDIATE transaction. A refusal of `change` rolls back and is kind config.
template <typename Change> std::expected<void, CoreError> update_sending(metrics::MetricsStore& store, Change change)
{
    // The store's callback can only fail with a MetricsError, so the CoreError is kept out here to
    // reach the caller with its own kind.
    std::optional<CoreError> refusal;
    auto updated = store.update_setting(k_sending_key,
        [&](const std::optional<std::string>& current) -> metrics::MetricsResult<std::optional<std::string>> {
            Sending sending = sending_or_default(current);
            if (auto changed = change(sending); !changed) {
                refusal = std::move(changed).error();
                return std::unexpected(metrics::MetricsError::message(refusal->display_text()));
            }
            return sending_document(sending);
        });
    // Tested before `updated`, which has failed too after a refusal and would turn it into a store
    // error.
    if (refusal)
        return std::unexpected(std::move(*refusal));
    if (!updated)
        return std::unexpected(CoreError(std::move(updated).error()));
    return {};
}

} // namespace

// Built as text because a nlohmann::json object sorts its keys and would lose the fixed order.
// Names in "quiet" come out in map order, so equal settings give equal text.
std::string sending_document(const Sending& sending)
{
    const Email& email = sending.email;
    std::string out = "{\"email\":{\"on\":";
    out += email.on ? "true" : "false";
    out += ',';
    append_field(out, "server", email.server);
    out += fmt::format(",\"port\":{},", email.port);
    append_field(out, "security", email.security);
    out += ',';
    append_field(out, "user", email.user);
    out += ',';
    append_field(out, "from", email.from);
    out += ',';
    append_field(out, "to", email.to);
    out += "},\"webhook\":{\"on\":";
    out += sending.webhook.on ? "true" : "false";
    out += ',';
    append_field(out, "url", sending.webhook.url);
    out += "},\"quiet\":{";
    bool first = true;
    for (const auto& [name, until] : sending.quiet) {
        if (!first)
            out += ',';
        first = false;
        append_json_string(out, name);
        out += fmt::format(":{}", until);
    }
    out += "}}";
    return out;
}

std::optional<Sending> read_sending_document(std::string_view text)
{
    // By the time parse returns, the document holds just one of two equal keys, so duplicates have
    // to be caught during the parse.
    DuplicateWatch watch;
    // The last argument turns exceptions off; bad text gives a discarded value, tested next.
    json document = json::parse(
        text.begin(), text.end(),
        [&watch](int depth, json::parse_event_t event, json& parsed) { return watch(depth, event, parsed); }, false);
    if (document.is_discarded() || !document.is_object() || watch.found())
        return std::nullopt;

    Sending sending;
    if (auto email = document.find("email"); email != document.end() && !read_email(*email, sending.email))
        return std::nullopt;
    if (auto webhook = document.find("webhook"); webhook != document.end() && !read_webhook(*webhook, sending.webhook))
        return std::nullopt;
    if (auto quiet = document.find("quiet"); quiet != document.end() && !read_quiet(*quiet, sending.quiet))
        return std::nullopt;
    return sending;
}

Sending load_sending(metrics::MetricsStore& store)
{
    auto stored = store.get_setting(k_sending_key);
    if (!stored)
        return {};
    return sending_or_default(*stored);
}

std::expected<void, CoreError> save_sending(metrics::MetricsStore& store, const Sending& sending)
{
    // Refuses bad input before the store is touched.
    SW_TRY(validate_sending(sending));
    return update_sending(store, [&](Sending& stored) -> std::expected<void, CoreError> {
        // Taken out before the webhook is overwritten, since keep_web_address needs the old
        // address. `quiet` is not assigned, so the stored times stay.
        const std::string previous = std::move(stored.webhook.url);
        stored.email = sending.email;
        stored.webhook = sending.webhook;
        SW_TRY(validate_sending(stored));
        return keep_web_address(stored.webhook, previous);
    });
}

std::expected<void, CoreError> save_email(metrics::MetricsStore& store, const Email& email)
{
    return update_sending(store, [&](Sending& stored) {
        stored.email = email;
        // Looks at the stored webhook as well, so an e-mail save is refused when a switched-on web
        // address in the document does not pass.
        return validate_sending(stored);
    });
}

std::expected<void, CoreError> save_webhook(metrics::MetricsStore& store, const Webhook& webhook)
{
    return update_sending(store, [&](Sending& stored) -> std::expected<void, CoreError> {
        const std::string previous = std::move(stored.webhook.url);
        stored.webhook = webhook;
        SW_TRY(validate_sending(stored));
        return keep_web_address(stored.webhook, previous);
    });
}

// The first failing check decides the message. A part that is off may be stored half filled in,
// but the same text is refused once it is switched on. `security` is compared exactly, without
// trimming.
std::expected<void, CoreError> validate_sending(const Sending& sending)
{
    const Email& email = sending.email;
    if (email.on) {
        if (text::trim_unicode_space(email.server).empty())
            return std::unexpected(CoreError::config("email: enter the mail server"));
        if (email.security != "starttls" && email.security != "tls" && email.security != "none")
            return std::unexpected(CoreError::config("email: security is starttls, tls or none"));
        if (email.port == 0)
            return std::unexpected(CoreError::config("email: enter the port"));
        if (auto from = parse_mailbox(email.from); !from)
            return std::unexpected(CoreError::config("email, from: " + from.error().display_text()));
        if (auto to = parse_recipients(email.to); !to)
            return std::unexpected(CoreError::config("email, to: " + to.error().display_text()));
    }
    const std::string_view url = text::trim_unicode_space(sending.webhook.url);
    if (sending.webhook.on && !is_web_address(url))
        return std::unexpected(CoreError::config("web address: it starts with https:// (or http://)"));
    return {};
}

std::expected<void, CoreError> check_new_web_address(std::string_view url, std::string_view stored)
{
    url = text::trim_unicode_space(url);
    stored = text::trim_unicode_space(stored);
    // A stored address with user information passes when given unchanged or masked; a different
    // address with user information does not.
    if (url == stored || url == shown_web_address(stored) || !carries_user_information(url))
        return {};
    return std::unexpected(CoreError::config("web address: it carries user information"));
}

std::expected<void, CoreError> set_quiet(metrics::MetricsStore& store, std::string_view connection, std::int64_t until)
{
    // validate_sending is left out on purpose of the contract: incomplete e-mail settings must not
    // block a quiet time. Removing a name that is not there succeeds and still writes the
    // document.
    return update_sending(store, [&](Sending& stored) -> std::expected<void, CoreError> {
        if (until <= 0) {
            if (auto found = stored.quiet.find(connection); found != stored.quiet.end())
                stored.quiet.erase(found);
        } else {
            stored.quiet.insert_or_assign(std::string(connection), until);
        }
        return {};
    });
}

bool is_quiet(const Sending& sending, std::string_view connection, std::int64_t now)
{
    if (sending.quiet.empty())
        return false;
    auto found = sending.quiet.find(connection);
    // The end is exclusive: a time of 1700000000 is no longer quiet when `now` is 1700000000.
    // Expired entries stay in the map and simply stop counting.
    return found != sending.quiet.end() && found->second > now;
}

std::expected<std::vector<Mailbox>, CoreError> parse_recipients(std::string_view to)
{
    std::vector<Mailbox> mailboxes;
    std::size_t start = 0;
    while (start <= to.size()) {
        std::size_t comma = to.find(',', start);
        if (comma == std::string_view::npos)
            comma = to.size();
        std::string_view part = text::trim_unicode_space(to.substr(start, comma - start));
        if (!part.empty()) {
            auto mailbox = SW_TRY(parse_mailbox(part));
            mailboxes.push_back(std::move(mailbox));
        }
        start = comma + 1;
    }
    if (mailboxes.empty())
        return std::unexpected(CoreError::config("enter who the alerts go to"));
    return mailboxes;
}

std::expected<Mailbox, CoreError> parse_mailbox(std::string_view text)
{
    const std::string_view trimmed = text::trim_unicode_space(text);
    if (auto mailbox = read_mailbox(trimmed))
        return std::move(*mailbox);
    return std::unexpected(CoreError::config(fmt::format("\"{}\" is not an email address", trimmed)));
}

} // namespace stallwick::core
