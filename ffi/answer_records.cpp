/*
 * Turns core and metrics records into JSON trees, with one json_of overload per record type.
 * Records that hold others call the overload of the inner type, so the form of a Level is decided
 * once for the five limits in Rules. The overloads share no state and only read their argument.
 * json_value in the header tries these before the metrics and provider writers, so declaring
 * another one can change which writer a record gets.
 */
#include "ffi/answer_records.hpp"

#include <cmath>

namespace stallwick::ffi {

namespace {

nlohmann::ordered_json reading(const std::optional<double>& value)
{
    // JSON has no number for NaN or infinity, so such a value is sent as null, just like an unset
    // one.
    if (!value || !std::isfinite(*value))
        return nullptr;
    return *value;
}

} // namespace

nlohmann::ordered_json json_of(const core::ConnectionProfile& profile)
{
    nlohmann::ordered_json form = {
        { "name", profile.name },
        { "provider", provider::to_text(profile.provider) },
        { "host", profile.host },
        { "port", profile.port },
        { "user", profile.user },
        { "read_only", profile.read_only },
    };
    // The optional keys are added after the braces because an initializer list cannot skip an
    // entry.
    if (profile.fingerprint)
        form["fingerprint"] = *profile.fingerprint;
    if (profile.uri)
        form["uri"] = *profile.uri;
    return form;
}

nlohmann::ordered_json json_of(const metrics::Level& level)
{
    // The braces become an object only because every element is a pair that starts with a string;
    // one element of another shape would make the whole an array.
    return { { "warning", reading(level.warning) }, { "critical", reading(level.critical) },
        { "minutes", level.minutes } };
}

nlohmann::ordered_json json_of(const metrics::Rules& rules)
{
    nlohmann::ordered_json form = {
        { "host_down", rules.host_down },
        { "guest_stopped", rules.guest_stopped },
        { "unreachable", rules.unreachable },
        { "host_cpu", json_of(rules.host_cpu) },
        { "host_memory", json_of(rules.host_memory) },
        { "storage", json_of(rules.storage) },
        { "guest_cpu", json_of(rules.guest_cpu) },
        { "guest_memory", json_of(rules.guest_memory) },
    };
    // Both branches are wrapped because a number and nullptr have no common type for the
    // conditional. Unlike the fingerprint, this key stays present when unset.
    form["backup_overdue_days"] = rules.backup_overdue_days ? nlohmann::ordered_json(*rules.backup_overdue_days)
                                                            : nlohmann::ordered_json(nullptr);
    return form;
}

nlohmann::ordered_json json_of(const core::Email& email)
{
    return { { "on", email.on }, { "server", email.server }, { "port", email.port }, { "security", email.security },
        { "user", email.user }, { "from", email.from }, { "to", email.to } };
}

nlohmann::ordered_json json_of(const core::Webhook& webhook)
{
    // The desktop saves the shown form back to keep the stored address.
    return { { "on", webhook.on }, { "url", core::shown_web_address(webhook.url) } };
}

nlohmann::ordered_json json_of(const core::Sending& sending)
{
    // Started as an explicit object, since a default-made value would be sent as null, not {},
    // when nothing is quiet.
    auto quiet = nlohmann::ordered_json::object();
    for (const auto& [connection, until] : sending.quiet)
        quiet[connection] = until;
    return { { "email", json_of(sending.email) }, { "webhook", json_of(sending.webhook) }, { "quiet", quiet } };
}

nlohmann::ordered_json json_of(const core::Timed& entry)
{
    return { { "connection", entry.connection }, { "kind", entry.kind }, { "format", entry.format },
        { "weekly", entry.weekly }, { "weekday", entry.weekday }, { "hour", entry.hour }, { "folder", entry.folder },
        { "email", entry.email }, { "last", entry.last } };
}

nlohmann::ordered_json json_of(const core::Report& report)
{
    auto sections = nlohmann::ordered_json::array();
    for (const auto& section : report.sections) {
        sections.push_back({
            { "title", section.title },
            { "note", section.note ? nlohmann::ordered_json(*section.note) : nlohmann::ordered_json(nullptr) },
            { "columns", section.columns },
            { "rows", section.rows },
        });
    }
    return { { "title", report.title }, { "connection", report.connection }, { "generated", report.generated },
        { "sections", sections } };
}

} // namespace stallwick::ffi
