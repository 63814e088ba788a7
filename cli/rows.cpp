/*
 * Turns records from the provider, core and metrics layers into text tables, a list of titles plus
 * one row of finished strings per record. Each table function takes a const vector and hands it,
 * with its titles and a small lambda, to one shared builder; the timetable alone runs its own
 * loop, because its rows are numbered. The lambdas fill their cells through small formatters,
 * which settle how an absent value, an odd number or a state reads, so that the same kind of value
 * looks alike in every table that uses them. Nothing is kept between calls and the records are not
 * changed.
 */
#include "cli/rows.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits>

namespace stallwick::cli {

using provider::enum_text;

namespace {

// A std::string is not made implicitly from a string_view, so the views that enum_text gives need
// this explicit step before they can stand in a braced row.
std::string text_of(std::string_view text)
{
    return std::string(text);
}

// One row per record, made by `row`, under the given titles.
template <class Record, class MakeRow>
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): titles first, records second, as in every table
TextTable table_of(std::vector<std::string> header, const std::vector<Record>& records, MakeRow row)
{
    // Titles and cells are matched by position alone. Nothing here compares their number, so a
    // column added, dropped or moved in a caller's title list needs the same change in its lambda.
    TextTable table { std::move(header), {} };
    table.rows.reserve(records.size());
    // Rows keep the order of the records; any sorting has to be done before the call.
    for (const auto& record : records)
        table.rows.push_back(row(record));
    return table;
}

std::string connection_host_cell(const core::ConnectionProfile& profile)
{
    // A port of 0 counts as not given and is left out. With host "h", port 22 and a URI "u" the
    // cell reads "h:22 u"; with port 0 it reads "h u", and without the URI just "h".
    if (profile.uri) {
        if (profile.port != 0)
            return fmt::format("{}:{} {}", profile.host, profile.port, *profile.uri);
        return fmt::format("{} {}", profile.host, *profile.uri);
    }
    if (profile.port != 0)
        return fmt::format("{}:{}", profile.host, profile.port);
    return profile.host;
}

std::string support_cell(const provider::Support& support)
{
    using Kind = provider::Support::Kind;
    switch (support.kind) {
    case Kind::supported:
        return "yes";
    case Kind::unsupported:
        return "no (the server has no such feature)";
    case Kind::restricted:
        return fmt::format("no ({})", support.reason);
    case Kind::notbuilt:
        return "not yet (Stallwick does not do this yet)";
    // Breaks out to the return below the switch, which also answers for a value that matches no
    // enumerator. With no default label, compilers can still warn when a new kind is not handled.
    case Kind::unknown:
        break;
    }
    return "unknown";
}

std::string storage_state_cell(std::optional<bool> active)
{
    // An absent state is spelled out here, while the network cell below shows a dash for the same
    // case.
    if (!active)
        return "unknown";
    return *active ? "available" : "not available";
}

std::string network_state_cell(std::optional<bool> active)
{
    if (!active)
        return "-";
    return *active ? "up" : "down";
}

std::string media_kind_cell(provider::MediaKind kind)
{
    // Whatever is not an ISO image reads as a template, so a further media kind would need its own
    // case here.
    return kind == provider::MediaKind::iso ? "CD image" : "template";
}

std::string verified_cell(std::optional<provider::Verified> verified)
{
    if (!verified)
        return "-";
    // Any result other than ok reads as FAILED; a backup with no result at all has already become
    // a dash.
    return *verified == provider::Verified::ok ? "ok" : "FAILED";
}

// The guest a backup belongs to; a name is shown only with its kind.
std::string backup_guest_cell(const provider::Backup& backup)
{
    // Without a kind only the id can appear, even if a name is known. With a kind the name wins
    // over the id, and a kind that has neither gives a dash instead of standing alone.
    if (!backup.guest_kind)
        return backup.guest_id.value_or("-");
    const std::string_view kind = enum_text(*backup.guest_kind);
    if (backup.guest_name)
        return fmt::format("{} {}", kind, *backup.guest_name);
    if (backup.guest_id)
        return fmt::format("{} {}", kind, *backup.guest_id);
    return "-";
}

} // namespace

std::string size_or_dash(std::optional<provider::Bytes> bytes)
{
    // Only an absent size becomes a dash. A size of 0 is a real reading and is formatted like any
    // other.
    return bytes ? provider::format_size(*bytes) : std::string("-");
}

std::string percent_cell(std::optional<double> fraction)
{
    if (!fraction)
        return "-";
    // Not-a-number, infinities and a share too large to be a percent are no reading.
    const double percent = *fraction * 100.0;
    // Tested after the multiplication on purpose: a finite fraction such as 1e307 overflows to
    // infinity only when multiplied by 100, and a test of the fraction itself would let it
    // through.
    if (!std::isfinite(percent))
        return "-";
    return fmt::format("{:.1f}%", percent);
}

std::string memory_pair(std::optional<provider::Bytes> used, std::optional<provider::Bytes> total)
{
    // Each half falls back by itself, so an unknown use beside a known total still shows the
    // total, and two unknowns give "- / -".
    return fmt::format("{} / {}", size_or_dash(used), size_or_dash(total));
}

std::string list_cell(const std::vector<std::string>& texts)
{
    // Joined without spaces, as in "web,prod". An empty list gives an empty cell, not a dash.
    return fmt::format("{}", fmt::join(texts, ","));
}

std::string yes_no_or_dash(std::optional<bool> flag)
{
    if (!flag)
        return "-";
    return *flag ? "yes" : "no";
}

std::string outcome_text(const provider::TaskInfo& task)
{
    using Kind = provider::TaskState::Kind;
    switch (task.state.kind) {
    case Kind::running:
        return "still running";
    case Kind::ok:
        return "done";
    case Kind::failed:
        return fmt::format("failed: {}", task.state.detail);
    case Kind::unknown:
        // An unknown outcome is shown with its detail if there is one; otherwise it leaves the
        // switch for the general sentence below.
        if (!task.state.detail.empty())
            return fmt::format("outcome unknown: {}", task.state.detail);
        break;
    }
    return "finished, but the server gave no result";
}

std::string guest_state_cell(const provider::Guest& guest)
{
    // For a template the power state is not shown at all. A lock is added to either form, as in
    // "template (locked: backup)".
    std::string text = guest.is_template ? std::string("template") : provider::power_state_text(guest.state);
    if (guest.lock)
        return fmt::format("{} (locked: {})", text, *guest.lock);
    return text;
}

TextTable connection_rows(const std::vector<core::ConnectionProfile>& profiles)
{
    return table_of({ "NAME", "PROVIDER", "HOST", "USER", "CHANGES", "TRUST" }, profiles,
        [](const core::ConnectionProfile& p) -> TableRow {
            return {
                p.name,
                text_of(enum_text(p.provider)),
                connection_host_cell(p),
                p.user,
                p.read_only ? "read-only" : "allowed",
                p.fingerprint ? "fingerprint" : "system",
            };
        });
}

TextTable capability_rows(const provider::CapabilityList& capabilities)
{
    // The builder deduces its record type from a std::vector, so the capability list has to remain
    // one; another container would not compile here.
    return table_of({ "CAN IT", "ANSWER" }, capabilities, [](const auto& pair) -> TableRow {
        return { text_of(enum_text(pair.first)), support_cell(pair.second) };
    });
}

TextTable node_rows(const std::vector<provider::Node>& nodes)
{
    return table_of(
        { "NODE", "STATUS", "CPUS", "CPU", "MEMORY", "UP" }, nodes, [](const provider::Node& n) -> TableRow {
            return {
                n.name,
                text_of(enum_text(n.status)),
                number_or_dash(n.cpu_count),
                percent_cell(n.cpu_usage),
                memory_pair(n.mem_used, n.mem_total),
                format_duration(n.uptime),
            };
        });
}

TextTable guest_rows(const std::vector<provider::Guest>& guests)
{
    return table_of({ "ID", "KIND", "NAME", "NODE", "STATE", "CPUS", "CPU", "MEMORY", "DISK", "UP", "TAGS" }, guests,
        [](const provider::Guest& g) -> TableRow {
            return {
                g.guest.id,
                text_of(enum_text(g.guest.kind)),
                text_or_dash(g.name),
                g.guest.node,
                guest_state_cell(g),
                number_or_dash(g.cpu_count),
                percent_cell(g.cpu_usage),
                memory_pair(g.mem_used, g.mem_max),
                size_or_dash(g.disk_max),
                format_duration(g.uptime),
                list_cell(g.tags),
            };
        });
}

TextTable storage_rows(const std::vector<provider::Storage>& storages)
{
    return table_of({ "STORAGE", "NODE", "TYPE", "STATE", "USED", "TOTAL", "SHARED", "HOLDS" }, storages,
        [](const provider::Storage& s) -> TableRow {
            return {
                s.name,
                s.node,
                text_or_dash(s.kind),
                storage_state_cell(s.active),
                size_or_dash(s.used),
                size_or_dash(s.total),
                yes_no_or_dash(s.shared),
                list_cell(s.content),
            };
        });
}

TextTable network_rows(const std::vector<provider::Network>& networks)
{
    return table_of(
        { "NETWORK", "NODE", "KIND", "STATE", "NOTE" }, networks, [](const provider::Network& n) -> TableRow {
            return { n.name, n.node, text_or_dash(n.kind), network_state_cell(n.active), text_or_dash(n.note) };
        });
}

TextTable media_rows(const std::vector<provider::Media>& media)
{
    return table_of({ "KIND", "NODE", "SIZE", "ID" }, media, [](const provider::Media& m) -> TableRow {
        return { media_kind_cell(m.kind), m.node, size_or_dash(m.size), m.id };
    });
}

TextTable setting_rows(const std::vector<provider::Setting>& settings)
{
    return table_of({ "SETTING", "VALUE" }, settings, [](const provider::Setting& s) -> TableRow {
        // The record is const, so the line breaks are replaced in a copy. Each becomes one space,
        // which keeps a value of several lines within a single table row.
        std::string value = s.second;
        std::replace(value.begin(), value.end(), '\n', ' ');
        return { s.first, std::move(value) };
    });
}

TextTable pending_rows(const std::vector<provider::Setting>& pending)
{
    return table_of({ "SETTING", "NEW VALUE" }, pending, [](const provider::Setting& s) -> TableRow {
        return { s.first, s.second };
    });
}

TextTable disk_rows(const std::vector<provider::GuestDisk>& disks)
{
    return table_of({ "SLOT", "KIND", "SIZE", "HOLDS" }, disks, [](const provider::GuestDisk& d) -> TableRow {
        // The size and the volume fall back separately: a drive that holds nothing reads
        // "(empty)", and an unknown size reads as a dash.
        return { d.slot, d.is_cd ? "CD drive" : "disk", size_or_dash(d.size), d.volume.value_or("(empty)") };
    });
}

TextTable card_rows(const std::vector<provider::GuestCard>& cards)
{
    return table_of({ "CARD", "NETWORK", "ADDRESS", "KIND" }, cards, [](const provider::GuestCard& c) -> TableRow {
        return { c.slot, text_or_dash(c.network), text_or_dash(c.mac), text_or_dash(c.model) };
    });
}

TextTable snapshot_rows(const std::vector<provider::Snapshot>& snapshots)
{
    return table_of({ "SNAPSHOT", "TAKEN", "AFTER", "MEMORY", "DESCRIPTION" }, snapshots,
        [](const provider::Snapshot& s) -> TableRow {
            return {
                s.name,
                format_local_time(s.time),
                text_or_dash(s.parent),
                yes_no_or_dash(s.includes_memory),
                text_or_dash(s.description),
            };
        });
}

TextTable task_rows(const std::vector<provider::TaskInfo>& tasks)
{
    return table_of(
        { "STARTED", "NODE", "TASK", "TARGET", "USER", "RESULT" }, tasks, [](const provider::TaskInfo& t) -> TableRow {
            return {
                format_local_time(t.started),
                t.node,
                t.kind,
                text_or_dash(t.target),
                text_or_dash(t.user),
                outcome_text(t),
            };
        });
}

TextTable backup_rows(const std::vector<provider::Backup>& backups)
{
    return table_of({ "ID", "STORE", "OF", "TAKEN", "SIZE", "CHECKED", "PROTECTED", "NOTES" }, backups,
        [](const provider::Backup& b) -> TableRow {
            return {
                b.backup.id,
                b.backup.store,
                backup_guest_cell(b),
                format_local_time(b.time),
                size_or_dash(b.size),
                verified_cell(b.verified),
                yes_no_or_dash(b.protected_),
                text_or_dash(b.notes),
            };
        });
}

TextTable history_rows(const std::vector<provider::MetricPoint>& points)
{
    return table_of({ "TIME", "CPU", "MEMORY", "OF", "USED", "SIZE", "NET IN", "NET OUT", "DISK READ", "DISK WRITE" },
        points, [](const provider::MetricPoint& p) -> TableRow {
            return {
                format_local_time(p.time),
                percent_cell(p.cpu),
                size_or_dash(p.mem_used),
                size_or_dash(p.mem_total),
                size_or_dash(p.used),
                size_or_dash(p.total),
                rate_cell(p.net_in),
                rate_cell(p.net_out),
                rate_cell(p.disk_read),
                rate_cell(p.disk_write),
            };
        });
}

TextTable alert_rows(const std::vector<metrics::Alert>& alerts)
{
    return table_of(
        { "ID", "RAISED", "SEVERITY", "STATE", "CONNECTION", "WHAT" }, alerts, [](const metrics::Alert& a) -> TableRow {
            // The end of an alert outranks its acknowledgement: one that is both reads "ended"
            // with the time, and "seen" appears only while it is unresolved.
            std::string state = "open";
            if (a.resolved)
                state = "ended " + format_local_time(a.resolved);
            else if (a.acknowledged)
                state = "seen";
            return {
                std::to_string(a.id),
                format_local_time(a.raised),
                std::string(metrics::to_text(a.severity)),
                std::move(state),
                a.connection,
                a.text,
            };
        });
}

std::string_view weekday_word(std::uint8_t weekday)
{
    // Counts from 0 for monday to 6 for sunday. The array is local, but its views point at string
    // literals, which live as long as the program, so the returned view stays valid.
    constexpr std::array<std::string_view, 7> words
        = { "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday" };
    // A number past 6 is held at the last entry and reads as sunday, so the index cannot leave the
    // array. The template argument is spelled out because the two operands may differ in type.
    return words[std::min<std::size_t>(weekday, words.size() - 1)];
}

TextTable timetable_rows(const std::vector<core::Timed>& entries)
{
    TextTable table { { "NO", "CONNECTION", "REPORT", "AS", "WHEN", "FOLDER", "EMAIL" }, {} };
    std::size_t number = 0;
    for (const auto& e : entries) {
        // Numbers start at 1 and follow the position in the list, so removing an entry renumbers
        // those after it. The weekday counts only for weekly entries: weekday 2 and hour 6 give
        // "every wednesday at 06:00", a daily entry "every day at 06:00".
        table.rows.push_back({
            std::to_string(++number),
            e.connection,
            e.kind,
            e.format,
            fmt::format("every {} at {:02}:00", e.weekly ? weekday_word(e.weekday) : std::string_view("day"), e.hour),
            e.folder,
            e.email ? "yes" : "no",
        });
    }
    return table;
}

std::string rate_cell(std::optional<double> bytes_per_second)
{
    if (!bytes_per_second)
        return "-";
    const double rate = *bytes_per_second;
    // Stays 0 for a zero, negative or not-a-number rate, which then shows as a size of 0 per
    // second and not as the dash of an absent one.
    provider::Bytes whole = 0;
    // 2^64 is exactly representable; anything at or past it is clamped.
    constexpr double k_past_largest = 18446744073709551616.0;
    // The upper bound has to be tested before the cast, since converting a double that does not
    // fit the integer type is undefined. Positive infinity is caught here too. Below the bound the
    // cast drops the fraction: 1536.9 becomes 1536.
    if (rate >= k_past_largest)
        whole = std::numeric_limits<provider::Bytes>::max();
    else if (rate > 0) // false for NaN as well
        whole = static_cast<provider::Bytes>(rate);
    return fmt::format("{}/s", provider::format_size(whole));
}

} // namespace stallwick::cli
