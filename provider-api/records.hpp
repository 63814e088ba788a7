#pragma once

// The records that cross the provider interface. Plain values; their JSON
// forms live in provider-api/json_forms.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace stallwick::provider {

using Bytes = std::uint64_t;
using UnixTime = std::int64_t;

enum class ProviderKind : std::uint8_t { proxmox, pbs, libvirt, hyperv, mock };
enum class GuestKind : std::uint8_t { vm, container };
enum class NodeStatus : std::uint8_t { online, offline, unknown };
enum class MediaKind : std::uint8_t { iso, template_ };
enum class Verified : std::uint8_t { ok, failed };
enum class HistorySource : std::uint8_t { server, local };
enum class Range : std::uint8_t { hour, day, week, month, year };
enum class Capability : std::uint8_t {
    inventory,
    containers,
    power,
    snapshots,
    storage,
    tasks,
    console,
    backup,
    migration,
    metrics,
    create,
    hardware,
};
inline constexpr std::size_t k_capability_count = 12;

// A guest's power state; `other` carries the server's own word for it.
struct PowerState {
    enum class Kind : std::uint8_t { running, stopped, paused, suspended, other, unknown };
    Kind kind = Kind::unknown;
    std::string detail; // only for other

    static PowerState running() { return { Kind::running, {} }; }
    static PowerState stopped() { return { Kind::stopped, {} }; }
    static PowerState paused() { return { Kind::paused, {} }; }
    static PowerState suspended() { return { Kind::suspended, {} }; }
    static PowerState unknown() { return { Kind::unknown, {} }; }
    static PowerState other(std::string detail) { return { Kind::other, std::move(detail) }; }
    bool operator==(const PowerState&) const = default;
};

// A server task's state; `failed` carries the server's reason.
struct TaskState {
    enum class Kind : std::uint8_t { running, ok, failed, unknown };
    Kind kind = Kind::unknown;
    std::string detail; // for failed; for unknown, what kept the outcome from being known (may be empty)

    static TaskState running() { return { Kind::running, {} }; }
    static TaskState ok() { return { Kind::ok, {} }; }
    static TaskState unknown(std::string detail = {}) { return { Kind::unknown, std::move(detail) }; }
    static TaskState failed(std::string detail) { return { Kind::failed, std::move(detail) }; }
    bool operator==(const TaskState&) const = default;
};

// How far a connection offers one capability; `restricted` carries the reason.
struct Support {
    enum class Kind : std::uint8_t { supported, unsupported, restricted, notbuilt, unknown };
    Kind kind = Kind::unknown;
    std::string reason; // only for restricted

    static Support supported() { return { Kind::supported, {} }; }
    static Support unsupported() { return { Kind::unsupported, {} }; }
    static Support notbuilt() { return { Kind::notbuilt, {} }; }
    static Support unknown() { return { Kind::unknown, {} }; }
    static Support restricted(std::string reason) { return { Kind::restricted, std::move(reason) }; }
    bool operator==(const Support&) const = default;
};

struct ServerInfo {
    ProviderKind provider = ProviderKind::mock;
    std::string product;
    std::string version;
    std::optional<std::string> identity;
    bool operator==(const ServerInfo&) const = default;
};

struct Node {
    std::string name;
    NodeStatus status = NodeStatus::unknown;
    std::optional<std::uint32_t> cpu_count;
    std::optional<double> cpu_usage;
    std::optional<Bytes> mem_used;
    std::optional<Bytes> mem_total;
    std::optional<std::uint64_t> uptime;
    bool operator==(const Node&) const = default;
};

struct GuestRef {
    std::string node;
    GuestKind kind = GuestKind::vm;
    std::string id;
    bool operator==(const GuestRef&) const = default;
};

struct Guest {
    GuestRef guest;
    std::optional<std::string> name;
    PowerState state;
    bool is_template = false;
    std::optional<std::uint32_t> cpu_count;
    std::optional<double> cpu_usage;
    std::optional<Bytes> mem_used;
    std::optional<Bytes> mem_max;
    std::optional<Bytes> disk_max;
    std::optional<double> net_in;
    std::optional<double> net_out;
    std::optional<double> disk_read;
    std::optional<double> disk_write;
    std::optional<std::uint64_t> uptime;
    std::vector<std::string> tags;
    std::optional<std::string> lock;
    bool operator==(const Guest&) const = default;
};

struct Storage {
    std::string name;
    std::string node;
    std::optional<std::string> kind;
    std::vector<std::string> content;
    std::optional<bool> active;
    std::optional<bool> shared;
    std::optional<Bytes> total;
    std::optional<Bytes> used;
    bool operator==(const Storage&) const = default;
};

struct Network {
    std::string name;
    std::string node;
    std::optional<std::string> kind;
    std::optional<bool> active;
    std::optional<std::string> note;
    bool operator==(const Network&) const = default;
};

struct Media {
    MediaKind kind = MediaKind::iso;
    std::string node;
    std::string store;
    std::string id;
    std::string name;
    std::optional<Bytes> size;
    bool operator==(const Media&) const = default;
};

struct GuestDisk {
    std::string slot;
    bool is_cd = false;
    std::optional<std::string> volume;
    std::optional<std::string> store;
    std::optional<Bytes> size;
    bool operator==(const GuestDisk&) const = default;
};

struct GuestCard {
    std::string slot;
    std::optional<std::string> network;
    std::optional<std::string> mac;
    std::optional<std::string> model;
    bool operator==(const GuestCard&) const = default;
};

struct GuestHardware {
    GuestRef guest;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::uint32_t> cpus;
    std::optional<Bytes> memory;
    std::optional<bool> autostart;
    std::vector<GuestDisk> disks;
    std::vector<GuestCard> cards;
    std::optional<std::string> cpu_type;
    std::vector<std::string> cpu_types;
    std::vector<std::string> boot;
    std::vector<std::string> boot_choices;
    bool operator==(const GuestHardware&) const = default;
};

using Setting = std::pair<std::string, std::string>;

struct GuestConfig {
    GuestRef guest;
    std::vector<Setting> settings;
    std::vector<Setting> pending;
    bool operator==(const GuestConfig&) const = default;
};

struct Snapshot {
    std::string name;
    std::optional<std::string> description;
    std::optional<UnixTime> time;
    std::optional<std::string> parent;
    std::optional<bool> includes_memory;
    bool operator==(const Snapshot&) const = default;
};

struct TaskInfo {
    std::string id;
    std::string node;
    std::string kind;
    std::optional<std::string> target;
    std::optional<std::string> user;
    std::optional<UnixTime> started;
    std::optional<UnixTime> ended;
    TaskState state;
    bool operator==(const TaskInfo&) const = default;
};

// Names a started task; a change answers one and the task operation takes one.
struct TaskHandle {
    std::string node;
    std::string id;
    bool operator==(const TaskHandle&) const = default;
};

struct BackupRef {
    std::string store;
    std::optional<std::string> node;
    std::string id;
    bool operator==(const BackupRef&) const = default;
};

struct Backup {
    BackupRef backup;
    std::optional<GuestKind> guest_kind;
    std::optional<std::string> guest_id;
    std::optional<std::string> guest_name;
    std::optional<UnixTime> time;
    std::optional<Bytes> size;
    std::optional<std::string> format;
    std::optional<std::string> notes;
    std::optional<bool> protected_; // JSON key "protected"
    std::optional<Verified> verified;
    std::optional<bool> encrypted;
    std::optional<std::string> owner;
    bool operator==(const Backup&) const = default;
};

struct StoreProblem {
    std::string store;
    std::optional<std::string> node;
    std::string problem;
    bool operator==(const StoreProblem&) const = default;
};

struct BackupList {
    std::vector<Backup> backups;
    std::vector<StoreProblem> unread;
    bool operator==(const BackupList&) const = default;
};

struct MetricPoint {
    UnixTime time = 0;
    std::optional<double> cpu;
    std::optional<Bytes> mem_used;
    std::optional<Bytes> mem_total;
    std::optional<Bytes> used;
    std::optional<Bytes> total;
    std::optional<double> net_in;
    std::optional<double> net_out;
    std::optional<double> disk_read;
    std::optional<double> disk_write;
    bool operator==(const MetricPoint&) const = default;
};

// What a history of readings is about.
struct NodeTarget {
    std::string node;
    bool operator==(const NodeTarget&) const = default;
};
struct GuestTarget {
    GuestRef guest;
    bool operator==(const GuestTarget&) const = default;
};
struct StorageTarget {
    std::string node;
    std::string name;
    bool operator==(const StorageTarget&) const = default;
};
using MetricTarget = std::variant<NodeTarget, GuestTarget, StorageTarget>;

struct History {
    MetricTarget target;
    Range range = Range::hour;
    HistorySource source = HistorySource::server;
    std::vector<MetricPoint> points;
    bool operator==(const History&) const = default;
};

using CapabilityList = std::vector<std::pair<Capability, Support>>;

// The lower-case texts of an enumeration's values, in the order of their
// numbers, as JSON writes them ("vm", "template" ...). Defined for every
// enumeration above, the data-carrying kinds included.
template <class E> std::span<const std::string_view> enum_texts();

// The value whose text is exactly `text`, if any.
template <class E> std::optional<E> parse_enum_text(std::string_view text)
{
    const auto texts = enum_texts<E>();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text)
            return static_cast<E>(i);
    }
    return std::nullopt;
}

template <class E> std::string_view enum_text(E value)
{
    return enum_texts<E>()[static_cast<std::size_t>(value)];
}

// Lower-case texts of the enumerations, as in JSON ("vm", "template" ...).
std::string_view to_text(ProviderKind value);
std::string_view to_text(GuestKind value);
std::string_view to_text(NodeStatus value);
std::string_view to_text(MediaKind value);
std::string_view to_text(Verified value);
std::string_view to_text(HistorySource value);
std::string_view to_text(Range value);
std::string_view to_text(Capability value);
std::string_view to_text(PowerState::Kind value);
std::string_view to_text(TaskState::Kind value);
std::string_view to_text(Support::Kind value);

// "Vm" or "Container", the printed (debug) form of a guest kind.
std::string_view debug_text(GuestKind value);

// node/kind/id, as alpha/vm/100.
std::string guest_ref_text(const GuestRef& ref);
// id " in " store; the node is left out.
std::string backup_ref_text(const BackupRef& ref);
// The state's word; for other, its detail text alone.
std::string power_state_text(const PowerState& state);
// The key readings and alerts of a target are stored under; a guest's key leaves the host out.
std::string metric_target_key(const MetricTarget& target);
// True when every reading of the point is absent (the time is not looked at).
bool is_empty_reading(const MetricPoint& point);
// A byte count for people: "1023 B", "1.5 KiB" ... "1024.0 PiB".
std::string format_size(Bytes bytes);
// Lenient reading of user input: "pve", "Hyper-V", "kvm" ...
std::optional<ProviderKind> parse_provider_kind(std::string_view text);

} // namespace stallwick::provider
