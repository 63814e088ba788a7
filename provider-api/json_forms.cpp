/*
 * Turns the provider's records, enumerations and tagged unions into JSON and reads them back,
 * through two overload sets: json_of writes and read_value reads. On the way out a record is built
 * key by key, with value_of sending nested records, lists and optionals on to their own forms. On
 * the way in, an ObjectReader chain names the same keys and ends in finish, which gives the
 * result. The two functions of a type must agree on key names and on which fields may be absent.
 * Keys come out in the order they are assigned, because ordered_json keeps insertion order.
 */
#include "provider-api/json_forms.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>

namespace stallwick::provider {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Field values: texts, flags and numbers as themselves, records and
// enumerations through json_of. All four are declared before any is defined
// so that nested forms (a list of pairs, an optional list) find each other.
template <class T> ordered_json value_of(const T& value);
// Overload resolution prefers these three to the general template, being more specialised, so an
// optional, a list or a pair is unwrapped here and only what it holds can reach json_of.
template <class T> ordered_json value_of(const std::optional<T>& value);
template <class T> ordered_json value_of(const std::vector<T>& values);
template <class A, class B> ordered_json value_of(const std::pair<A, B>& pair);

template <class T> ordered_json value_of(const T& value)
{
    // The branch is chosen at compile time, so json_of is needed only for types that are neither
    // numbers, flags nor std::string. A type that lands in the else branch without a json_of
    // overload fails to compile. A number that is not finite is kept here, but nlohmann writes it
    // as null when the JSON is dumped.
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>)
        return ordered_json(value);
    else
        return json_of(value);
}

template <class T> ordered_json value_of(const std::optional<T>& value)
{
    // An empty optional becomes JSON null, not a missing key, since the caller assigns the result
    // to its key either way. A value that is present but zero or empty stays apart from it: 0
    // gives 0, an empty text gives "", and no value gives null.
    if (!value)
        return nullptr;
    return value_of(*value);
}

template <class T> ordered_json value_of(const std::vector<T>& values)
{
    // Starting from an explicit array matters for a list without entries: it is written as [],
    // where a default-made JSON value would stay null. The entries keep their order and
    // duplicates.
    auto array = ordered_json::array();
    for (const auto& value : values)
        array.push_back(value_of(value));
    return array;
}

template <class A, class B> ordered_json value_of(const std::pair<A, B>& pair)
{
    // A pair is an array of two and not an object, so ("a", 1) gives ["a", 1], and a list of pairs
    // gives an array of arrays in which the same first value may come up twice.
    auto array = ordered_json::array();
    array.push_back(value_of(pair.first));
    array.push_back(value_of(pair.second));
    return array;
}

ordered_json text_of(std::string_view text)
{
    // The view is copied into a string that the JSON value then owns, so the result does not
    // depend on how long the viewed text lives.
    return std::string(text);
}

// An enumeration whose one variant `carrier` holds a text, written as
// {tag: variant} or {tag: variant, content: text}; a variant `carrier_when_said` holds one
// when it is not empty.
template <class Kind> struct AdjacentForm {
    // What is being read, as handed to ObjectReader; writing does not use it.
    std::string_view shape;
    std::string_view tag;
    std::string_view content;
    // For this variant the content key is written even when the text is empty, because reading it
    // back requires the key.
    Kind carrier;
    // When left at nullopt it equals no kind, so the comparisons with it below are false and the
    // form has just one carrier.
    std::optional<Kind> carrier_when_said = std::nullopt;
};

// A detail kept in a PowerState of another kind than other is not written, and is empty after
// reading.
constexpr AdjacentForm<PowerState::Kind> k_power_state_form
    = { "adjacently tagged enum PowerState", "state", "detail", PowerState::Kind::other };
// Two variants can hold a text here: failed has to carry its detail, while unknown may go without
// one.
constexpr AdjacentForm<TaskState::Kind> k_task_state_form
    = { "adjacently tagged enum TaskState", "state", "detail", TaskState::Kind::failed, TaskState::Kind::unknown };
// The member holding the text is called reason, and so is the JSON key, unlike the detail of the
// two forms above.
constexpr AdjacentForm<Support::Kind> k_support_form
    = { "adjacently tagged enum Support", "support", "reason", Support::Kind::restricted };

// Shared by the three tagged enumerations. With the task form, failed and "disk full" give the
// keys "state" and "detail"; failed with an empty text still gives both; unknown with an empty
// text gives "state" alone; and a kind that carries nothing gives "state" alone whatever data
// holds.
template <class Kind> ordered_json adjacent_json(const AdjacentForm<Kind>& form, Kind kind, const std::string& data)
{
    auto object = ordered_json::object();
    object[std::string(form.tag)] = text_of(enum_text(kind));
    if (kind == form.carrier || (kind == form.carrier_when_said && !data.empty()))
        object[std::string(form.content)] = data;
    return object;
}

// The tag is read first, so a missing or unknown tag is reported before the
// content is looked at; the content of a variant without data is ignored.
template <class Kind>
JsonResult<void> read_adjacent(const json& value, const AdjacentForm<Kind>& form, Kind& kind, std::string& data)
{
    std::size_t index = 0;
    // This pass asks for the tag alone, although the object may hold the content as well. The
    // content is fetched by a second reader over the same value, once the kind tells whether it is
    // wanted and whether it may be absent.
    SW_TRY(ObjectReader(value, form.shape).tag(form.tag, enum_texts<Kind>(), index).finish());
    // The index is a position in enum_texts<Kind>(), so the cast is right only while those texts
    // stand in the order of the enumerators, counted from 0.
    kind = static_cast<Kind>(index);
    // The caller may pass an object that was used before; without this a kind that carries no text
    // would keep the old one. From here on kind is already the new one, so an error in the content
    // leaves the output half changed.
    data.clear();
    // This variant may come without its content, so it is read into an optional and a text not
    // given becomes the empty text. That matches adjacent_json, which leaves the key out when the
    // text is empty.
    if (kind == form.carrier_when_said) {
        std::optional<std::string> said;
        SW_TRY(ObjectReader(value, form.shape).optional(form.content, said).finish());
        data = said.value_or(std::string());
        return {};
    }
    if (kind != form.carrier)
        return {};
    return ObjectReader(value, form.shape).required(form.content, data).finish();
}

// The positions are the case numbers in read_value for MetricTarget: 0 is node, 1 is guest and 2
// is storage. Reordering the tags without the switch would read a target as the wrong variant.
constexpr std::array<std::string_view, 3> k_metric_target_tags = { "node", "guest", "storage" };

// The three overloads let read_target_as pick the fields from the target's type. They look at the
// same object that held the tag, since the fields stand next to "what" and not under a key of
// their own.
JsonResult<void> read_target_fields(const json& value, NodeTarget& out)
{
    return ObjectReader(value, "struct variant MetricTarget::Node").required("node", out.node).finish();
}

JsonResult<void> read_target_fields(const json& value, GuestTarget& out)
{
    return ObjectReader(value, "struct variant MetricTarget::Guest").required("guest", out.guest).finish();
}

// A storage needs both node and name, so the name alone does not point to one.
JsonResult<void> read_target_fields(const json& value, StorageTarget& out)
{
    return ObjectReader(value, "struct variant MetricTarget::Storage")
        .required("node", out.node)
        .required("name", out.name)
        .finish();
}

template <class Target> JsonResult<void> read_target_as(const json& value, MetricTarget& out)
{
    // The fields go into a local target first and reach out only after a successful read. On an
    // error out still holds the variant it had before.
    Target target;
    SW_TRY(read_target_fields(value, target));
    out = std::move(target);
    return {};
}

// Counted from the last enumerator, which must stay timeout: 9 + 1 gives 10. A kind added after it
// would be left out of the names that can be read.
constexpr std::size_t k_error_kind_count = static_cast<std::size_t>(ProviderErrorKind::timeout) + 1;

std::span<const std::string_view> error_kind_names()
{
    // Built once, on the first call, and kept for the rest of the run, which the returned span
    // relies on. The views in it point to string literals, so they stay valid too. Position i
    // holds the name of kind i, which makes an index found here a kind's number.
    static const auto names = [] {
        std::array<std::string_view, k_error_kind_count> all;
        for (std::size_t i = 0; i < all.size(); ++i)
            all[i] = error_kind_name(static_cast<ProviderErrorKind>(i));
        return all;
    }();
    return names;
}

} // namespace

// clang-format off
ordered_json json_of(ProviderKind value) { return text_of(enum_text(value)); }
ordered_json json_of(GuestKind value) { return text_of(enum_text(value)); }
ordered_json json_of(NodeStatus value) { return text_of(enum_text(value)); }
ordered_json json_of(MediaKind value) { return text_of(enum_text(value)); }
ordered_json json_of(Verified value) { return text_of(enum_text(value)); }
ordered_json json_of(HistorySource value) { return text_of(enum_text(value)); }
ordered_json json_of(Range value) { return text_of(enum_text(value)); }
ordered_json json_of(Capability value) { return text_of(enum_text(value)); }
ordered_json json_of(PowerAction value) { return text_of(enum_text(value)); }
ordered_json json_of(BackupMode value) { return text_of(enum_text(value)); }
ordered_json json_of(OsFamily value) { return text_of(enum_text(value)); }
ordered_json json_of(Firmware value) { return text_of(enum_text(value)); }

// Reading an enumeration needs nothing but its type, for the texts, and the name of the shape. The
// texts come from the same source as in json_of above, so a new enumerator does not need a change
// in these lines.
JsonResult<void> read_value(const json& value, ProviderKind& out) { return read_enum(value, "enum ProviderKind", out); }
JsonResult<void> read_value(const json& value, GuestKind& out) { return read_enum(value, "enum GuestKind", out); }
JsonResult<void> read_value(const json& value, NodeStatus& out) { return read_enum(value, "enum NodeStatus", out); }
JsonResult<void> read_value(const json& value, MediaKind& out) { return read_enum(value, "enum MediaKind", out); }
JsonResult<void> read_value(const json& value, Verified& out) { return read_enum(value, "enum Verified", out); }
JsonResult<void> read_value(const json& value, HistorySource& out) { return read_enum(value, "enum HistorySource", out); }
JsonResult<void> read_value(const json& value, Range& out) { return read_enum(value, "enum Range", out); }
JsonResult<void> read_value(const json& value, Capability& out) { return read_enum(value, "enum Capability", out); }
JsonResult<void> read_value(const json& value, PowerAction& out) { return read_enum(value, "enum PowerAction", out); }
JsonResult<void> read_value(const json& value, BackupMode& out) { return read_enum(value, "enum BackupMode", out); }
JsonResult<void> read_value(const json& value, OsFamily& out) { return read_enum(value, "enum OsFamily", out); }
JsonResult<void> read_value(const json& value, Firmware& out) { return read_enum(value, "enum Firmware", out); }
// clang-format on

JsonResult<void> read_value(const json& value, ProviderErrorKind& out)
{
    // This enumeration takes its names from error_kind_name and not through read_enum, so the JSON
    // name and the one parse_error_kind_name accepts come from one table. "not_found" is at index
    // 4 and becomes kind 4.
    const std::size_t index = SW_TRY(read_variant_index(value, "enum ProviderErrorKind", error_kind_names()));
    out = static_cast<ProviderErrorKind>(index);
    return {};
}

ordered_json json_of(const PowerState& value)
{
    return adjacent_json(k_power_state_form, value.kind, value.detail);
}

// kind and detail are written separately by read_adjacent, so after an error the pair in out may
// no longer belong together.
JsonResult<void> read_value(const json& value, PowerState& out)
{
    return read_adjacent(value, k_power_state_form, out.kind, out.detail);
}

ordered_json json_of(const TaskState& value)
{
    return adjacent_json(k_task_state_form, value.kind, value.detail);
}

JsonResult<void> read_value(const json& value, TaskState& out)
{
    // A task in state unknown reads with or without "detail"; for failed the key is required.
    return read_adjacent(value, k_task_state_form, out.kind, out.detail);
}

ordered_json json_of(const Support& value)
{
    return adjacent_json(k_support_form, value.kind, value.reason);
}

JsonResult<void> read_value(const json& value, Support& out)
{
    return read_adjacent(value, k_support_form, out.kind, out.reason);
}

ordered_json json_of(const ServerInfo& value)
{
    // The pattern many records below follow: begin with an empty object, then assign the keys in
    // the order wanted in the output. An identity that is not set still gets its key, with null,
    // so the set of keys does not depend on the data.
    auto form = ordered_json::object();
    form["provider"] = value_of(value.provider);
    form["product"] = value_of(value.product);
    form["version"] = value_of(value.version);
    form["identity"] = value_of(value.identity);
    return form;
}

JsonResult<void> read_value(const json& value, ServerInfo& out)
{
    // The reader is a temporary that lives through this one expression, so the calls have to stay
    // a single chain up to finish. A key renamed here must be renamed in json_of as well; the
    // compiler does not see the link between the two strings.
    return ObjectReader(value, "struct ServerInfo")
        .required("provider", out.provider)
        .required("product", out.product)
        .required("version", out.version)
        .optional("identity", out.identity)
        .finish();
}

ordered_json json_of(const Node& value)
{
    auto form = ordered_json::object();
    form["name"] = value_of(value.name);
    form["status"] = value_of(value.status);
    form["cpu_count"] = value_of(value.cpu_count);
    form["cpu_usage"] = value_of(value.cpu_usage);
    form["mem_used"] = value_of(value.mem_used);
    form["mem_total"] = value_of(value.mem_total);
    form["uptime"] = value_of(value.uptime);
    return form;
}

JsonResult<void> read_value(const json& value, Node& out)
{
    // Only name and status are required. The five figures are optional, so a node can be described
    // when its measurements are not known.
    return ObjectReader(value, "struct Node")
        .required("name", out.name)
        .required("status", out.status)
        .optional("cpu_count", out.cpu_count)
        .optional("cpu_usage", out.cpu_usage)
        .optional("mem_used", out.mem_used)
        .optional("mem_total", out.mem_total)
        .optional("uptime", out.uptime)
        .finish();
}

ordered_json json_of(const GuestRef& value)
{
    auto form = ordered_json::object();
    form["node"] = value_of(value.node);
    form["kind"] = value_of(value.kind);
    form["id"] = value_of(value.id);
    return form;
}

JsonResult<void> read_value(const json& value, GuestRef& out)
{
    // The three parts are required together: a reference that lacks one of them is an error and
    // not a partly filled GuestRef.
    return ObjectReader(value, "struct GuestRef")
        .required("node", out.node)
        .required("kind", out.kind)
        .required("id", out.id)
        .finish();
}

ordered_json json_of(const Guest& value)
{
    // Sixteen keys are written whatever the guest's state; figures that are not set appear as null
    // and can be told from a measured 0.
    auto form = ordered_json::object();
    form["guest"] = value_of(value.guest);
    form["name"] = value_of(value.name);
    form["state"] = value_of(value.state);
    form["is_template"] = value_of(value.is_template);
    form["cpu_count"] = value_of(value.cpu_count);
    form["cpu_usage"] = value_of(value.cpu_usage);
    form["mem_used"] = value_of(value.mem_used);
    form["mem_max"] = value_of(value.mem_max);
    form["disk_max"] = value_of(value.disk_max);
    form["net_in"] = value_of(value.net_in);
    form["net_out"] = value_of(value.net_out);
    form["disk_read"] = value_of(value.disk_read);
    form["disk_write"] = value_of(value.disk_write);
    form["uptime"] = value_of(value.uptime);
    form["tags"] = value_of(value.tags);
    form["lock"] = value_of(value.lock);
    return form;
}

JsonResult<void> read_value(const json& value, Guest& out)
{
    // Four fields are required: guest, state, is_template and tags. The other twelve are optional,
    // the name among them, so code that shows a guest has to cope with one that has no name.
    return ObjectReader(value, "struct Guest")
        .required("guest", out.guest)
        .optional("name", out.name)
        .required("state", out.state)
        .required("is_template", out.is_template)
        .optional("cpu_count", out.cpu_count)
        .optional("cpu_usage", out.cpu_usage)
        .optional("mem_used", out.mem_used)
        .optional("mem_max", out.mem_max)
        .optional("disk_max", out.disk_max)
        .optional("net_in", out.net_in)
        .optional("net_out", out.net_out)
        .optional("disk_read", out.disk_read)
        .optional("disk_write", out.disk_write)
        .optional("uptime", out.uptime)
        .required("tags", out.tags)
        .optional("lock", out.lock)
        .finish();
}

ordered_json json_of(const Storage& value)
{
    auto form = ordered_json::object();
    form["name"] = value_of(value.name);
    form["node"] = value_of(value.node);
    form["kind"] = value_of(value.kind);
    form["content"] = value_of(value.content);
    form["active"] = value_of(value.active);
    form["shared"] = value_of(value.shared);
    form["total"] = value_of(value.total);
    form["used"] = value_of(value.used);
    return form;
}

JsonResult<void> read_value(const json& value, Storage& out)
{
    // active and shared are optional flags with three outcomes: true, false and not told. Reading
    // them as required, or taking a missing one for false, would lose the third.
    return ObjectReader(value, "struct Storage")
        .required("name", out.name)
        .required("node", out.node)
        .optional("kind", out.kind)
        .required("content", out.content)
        .optional("active", out.active)
        .optional("shared", out.shared)
        .optional("total", out.total)
        .optional("used", out.used)
        .finish();
}

ordered_json json_of(const Network& value)
{
    auto form = ordered_json::object();
    form["name"] = value_of(value.name);
    form["node"] = value_of(value.node);
    form["kind"] = value_of(value.kind);
    form["active"] = value_of(value.active);
    form["note"] = value_of(value.note);
    return form;
}

JsonResult<void> read_value(const json& value, Network& out)
{
    // As with a storage, a network that does not say whether it is active is accepted; name and
    // node are what it must have.
    return ObjectReader(value, "struct Network")
        .required("name", out.name)
        .required("node", out.node)
        .optional("kind", out.kind)
        .optional("active", out.active)
        .optional("note", out.note)
        .finish();
}

ordered_json json_of(const Media& value)
{
    auto form = ordered_json::object();
    form["kind"] = value_of(value.kind);
    form["node"] = value_of(value.node);
    form["store"] = value_of(value.store);
    form["id"] = value_of(value.id);
    form["name"] = value_of(value.name);
    form["size"] = value_of(value.size);
    return form;
}

JsonResult<void> read_value(const json& value, Media& out)
{
    // size is the one optional field. The others are required even where they may be empty, so an
    // empty text has to be sent as "" and not left out.
    return ObjectReader(value, "struct Media")
        .required("kind", out.kind)
        .required("node", out.node)
        .required("store", out.store)
        .required("id", out.id)
        .required("name", out.name)
        .optional("size", out.size)
        .finish();
}

ordered_json json_of(const GuestDisk& value)
{
    auto form = ordered_json::object();
    form["slot"] = value_of(value.slot);
    form["is_cd"] = value_of(value.is_cd);
    form["volume"] = value_of(value.volume);
    form["store"] = value_of(value.store);
    form["size"] = value_of(value.size);
    return form;
}

JsonResult<void> read_value(const json& value, GuestDisk& out)
{
    // A slot is described by its name and whether it is a CD; volume, store and size may be
    // absent, so an entry with nothing but those two keys is complete.
    return ObjectReader(value, "struct GuestDisk")
        .required("slot", out.slot)
        .required("is_cd", out.is_cd)
        .optional("volume", out.volume)
        .optional("store", out.store)
        .optional("size", out.size)
        .finish();
}

ordered_json json_of(const GuestCard& value)
{
    auto form = ordered_json::object();
    form["slot"] = value_of(value.slot);
    form["network"] = value_of(value.network);
    form["mac"] = value_of(value.mac);
    form["model"] = value_of(value.model);
    return form;
}

JsonResult<void> read_value(const json& value, GuestCard& out)
{
    // The slot alone is required, so a card can be listed without a network, an address or a
    // model.
    return ObjectReader(value, "struct GuestCard")
        .required("slot", out.slot)
        .optional("network", out.network)
        .optional("mac", out.mac)
        .optional("model", out.model)
        .finish();
}

ordered_json json_of(const GuestHardware& value)
{
    // Nested lists need no loop here: value_of walks them and calls json_of for the records they
    // hold, which in turn run through value_of for their own fields.
    auto form = ordered_json::object();
    form["guest"] = value_of(value.guest);
    form["name"] = value_of(value.name);
    form["description"] = value_of(value.description);
    form["cpus"] = value_of(value.cpus);
    form["memory"] = value_of(value.memory);
    form["autostart"] = value_of(value.autostart);
    form["disks"] = value_of(value.disks);
    form["cards"] = value_of(value.cards);
    form["cpu_type"] = value_of(value.cpu_type);
    form["cpu_types"] = value_of(value.cpu_types);
    form["boot"] = value_of(value.boot);
    form["boot_choices"] = value_of(value.boot_choices);
    return form;
}

JsonResult<void> read_value(const json& value, GuestHardware& out)
{
    // The required fields go beyond guest: disks, cards, cpu_types, boot and boot_choices must be
    // present as well. A list without entries meets this, since value_of writes it as [].
    return ObjectReader(value, "struct GuestHardware")
        .required("guest", out.guest)
        .optional("name", out.name)
        .optional("description", out.description)
        .optional("cpus", out.cpus)
        .optional("memory", out.memory)
        .optional("autostart", out.autostart)
        .required("disks", out.disks)
        .required("cards", out.cards)
        .optional("cpu_type", out.cpu_type)
        .required("cpu_types", out.cpu_types)
        .required("boot", out.boot)
        .required("boot_choices", out.boot_choices)
        .finish();
}

ordered_json json_of(const GuestConfig& value)
{
    auto form = ordered_json::object();
    form["guest"] = value_of(value.guest);
    form["settings"] = value_of(value.settings);
    form["pending"] = value_of(value.pending);
    return form;
}

JsonResult<void> read_value(const json& value, GuestConfig& out)
{
    // settings and pending are both required, so a configuration with nothing pending still has to
    // carry the key.
    return ObjectReader(value, "struct GuestConfig")
        .required("guest", out.guest)
        .required("settings", out.settings)
        .required("pending", out.pending)
        .finish();
}

ordered_json json_of(const Snapshot& value)
{
    auto form = ordered_json::object();
    form["name"] = value_of(value.name);
    form["description"] = value_of(value.description);
    form["time"] = value_of(value.time);
    form["parent"] = value_of(value.parent);
    // The key is includes_memory here but include_memory in SnapshotRequest, so the two forms
    // cannot be exchanged.
    form["includes_memory"] = value_of(value.includes_memory);
    return form;
}

JsonResult<void> read_value(const json& value, Snapshot& out)
{
    // A snapshot needs only its name. includes_memory is optional, which keeps "not told" apart
    // from a snapshot known to be without memory.
    return ObjectReader(value, "struct Snapshot")
        .required("name", out.name)
        .optional("description", out.description)
        .optional("time", out.time)
        .optional("parent", out.parent)
        .optional("includes_memory", out.includes_memory)
        .finish();
}

ordered_json json_of(const TaskInfo& value)
{
    auto form = ordered_json::object();
    form["id"] = value_of(value.id);
    form["node"] = value_of(value.node);
    form["kind"] = value_of(value.kind);
    form["target"] = value_of(value.target);
    form["user"] = value_of(value.user);
    // started and ended are written as null while they are not set, so a reader looks at the value
    // and not at whether the key exists.
    form["started"] = value_of(value.started);
    form["ended"] = value_of(value.ended);
    form["state"] = value_of(value.state);
    return form;
}

JsonResult<void> read_value(const json& value, TaskInfo& out)
{
    // state is required although both times are optional: how a task stands is told by its state,
    // not worked out from whether ended is there.
    return ObjectReader(value, "struct TaskInfo")
        .required("id", out.id)
        .required("node", out.node)
        .required("kind", out.kind)
        .optional("target", out.target)
        .optional("user", out.user)
        .optional("started", out.started)
        .optional("ended", out.ended)
        .required("state", out.state)
        .finish();
}

ordered_json json_of(const BackupRef& value)
{
    auto form = ordered_json::object();
    form["store"] = value_of(value.store);
    form["node"] = value_of(value.node);
    form["id"] = value_of(value.id);
    return form;
}

JsonResult<void> read_value(const json& value, BackupRef& out)
{
    // node is optional in a backup's reference, unlike in GuestRef, so code that takes a BackupRef
    // must handle one with just a store and an id.
    return ObjectReader(value, "struct BackupRef")
        .required("store", out.store)
        .optional("node", out.node)
        .required("id", out.id)
        .finish();
}

ordered_json json_of(const Backup& value)
{
    auto form = ordered_json::object();
    form["backup"] = value_of(value.backup);
    form["guest_kind"] = value_of(value.guest_kind);
    form["guest_id"] = value_of(value.guest_id);
    form["guest_name"] = value_of(value.guest_name);
    form["time"] = value_of(value.time);
    form["size"] = value_of(value.size);
    form["format"] = value_of(value.format);
    form["notes"] = value_of(value.notes);
    // protected is a C++ keyword, so the member ends in an underscore while the JSON key does not.
    // The reader below makes the same switch.
    form["protected"] = value_of(value.protected_);
    form["verified"] = value_of(value.verified);
    form["encrypted"] = value_of(value.encrypted);
    form["owner"] = value_of(value.owner);
    return form;
}

JsonResult<void> read_value(const json& value, Backup& out)
{
    // Only the reference is required. What is known of the backup's guest, its size, its checks
    // and its owner may each be absent, so a backup can be listed from its reference alone.
    return ObjectReader(value, "struct Backup")
        .required("backup", out.backup)
        .optional("guest_kind", out.guest_kind)
        .optional("guest_id", out.guest_id)
        .optional("guest_name", out.guest_name)
        .optional("time", out.time)
        .optional("size", out.size)
        .optional("format", out.format)
        .optional("notes", out.notes)
        .optional("protected", out.protected_)
        .optional("verified", out.verified)
        .optional("encrypted", out.encrypted)
        .optional("owner", out.owner)
        .finish();
}

ordered_json json_of(const StoreProblem& value)
{
    auto form = ordered_json::object();
    form["store"] = value_of(value.store);
    form["node"] = value_of(value.node);
    form["problem"] = value_of(value.problem);
    return form;
}

JsonResult<void> read_value(const json& value, StoreProblem& out)
{
    // The store and node follow the same rule as in BackupRef, with node optional, so a problem
    // can be told for a store that is tied to no node.
    return ObjectReader(value, "struct StoreProblem")
        .required("store", out.store)
        .optional("node", out.node)
        .required("problem", out.problem)
        .finish();
}

ordered_json json_of(const BackupList& value)
{
    auto form = ordered_json::object();
    // Both lists are written even when empty. Stores that could not be read travel next to the
    // backups that were found, so a partial result is not taken for a full one.
    form["backups"] = value_of(value.backups);
    form["unread"] = value_of(value.unread);
    return form;
}

JsonResult<void> read_value(const json& value, BackupList& out)
{
    return ObjectReader(value, "struct BackupList")
        .required("backups", out.backups)
        .required("unread", out.unread)
        .finish();
}

ordered_json json_of(const MetricPoint& value)
{
    // One record serves different kinds of target, so it has keys for memory as well as plain used
    // and total. Those a point does not have are null, which leaves a gap in a series where 0
    // would look like a measurement.
    auto form = ordered_json::object();
    form["time"] = value_of(value.time);
    form["cpu"] = value_of(value.cpu);
    form["mem_used"] = value_of(value.mem_used);
    form["mem_total"] = value_of(value.mem_total);
    form["used"] = value_of(value.used);
    form["total"] = value_of(value.total);
    form["net_in"] = value_of(value.net_in);
    form["net_out"] = value_of(value.net_out);
    form["disk_read"] = value_of(value.disk_read);
    form["disk_write"] = value_of(value.disk_write);
    return form;
}

JsonResult<void> read_value(const json& value, MetricPoint& out)
{
    // time is the one required field; the nine figures are optional, so a point can hold nothing
    // but its time.
    return ObjectReader(value, "struct MetricPoint")
        .required("time", out.time)
        .optional("cpu", out.cpu)
        .optional("mem_used", out.mem_used)
        .optional("mem_total", out.mem_total)
        .optional("used", out.used)
        .optional("total", out.total)
        .optional("net_in", out.net_in)
        .optional("net_out", out.net_out)
        .optional("disk_read", out.disk_read)
        .optional("disk_write", out.disk_write)
        .finish();
}

ordered_json json_of(const MetricTarget& value)
{
    // Here the tag sits among the fields, unlike in adjacent_json, where the text has a key of its
    // own. A guest target gives {"what": "guest", "guest": {...}}. std::visit needs a call
    // operator for each alternative of the variant, so a new target type without one does not
    // compile; its tag must also be added to k_metric_target_tags and to the switch in read_value.
    struct Form {
        ordered_json operator()(const NodeTarget& target) const
        {
            auto form = ordered_json::object();
            form["what"] = "node";
            // The word node comes twice in this form: as the value of "what", and as the key that
            // holds the node's name.
            form["node"] = target.node;
            return form;
        }
        ordered_json operator()(const GuestTarget& target) const
        {
            auto form = ordered_json::object();
            form["what"] = "guest";
            form["guest"] = json_of(target.guest);
            return form;
        }
        ordered_json operator()(const StorageTarget& target) const
        {
            auto form = ordered_json::object();
            form["what"] = "storage";
            form["node"] = target.node;
            form["name"] = target.name;
            return form;
        }
    };
    return std::visit(Form {}, value);
}

JsonResult<void> read_value(const json& value, MetricTarget& out)
{
    // Reading takes two passes: the tag gives the index, then the same object is read again as the
    // variant it names. With "what" set to "guest" the index is 1 and the guest field is read
    // next.
    std::size_t index = 0;
    SW_TRY(
        ObjectReader(value, "internally tagged enum MetricTarget").tag("what", k_metric_target_tags, index).finish());
    // The branches differ in the variant they read.
    // NOLINTBEGIN(bugprone-branch-clone)
    switch (index) {
    case 0:
        return read_target_as<NodeTarget>(value, out);
    case 1:
        return read_target_as<GuestTarget>(value, out);
    // Index 2, storage, is what remains, since the tag list has three entries. A fourth tag would
    // also end up here until it gets a case of its own.
    default:
        return read_target_as<StorageTarget>(value, out);
    }
    // NOLINTEND(bugprone-branch-clone)
}

ordered_json json_of(const History& value)
{
    auto form = ordered_json::object();
    form["target"] = value_of(value.target);
    form["range"] = value_of(value.range);
    form["source"] = value_of(value.source);
    form["points"] = value_of(value.points);
    return form;
}

JsonResult<void> read_value(const json& value, History& out)
{
    // A history repeats which target, range and source it belongs to, and all four fields are
    // required, so the points are not accepted without knowing what they describe.
    return ObjectReader(value, "struct History")
        .required("target", out.target)
        .required("range", out.range)
        .required("source", out.source)
        .required("points", out.points)
        .finish();
}

ordered_json json_of(const CapabilityList& value)
{
    // The form is the bare list, with no object around it. value_of has to pick its list overload
    // here: the general one would call json_of for the same type and come straight back.
    return value_of(value);
}

ordered_json json_of(const ExtraDisk& value)
{
    auto form = ordered_json::object();
    form["store"] = value_of(value.store);
    form["size"] = value_of(value.size);
    return form;
}

JsonResult<void> read_value(const json& value, ExtraDisk& out)
{
    // Both fields are required: an extra disk has no default store or size to fall back on.
    return ObjectReader(value, "struct ExtraDisk").required("store", out.store).required("size", out.size).finish();
}

ordered_json json_of(const NewGuest& value)
{
    auto form = ordered_json::object();
    form["node"] = value_of(value.node);
    form["kind"] = value_of(value.kind);
    form["id"] = value_of(value.id);
    form["name"] = value_of(value.name);
    form["description"] = value_of(value.description);
    form["cpus"] = value_of(value.cpus);
    form["memory"] = value_of(value.memory);
    form["disk_store"] = value_of(value.disk_store);
    form["disk_size"] = value_of(value.disk_size);
    form["network"] = value_of(value.network);
    form["media"] = value_of(value.media);
    form["os"] = value_of(value.os);
    form["firmware"] = value_of(value.firmware);
    form["start"] = value_of(value.start);
    form["autostart"] = value_of(value.autostart);
    // The form carries the password itself and not a mask as debug_text of a ConsoleLink does,
    // because read_value takes it back from this key.
    form["password"] = value_of(value.password);
    form["extra_disks"] = value_of(value.extra_disks);
    form["extra_networks"] = value_of(value.extra_networks);
    form["import_disks"] = value_of(value.import_disks);
    form["import_bus"] = value_of(value.import_bus);
    return form;
}

JsonResult<void> read_value(const json& value, NewGuest& out)
{
    // The defaulted fields keep NewGuest's own defaults: linux, bios, off, empty.
    out = NewGuest {};
    // Three ways of reading meet in this chain. required fields must be given, optional ones may
    // stay unset, and defaulted ones keep the value set by the line above. That is why the reset
    // has to come first: otherwise an object used before would lend its old os or extra disks to
    // the new guest. The earlier content of out is gone even when the read fails.
    return ObjectReader(value, "struct NewGuest")
        .required("node", out.node)
        .required("kind", out.kind)
        .optional("id", out.id)
        .required("name", out.name)
        .optional("description", out.description)
        .required("cpus", out.cpus)
        .required("memory", out.memory)
        .required("disk_store", out.disk_store)
        .required("disk_size", out.disk_size)
        .optional("network", out.network)
        .optional("media", out.media)
        .defaulted("os", out.os)
        .defaulted("firmware", out.firmware)
        .defaulted("start", out.start)
        .defaulted("autostart", out.autostart)
        .optional("password", out.password)
        .defaulted("extra_disks", out.extra_disks)
        .defaulted("extra_networks", out.extra_networks)
        .defaulted("import_disks", out.import_disks)
        .optional("import_bus", out.import_bus)
        .finish();
}

ordered_json json_of(const GuestEdit& value)
{
    // Fields that are not set are written as null and not left out, so all seven keys appear in
    // the output.
    auto form = ordered_json::object();
    form["name"] = value_of(value.name);
    form["description"] = value_of(value.description);
    form["cpus"] = value_of(value.cpus);
    form["memory"] = value_of(value.memory);
    form["autostart"] = value_of(value.autostart);
    form["cpu_type"] = value_of(value.cpu_type);
    form["boot"] = value_of(value.boot);
    return form;
}

JsonResult<void> read_value(const json& value, GuestEdit& out)
{
    // No field is required, so an edit may name any part of the guest. An optional keeps a field
    // that was not given apart from one set to an empty value, such as a description of "".
    return ObjectReader(value, "struct GuestEdit")
        .optional("name", out.name)
        .optional("description", out.description)
        .optional("cpus", out.cpus)
        .optional("memory", out.memory)
        .optional("autostart", out.autostart)
        .optional("cpu_type", out.cpu_type)
        .optional("boot", out.boot)
        .finish();
}

ordered_json json_of(const CloneRequest& value)
{
    auto form = ordered_json::object();
    form["name"] = value_of(value.name);
    form["id"] = value_of(value.id);
    return form;
}

JsonResult<void> read_value(const json& value, CloneRequest& out)
{
    // The id may be left open for a clone, as for a NewGuest, while RestoreRequest requires one.
    return ObjectReader(value, "struct CloneRequest").required("name", out.name).optional("id", out.id).finish();
}

ordered_json json_of(const SnapshotRequest& value)
{
    auto form = ordered_json::object();
    form["name"] = value_of(value.name);
    form["description"] = value_of(value.description);
    form["include_memory"] = value_of(value.include_memory);
    return form;
}

JsonResult<void> read_value(const json& value, SnapshotRequest& out)
{
    // include_memory is required here, so whoever asks for a snapshot must decide it; in a
    // Snapshot the matching field may be unknown.
    return ObjectReader(value, "struct SnapshotRequest")
        .required("name", out.name)
        .optional("description", out.description)
        .required("include_memory", out.include_memory)
        .finish();
}

ordered_json json_of(const BackupRequest& value)
{
    auto form = ordered_json::object();
    form["store"] = value_of(value.store);
    form["mode"] = value_of(value.mode);
    form["notes"] = value_of(value.notes);
    return form;
}

JsonResult<void> read_value(const json& value, BackupRequest& out)
{
    // The mode has no default: a request without one is an error, and only the notes may be left
    // out.
    return ObjectReader(value, "struct BackupRequest")
        .required("store", out.store)
        .required("mode", out.mode)
        .optional("notes", out.notes)
        .finish();
}

ordered_json json_of(const RestoreRequest& value)
{
    auto form = ordered_json::object();
    form["node"] = value_of(value.node);
    form["id"] = value_of(value.id);
    form["store"] = value_of(value.store);
    return form;
}

JsonResult<void> read_value(const json& value, RestoreRequest& out)
{
    // The store is optional, so a restore can be asked for without naming where the disks go; node
    // and id must be given.
    return ObjectReader(value, "struct RestoreRequest")
        .required("node", out.node)
        .required("id", out.id)
        .optional("store", out.store)
        .finish();
}

ordered_json json_of(const ProviderError& value)
{
    // Only the kind, by its name, and the text are part of the form. A ProviderError's end, task
    // and advice do not travel with it, so code that needs them has to use the error before it is
    // turned into JSON.
    auto form = ordered_json::object();
    form["kind"] = text_of(error_kind_name(value.kind));
    form["text"] = value.text;
    return form;
}

JsonResult<void> read_value(const json& value, ProviderError& out)
{
    // end, task and advice are not touched: a fresh ProviderError keeps its defaults, with end at
    // not_made, and one used before keeps what it had.
    return ObjectReader(value, "struct ProviderError").required("kind", out.kind).required("text", out.text).finish();
}

} // namespace stallwick::provider
