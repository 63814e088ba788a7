/*
 * Writes records as JSON text into a JsonText that the caller passes down by reference, so nothing
 * is built in between. Each record's write_value opens an object, hands its members to
 * write_member and closes the object; write_member puts the key and calls the write_value that
 * fits the member's type, which is how nested records, lists and optional values are reached. The
 * text comes out in the order of the calls, so begin and end must pair up and the order of the
 * lines is part of the result. The three functions at the end assemble whole answers: they size
 * the buffer, write one outer object and take the finished string.
 */
#include "ffi/answer_text.hpp"

#include <optional>
#include <type_traits>

namespace stallwick::ffi {

// Every record below lists its members in ascending byte order of their
// keys, which is the order the sent text must have; JsonText checks it in
// builds with assertions.

namespace {

// The integer template in the header does not accept enumerations, so each one needs an overload
// of its own that comes here. A new enumeration therefore needs a line below and a declaration in
// the header.
template <class Kind> void write_enum(JsonText& out, Kind value)
{
    out.text(provider::enum_text(value));
}

// {tag: variant} or, for the one variant that carries a text (and one that carries it when it
// is not empty), {content: text, tag: variant}.
template <class Kind>
void write_adjacent(JsonText& out, std::string_view tag, std::string_view content, Kind carrier, Kind kind,
    const std::string& data, std::optional<std::type_identity_t<Kind>> carrier_when_said = std::nullopt)
{
    out.begin_object();
    // The carrier writes its text even when that is empty; carrier_when_said writes it only when
    // there is something to say. Left at its default, carrier_when_said is an empty optional,
    // which compares unequal to every kind, so the second half is then false. Any text held by
    // another kind is dropped.
    const bool carries = kind == carrier || (kind == carrier_when_said && !data.empty());
    // The content key sorts before the tag in all three forms ("detail" <
    // "state", "reason" < "support").
    if (carries)
        write_member(out, content, data);
    // The tag is written for every kind, so a reader can decide on it first and then look for the
    // content.
    out.key(tag);
    write_enum(out, kind);
    out.end_object();
}

} // namespace

void write_value(JsonText& out, const std::string& value)
{
    out.text(value);
}

// Separate from the integer template, which excludes bool so that a truth value is not written as
// a whole number.
void write_value(JsonText& out, bool value)
{
    out.truth(value);
}

void write_value(JsonText& out, double value)
{
    out.reading(value);
}

// clang-format off
void write_value(JsonText& out, provider::GuestKind value) { write_enum(out, value); }
void write_value(JsonText& out, provider::NodeStatus value) { write_enum(out, value); }
void write_value(JsonText& out, provider::MediaKind value) { write_enum(out, value); }
void write_value(JsonText& out, provider::Verified value) { write_enum(out, value); }
void write_value(JsonText& out, provider::HistorySource value) { write_enum(out, value); }
void write_value(JsonText& out, provider::Range value) { write_enum(out, value); }
void write_value(JsonText& out, provider::Capability value) { write_enum(out, value); }
// clang-format on

void write_value(JsonText& out, const provider::PowerState& value)
{
    // Only the kind other sends its detail; for the remaining kinds the object holds the state
    // alone.
    write_adjacent(out, "state", "detail", provider::PowerState::Kind::other, value.kind, value.detail);
}

void write_value(JsonText& out, const provider::TaskState& value)
{
    // An unknown outcome says why when that is known.
    write_adjacent(out, "state", "detail", provider::TaskState::Kind::failed, value.kind, value.detail,
        provider::TaskState::Kind::unknown);
}

// A restricted support always has a reason key, if need be with an empty text. No second carrier
// is given, so other kinds send no reason even when one is set.
void write_value(JsonText& out, const provider::Support& value)
{
    write_adjacent(out, "support", "reason", provider::Support::Kind::restricted, value.kind, value.reason);
}

void write_value(JsonText& out, const provider::GuestRef& value)
{
    out.begin_object();
    write_member(out, "id", value.id);
    write_member(out, "kind", value.kind);
    write_member(out, "node", value.node);
    out.end_object();
}

// No member is skipped on a condition: an optional without a value is written as null by its
// template, so the set of keys is the same for every node.
void write_value(JsonText& out, const provider::Node& value)
{
    out.begin_object();
    write_member(out, "cpu_count", value.cpu_count);
    write_member(out, "cpu_usage", value.cpu_usage);
    write_member(out, "mem_total", value.mem_total);
    write_member(out, "mem_used", value.mem_used);
    write_member(out, "name", value.name);
    write_member(out, "status", value.status);
    write_member(out, "uptime", value.uptime);
    out.end_object();
}

// A new member has to go in at its sorted place, not at the end: a key "node", for example, would
// belong between "net_out" and "state".
void write_value(JsonText& out, const provider::Guest& value)
{
    out.begin_object();
    write_member(out, "cpu_count", value.cpu_count);
    write_member(out, "cpu_usage", value.cpu_usage);
    write_member(out, "disk_max", value.disk_max);
    write_member(out, "disk_read", value.disk_read);
    write_member(out, "disk_write", value.disk_write);
    write_member(out, "guest", value.guest);
    write_member(out, "is_template", value.is_template);
    write_member(out, "lock", value.lock);
    write_member(out, "mem_max", value.mem_max);
    write_member(out, "mem_used", value.mem_used);
    write_member(out, "name", value.name);
    write_member(out, "net_in", value.net_in);
    write_member(out, "net_out", value.net_out);
    write_member(out, "state", value.state);
    write_member(out, "tags", value.tags);
    write_member(out, "uptime", value.uptime);
    out.end_object();
}

void write_value(JsonText& out, const provider::Storage& value)
{
    out.begin_object();
    write_member(out, "active", value.active);
    write_member(out, "content", value.content);
    write_member(out, "kind", value.kind);
    write_member(out, "name", value.name);
    write_member(out, "node", value.node);
    write_member(out, "shared", value.shared);
    write_member(out, "total", value.total);
    write_member(out, "used", value.used);
    out.end_object();
}

void write_value(JsonText& out, const provider::Network& value)
{
    out.begin_object();
    write_member(out, "active", value.active);
    write_member(out, "kind", value.kind);
    write_member(out, "name", value.name);
    write_member(out, "node", value.node);
    write_member(out, "note", value.note);
    out.end_object();
}

void write_value(JsonText& out, const provider::Media& value)
{
    out.begin_object();
    write_member(out, "id", value.id);
    write_member(out, "kind", value.kind);
    write_member(out, "name", value.name);
    write_member(out, "node", value.node);
    write_member(out, "size", value.size);
    write_member(out, "store", value.store);
    out.end_object();
}

void write_value(JsonText& out, const provider::GuestDisk& value)
{
    out.begin_object();
    write_member(out, "is_cd", value.is_cd);
    write_member(out, "size", value.size);
    write_member(out, "slot", value.slot);
    write_member(out, "store", value.store);
    write_member(out, "volume", value.volume);
    out.end_object();
}

void write_value(JsonText& out, const provider::GuestCard& value)
{
    out.begin_object();
    write_member(out, "mac", value.mac);
    write_member(out, "model", value.model);
    write_member(out, "network", value.network);
    write_member(out, "slot", value.slot);
    out.end_object();
}

void write_value(JsonText& out, const provider::GuestHardware& value)
{
    out.begin_object();
    write_member(out, "autostart", value.autostart);
    write_member(out, "boot", value.boot);
    write_member(out, "boot_choices", value.boot_choices);
    write_member(out, "cards", value.cards);
    // Byte order decides here: "cpu_type" is a prefix of "cpu_types" and so comes first, and both
    // precede "cpus" because the underscore (0x5F) is lower than the letter s (0x73).
    write_member(out, "cpu_type", value.cpu_type);
    write_member(out, "cpu_types", value.cpu_types);
    write_member(out, "cpus", value.cpus);
    write_member(out, "description", value.description);
    write_member(out, "disks", value.disks);
    write_member(out, "guest", value.guest);
    write_member(out, "memory", value.memory);
    write_member(out, "name", value.name);
    out.end_object();
}

void write_value(JsonText& out, const provider::GuestConfig& value)
{
    out.begin_object();
    write_member(out, "guest", value.guest);
    write_member(out, "pending", value.pending);
    write_member(out, "settings", value.settings);
    out.end_object();
}

void write_value(JsonText& out, const provider::Snapshot& value)
{
    out.begin_object();
    write_member(out, "description", value.description);
    write_member(out, "includes_memory", value.includes_memory);
    write_member(out, "name", value.name);
    write_member(out, "parent", value.parent);
    write_member(out, "time", value.time);
    out.end_object();
}

void write_value(JsonText& out, const provider::TaskInfo& value)
{
    out.begin_object();
    write_member(out, "ended", value.ended);
    write_member(out, "id", value.id);
    write_member(out, "kind", value.kind);
    write_member(out, "node", value.node);
    write_member(out, "started", value.started);
    write_member(out, "state", value.state);
    write_member(out, "target", value.target);
    write_member(out, "user", value.user);
    out.end_object();
}

void write_value(JsonText& out, const provider::BackupRef& value)
{
    out.begin_object();
    write_member(out, "id", value.id);
    write_member(out, "node", value.node);
    write_member(out, "store", value.store);
    out.end_object();
}

void write_value(JsonText& out, const provider::Backup& value)
{
    out.begin_object();
    write_member(out, "backup", value.backup);
    write_member(out, "encrypted", value.encrypted);
    write_member(out, "format", value.format);
    write_member(out, "guest_id", value.guest_id);
    write_member(out, "guest_kind", value.guest_kind);
    write_member(out, "guest_name", value.guest_name);
    write_member(out, "notes", value.notes);
    write_member(out, "owner", value.owner);
    // protected is a C++ keyword, hence the underscore on the member. The key has none, and the
    // sorting goes by the key.
    write_member(out, "protected", value.protected_);
    write_member(out, "size", value.size);
    write_member(out, "time", value.time);
    write_member(out, "verified", value.verified);
    out.end_object();
}

void write_value(JsonText& out, const provider::StoreProblem& value)
{
    out.begin_object();
    write_member(out, "node", value.node);
    write_member(out, "problem", value.problem);
    write_member(out, "store", value.store);
    out.end_object();
}

void write_value(JsonText& out, const provider::BackupList& value)
{
    out.begin_object();
    write_member(out, "backups", value.backups);
    write_member(out, "unread", value.unread);
    out.end_object();
}

// Written once per point, so a key added here lengthens a history by its size times the number of
// points; k_record_bytes is the estimate to check along with it.
void write_value(JsonText& out, const provider::MetricPoint& value)
{
    out.begin_object();
    write_member(out, "cpu", value.cpu);
    write_member(out, "disk_read", value.disk_read);
    write_member(out, "disk_write", value.disk_write);
    write_member(out, "mem_total", value.mem_total);
    write_member(out, "mem_used", value.mem_used);
    write_member(out, "net_in", value.net_in);
    write_member(out, "net_out", value.net_out);
    write_member(out, "time", value.time);
    write_member(out, "total", value.total);
    write_member(out, "used", value.used);
    out.end_object();
}

void write_value(JsonText& out, const provider::MetricTarget& value)
{
    // Each overload writes the members of one alternative plus "what", which tells the reader
    // which alternative it was. std::visit requires a call for every alternative, so a new target
    // type does not compile until it has a form here. The operators can be const and still write,
    // because out is a reference.
    struct Form {
        JsonText& out;
        void operator()(const provider::NodeTarget& target) const
        {
            write_member(out, "node", target.node);
            // The literal goes to text directly: through write_member it would pick the bool
            // overload, as a pointer converts to bool before it converts to std::string.
            out.key("what");
            out.text("node");
        }
        void operator()(const provider::GuestTarget& target) const
        {
            write_member(out, "guest", target.guest);
            out.key("what");
            out.text("guest");
        }
        void operator()(const provider::StorageTarget& target) const
        {
            write_member(out, "name", target.name);
            write_member(out, "node", target.node);
            out.key("what");
            out.text("storage");
        }
    };
    // The braces are written outside the visit, so the overloads add members only, and "what"
    // sorts last in each of them.
    out.begin_object();
    std::visit(Form { out }, value);
    out.end_object();
}

// history_text writes these same four members itself, mixed with two more, so a member added here
// has to be added there too.
void write_value(JsonText& out, const provider::History& value)
{
    out.begin_object();
    write_member(out, "points", value.points);
    write_member(out, "range", value.range);
    write_member(out, "source", value.source);
    write_member(out, "target", value.target);
    out.end_object();
}

void write_value(JsonText& out, const metrics::Alert& value)
{
    out.begin_object();
    write_member(out, "acknowledged", value.acknowledged);
    write_member(out, "connection", value.connection);
    write_member(out, "id", value.id);
    write_member(out, "label", value.label);
    write_member(out, "raised", value.raised);
    // "resolved" and "resource" first differ at the fifth letter, where l comes before u.
    write_member(out, "resolved", value.resolved);
    write_member(out, "resource", value.resource);
    write_member(out, "rule", value.rule);
    // There is no write_value for the severity's type, so its key and text are written by hand.
    out.key("severity");
    out.text(metrics::to_text(value.severity));
    write_member(out, "text", value.text);
    out.end_object();
}

void write_value(JsonText& out, const core::ReportSection& value)
{
    out.begin_object();
    write_member(out, "columns", value.columns);
    write_member(out, "note", value.note);
    write_member(out, "rows", value.rows);
    write_member(out, "title", value.title);
    out.end_object();
}

// json_of for the same record lists the title first, as its tree is sorted later; here the order
// is final. The two must keep the same keys.
void write_value(JsonText& out, const core::Report& value)
{
    out.begin_object();
    write_member(out, "connection", value.connection);
    write_member(out, "generated", value.generated);
    write_member(out, "sections", value.sections);
    write_member(out, "title", value.title);
    out.end_object();
}

} // namespace stallwick::ffi

namespace stallwick::ffi {

namespace {

// Rough sizes of the written records, so the text is not copied while it grows.
constexpr std::size_t k_guest_bytes = 400;
// Used for nodes, storages and history points. The ten keys of a point, with quotes, colons,
// commas and braces but no spaces, take 106 bytes, which leaves 94 for its values.
constexpr std::size_t k_record_bytes = 200;

} // namespace

std::string inventory_text(const std::vector<provider::Node>& nodes, const std::vector<provider::Guest>& guests,
    const std::vector<provider::Storage>& storages)
{
    // With 50 guests, 4 nodes and 6 storages this asks for 50 * 400 + 10 * 200 + 64 = 22064 bytes.
    JsonText out(guests.size() * k_guest_bytes + (nodes.size() + storages.size()) * k_record_bytes + 64);
    out.begin_object();
    // The order follows the keys, not the parameters, where the nodes come first.
    write_member(out, "guests", guests);
    write_member(out, "nodes", nodes);
    write_member(out, "storages", storages);
    out.end_object();
    // take is called on an rvalue, so out is used up here; it has to come after the closing brace.
    return std::move(out).take();
}

std::string history_text(
    const provider::History& history, const std::optional<std::int64_t>& since, const std::string& csv)
{
    // The csv is counted by its real size, since it can outweigh the points: 70 points and 3000
    // bytes of csv give 14000 + 3000 + 256 = 17256.
    JsonText out(history.points.size() * k_record_bytes + csv.size() + 256);
    out.begin_object();
    write_member(out, "csv", csv);
    write_member(out, "points", history.points);
    write_member(out, "range", history.range);
    // An unset since is still sent, as null.
    write_member(out, "since", since);
    write_member(out, "source", history.source);
    write_member(out, "target", history.target);
    out.end_object();
    return std::move(out).take();
}

std::string report_text(
    const core::Report& report, const std::string& html, const std::string& csv, const std::string& json)
{
    // json is counted twice because it is written as a string inside JSON, where each of its
    // quotes gains a backslash: the 7 characters of {"a":1} become 9. For 40000 bytes of html,
    // 5000 of csv and 10000 of json the sum is 66024.
    JsonText out(html.size() + csv.size() + json.size() * 2 + 1024);
    out.begin_object();
    write_member(out, "csv", csv);
    write_member(out, "html", html);
    write_member(out, "json", json);
    // The report goes in as a nested object through its own write_value, while the three texts
    // before it are plain strings to the reader.
    write_member(out, "report", report);
    out.end_object();
    return std::move(out).take();
}

} // namespace stallwick::ffi
