/*
 * Turns records and assembled documents into JSON text. The json_of functions build ordered_json
 * objects whose insertion order becomes the declared order in the output, and Writer walks such a
 * value recursively, appending its text to one string. The print_json overloads end in
 * print_typed, which keeps that order; only the one for backup lists streams its records through
 * print_records instead. print_json_value sorts the keys at every level. The depth is handed down
 * with each value, so a fragment written alone at the right depth looks the same as it would
 * inside the whole document.
 */
#include "cli/json_output.hpp"

#include "core/json_string.hpp"
#include "platform/text.hpp"
#include "provider-api/json_forms.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string_view>

namespace stallwick::cli {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Changes only the blanks and line breaks; escapes, number forms and member order are the same in
// both layouts.
enum class Layout : unsigned char { pretty, compact };

// Writes nlohmann's values of either object kind. Members are reordered only
// when asked; a plain json object is already in ascending key order.
template <class Json> class Writer {
public:
    // Keeps a reference to `out` and appends to it, so the string must outlive the writer, and
    // text already in it stays in front.
    Writer(std::string& out, KeyOrder order, Layout layout)
        : m_out(out)
        , m_order(order)
        , m_layout(layout)
    {
    }

    // Writes no indentation before the value: the caller has already put it in place. `depth` is
    // the level of the value itself and counts only for the lines inside it and its closing
    // bracket. In {"a": [1]} written at depth 0, the 1 stands at depth 2, behind four blanks, and
    // the ] at depth 1, behind two.
    void value(const Json& value, int depth)
    {
        switch (value.type()) {
        case nlohmann::json::value_t::object:
            object(value, depth);
            return;
        case nlohmann::json::value_t::array:
            array(value, depth);
            return;
        case nlohmann::json::value_t::string:
            core::append_json_string(m_out, value.template get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::boolean:
            m_out += value.template get<bool>() ? "true" : "false";
            return;
        case nlohmann::json::value_t::number_integer:
            m_out += std::to_string(value.template get<std::int64_t>());
            return;
        // Unsigned numbers need a case of their own, because values above 9223372036854775807 do
        // not fit the signed type used above.
        case nlohmann::json::value_t::number_unsigned:
            m_out += std::to_string(value.template get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_float:
            m_out += json_float_text(value.template get<double>());
            return;
        default:
            // null, and the binary and discarded values our records never hold.
            m_out += "null";
            return;
        }
    }

private:
    using Member = std::pair<const std::string*, const Json*>;

    // Collects pointers to the keys and members instead of copies, so the result is good only
    // while `object` stays alive and unchanged.
    std::vector<Member> members_of(const Json& object) const
    {
        std::vector<Member> members;
        members.reserve(object.size());
        for (const auto& [key, member] : object.items())
            members.emplace_back(&key, &member);
        if (m_order == KeyOrder::ascending) {
            // std::string compares as unsigned bytes.
            std::stable_sort(
                members.begin(), members.end(), [](const Member& a, const Member& b) { return *a.first < *b.first; });
        }
        return members;
    }

    void object(const Json& object, int depth)
    {
        // Without this early return the pretty layout would put a line break between the braces,
        // since close() starts a new line there.
        if (object.empty()) {
            m_out += "{}";
            return;
        }
        m_out += '{';
        bool first = true;
        for (const auto& [key, member] : members_of(object)) {
            separate(first, depth + 1);
            core::append_json_string(m_out, *key);
            m_out += m_layout == Layout::pretty ? ": " : ":";
            value(*member, depth + 1);
        }
        close(depth, '}');
    }

    void array(const Json& array, int depth)
    {
        if (array.empty()) {
            m_out += "[]";
            return;
        }
        m_out += '[';
        bool first = true;
        for (const auto& element : array) {
            separate(first, depth + 1);
            value(element, depth + 1);
        }
        close(depth, ']');
    }

    // Called ahead of an element, with the element's depth and not the container's. The comma goes
    // before the line break, so it ends the previous line, and no element has to know whether it
    // is the last.
    void separate(bool& first, int depth)
    {
        if (!first)
            m_out += ',';
        first = false;
        if (m_layout == Layout::pretty)
            new_line(depth);
    }

    // `depth` is the container's own level, one less than that of its elements, so the bracket
    // lines up with the line the container began on.
    void close(int depth, char bracket) // NOLINT(bugprone-easily-swappable-parameters): a char is no depth
    {
        if (m_layout == Layout::pretty)
            new_line(depth);
        m_out += bracket;
    }

    void new_line(int depth)
    {
        m_out += '\n';
        m_out.append(static_cast<std::size_t>(depth) * 2, ' ');
    }

    std::string& m_out;
    KeyOrder m_order;
    Layout m_layout;
};

template <class Json> std::string write(const Json& document, KeyOrder order, Layout layout)
{
    std::string out;
    Writer<Json>(out, order, layout).value(document, 0);
    return out;
}

// The unqualified json_of finds the form of a connection profile in this namespace and those of
// provider records through the namespace of their type. Starting from array() matters for an empty
// list: a default-made value would print as null instead of [].
template <class T> ordered_json array_of(const std::vector<T>& records)
{
    auto array = ordered_json::array();
    for (const auto& record : records)
        array.push_back(json_of(record));
    return array;
}

// Holds the whole document and its whole text in memory before the stream gets them, which is why
// long lists go through print_records.
void print_typed(std::ostream& out, const ordered_json& document)
{
    out << pretty_json(document, KeyOrder::as_built) << '\n';
}

// The same break and indentation as Writer::new_line, for text put together outside a Writer. The
// two must stay alike, or streamed lists would be laid out differently from the rest.
void append_new_line(std::string& out, int depth)
{
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// A list of records at `depth` of a typed document, written as the whole document's writer
// would write it, but one record at a time: a list of many records never becomes one
// document, nor one text.
template <class T> void print_records(std::ostream& out, const std::vector<T>& records, int depth)
{
    if (records.empty()) {
        out << "[]";
        return;
    }
    out << '[';
    std::string text;
    // With two records at depth 1, a break and four blanks go before each record, a comma precedes
    // the second break, and after the loop come a break, two blanks and the bracket. The text is
    // cleared on every turn, so it holds one record at a time.
    for (std::size_t i = 0; i < records.size(); ++i) {
        text.clear();
        if (i > 0)
            text += ',';
        append_new_line(text, depth + 1);
        Writer<ordered_json>(text, KeyOrder::as_built, Layout::pretty).value(json_of(records[i]), depth + 1);
        out << text;
    }
    text.clear();
    append_new_line(text, depth);
    out << text << ']';
}

} // namespace

std::string pretty_json(const ordered_json& document, KeyOrder order)
{
    return write(document, order, Layout::pretty);
}

// Sorting changes nothing here, as the keys of a plain json object are sorted already.
std::string pretty_json(const json& document)
{
    return write(document, KeyOrder::ascending, Layout::pretty);
}

std::string compact_json(const ordered_json& document, KeyOrder order)
{
    return write(document, order, Layout::compact);
}

// Works in two steps: std::to_chars finds the digits and the exponent, then one of four layouts
// places the decimal point.
std::string json_float_text(double value)
{
    if (!std::isfinite(value))
        return "null";
    // The shortest digits that read back as the same value, as "d.ddde±xx",
    // laid out again: plain decimals for exponents -5 to 15, else d.ddde<x>.
    char buffer[64];
    // Given no precision, to_chars picks the shortest digits that read back the same. That takes
    // at most 24 characters for a double, as in -1.7976931348623157e+308, so the buffer is large
    // enough for every finite value.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
    const std::size_t e = scientific.find('e');
    // Drops the sign and the point: -12.5 arrives as -1.25e+01 and leaves the digits 125 with
    // exponent 1.
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (text::is_ascii_digit(c))
            digits += c;
    }
    // from_chars accepts a leading minus but no plus; with the plus left in place the exponent
    // would stay 0.
    std::string_view exponent_text = scientific.substr(e + 1);
    if (exponent_text.front() == '+')
        exponent_text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1; // digits before the decimal point
    // signbit also sees the sign of a negative zero, which a comparison with 0 would miss; it is
    // written as -0.0.
    std::string out = std::signbit(value) ? "-" : "";
    // Whole values: 1500 has the digits 15 and point 4, so two zeros are added and the text is
    // 1500.0. 1e15 has point 16 and is still written out, while 1e16 has point 17 and goes to the
    // last layout.
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        // The point falls inside the digits: 12.5 has the digits 125 and point 2. The case where
        // the point reaches the end of the digits was taken above, so something follows the dot.
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        // 0.00001 has exponent -5 and point -4, so four zeros stand between the dot and the 1.
        // 0.000001 has point -5 and goes to the last layout.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        // A single digit gets no dot, so 1e16 stays as it is, while the digits 15 with exponent -7
        // become 1.5e-7. to_string adds neither a plus nor leading zeros to the exponent.
        out += digits.front();
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(exponent);
    }
    return out;
}

ordered_json json_of(const core::ConnectionProfile& profile)
{
    auto form = ordered_json::object();
    form["name"] = profile.name;
    form["provider"] = provider::json_of(profile.provider);
    form["host"] = profile.host;
    form["port"] = profile.port;
    form["user"] = profile.user;
    // An unset fingerprint or uri leaves out its key altogether, unlike the unset values in the
    // rules below, which keep their key and become null.
    if (profile.fingerprint)
        form["fingerprint"] = *profile.fingerprint;
    form["read_only"] = profile.read_only;
    if (profile.uri)
        form["uri"] = *profile.uri;
    return form;
}

// The order of these members shows only when the answer is written as built; with ascending keys
// it becomes capabilities, read_only, server.
ordered_json info_answer_json(
    const provider::ServerInfo& server, bool read_only, const provider::CapabilityList& capabilities)
{
    auto answer = ordered_json::object();
    answer["server"] = provider::json_of(server);
    answer["read_only"] = read_only;
    answer["capabilities"] = provider::json_of(capabilities);
    return answer;
}

ordered_json change_answer_json(const provider::TaskInfo& task, const std::optional<provider::Guest>& guest)
{
    auto answer = ordered_json::object();
    answer["task"] = provider::json_of(task);
    // The key stays when there is no guest, so the answer has the same two members either way.
    answer["guest"] = guest ? provider::json_of(*guest) : ordered_json(nullptr);
    return answer;
}

namespace {

// An unset limit keeps its key and becomes null. Wrapping both sides in ordered_json gives the
// conditional a single type.
ordered_json json_of_level(const metrics::Level& level)
{
    auto form = ordered_json::object();
    form["warning"] = level.warning ? ordered_json(*level.warning) : ordered_json(nullptr);
    form["critical"] = level.critical ? ordered_json(*level.critical) : ordered_json(nullptr);
    form["minutes"] = level.minutes;
    return form;
}

} // namespace

ordered_json json_of(const metrics::Rules& rules)
{
    auto form = ordered_json::object();
    form["host_down"] = rules.host_down;
    form["guest_stopped"] = rules.guest_stopped;
    form["unreachable"] = rules.unreachable;
    form["host_cpu"] = json_of_level(rules.host_cpu);
    form["host_memory"] = json_of_level(rules.host_memory);
    form["storage"] = json_of_level(rules.storage);
    form["guest_cpu"] = json_of_level(rules.guest_cpu);
    form["guest_memory"] = json_of_level(rules.guest_memory);
    form["backup_overdue_days"]
        = rules.backup_overdue_days ? ordered_json(*rules.backup_overdue_days) : ordered_json(nullptr);
    return form;
}

// Fields are named one by one, so a new field of core::Sending does not reach the output until it
// is added here.
ordered_json json_of(const core::Sending& sending)
{
    auto email = ordered_json::object();
    email["on"] = sending.email.on;
    email["server"] = sending.email.server;
    email["port"] = sending.email.port;
    email["security"] = sending.email.security;
    email["user"] = sending.email.user;
    email["from"] = sending.email.from;
    email["to"] = sending.email.to;
    auto webhook = ordered_json::object();
    webhook["on"] = sending.webhook.on;
    // The address is passed through shown_web_address and not copied as stored; keep it that way,
    // since this form is meant to be printed.
    webhook["url"] = core::shown_web_address(sending.webhook.url);
    // Each name becomes a key with its `until` as the value. Starting from object() makes an empty
    // set print as {} instead of null.
    auto quiet = ordered_json::object();
    for (const auto& [name, until] : sending.quiet)
        quiet[name] = until;
    auto form = ordered_json::object();
    form["email"] = std::move(email);
    form["webhook"] = std::move(webhook);
    form["quiet"] = std::move(quiet);
    return form;
}

ordered_json json_of(const core::Timed& entry)
{
    auto form = ordered_json::object();
    form["connection"] = entry.connection;
    form["kind"] = entry.kind;
    form["format"] = entry.format;
    form["weekly"] = entry.weekly;
    form["weekday"] = entry.weekday;
    form["hour"] = entry.hour;
    form["folder"] = entry.folder;
    form["email"] = entry.email;
    form["last"] = entry.last;
    return form;
}

void print_json(std::ostream& out, const std::vector<metrics::Alert>& alerts)
{
    auto array = ordered_json::array();
    for (const auto& alert : alerts)
        array.push_back(metrics::json_of(alert));
    print_typed(out, array);
}

void print_json(std::ostream& out, const metrics::Rules& rules)
{
    print_typed(out, json_of(rules));
}

void print_json(std::ostream& out, const core::Sending& sending)
{
    print_typed(out, json_of(sending));
}

void print_json(std::ostream& out, const std::vector<core::Timed>& entries)
{
    auto array = ordered_json::array();
    for (const auto& entry : entries)
        array.push_back(json_of(entry));
    print_typed(out, array);
}

// clang-format off
void print_json(std::ostream& out, const std::vector<provider::Node>& nodes) { print_typed(out, array_of(nodes)); }
void print_json(std::ostream& out, const std::vector<provider::Guest>& guests) { print_typed(out, array_of(guests)); }
void print_json(std::ostream& out, const std::vector<provider::Storage>& storages) { print_typed(out, array_of(storages)); }
void print_json(std::ostream& out, const std::vector<provider::Network>& networks) { print_typed(out, array_of(networks)); }
void print_json(std::ostream& out, const std::vector<provider::Media>& media) { print_typed(out, array_of(media)); }
void print_json(std::ostream& out, const std::vector<provider::Snapshot>& snapshots) { print_typed(out, array_of(snapshots)); }
void print_json(std::ostream& out, const std::vector<provider::TaskInfo>& tasks) { print_typed(out, array_of(tasks)); }
void print_json(std::ostream& out, const std::vector<provider::GuestCard>& cards) { print_typed(out, array_of(cards)); }
void print_json(std::ostream& out, const provider::GuestHardware& hardware) { print_typed(out, provider::json_of(hardware)); }
void print_json(std::ostream& out, const provider::GuestConfig& config) { print_typed(out, provider::json_of(config)); }
void print_json(std::ostream& out, const provider::History& history) { print_typed(out, provider::json_of(history)); }
void print_json(std::ostream& out, const std::vector<core::ConnectionProfile>& profiles) { print_typed(out, array_of(profiles)); }
// clang-format on

void print_json(std::ostream& out, const provider::BackupList& backups)
{
    // The record's own form gives the members and their order; only its list of backups,
    // which may be tens of thousands long, is written record by record.
    const auto form = provider::json_of(provider::BackupList { {}, backups.unread });
    // From here the braces, commas and breaks are written by hand and have to match what Writer
    // produces: members at depth 1, the closing brace at depth 0.
    out << '{';
    bool first = true;
    std::string text;
    for (const auto& [key, member] : form.items()) {
        text.clear();
        if (!first)
            text += ',';
        first = false;
        append_new_line(text, 1);
        core::append_json_string(text, key);
        text += ": ";
        if (key != "backups")
            Writer<ordered_json>(text, KeyOrder::as_built, Layout::pretty).value(member, 1);
        // The key must reach the stream before print_records runs, because that function writes to
        // the stream directly. The form was built with an empty list, so its own value for
        // "backups" is passed over and the real records take its place.
        out << text;
        if (key == "backups")
            print_records(out, backups.backups, 1);
    }
    out << "\n}\n";
}

void print_json_value(std::ostream& out, const ordered_json& document)
{
    out << pretty_json(document, KeyOrder::ascending) << '\n';
}

void print_json_value(std::ostream& out, const json& document)
{
    out << pretty_json(document) << '\n';
}

} // namespace stallwick::cli
