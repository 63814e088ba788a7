/*
 * Turns records that were already read into report sections made wholly of text. Most section
 * functions supply the title, note and headings and call a matching row function, which walks the
 * records in order and fills its cells through the small formatters. snapshots_section builds its
 * rows itself and counts failed reads on the way. Cells and headings are matched by position
 * alone, so a column added, dropped or moved in one must change in the other too. Ages are
 * measured against the `now` handed in, and no state is kept between calls.
 */
#include "core/report_rows.hpp"

#include "metrics/time_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

namespace stallwick::core {

using namespace provider;

namespace {

constexpr std::uint64_t k_seconds_per_day = 86400;

std::string join(const std::vector<std::string>& texts, std::string_view between)
{
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The separator goes before each text but the first, so none trails: "a" and "b" with ", "
        // give "a, b", and an empty list gives an empty text.
        if (i > 0)
            out += between;
        out += texts[i];
    }
    return out;
}

// A whole percentage, halves to the even neighbour (the default rounding mode).
std::string whole_percent(double percent)
{
    // NaN and infinity leave the cell empty, like an absent value, where fmt would print "nan%" or
    // "inf%".
    if (!std::isfinite(percent))
        return {};
    const double rounded = std::nearbyint(percent);
    // A small negative such as -0.3 rounds to negative zero, which would print as "-0%". The
    // comparison holds for both zeros and puts the positive one in its place.
    return fmt::format("{:.0f}%", rounded == 0.0 ? 0.0 : rounded);
}

// A known count of zero prints "0", so it stays apart from an absent one.
std::string count_or_empty(std::optional<std::uint32_t> count)
{
    return count ? fmt::format("{}", *count) : std::string();
}

std::string_view long_kind_name(GuestKind kind)
{
    // Whatever is not a virtual machine is named a container, so a third kind would need its own
    // case here and in backups_note, which tests the short name the same way.
    return kind == GuestKind::vm ? "virtual machine" : "container";
}

std::string_view node_state_text(NodeStatus status)
{
    // Without a default label, compilers that check enum switches can point out a state added
    // later. The return after the switch serves unknown and values outside the enum.
    switch (status) {
    case NodeStatus::online:
        return "Online";
    case NodeStatus::offline:
        return "Offline";
    case NodeStatus::unknown:
        break;
    }
    return "Unknown";
}

// Sums that cannot wrap: a server's silly numbers stop at the largest count.
std::uint64_t add_saturated(std::uint64_t a, std::uint64_t b)
{
    // The room left is compared before adding, because an unsigned sum would wrap to a small
    // number. With a two below the largest count and b = 5, a exceeds the largest minus 5, so the
    // largest count comes back.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_backup_of(const Backup& backup, const Guest& guest)
{
    // A backup that names no kind is matched by id alone, so it counts for a virtual machine and
    // for a container with that id. One without a guest id matches nobody, since an empty optional
    // equals no text.
    return backup.guest_id == guest.guest.id && (!backup.guest_kind || *backup.guest_kind == guest.guest.kind);
}

std::string_view verification_text(const std::optional<Verified>& verified)
{
    // A missing result stays apart from a bad one; a result other than ok counts as failed.
    if (!verified)
        return "not checked";
    return *verified == Verified::ok ? "good" : "FAILED";
}

std::optional<std::string> backups_note(const std::vector<Guest>& guests, const BackupList& list)
{
    // Ids sort as text, so "100" comes before "99". The kind is part of the entry, so a virtual
    // machine 100 and a container 100 are both named.
    std::set<std::pair<std::string_view, std::string>> gone; // (short kind name, id), sorted and without repeats
    for (const auto& backup : list.backups) {
        // Both parts are needed to say that a guest is gone. A backup with an id but no kind is
        // left out of the note, though report_backup_rows can still count it by id.
        if (!backup.guest_id || !backup.guest_kind)
            continue;
        // Templates count as listed here, so their backups are not reported as those of missing
        // guests, even though report_backup_rows gives templates no row.
        const bool listed = std::ranges::any_of(guests,
            [&](const Guest& g) { return g.guest.id == *backup.guest_id && g.guest.kind == *backup.guest_kind; });
        if (!listed)
            gone.emplace(to_text(*backup.guest_kind), *backup.guest_id);
    }
    std::string note;
    if (!gone.empty()) {
        std::vector<std::string> names;
        names.reserve(gone.size());
        for (const auto& [kind, id] : gone)
            names.push_back(fmt::format("{} {}", kind == "vm" ? "virtual machine" : "container", id));
        note += fmt::format("There are also backups of guests that are no longer here: {}. ", join(names, ", "));
    }
    if (!list.unread.empty())
        note += fmt::format("{} storage(s) could not be read, so this may not be every backup.", list.unread.size());
    // No note at all, rather than an empty one, when there is nothing to tell.
    if (note.empty())
        return std::nullopt;
    return note;
}

std::vector<std::string> texts(std::initializer_list<std::string_view> words)
{
    // Pointers to views do not convert to strings, so the braces pick the vector's range
    // constructor. It builds each string explicitly, which is needed because a view does not turn
    // into a string by itself.
    return { words.begin(), words.end() };
}

} // namespace

std::string guest_state_text(const PowerState& state)
{
    switch (state.kind) {
    case PowerState::Kind::running:
        return "running";
    case PowerState::Kind::stopped:
        return "stopped";
    case PowerState::Kind::paused:
        return "paused";
    case PowerState::Kind::suspended:
        return "suspended";
    case PowerState::Kind::other:
        // These words pass through unchanged, so an empty detail gives an empty cell.
        return state.detail;
    case PowerState::Kind::unknown:
        break;
    }
    return "not known";
}

std::string format_percent(std::optional<Bytes> part, std::optional<Bytes> whole)
{
    if (!part || !whole || *whole == 0)
        return {};
    // Both counts become doubles before the multiplication, so large ones cannot wrap. 1 of 8 is
    // 12.5 and gives "12%", 3 of 8 is 37.5 and gives "38%". The result is not capped: 48 of 32
    // gives "150%".
    return whole_percent(static_cast<double>(*part) * 100.0 / static_cast<double>(*whole));
}

std::string format_optional_size(std::optional<Bytes> bytes)
{
    return bytes ? format_size(*bytes) : std::string();
}

std::string format_optional_utc_minute(std::optional<std::int64_t> unix_seconds)
{
    return unix_seconds ? metrics::format_utc_minute(*unix_seconds) : std::string();
}

std::string days_ago(std::optional<std::int64_t> time, std::int64_t now)
{
    if (!time)
        return {};
    // This must come before the subtraction, which would wrap to a huge number of days for a time
    // in the future.
    if (*time >= now)
        return "0";
    // Unsigned, so the difference of any two 64-bit times fits.
    const std::uint64_t seconds = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(*time);
    // The division drops the started day: 172799 seconds give "1", 172800 give "2".
    return fmt::format("{}", seconds / k_seconds_per_day);
}

// Goes through all guests once per node, matching them by node name. A guest whose node is not in
// the list is counted in no row.
ReportRows report_host_rows(const std::vector<Node>& nodes, const std::vector<Guest>& guests)
{
    ReportRows rows;
    for (const auto& node : nodes) {
        std::size_t count = 0;
        std::size_t running = 0;
        std::uint64_t cpus = 0;
        std::uint64_t memory = 0;
        for (const auto& guest : guests) {
            if (guest.is_template || guest.guest.node != node.name)
                continue;
            ++count;
            // Paused and suspended guests count as guests but not as running.
            if (guest.state.kind == PowerState::Kind::running)
                ++running;
            // An unknown CPU count or memory limit adds 0, so the sums cover just what is known.
            cpus = add_saturated(cpus, guest.cpu_count.value_or(0));
            memory = add_saturated(memory, guest.mem_max.value_or(0));
        }
        // cpu_usage is taken as a fraction, so 0.256 shows as "26%". The guest sums are plain
        // numbers, so a host without guests shows zeros, not empty cells. Two guests of 16 and 32
        // GiB on a host of 32 GiB give "150%" in the last cell.
        rows.push_back({
            node.name,
            std::string(node_state_text(node.status)),
            count_or_empty(node.cpu_count),
            node.cpu_usage ? whole_percent(*node.cpu_usage * 100.0) : std::string(),
            format_optional_size(node.mem_used),
            format_optional_size(node.mem_total),
            fmt::format("{}", count),
            fmt::format("{}", running),
            fmt::format("{}", cpus),
            format_size(memory),
            format_percent(memory, node.mem_total),
        });
    }
    return rows;
}

ReportRows report_guest_rows(const std::vector<Guest>& guests)
{
    ReportRows rows;
    for (const auto& guest : guests) {
        // For a template the kind cell says "template" in place of virtual machine or container.
        rows.push_back({
            guest.guest.id,
            guest.name.value_or(""),
            guest.is_template ? std::string("template") : std::string(long_kind_name(guest.guest.kind)),
            guest.guest.node,
            guest_state_text(guest.state),
            count_or_empty(guest.cpu_count),
            format_optional_size(guest.mem_max),
            format_optional_size(guest.disk_max),
            join(guest.tags, ", "),
        });
    }
    return rows;
}

ReportRows report_storage_rows(const std::vector<Storage>& storages)
{
    ReportRows rows;
    for (const auto& storage : storages) {
        std::string state;
        // An unknown state stays an empty cell, apart from "not available".
        if (storage.active)
            state = *storage.active ? "available" : "not available";
        rows.push_back({
            storage.name,
            storage.node,
            storage.kind.value_or(""),
            state,
            format_optional_size(storage.used),
            format_optional_size(storage.total),
            format_percent(storage.used, storage.total),
            join(storage.content, ", "),
        });
    }
    return rows;
}

// Searches the whole backup list for each guest, so a guest without backups still gets its row,
// with a count of 0.
ReportRows report_backup_rows(const std::vector<Guest>& guests, const std::vector<Backup>& backups, std::int64_t now)
{
    ReportRows rows;
    for (const auto& guest : guests) {
        if (guest.is_template)
            continue;
        std::size_t count = 0;
        std::size_t protected_count = 0;
        // Points into `backups`, which stays unchanged while the row is built. A backup without a
        // time ranks as time 0, so it loses to one dated after 1970 but is still taken when it is
        // the sole match.
        const Backup* newest = nullptr;
        for (const auto& backup : backups) {
            if (!is_backup_of(backup, guest))
                continue;
            ++count;
            // Unknown protection counts as not protected.
            if (backup.protected_.value_or(false))
                ++protected_count;
            // Among equal times the one listed last counts as the newest.
            if (newest == nullptr || backup.time.value_or(0) >= newest->time.value_or(0))
                newest = &backup;
        }
        std::vector<std::string> row {
            guest.guest.id,
            guest.name.value_or(""),
            std::string(long_kind_name(guest.guest.kind)),
            fmt::format("{}", count),
        };
        // Both branches add three cells, so the protected count lands in the eighth column either
        // way.
        if (newest == nullptr) {
            row.insert(row.end(), { "none", "", "" });
        } else {
            // A newest backup without a time leaves this cell and the next empty; "none" is kept
            // for guests with no backup.
            row.push_back(format_optional_utc_minute(newest->time));
            row.push_back(days_ago(newest->time, now));
            row.emplace_back(verification_text(newest->verified));
        }
        row.push_back(fmt::format("{}", protected_count));
        rows.push_back(std::move(row));
    }
    return rows;
}

ReportRows report_alert_rows(const std::vector<metrics::Alert>& alerts, std::string_view connection)
{
    ReportRows rows;
    for (const auto& alert : alerts) {
        if (alert.connection != connection)
            continue;
        // An alert that has not ended says so in words, while one not yet acknowledged leaves its
        // last cell empty.
        rows.push_back({
            std::string(metrics::to_text(alert.severity)),
            alert.label,
            alert.text,
            metrics::format_utc_minute(alert.raised),
            alert.resolved ? metrics::format_utc_minute(*alert.resolved) : std::string("still open"),
            format_optional_utc_minute(alert.acknowledged),
        });
    }
    return rows;
}

ReportSection hosts_section(const std::vector<Node>& nodes, const std::vector<Guest>& guests)
{
    // The eleven headings follow the order in which report_host_rows fills its cells.
    return {
        "Hosts",
        "\"Given to guests\" counts every guest on the host, running or not; over 100% of memory means they could "
        "not all run at once.",
        texts({ "Host", "State", "CPUs", "CPU in use", "Memory in use", "Memory", "Guests", "Running",
            "CPUs given to guests", "Memory given to guests", "Of host memory" }),
        report_host_rows(nodes, guests),
    };
}

ReportSection guests_section(const std::vector<Guest>& guests)
{
    return {
        "Guests",
        std::nullopt,
        texts({ "ID", "Name", "Kind", "Host", "State", "CPUs", "Memory", "Disk", "Tags" }),
        report_guest_rows(guests),
    };
}

ReportSection storage_section(const std::vector<Storage>& storages)
{
    return {
        "Storage",
        std::nullopt,
        texts({ "Storage", "Host", "Kind", "State", "Used", "Size", "Full", "Takes" }),
        report_storage_rows(storages),
    };
}

namespace {

// Shared by both backup sections, so the table has the same headings whether or not backups can be
// read.
std::vector<std::string> backup_columns()
{
    return texts({ "ID", "Name", "Kind", "Backups", "Newest", "Days ago", "Newest checked", "Protected" });
}

} // namespace

ReportSection backups_section(const std::vector<Guest>& guests, const BackupList& backups, std::int64_t now)
{
    // The note needs the whole list for its unread storages; the rows need just the backups.
    return {
        "Backups of each guest",
        backups_note(guests, backups),
        backup_columns(),
        report_backup_rows(guests, backups.backups, now),
    };
}

ReportSection backups_unsupported_section()
{
    return { "Backups of each guest", "Stallwick cannot read backups on this kind of connection.", backup_columns(),
        {} };
}

ReportSection snapshots_section(const std::vector<GuestSnapshots>& read, std::int64_t now)
{
    ReportSection section {
        "Snapshots",
        std::nullopt,
        texts({ "ID", "Guest", "Snapshot", "Taken", "Days ago", "With memory", "Description" }),
        {},
    };
    std::size_t failed = 0;
    for (const auto& [guest, snapshots] : read) {
        // A failed read is counted for the note. A guest that was read and has no snapshots adds
        // no row and is not counted.
        if (!snapshots) {
            ++failed;
            continue;
        }
        for (const auto& snapshot : *snapshots) {
            std::string memory;
            if (snapshot.includes_memory)
                memory = *snapshot.includes_memory ? "yes" : "no";
            // Works on a copy, since the records are const, and turns line feeds into blanks so
            // that they do not break up the cell.
            std::string description = snapshot.description.value_or("");
            std::ranges::replace(description, '\n', ' ');
            section.rows.push_back({
                guest.guest.id,
                guest.name.value_or(""),
                snapshot.name,
                format_optional_utc_minute(snapshot.time),
                days_ago(snapshot.time, now),
                std::move(memory),
                std::move(description),
            });
        }
    }
    constexpr std::string_view k_warning = "A snapshot is not a backup, and old ones take room.";
    // The warning stands in both cases; failed reads are named ahead of it, with their number.
    section.note = failed == 0 ? std::string(k_warning)
                               : fmt::format("The snapshots of {} guest(s) could not be read. {}", failed, k_warning);
    return section;
}

ReportSection alerts_section(const std::optional<std::vector<metrics::Alert>>& alerts, std::string_view connection)
{
    ReportSection section {
        "Alerts",
        std::nullopt,
        texts({ "Severity", "About", "What", "Raised", "Ended", "Seen" }),
        {},
    };
    // An absent list and an empty one differ: the first gets this note and no rows, the second the
    // usual note and an empty table.
    if (!alerts) {
        section.note = "The record of alerts could not be opened.";
        return section;
    }
    section.note = "Alerts are only noticed while Stallwick is open and connected.";
    section.rows = report_alert_rows(*alerts, connection);
    return section;
}

} // namespace stallwick::core
