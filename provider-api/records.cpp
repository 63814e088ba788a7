/*
 * Turns provider records into words: the JSON texts of enumerations, keys and labels for
 * references and targets, sizes for people, and a server kind read from user input. Each
 * enumeration has one constant table, handed out by its enum_texts specialization; the templates
 * in records.hpp index that table to write a value and search it to read one back. The to_text
 * functions all take that path, and the views they return point into static tables, so they never
 * dangle.
 */
#include "provider-api/records.hpp"

#include "platform/text.hpp"

#include <array>
#include <fmt/format.h>

namespace stallwick::provider {

namespace {

// Position links a text to its enumerator: enum_text uses the enumerator's number as an unchecked
// index, so every table must keep its enum's order. Range::week is number 2 and reads the third
// entry of k_ranges.
constexpr std::array<std::string_view, 5> k_provider_kinds = { "proxmox", "pbs", "libvirt", "hyperv", "mock" };
constexpr std::array<std::string_view, 2> k_guest_kinds = { "vm", "container" };
constexpr std::array<std::string_view, 3> k_node_statuses = { "online", "offline", "unknown" };
constexpr std::array<std::string_view, 2> k_media_kinds = { "iso", "template" };
constexpr std::array<std::string_view, 2> k_verified = { "ok", "failed" };
constexpr std::array<std::string_view, 2> k_history_sources = { "server", "local" };
constexpr std::array<std::string_view, 5> k_ranges = { "hour", "day", "week", "month", "year" };
// Sized by k_capability_count: one text too many does not compile, but one too few does and leaves
// an empty text at the end.
constexpr std::array<std::string_view, k_capability_count> k_capabilities = {
    "inventory",
    "containers",
    "power",
    "snapshots",
    "storage",
    "tasks",
    "console",
    "backup",
    "migration",
    "metrics",
    "create",
    "hardware",
};
constexpr std::array<std::string_view, 6> k_power_states
    = { "running", "stopped", "paused", "suspended", "other", "unknown" };
constexpr std::array<std::string_view, 4> k_task_states = { "running", "ok", "failed", "unknown" };
constexpr std::array<std::string_view, 5> k_supports
    = { "supported", "unsupported", "restricted", "notbuilt", "unknown" };

} // namespace

// clang-format off
template <> std::span<const std::string_view> enum_texts<ProviderKind>() { return k_provider_kinds; }
template <> std::span<const std::string_view> enum_texts<GuestKind>() { return k_guest_kinds; }
template <> std::span<const std::string_view> enum_texts<NodeStatus>() { return k_node_statuses; }
template <> std::span<const std::string_view> enum_texts<MediaKind>() { return k_media_kinds; }
template <> std::span<const std::string_view> enum_texts<Verified>() { return k_verified; }
template <> std::span<const std::string_view> enum_texts<HistorySource>() { return k_history_sources; }
template <> std::span<const std::string_view> enum_texts<Range>() { return k_ranges; }
template <> std::span<const std::string_view> enum_texts<Capability>() { return k_capabilities; }
template <> std::span<const std::string_view> enum_texts<PowerState::Kind>() { return k_power_states; }
template <> std::span<const std::string_view> enum_texts<TaskState::Kind>() { return k_task_states; }
template <> std::span<const std::string_view> enum_texts<Support::Kind>() { return k_supports; }

std::string_view to_text(ProviderKind value) { return enum_text(value); }
std::string_view to_text(GuestKind value) { return enum_text(value); }
std::string_view to_text(NodeStatus value) { return enum_text(value); }
std::string_view to_text(MediaKind value) { return enum_text(value); }
std::string_view to_text(Verified value) { return enum_text(value); }
std::string_view to_text(HistorySource value) { return enum_text(value); }
std::string_view to_text(Range value) { return enum_text(value); }
std::string_view to_text(Capability value) { return enum_text(value); }
std::string_view to_text(PowerState::Kind value) { return enum_text(value); }
std::string_view to_text(TaskState::Kind value) { return enum_text(value); }
std::string_view to_text(Support::Kind value) { return enum_text(value); }
// clang-format on

std::string_view debug_text(GuestKind value)
{
    return value == GuestKind::vm ? "Vm" : "Container";
}

std::string guest_ref_text(const GuestRef& ref)
{
    return fmt::format("{}/{}/{}", ref.node, to_text(ref.kind), ref.id);
}

std::string backup_ref_text(const BackupRef& ref)
{
    return fmt::format("{} in {}", ref.id, ref.store);
}

std::string power_state_text(const PowerState& state)
{
    // Only other uses detail, so other with an empty detail gives an empty string.
    if (state.kind == PowerState::Kind::other)
        return state.detail;
    return std::string(to_text(state.kind));
}

std::string metric_target_key(const MetricTarget& target)
{
    // One overload per alternative of MetricTarget; std::visit stops compiling when a new
    // alternative has none. The leading word keeps the three sorts of key apart.
    struct Key {
        std::string operator()(const NodeTarget& t) const { return "node/" + t.node; }
        std::string operator()(const GuestTarget& t) const
        {
            // Guest 100 of kind vm gives "guest/vm/100" on whichever host it runs, so its key
            // survives a move. Storage keys do hold the node, which separates equal names on two
            // hosts.
            return fmt::format("guest/{}/{}", to_text(t.guest.kind), t.guest.id);
        }
        std::string operator()(const StorageTarget& t) const { return fmt::format("storage/{}/{}", t.node, t.name); }
    };
    return std::visit(Key {}, target);
}

bool is_empty_reading(const MetricPoint& point)
{
    // Tests presence, not value: a cpu of 0.0 is still a reading. A reading added to MetricPoint
    // must be added here too.
    return !point.cpu && !point.mem_used && !point.mem_total && !point.used && !point.total && !point.net_in
        && !point.net_out && !point.disk_read && !point.disk_write;
}

std::string format_size(Bytes bytes)
{
    if (bytes < 1024)
        return fmt::format("{} B", bytes);
    constexpr std::array<std::string_view, 5> units = { "KiB", "MiB", "GiB", "TiB", "PiB" };
    // The first division is done here because units starts at KiB. 1073741824 becomes 1048576,
    // then two rounds of the loop bring it to 1.0 with unit 2: "1.0 GiB".
    double x = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // The unit is chosen before rounding, so 1048575 stays "1024.0 KiB".
    while (x >= 1024.0 && unit + 1 < units.size()) {
        x /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", x, units[unit]);
}

std::optional<ProviderKind> parse_provider_kind(std::string_view text)
{
    // Lowered once, so the comparisons below ignore ASCII case. The aliases are known only here;
    // k_provider_kinds is not consulted, so a new kind needs its own branch.
    const std::string lower = text::ascii_lower(text);
    if (lower == "proxmox" || lower == "pve")
        return ProviderKind::proxmox;
    if (lower == "pbs")
        return ProviderKind::pbs;
    if (lower == "libvirt" || lower == "kvm")
        return ProviderKind::libvirt;
    if (lower == "hyperv" || lower == "hyper-v")
        return ProviderKind::hyperv;
    if (lower == "mock")
        return ProviderKind::mock;
    return std::nullopt;
}

} // namespace stallwick::provider
