/*
 * Turns the members of a parsed JSON request into plain values and typed records. The plain
 * readers go through member_of, so to them an absent member, an explicit null and a request that
 * is not an object all look the same. The record readers name their fields in an ObjectReader
 * chain, whose finish gives the one result. They share the shape (value, out), so read_record can
 * take one as its reader and one record can be nested in another, as read_email is in
 * read_sending. The functions keep no state between calls beyond one constant null.
 */
#include "ffi/request_values.hpp"
#include "provider-api/try.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace stallwick::ffi {

namespace {

using provider::ObjectReader;
using provider::ReadRules;

// The rules for records that stand on their own. What lies inside a tagged metric target is read
// under request_in_tagged_value instead.
constexpr ReadRules k_rules = ReadRules::request;

// Once bound to an enum type, as in read_enum<provider::GuestKind>, this can be passed as the
// reader of a single field.
template <class E> JsonResult<void> read_enum(const nlohmann::json& value, E& out)
{
    return provider::read_request_enum(value, out);
}

const nlohmann::json& null_value()
{
    // member_of returns a reference, so the null standing for an absent member has to outlive the
    // call. A local null would leave the caller with a dangling reference.
    static const nlohmann::json null;
    return null;
}

// The rules are a parameter because the same three fields are read in two places: as a plain guest
// reference and as the guest inside a metric target.
JsonResult<void> read_guest_ref_as(const nlohmann::json& value, provider::GuestRef& out, ReadRules rules)
{
    return ObjectReader(value, "struct GuestRef", rules)
        .required("node", out.node)
        .required("kind", out.kind, read_enum<provider::GuestKind>)
        .required("id", out.id)
        .finish();
}

JsonResult<void> read_variant_text(const nlohmann::json& value, std::size_t& index)
{
    // The position in this list is the index that read_target_fields switches on: "node" is 0,
    // "guest" 1, "storage" 2. Reorder the two together, or the fields of one variant are read for
    // the tag of another.
    static constexpr std::string_view k_variants[] = { "node", "guest", "storage" };
    index = SW_TRY(provider::read_variant_index(value, "variant identifier", k_variants));
    return {};
}

// One variant's fields, from an object (beside "what") or from the elements after the tag.
JsonResult<void> read_target_fields(const nlohmann::json& fields, std::size_t variant, provider::MetricTarget& out)
{
    constexpr ReadRules rules = ReadRules::request_in_tagged_value;
    switch (variant) {
    case 0: {
        // Each variant is filled in a local and assigned to out only after finish succeeded, so a
        // failed read leaves the caller's target as it was.
        provider::NodeTarget node;
        SW_TRY(ObjectReader(fields, "struct variant MetricTarget::Node", rules).required("node", node.node).finish());
        out = node;
        return {};
    }
    case 1: {
        provider::GuestTarget guest;
        // A field reader gets just the value and its target, so the lambda supplies the rules and
        // keeps the nested guest under those of its enclosing target.
        auto read_guest = [](const nlohmann::json& v, provider::GuestRef& o) {
            return read_guest_ref_as(v, o, ReadRules::request_in_tagged_value);
        };
        SW_TRY(ObjectReader(fields, "struct variant MetricTarget::Guest", rules)
                   .required("guest", guest.guest, read_guest)
                   .finish());
        out = guest;
        return {};
    }
    // Index 2, "storage". A name added to k_variants would land here too until it gets a case of
    // its own.
    default: {
        provider::StorageTarget storage;
        SW_TRY(ObjectReader(fields, "struct variant MetricTarget::Storage", rules)
                   .required("node", storage.node)
                   .required("name", storage.name)
                   .finish());
        out = storage;
        return {};
    }
    }
}

} // namespace

core::CoreError request_error(std::string_view detail)
{
    return core::CoreError::config("request: " + std::string(detail));
}

// The reference points into the request itself or to the shared null, so the request must outlive
// it; don't pass a temporary and keep the result.
const nlohmann::json& member_of(const nlohmann::json& request, std::string_view key)
{
    if (!request.is_object())
        return null_value();
    const auto found = request.find(key);
    return found == request.end() ? null_value() : *found;
}

std::expected<std::string, core::CoreError> read_text_field(const nlohmann::json& request, std::string_view key)
{
    const auto& value = member_of(request, key);
    // A number or null under this key gives the same "missing" error as no member at all.
    if (!value.is_string())
        return std::unexpected(request_error("missing " + std::string(key)));
    return value.get<std::string>();
}

std::optional<std::string> optional_text(const nlohmann::json& request, std::string_view key)
{
    // Absent, of another type and "" all end as none here. A caller that must tell a text cleared
    // on purpose from one not sent needs any_text.
    auto text = any_text(request, key);
    if (text && text->empty())
        return std::nullopt;
    return text;
}

std::optional<std::string> any_text(const nlohmann::json& request, std::string_view key)
{
    const auto& value = member_of(request, key);
    if (!value.is_string())
        return std::nullopt;
    return value.get<std::string>();
}

bool flag(const nlohmann::json& request, std::string_view key)
{
    const auto& value = member_of(request, key);
    // The type is tested first because get<bool> throws on a value that is not a boolean. The text
    // "true" and the number 1 count as false, without an error.
    return value.is_boolean() && value.get<bool>();
}

std::expected<bool, core::CoreError> required_flag(const nlohmann::json& request, std::string_view key)
{
    const auto& value = member_of(request, key);
    if (!value.is_boolean())
        return std::unexpected(request_error("missing " + std::string(key)));
    return value.get<bool>();
}

std::optional<std::uint64_t> unsigned_whole(const nlohmann::json& request, std::string_view key)
{
    const auto& value = member_of(request, key);
    // The parser stores an integer literal without a minus sign as unsigned, a negative one as
    // signed, and one with a fraction or exponent as a float. This one test therefore turns away
    // -1, 1.0 and 1e3. A value built in code from a signed int is turned away as well, even when
    // positive.
    if (!value.is_number_unsigned())
        return std::nullopt;
    return value.get<std::uint64_t>();
}

std::optional<std::int64_t> signed_whole(const nlohmann::json& request, std::string_view key)
{
    const auto& value = member_of(request, key);
    // Unsigned has to be tested first: is_number_integer is true for unsigned values too, and
    // get<std::int64_t> would then turn 2^63 into a negative number.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // 9223372036854775807 still fits; 9223372036854775808 gives none.
        if (!std::in_range<std::int64_t>(number))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> clamped_whole(const nlohmann::json& request, std::string_view key)
{
    using Limits = std::numeric_limits<std::int64_t>;
    const auto& value = member_of(request, key);
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // Where signed_whole gives none for 2^63, this gives the largest signed value.
        return std::in_range<std::int64_t>(number) ? static_cast<std::int64_t>(number) : Limits::max();
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (!value.is_number_float())
        return std::nullopt;
    // 2.9 becomes 2 and -2.9 becomes -2.
    const double number = std::trunc(value.get<double>());
    // NaN compares false with both bounds below and would reach the cast, which is undefined for
    // it.
    if (std::isnan(number))
        return std::nullopt;
    // 2^63 is the first double past the range.
    if (number >= 9223372036854775808.0)
        return Limits::max();
    // -2^63 is exactly the smallest signed value, so including it changes nothing. After both
    // checks the number is in range, which the cast needs: converting a double outside it is
    // undefined. 1e300 has already left as the maximum.
    if (number <= -9223372036854775808.0)
        return Limits::min();
    return static_cast<std::int64_t>(number);
}

JsonResult<void> read_guest_ref(const nlohmann::json& value, provider::GuestRef& out)
{
    return read_guest_ref_as(value, out, k_rules);
}

JsonResult<void> read_backup_ref(const nlohmann::json& value, provider::BackupRef& out)
{
    return ObjectReader(value, "struct BackupRef", k_rules)
        .required("store", out.store)
        .optional("node", out.node)
        .required("id", out.id)
        .finish();
}

// Also reads each element of "extra_disks" in read_new_guest.
JsonResult<void> read_extra_disk(const nlohmann::json& value, provider::ExtraDisk& out)
{
    return ObjectReader(value, "struct ExtraDisk", k_rules)
        .required("store", out.store)
        .required("size", out.size)
        .finish();
}

JsonResult<void> read_new_guest(const nlohmann::json& value, provider::NewGuest& out)
{
    // Starting from a fresh record keeps anything an earlier read left in out from showing through
    // where the request omits a field.
    out = provider::NewGuest {};
    // read_list needs the element reader as a third argument, while the chain passes only value
    // and target; the lambda binds it.
    auto read_disks = [](const nlohmann::json& v, std::vector<provider::ExtraDisk>& o) {
        return provider::read_list(v, o, read_extra_disk);
    };
    // A record may also come as an array, its fields by position, so the order of this chain is
    // part of the request format: the fourth element is the name. A field inserted in the middle
    // shifts all those after it.
    return ObjectReader(value, "struct NewGuest", k_rules)
        .required("node", out.node)
        .required("kind", out.kind, read_enum<provider::GuestKind>)
        .optional("id", out.id)
        .required("name", out.name)
        .optional("description", out.description)
        .required("cpus", out.cpus)
        .required("memory", out.memory)
        .required("disk_store", out.disk_store)
        .required("disk_size", out.disk_size)
        .optional("network", out.network)
        .optional("media", out.media)
        .defaulted("os", out.os, read_enum<provider::OsFamily>)
        .defaulted("firmware", out.firmware, read_enum<provider::Firmware>)
        .defaulted("start", out.start)
        .defaulted("autostart", out.autostart)
        .optional("password", out.password)
        .defaulted("extra_disks", out.extra_disks, read_disks)
        .defaulted("extra_networks", out.extra_networks)
        .defaulted("import_disks", out.import_disks)
        .optional("import_bus", out.import_bus)
        .finish();
}

JsonResult<void> read_guest_edit(const nlohmann::json& value, provider::GuestEdit& out)
{
    // No field is required, so an edit can name just what it changes. out is not reset here;
    // read_record hands in a fresh one.
    return ObjectReader(value, "struct GuestEdit", k_rules)
        .optional("name", out.name)
        .optional("description", out.description)
        .optional("cpus", out.cpus)
        .optional("memory", out.memory)
        .optional("autostart", out.autostart)
        .optional("cpu_type", out.cpu_type)
        .optional("boot", out.boot)
        .finish();
}

JsonResult<void> read_profile(const nlohmann::json& value, core::ConnectionProfile& out)
{
    out = core::ConnectionProfile {};
    return ObjectReader(value, "struct ConnectionProfile", k_rules)
        .required("name", out.name)
        .required("provider", out.provider, read_enum<provider::ProviderKind>)
        .required("host", out.host)
        .required("port", out.port)
        .required("user", out.user)
        .optional("fingerprint", out.fingerprint)
        .defaulted("read_only", out.read_only)
        .optional("uri", out.uri)
        .finish();
}

JsonResult<void> read_copy_request(const nlohmann::json& value, core::CopyRequest& out)
{
    out = core::CopyRequest {};
    return ObjectReader(value, "struct CopyRequest", k_rules)
        .required("node", out.node)
        .required("store", out.store)
        .required("import_store", out.import_store)
        .optional("id", out.id)
        .required("name", out.name)
        .optional("network", out.network)
        .defaulted("windows", out.windows)
        .optional("ssh_user", out.ssh_user)
        .finish();
}

JsonResult<void> read_email(const nlohmann::json& value, core::Email& out)
{
    out = core::Email {};
    // With each field defaulted, an empty object is accepted.
    return ObjectReader(value, "struct Email", k_rules)
        .defaulted("on", out.on)
        .defaulted("server", out.server)
        .defaulted("port", out.port)
        .defaulted("security", out.security)
        .defaulted("user", out.user)
        .defaulted("from", out.from)
        .defaulted("to", out.to)
        .finish();
}

JsonResult<void> read_webhook(const nlohmann::json& value, core::Webhook& out)
{
    out = core::Webhook {};
    return ObjectReader(value, "struct Webhook", k_rules).defaulted("on", out.on).defaulted("url", out.url).finish();
}

JsonResult<void> read_sending(const nlohmann::json& value, core::Sending& out)
{
    out = core::Sending {};
    // decltype ties the lambda to the map type that core::Sending declares, so the two can't drift
    // apart.
    auto read_quiet = [](const nlohmann::json& v, decltype(out.quiet)& o) {
        // The inner lambda reads the mapped values: {"a": 60} gives the key "a" the number 60.
        return provider::read_map(
            v, o, [](const nlohmann::json& t, std::int64_t& n) { return provider::read_value(t, n); });
    };
    return ObjectReader(value, "struct Sending", k_rules)
        .defaulted("email", out.email, read_email)
        .defaulted("webhook", out.webhook, read_webhook)
        .defaulted("quiet", out.quiet, read_quiet)
        .finish();
}

JsonResult<void> read_timed(const nlohmann::json& value, core::Timed& out)
{
    out = core::Timed {};
    return ObjectReader(value, "struct Timed", k_rules)
        .required("connection", out.connection)
        .required("kind", out.kind)
        .required("format", out.format)
        .defaulted("weekly", out.weekly)
        .defaulted("weekday", out.weekday)
        .required("hour", out.hour)
        .required("folder", out.folder)
        .defaulted("email", out.email)
        .defaulted("last", out.last)
        .finish();
}

JsonResult<void> read_timed_list(const nlohmann::json& value, std::vector<core::Timed>& out)
{
    // Wrapped as a function of its own so that read_record can read a whole list as one member.
    return provider::read_list(value, out, read_timed);
}

JsonResult<void> read_level(const nlohmann::json& value, metrics::Level& out)
{
    out = metrics::Level {};
    // warning and critical may be null, while minutes has to be given. read_rules uses this reader
    // for its five level fields.
    return ObjectReader(value, "struct Level", k_rules)
        .nullable("warning", out.warning)
        .nullable("critical", out.critical)
        .required("minutes", out.minutes)
        .finish();
}

JsonResult<void> read_rules(const nlohmann::json& value, metrics::Rules& out)
{
    out = metrics::Rules {};
    return ObjectReader(value, "struct Rules", k_rules)
        .defaulted("host_down", out.host_down)
        .defaulted("guest_stopped", out.guest_stopped)
        .defaulted("unreachable", out.unreachable)
        .defaulted("host_cpu", out.host_cpu, read_level)
        .defaulted("host_memory", out.host_memory, read_level)
        .defaulted("storage", out.storage, read_level)
        .defaulted("guest_cpu", out.guest_cpu, read_level)
        .defaulted("guest_memory", out.guest_memory, read_level)
        .optional("backup_overdue_days", out.backup_overdue_days)
        .finish();
}

// Takes two forms of the same target, {"what": "storage", "node": "n1", "name": "s1"} and
// ["storage", "n1", "s1"]. Both settle the tag first and then share read_target_fields.
JsonResult<void> read_metric_target(const nlohmann::json& value, provider::MetricTarget& out)
{
    std::size_t variant = 0;
    if (value.is_object()) {
        // The tag decides first; the other members are looked at only once
        // the variant is known.
        const auto tag = value.find("what");
        if (tag == value.end())
            return std::unexpected(provider::missing_field("what"));
        SW_TRY(read_variant_text(*tag, variant));
        return read_target_fields(value, variant, out);
    }
    if (value.is_array()) {
        // front() on an empty array is undefined, so this check comes first; the error is that of
        // an object without its tag.
        if (value.empty())
            return std::unexpected(provider::missing_field("what"));
        SW_TRY(read_variant_text(value.front(), variant));
        // The elements after the tag are copied so that the field positions start at 0:
        // ["storage", "n1", "s1"] leaves ["n1", "s1"], read as node and name.
        nlohmann::json rest = nlohmann::json::array();
        for (std::size_t i = 1; i < value.size(); ++i)
            rest.push_back(value[i]);
        return read_target_fields(rest, variant, out);
    }
    // Null ends here too, so a target missing from the request fails when read through
    // read_record.
    return std::unexpected(provider::invalid_type(value, "internally tagged enum MetricTarget"));
}

JsonResult<void> read_range(const nlohmann::json& value, provider::Range& out)
{
    return provider::read_request_enum(value, out);
}

} // namespace stallwick::ffi
