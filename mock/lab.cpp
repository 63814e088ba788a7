/*
 * Builds and searches the demo lab's in-memory data. seed_lab() assembles guests and backups with
 * the mock_make_* builders, and the other functions work on the vectors or the MockLab handed to
 * them. They take no lock, so a lab reachable from several threads must be locked by the caller
 * for the whole call and for as long as a returned guest pointer is in use. Lookups that can miss
 * return a not_found error or an empty optional instead of throwing.
 */
#include "mock/lab.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace stallwick::mock {

using namespace provider;

namespace {

// A guest's identity is node, kind and id together: VM 100 on alpha does not match a reference to
// VM 100 on beta.
bool same_guest(const Guest& record, const GuestRef& ref)
{
    return record.guest.node == ref.node && record.guest.kind == ref.kind && record.guest.id == ref.id;
}

ProviderError unknown_guest(const GuestRef& ref)
{
    return ProviderError::not_found("guest " + guest_ref_text(ref));
}

} // namespace

bool is_mock_host(std::string_view node)
{
    return std::ranges::find(k_mock_hosts, node) != k_mock_hosts.end();
}

// The pointer leads into the vector itself, so edits through it change the lab. Adding or erasing
// guests can invalidate it; look the guest up again afterwards.
std::expected<MockGuest*, ProviderError> mock_find_guest(std::vector<MockGuest>& guests, const GuestRef& ref)
{
    auto found = std::ranges::find_if(guests, [&](const MockGuest& g) { return same_guest(g.record, ref); });
    if (found == guests.end())
        return std::unexpected(unknown_guest(ref));
    return &*found;
}

std::expected<const MockGuest*, ProviderError> mock_find_guest(
    const std::vector<MockGuest>& guests, const GuestRef& ref)
{
    auto found = std::ranges::find_if(guests, [&](const MockGuest& g) { return same_guest(g.record, ref); });
    if (found == guests.end())
        return std::unexpected(unknown_guest(ref));
    return &*found;
}

// Compares the id alone, unlike mock_find_guest: "100" counts as taken on every node and for both
// kinds once one guest has it.
bool has_guest_id(const std::vector<MockGuest>& guests, std::string_view id)
{
    return std::ranges::any_of(guests, [&](const MockGuest& g) { return g.record.guest.id == id; });
}

MockGuest mock_make_guest(
    std::string node, GuestKind kind, std::string id, std::string name, PowerState state, std::uint64_t memory_gib)
{
    MockGuest g;
    g.record.guest = GuestRef { std::move(node), kind, std::move(id) };
    g.record.name = std::move(name);
    g.record.cpu_count = 2;
    g.record.mem_max = memory_gib * k_gib;
    g.record.disk_max = 32 * k_gib;
    // Only a running guest gets usage figures. Memory in use is 400 MiB per GiB of maximum, so 4
    // GiB gives 1600 MiB. The state must be read here, before it is moved into the record below.
    if (state.kind == PowerState::Kind::running) {
        g.record.cpu_usage = 0.07;
        g.record.mem_used = memory_gib * 400 * k_mib;
        g.record.uptime = 86400;
    }
    g.record.state = std::move(state);
    // The boot entries must name slots created here: scsi0 and ide2 from the disks, net0 from the
    // card. A container gets a root disk only and keeps an empty boot list.
    if (kind == GuestKind::vm) {
        g.disks = { mock_make_cd(std::nullopt), mock_make_disk("scsi0", 32 * k_gib) };
        g.boot = { "scsi0", "ide2", "net0" };
    } else {
        g.disks = { mock_make_disk("rootfs", 32 * k_gib) };
    }
    g.cards = { mock_make_card(0, "vmbr0") };
    g.cpu_type = "x86-64-v2-AES";
    return g;
}

GuestDisk mock_make_disk(std::string slot, Bytes size)
{
    // Built before the return statement moves slot away; "scsi0" gives "local:disk-scsi0".
    std::string volume = "local:disk-" + slot;
    return GuestDisk { std::move(slot), false, std::move(volume), "local", size };
}

// Without a volume the drive is empty and has no store either. The size stays unset in both cases,
// so disk_total() counts the drive as zero.
GuestDisk mock_make_cd(std::optional<std::string> volume)
{
    std::optional<std::string> store;
    if (volume)
        store = "local";
    return GuestDisk { "ide2", true, std::move(volume), std::move(store), std::nullopt };
}

GuestCard mock_make_card(unsigned n, std::string network)
{
    return GuestCard { fmt::format("net{}", n), std::move(network), fmt::format("BC:24:11:00:00:{:02X}", n), "virtio" };
}

Backup mock_make_backup(GuestKind kind, std::string id, UnixTime time, std::uint64_t size_mib)
{
    const char* short_kind = kind == GuestKind::vm ? "vm" : "ct";
    Backup b;
    // The volume id carries kind, guest id and time, for example "vault:backup/vm/100/1796000000".
    // It has to be formatted before id is moved into guest_id.
    b.backup = BackupRef { "vault", "alpha", fmt::format("vault:backup/{}/{}/{}", short_kind, id, time) };
    b.guest_kind = kind;
    b.guest_id = std::move(id);
    b.time = time;
    b.size = size_mib * k_mib;
    b.format = fmt::format("pbs-{}", short_kind);
    b.protected_ = false;
    b.encrypted = false;
    b.owner = std::string(k_mock_user);
    return b;
}

// The counter and the clock both advance before the task is stored: on a fresh lab the first task
// is "mock-task-1" with both times at 1796200001.
TaskHandle mock_start_task(MockLab& lab, const GuestRef& ref, std::string kind, TaskState state)
{
    std::string id = fmt::format("mock-task-{}", lab.next_task);
    lab.next_task += 1;
    lab.clock += 1;
    TaskInfo task { id, ref.node, std::move(kind), ref.id, std::string(k_mock_user), lab.clock, lab.clock,
        std::move(state) };
    // Inserting at the front keeps the list newest first, which MockProvider::tasks() relies on
    // when it cuts the list at its limit.
    lab.tasks.insert(lab.tasks.begin(), std::move(task));
    return TaskHandle { ref.node, std::move(id) };
}

// Tries first up to but not including end and returns the lowest free number, so gaps are reused:
// with scsi0 and scsi2 taken, the range 0 to 3 gives "scsi1". A full or empty range gives no slot.
std::optional<std::string> mock_free_slot(
    std::string_view prefix, unsigned first, unsigned end, const std::vector<GuestDisk>& disks)
{
    for (unsigned n = first; n < end; ++n) {
        std::string slot = fmt::format("{}{}", prefix, n);
        if (std::ranges::none_of(disks, [&](const GuestDisk& d) { return d.slot == slot; }))
            return slot;
    }
    return std::nullopt;
}

void mock_remove_guest(MockLab& lab, const GuestRef& ref)
{
    // An unknown guest is no error here: nothing is erased. Pointers from mock_find_guest may
    // dangle after this call.
    std::erase_if(lab.guests, [&](const MockGuest& g) { return same_guest(g.record, ref); });
}

// Returns the first entry that is neither a disk slot nor a card slot, so the caller can name it.
// An empty boot list has no unknown entry.
std::optional<std::string> mock_unknown_boot_entry(
    const std::vector<std::string>& boot, const std::vector<GuestDisk>& disks, const std::vector<GuestCard>& cards)
{
    for (const auto& entry : boot) {
        bool is_disk = std::ranges::any_of(disks, [&](const GuestDisk& d) { return d.slot == entry; });
        bool is_card = std::ranges::any_of(cards, [&](const GuestCard& c) { return c.slot == entry; });
        if (!is_disk && !is_card)
            return entry;
    }
    return std::nullopt;
}

bool mock_has_iso(const std::vector<MockIso>& isos, std::string_view node, std::string_view name)
{
    return std::ranges::any_of(isos, [&](const MockIso& iso) { return iso.node == node && iso.name == name; });
}

Bytes disk_total(const std::vector<GuestDisk>& disks)
{
    Bytes total = 0;
    for (const auto& d : disks)
        total += d.size.value_or(0);
    return total;
}

// Tasks and added ISOs start empty. The seeded times all lie before k_seed_clock, so tasks
// recorded later are newer than every seeded backup and snapshot.
MockLab seed_lab()
{
    MockLab lab;
    MockGuest web = mock_make_guest("alpha", GuestKind::vm, "100", "web", PowerState::running(), 4);
    web.record.tags = { "prod" };
    web.snapshots.push_back(Snapshot { "before-upgrade", "taken before the upgrade", 1796000000, std::nullopt, false });
    lab.guests.push_back(std::move(web));
    lab.guests.push_back(mock_make_guest("alpha", GuestKind::vm, "101", "database", PowerState::stopped(), 8));
    lab.guests.push_back(mock_make_guest("beta", GuestKind::vm, "102", "mail", PowerState::running(), 4));
    lab.guests.push_back(mock_make_guest("beta", GuestKind::container, "200", "dns", PowerState::running(), 1));
    MockGuest base = mock_make_guest("alpha", GuestKind::vm, "900", "debian-template", PowerState::stopped(), 2);
    base.record.is_template = true;
    lab.guests.push_back(std::move(base));

    Backup newest = mock_make_backup(GuestKind::vm, "100", 1796000000, 950);
    newest.verified = Verified::ok;
    lab.backups.push_back(std::move(newest));
    lab.backups.push_back(mock_make_backup(GuestKind::container, "200", 1795500000, 40));
    Backup oldest = mock_make_backup(GuestKind::vm, "100", 1795000000, 900);
    oldest.protected_ = true;
    oldest.notes = "before the move";
    lab.backups.push_back(std::move(oldest));
    return lab;
}

} // namespace stallwick::mock
