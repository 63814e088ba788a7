#pragma once

// Readers of virsh's plain-text answers: domstats records, "name: value"
// outputs, the guest, volume, pool and network lists, and the figures of a
// guest and of the host read from them. None fails: what cannot be read is
// left out or absent.

#include "provider-api/records.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stallwick::libvirt {

using StatFields = std::map<std::string, std::string, std::less<>>;

struct DomainStats {
    std::string name;
    StatFields fields;
    bool operator==(const DomainStats&) const = default;
};

// "Domain: 'name'" lines start records; "field=value" lines fill the last one.
std::vector<DomainStats> parse_domstats(std::string_view text);

// "name: value" per line, both trimmed, cut at the first ':'; later lines replace earlier ones.
StatFields parse_key_values(std::string_view text);

// The field as an unsigned number ("+"? digits), or none.
std::optional<std::uint64_t> stat_number(const StatFields& fields, std::string_view name);

// "<number> KiB" in bytes, or none.
std::optional<std::uint64_t> parse_kib(std::string_view text);

struct ListedGuest {
    std::string id; // the UUID as printed
    std::string name;
    bool operator==(const ListedGuest&) const = default;
};

// `list --all --uuid --name`: lines of a UUID, a space and the name.
std::vector<ListedGuest> parse_guest_list(std::string_view text);

struct ListedVolume {
    std::string name;
    std::string path;
    bool operator==(const ListedVolume&) const = default;
};

// `vol-list`: rows after the dashed line, name and path parted by three spaces before '/'.
std::vector<ListedVolume> parse_vol_list(std::string_view text);

// One name per line, trimmed, empty lines left out.
std::vector<std::string> name_lines(std::string_view text);

// Networks of usable names (never "user"), active when also in the active list.
std::vector<provider::Network> list_networks(
    const std::vector<std::string>& all, const std::vector<std::string>& active, const std::string& node);

// Exactly 8-4-4-4-12 hexadecimal digits.
bool is_uuid(std::string_view text);

// 1 to 100 letters, digits, '.', '-' and '_', not starting with '-': a pool, network or volume
// name that may be put on a virsh command line as it is.
bool is_libvirt_name(std::string_view name);

// The first trimmed line of the form 8-4-4-4-12 hexadecimal digits, or none.
std::optional<std::string> first_uuid_line(std::string_view text);

// The first trimmed line of 1 to 100 letters, digits, '.', '-' and '_' not starting with '-'.
std::optional<std::string> first_name_line(std::string_view text);

provider::PowerState read_power_state(const StatFields& fields);

provider::Guest guest_from_stats(
    const std::string& node, const std::string& id, const std::string& name, const StatFields& fields);

struct GuestCounters {
    std::uint64_t net_in = 0;
    std::uint64_t net_out = 0;
    std::uint64_t disk_read = 0;
    std::uint64_t disk_write = 0;
    bool has_net = false;
    bool has_disk = false;
    bool operator==(const GuestCounters&) const = default;
};

GuestCounters read_guest_counters(const StatFields& fields);

// The provider's memory of each guest's previous sample, for processor use and traffic rates.
class GuestRates {
public:
    using Clock = std::chrono::steady_clock;

    // Completes the guest with cpu_usage (a share of all its processors, at most 1) and the
    // four rates in bytes per second from the growth since the previous sample of the same
    // guest, and keeps this sample for the next time. Nothing is added for the first sample,
    // and a sample less than a second after the kept one is not kept. A guest that is not
    // running or has no "cpu.time" gets nothing and its sample is forgotten.
    provider::Guest add_guest_rates(provider::Guest guest, const StatFields& fields, Clock::time_point now);
    // Drops the guest's sample (a deleted guest).
    void forget(const std::string& id) { m_samples.erase(id); }

private:
    struct Sample {
        Clock::time_point time;
        std::uint64_t cpu_time = 0;
        GuestCounters counters;
    };
    std::map<std::string, Sample> m_samples; // by guest id
};

// One Guest per listed guest, in list order, each completed by `add_rates`; a guest missing
// from the statistics is read from an empty record.
std::vector<provider::Guest> guests_from_stats(const std::string& node, const std::vector<ListedGuest>& listed,
    const std::vector<DomainStats>& stats,
    const std::function<provider::Guest(provider::Guest, const StatFields&)>& add_rates);

std::optional<std::uint64_t> read_host_memory_used(std::string_view nodememstats);

struct HostCpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
    bool operator==(const HostCpuTimes&) const = default;
};

std::optional<HostCpuTimes> read_host_cpu_times(std::string_view nodecpustats);

struct NodeInfo {
    std::optional<std::uint32_t> cpus;
    std::optional<std::uint64_t> memory;
    bool operator==(const NodeInfo&) const = default;
};

NodeInfo read_node_info(std::string_view nodeinfo);

struct LibvirtVersion {
    std::optional<std::string> library;
    std::optional<std::string> hypervisor;
    bool operator==(const LibvirtVersion&) const = default;
};

LibvirtVersion read_libvirt_version(std::string_view version);

} // namespace stallwick::libvirt
