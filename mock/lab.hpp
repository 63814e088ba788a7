#pragma once

// The demo lab: two hosts, five guests, snapshots, backups and a task list,
// all in memory. Hosts, storages, networks and the built-in media derive from
// k_mock_hosts and never change.

#include "provider-api/error.hpp"
#include "provider-api/records.hpp"
#include "provider-api/requests.hpp"

#include <array>
#include <expected>
#include <string_view>
#include <vector>

namespace stallwick::mock {

using provider::Bytes;

inline constexpr std::array<std::string_view, 2> k_mock_hosts = { "alpha", "beta" };
inline constexpr provider::UnixTime k_seed_clock = 1796200000;
inline constexpr std::string_view k_mock_user = "mock@local";
inline constexpr std::string_view k_demo_iso = "local:iso/debian-13.iso";
inline constexpr std::string_view k_demo_template = "local:vztmpl/alpine-3.24.tar.xz";
using provider::k_gib;
using provider::k_mib;

struct MockIso {
    std::string node;
    std::string name;
    Bytes size = 0;
};

struct MockGuest {
    provider::Guest record;
    std::vector<provider::Snapshot> snapshots;
    std::vector<provider::GuestDisk> disks; // the CD drive among them
    std::vector<provider::GuestCard> cards;
    std::string cpu_type;
    std::vector<std::string> boot;
    std::optional<std::string> description;
    bool autostart = false;
};

struct MockLab {
    std::vector<MockGuest> guests; // lab order
    std::vector<provider::TaskInfo> tasks; // newest first
    std::vector<provider::Backup> backups; // stored order
    std::vector<MockIso> isos; // added by media_add
    std::uint64_t next_task = 1;
    provider::UnixTime clock = k_seed_clock;
};

MockLab seed_lab();

bool is_mock_host(std::string_view node);

std::expected<MockGuest*, provider::ProviderError> mock_find_guest(
    std::vector<MockGuest>& guests, const provider::GuestRef& ref);
std::expected<const MockGuest*, provider::ProviderError> mock_find_guest(
    const std::vector<MockGuest>& guests, const provider::GuestRef& ref);
bool has_guest_id(const std::vector<MockGuest>& guests, std::string_view id);

MockGuest mock_make_guest(std::string node, provider::GuestKind kind, std::string id, std::string name,
    provider::PowerState state, std::uint64_t memory_gib);
provider::GuestDisk mock_make_disk(std::string slot, Bytes size);
provider::GuestDisk mock_make_cd(std::optional<std::string> volume);
provider::GuestCard mock_make_card(unsigned n, std::string network);
provider::Backup mock_make_backup(
    provider::GuestKind kind, std::string id, provider::UnixTime time, std::uint64_t size_mib);
// Records a task that has finished already and answers its handle; moves the clock one second.
provider::TaskHandle mock_start_task(
    MockLab& lab, const provider::GuestRef& ref, std::string kind, provider::TaskState state);
std::optional<std::string> mock_free_slot(
    std::string_view prefix, unsigned first, unsigned end, const std::vector<provider::GuestDisk>& disks);
void mock_remove_guest(MockLab& lab, const provider::GuestRef& ref);
std::optional<std::string> mock_unknown_boot_entry(const std::vector<std::string>& boot,
    const std::vector<provider::GuestDisk>& disks, const std::vector<provider::GuestCard>& cards);
bool mock_has_iso(const std::vector<MockIso>& isos, std::string_view node, std::string_view name);

// The sum of the sizes of the disks that have one; a CD drive has none.
Bytes disk_total(const std::vector<provider::GuestDisk>& disks);

} // namespace stallwick::mock
