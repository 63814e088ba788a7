/*
 * Turns the plain text that virsh prints into typed values, in two stages. Line splitters feed
 * parsers that store fields as strings in StatFields maps, and the readers then look fields up by
 * name and convert them, so one figure that is no number does not stop the others from being read.
 * guests_from_stats joins the listed guests with their records by name, builds a Guest from the
 * fields and passes it through a callback that may add rates. The results depend on the arguments
 * alone, except in GuestRates, which keeps one sample per guest between calls and gets the time
 * from its caller.
 */
#include "libvirt/virsh_text.hpp"

#include "libvirt/libvirt_xml.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <set>

namespace stallwick::libvirt {

using provider::Guest;
using provider::PowerState;

namespace {

// The views point into the caller's text and are valid only as long as it is. Blank lines stay in
// as empty views, but a final newline adds no extra one: "a\n" gives one line.
std::vector<std::string_view> trimmed_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.push_back(text::trim_ascii_space(text.substr(0, end)));
        // An empty view ends the loop after a last line without a newline. Without this case npos
        // + 1 would wrap to 0 and the same text would be read again without end.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

// Keeps the spaces at both ends, unlike trimmed_lines, because parse_domstats and parse_vol_list
// tell lines apart by what stands at the very start or by runs of spaces.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

// Returns a pointer into the map, valid while that entry exists. Null means the field is absent,
// which callers can tell from a field that is present but empty.
const std::string* field(const StatFields& fields, std::string_view name)
{
    auto found = fields.find(name);
    return found == fields.end() ? nullptr : &found->second;
}

// Builds names such as "block.0.capacity"; the leaf may hold dots itself, as in "net.1.rx.bytes".
std::optional<std::uint64_t> indexed(
    const StatFields& fields, std::string_view group, std::uint64_t index, std::string_view leaf)
{
    return stat_number(fields, fmt::format("{}.{}.{}", group, index, leaf));
}

// The numbers below "<group>.count" that have fields of their own, in order. The count is
// the host's word only: a broken or hostile host may announce billions, so the numbers are
// taken from the fields that are there rather than counted up to it.
std::vector<std::uint64_t> present_indices(const StatFields& fields, std::string_view group)
{
    // A missing or unreadable count acts as 0, and then no index passes the test below.
    const auto count = stat_number(fields, fmt::format("{}.count", group)).value_or(0);
    const std::string prefix = std::string(group) + ".";
    std::set<std::uint64_t> indices;
    // The map is sorted by name, so the fields sharing the prefix lie side by side and the walk
    // can stop at the first one without it.
    for (auto it = fields.lower_bound(prefix); it != fields.end() && it->first.starts_with(prefix); ++it) {
        const std::string_view rest = std::string_view(it->first).substr(prefix.size());
        const auto dot = rest.find('.');
        // Passes over "block.count" itself, which has no second dot and so names no device.
        if (dot == std::string_view::npos)
            continue;
        const auto digits = rest.substr(0, dot);
        // A signed "+1" is refused because the later lookups build "block.1." and would not find
        // the fields under the signed name.
        const auto index = digits.starts_with('+') ? std::nullopt : read_unsigned(digits);
        if (index && *index < count)
            indices.insert(*index);
    }
    // By name "10" sorts before "2"; the set of numbers puts them in numeric order and keeps one
    // entry for a device with many fields.
    return { indices.begin(), indices.end() };
}

// The disk numbers that count: a name seen at a smaller number is skipped.
std::vector<std::uint64_t> counted_disks(const StatFields& fields)
{
    std::vector<std::uint64_t> disks;
    std::set<std::string> seen;
    // With the names vda, vda and vdb at 0, 1 and 2 the result is 0 and 2, so a name listed twice
    // adds its capacity and traffic once. A disk without a name cannot be compared and is counted.
    for (const auto i : present_indices(fields, "block")) {
        if (const auto* name = field(fields, fmt::format("block.{}.name", i))) {
            if (!seen.insert(*name).second)
                continue;
        }
        disks.push_back(i);
    }
    return disks;
}

// Needs seconds above zero, which add_guest_rates ensures. The comparison comes first because the
// unsigned difference would wrap. Going from 1000 to 5000 in 2 seconds gives 2000 a second.
std::optional<double> rate(std::uint64_t before, std::uint64_t now, double seconds)
{
    if (now < before)
        return std::nullopt; // the guest restarted and its counters began again
    return static_cast<double>(now - before) / seconds;
}

} // namespace

std::vector<DomainStats> parse_domstats(std::string_view text)
{
    constexpr std::string_view start = "Domain: '";
    std::vector<DomainStats> records;
    for (auto line : lines_of(text)) {
        // Tested on the untrimmed line, so an indented field line cannot start a record.
        if (line.starts_with(start)) {
            auto name = line.substr(start.size());
            // Takes off one closing quote and no more, so a name that contains quotes keeps them.
            if (name.ends_with('\''))
                name.remove_suffix(1);
            records.push_back(DomainStats { std::string(name), {} });
            continue;
        }
        auto trimmed = text::trim_ascii_space(line);
        auto equals = trimmed.find('=');
        // Fields ahead of the first "Domain:" line belong to no record, and back() on an empty
        // vector would be undefined.
        if (equals == std::string_view::npos || records.empty())
            continue;
        // Cut at the first '=', so a value may contain more of them. A field given twice in a
        // record keeps its later value.
        records.back().fields.insert_or_assign(
            std::string(trimmed.substr(0, equals)), std::string(trimmed.substr(equals + 1)));
    }
    return records;
}

StatFields parse_key_values(std::string_view text)
{
    StatFields map;
    for (auto line : lines_of(text)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        // Trimming the name lets padded output such as "total  :  8 KiB" be found under "total".
        map.insert_or_assign(std::string(text::trim_ascii_space(line.substr(0, colon))),
            std::string(text::trim_ascii_space(line.substr(colon + 1))));
    }
    return map;
}

std::optional<std::uint64_t> stat_number(const StatFields& fields, std::string_view name)
{
    const auto* value = field(fields, name);
    return value ? read_unsigned(*value) : std::nullopt;
}

std::optional<std::uint64_t> parse_kib(std::string_view text)
{
    // The unit must match exactly, as no other one is converted: "8 MiB" gives none.
    if (!text.ends_with("KiB"))
        return std::nullopt;
    auto number = read_unsigned(text::trim_ascii_space(text.substr(0, text.size() - 3)));
    // Checked before multiplying, since the product would otherwise wrap to a small, believable
    // size. "2048 KiB" passes and gives 2097152.
    if (!number || *number > UINT64_MAX / 1024)
        return std::nullopt;
    return *number * 1024;
}

bool is_libvirt_name(std::string_view name)
{
    // virsh would take a leading '-' for the start of an option. The limit of 100 is in bytes.
    if (name.empty() || name.size() > 100 || name.front() == '-')
        return false;
    return std::all_of(name.begin(), name.end(),
        [](char c) { return stallwick::text::is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_uuid(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Groups of 8, 4, 4, 4 and 12 digits put the hyphens here: 8, then 8 + 1 + 4 = 13, and so
        // on. The length test above keeps these positions in range.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!stallwick::text::is_ascii_hex_digit(c)) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> first_uuid_line(std::string_view text)
{
    for (auto line : trimmed_lines(text)) {
        if (is_uuid(line))
            return std::string(line);
    }
    return std::nullopt;
}

std::optional<std::string> first_name_line(std::string_view text)
{
    for (auto line : trimmed_lines(text)) {
        // A line with a space inside fails this test, so headings of several words are passed
        // over.
        if (is_libvirt_name(line))
            return std::string(line);
    }
    return std::nullopt;
}

std::vector<ListedGuest> parse_guest_list(std::string_view text)
{
    std::vector<ListedGuest> guests;
    for (auto line : lines_of(text)) {
        line = text::trim_ascii_space(line);
        // The length test has to come first: it makes line[36] a valid index and drops a UUID with
        // no name after it.
        if (line.size() <= 36 || !is_uuid(line.substr(0, 36)) || line[36] != ' ')
            continue;
        // Everything after the UUID is the name, so spaces within it are kept.
        guests.push_back(
            ListedGuest { std::string(line.substr(0, 36)), std::string(text::trim_ascii_space(line.substr(36))) });
    }
    return guests;
}

std::vector<ListedVolume> parse_vol_list(std::string_view text)
{
    std::vector<ListedVolume> volumes;
    bool past_header = false;
    for (auto line : lines_of(text)) {
        // The dashed line sets the flag and is itself skipped by the same continue. If it does not
        // appear, the list stays empty.
        if (!past_header) {
            past_header = line.starts_with("---");
            continue;
        }
        // Searching for the spaces together with the slash leaves names with single spaces whole,
        // and the path runs to the end of the line with its own spaces.
        auto at = line.find("   /");
        if (at == std::string_view::npos)
            continue;
        auto name = text::trim_ascii_space(line.substr(0, at));
        if (name.empty())
            continue;
        volumes.push_back(ListedVolume { std::string(name), std::string(text::trim_ascii_space(line.substr(at))) });
    }
    return volumes;
}

// Does not check the names against is_libvirt_name; list_networks does that for the lists it is
// given.
std::vector<std::string> name_lines(std::string_view text)
{
    std::vector<std::string> names;
    for (auto line : lines_of(text)) {
        line = text::trim_ascii_space(line);
        if (!line.empty())
            names.emplace_back(line);
    }
    return names;
}

// The order and the members come from the first list; a name found in the active list alone is not
// added.
std::vector<provider::Network> list_networks(
    const std::vector<std::string>& all, const std::vector<std::string>& active, const std::string& node)
{
    std::vector<provider::Network> networks;
    for (const auto& name : all) {
        if (name == "user" || !is_libvirt_name(name))
            continue;
        const bool is_active = std::find(active.begin(), active.end(), name) != active.end();
        networks.push_back(provider::Network { .name = name, .node = node, .kind = "network", .active = is_active });
    }
    return networks;
}

// The codes are libvirt's domain states. A missing field gives unknown, while a code outside 0 to
// 7 is kept in the text, so "9" reads as "state 9".
PowerState read_power_state(const StatFields& fields)
{
    const auto* state = field(fields, "state.state");
    if (!state)
        return PowerState::unknown();
    if (*state == "0")
        return PowerState::other("no state");
    // State 2 is a guest blocked on a resource, which is still a running guest.
    if (*state == "1" || *state == "2")
        return PowerState::running();
    if (*state == "3")
        return PowerState::paused();
    if (*state == "4")
        return PowerState::other("shutting down");
    if (*state == "5")
        return PowerState::stopped();
    if (*state == "6")
        return PowerState::other("crashed");
    if (*state == "7")
        return PowerState::suspended();
    return PowerState::other("state " + *state);
}

// The identity comes from the arguments and the rest from the fields, so an empty map still gives
// a Guest with id and name, an unknown state and unset figures.
Guest guest_from_stats(
    const std::string& node, const std::string& id, const std::string& name, const StatFields& fields)
{
    Guest guest;
    guest.guest = provider::GuestRef { .node = node, .kind = provider::GuestKind::vm, .id = id };
    guest.name = name;
    guest.state = read_power_state(fields);
    auto cpus = stat_number(fields, "vcpu.current");
    if (!cpus)
        cpus = stat_number(fields, "vcpu.maximum");
    // A count beyond 32 bits leaves the field unset instead of being cut down to a wrong number.
    if (cpus && *cpus <= UINT32_MAX)
        guest.cpu_count = static_cast<std::uint32_t>(*cpus);
    auto available = stat_number(fields, "balloon.available");
    auto unused = stat_number(fields, "balloon.unused");
    // The balloon figures are in KiB. With 4194304 available and 1048576 unused, 3145728 KiB are
    // in use, or 3221225472 bytes. Each condition guards the subtraction or the multiplication
    // against wrapping.
    if (available && unused && *available >= *unused && *available - *unused <= UINT64_MAX / 1024)
        guest.mem_used = (*available - *unused) * 1024;
    if (auto maximum = stat_number(fields, "balloon.maximum"); maximum && *maximum <= UINT64_MAX / 1024)
        guest.mem_max = *maximum * 1024;
    // Stays unset until a disk reports a capacity, so an unknown size is not shown as 0.
    std::optional<std::uint64_t> disk_max;
    for (auto disk : counted_disks(fields)) {
        if (auto capacity = indexed(fields, "block", disk, "capacity"))
            disk_max = disk_max.value_or(0) + *capacity;
    }
    guest.disk_max = disk_max;
    return guest;
}

GuestCounters read_guest_counters(const StatFields& fields)
{
    GuestCounters counters;
    const auto cards = stat_number(fields, "net.count").value_or(0);
    for (const auto i : present_indices(fields, "net")) {
        counters.net_in += indexed(fields, "net", i, "rx.bytes").value_or(0);
        counters.net_out += indexed(fields, "net", i, "tx.bytes").value_or(0);
    }
    // Follows the announced count, not the fields found, so cards without byte counters still
    // count as present with totals of 0.
    counters.has_net = cards != 0;
    for (auto disk : counted_disks(fields)) {
        auto read = indexed(fields, "block", disk, "rd.bytes");
        // A disk without a read counter is left out whole, writes included, and does not set
        // has_disk.
        if (!read)
            continue;
        counters.disk_read += *read;
        counters.disk_write += indexed(fields, "block", disk, "wr.bytes").value_or(0);
        counters.has_disk = true;
    }
    return counters;
}

Guest GuestRates::add_guest_rates(Guest guest, const StatFields& fields, Clock::time_point now)
{
    const auto cpu_time = stat_number(fields, "cpu.time");
    if (!cpu_time || guest.state != PowerState::running()) {
        // A stopped guest starts again from zero: its old sample must not become a base.
        m_samples.erase(guest.guest.id);
        return guest;
    }
    const Sample sample { now, *cpu_time, read_guest_counters(fields) };
    auto previous = m_samples.find(guest.guest.id);
    if (previous != m_samples.end()) {
        const Sample& before = previous->second;
        const double seconds = std::chrono::duration<double>(now - before.time).count();
        // A negative span ends here too, so the divisions below work with at least one second.
        if (seconds < 1.0)
            return guest; // too soon: keep the older sample as the base
        if (sample.cpu_time >= before.cpu_time) {
            const auto processors = guest.cpu_count.value_or(1);
            // cpu.time is in nanoseconds, summed over the processors. Growth of 3000000000 in 2
            // seconds on 2 processors gives 3 / 2 / 2 = 0.75.
            const double used = static_cast<double>(sample.cpu_time - before.cpu_time) / 1e9 / seconds
                / static_cast<double>(processors == 0 ? 1 : processors);
            guest.cpu_usage = std::min(used, 1.0);
        }
        // Both samples need the counters: against a base without cards, the full total of a new
        // card would pass for traffic of this interval.
        if (sample.counters.has_net && before.counters.has_net) {
            guest.net_in = rate(before.counters.net_in, sample.counters.net_in, seconds);
            guest.net_out = rate(before.counters.net_out, sample.counters.net_out, seconds);
        }
        if (sample.counters.has_disk && before.counters.has_disk) {
            guest.disk_read = rate(before.counters.disk_read, sample.counters.disk_read, seconds);
            guest.disk_write = rate(before.counters.disk_write, sample.counters.disk_write, seconds);
        }
    }
    // Has to come after the rates, because before refers to the very entry replaced here.
    m_samples.insert_or_assign(guest.guest.id, sample);
    return guest;
}

std::vector<Guest> guests_from_stats(const std::string& node, const std::vector<ListedGuest>& listed,
    const std::vector<DomainStats>& stats, const std::function<Guest(Guest, const StatFields&)>& add_rates)
{
    static const auto* const k_empty = new StatFields; // never destroyed: read by tasks as the program ends
    std::vector<Guest> guests;
    for (const auto& entry : listed) {
        const StatFields* fields = k_empty;
        for (const auto& record : stats) {
            if (record.name == entry.name) {
                fields = &record.fields;
                break;
            }
        }
        // add_rates must hold a callable, as an empty std::function throws. With GuestRates behind
        // it, a guest read from k_empty has no "cpu.time" and so loses its sample.
        guests.push_back(add_rates(guest_from_stats(node, entry.id, entry.name, *fields), *fields));
    }
    return guests;
}

// Counts buffers and cache as free: a total of 1000 KiB with 200 free, 50 buffers and 250 cached
// gives 500 KiB, or 512000 bytes. Total and free are required; the other two count as 0 when
// absent.
std::optional<std::uint64_t> read_host_memory_used(std::string_view nodememstats)
{
    const auto map = parse_key_values(nodememstats);
    auto kib = [&](std::string_view name) -> std::optional<std::uint64_t> {
        const auto* value = field(map, name);
        return value ? parse_kib(*value) : std::nullopt;
    };
    auto total = kib("total");
    auto free = kib("free");
    if (!total || !free)
        return std::nullopt;
    const auto buffers = kib("buffers").value_or(0);
    const auto cached = kib("cached").value_or(0);
    // Each part is at most UINT64_MAX / 1024 * 1024, so this sum cannot wrap.
    const auto spare = static_cast<unsigned __int128>(*free) + buffers + cached;
    // Figures that contradict each other give none, since the subtraction below would wrap.
    if (spare > *total)
        return std::nullopt;
    return *total - static_cast<std::uint64_t>(spare);
}

std::optional<HostCpuTimes> read_host_cpu_times(std::string_view nodecpustats)
{
    const auto map = parse_key_values(nodecpustats);
    auto user = stat_number(map, "user");
    auto system = stat_number(map, "system");
    auto idle = stat_number(map, "idle");
    if (!user || !system || !idle)
        return std::nullopt;
    // Waiting for input or output goes into the total but not into busy: user 30, system 10, idle
    // 50 and iowait 10 give 40 of 100.
    const auto iowait = stat_number(map, "iowait").value_or(0);
    const unsigned __int128 busy = static_cast<unsigned __int128>(*user) + *system;
    const unsigned __int128 total = busy + *idle + iowait;
    // The sums are made in 128 bits so that this test sees the true total. Busy is part of the
    // total, so both fit once it passes.
    if (total > UINT64_MAX)
        return std::nullopt;
    return HostCpuTimes { static_cast<std::uint64_t>(busy), static_cast<std::uint64_t>(total) };
}

// Looks for virsh's English labels exactly as written; output with other labels leaves both
// figures unset.
NodeInfo read_node_info(std::string_view nodeinfo)
{
    const auto map = parse_key_values(nodeinfo);
    NodeInfo info;
    if (auto cpus = stat_number(map, "CPU(s)"); cpus && *cpus <= UINT32_MAX)
        info.cpus = static_cast<std::uint32_t>(*cpus);
    if (const auto* memory = field(map, "Memory size"))
        info.memory = parse_kib(*memory);
    return info;
}

LibvirtVersion read_libvirt_version(std::string_view version)
{
    const auto map = parse_key_values(version);
    LibvirtVersion result;
    if (const auto* library = field(map, "Using library")) {
        std::string_view text = *library;
        // Leaves the bare version number, and 8 is the length of "libvirt " with its space. The
        // hypervisor text below keeps its name in front.
        while (text.starts_with("libvirt "))
            text.remove_prefix(8);
        result.library = std::string(text);
    }
    if (const auto* hypervisor = field(map, "Running hypervisor"))
        result.hypervisor = *hypervisor;
    return result;
}

} // namespace stallwick::libvirt
