/*
 * Builds the ordered form fields for a new virtual machine or container, and picks storages and
 * slots for disks. vm_parameters settles the firmware and the disk bus first, since the slots, the
 * boot order and the extra EFI and TPM disks follow from them; container_parameters takes a
 * shorter path without any bus. Names that end up inside a field's value, such as volumes and
 * bridges, are checked before they are formatted in, and the first failed check ends the work with
 * an error and no fields. Everything works on its arguments alone, so a result is only as current
 * as the lists passed in.
 */
#include "proxmox/new_guest_parameters.hpp"

#include "provider-api/try.hpp"
#include "proxmox/name_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace stallwick::proxmox {

using namespace provider;

namespace {

// Grouped by bus and ascending within each one. slots_of keeps this order, so a bus's first entry
// becomes the boot disk's slot, and the four entries per bus limit how many disks can be imported
// at once.
constexpr std::array<std::string_view, 16> k_slots = { "virtio0", "virtio1", "virtio2", "virtio3", "sata0", "sata1",
    "sata2", "sata3", "scsi0", "scsi1", "scsi2", "scsi3", "ide0", "ide1", "ide2", "ide3" };

std::unexpected<ProviderError> invalid(std::string text)
{
    return std::unexpected(ProviderError::invalid(std::move(text)));
}

std::string mib_text(Bytes bytes)
{
    return std::to_string(bytes / k_mib);
}

std::expected<void, ProviderError> check_network(const std::optional<std::string>& network)
{
    if (network && !is_network_name(*network))
        return invalid(fmt::format("\"{}\" is not a network on this server", *network));
    return {};
}

// New disks go on sata for Windows and on scsi otherwise. Imported disks follow the bus named in
// the request, with sata standing in when it is missing or not one of the four known here.
std::string disk_bus(const NewGuest& guest)
{
    if (guest.import_disks.empty())
        return guest.os == OsFamily::windows ? "sata" : "scsi";
    if (!guest.import_bus)
        return "sata";
    const std::string& bus = *guest.import_bus;
    // vm_parameters puts the CD image on ide2, so only ide0 and ide1 stay free for disks. Two
    // imported disks fit there; three or more move to sata.
    if (bus == "ide")
        return guest.import_disks.size() < 3 ? "ide" : "sata";
    if (bus == "sata" || bus == "scsi" || bus == "virtio")
        return bus;
    return "sata";
}

std::vector<std::string> slots_of(std::string_view bus)
{
    std::vector<std::string> slots;
    for (const auto slot : k_slots) {
        if (slot.starts_with(bus))
            slots.emplace_back(slot);
    }
    return slots;
}

std::string_view os_type(OsFamily os)
{
    switch (os) {
    case OsFamily::linux_:
        return "l26";
    case OsFamily::windows:
        return "win11";
    case OsFamily::other:
        return "other";
    }
    return "other";
}

// A flag that is off is left out of the form and not sent as "0".
void add_description_and_flags(std::vector<FormField>& fields, const NewGuest& guest)
{
    if (guest.description && !guest.description->empty())
        fields.emplace_back("description", *guest.description);
    if (guest.autostart)
        fields.emplace_back("onboot", "1");
    if (guest.start)
        fields.emplace_back("start", "1");
}

} // namespace

// 32 GiB gives 32, while 32 GiB and one byte is refused instead of being rounded.
std::expected<std::uint64_t, ProviderError> whole_gib(Bytes size)
{
    if (size % k_gib != 0)
        return invalid("Proxmox makes disks in whole GiB");
    return size / k_gib;
}

std::expected<std::vector<FormField>, ProviderError> vm_parameters(
    const NewGuest& guest, std::string_view id, std::string_view disk_suffix)
{
    // Checked for imports as well, although the size is used only for a newly made disk.
    const auto gib = SW_TRY(whole_gib(guest.disk_size));
    const bool is_windows = guest.os == OsFamily::windows;
    std::vector<FormField> fields = {
        { "vmid", std::string(id) },
        { "name", guest.name },
        { "sockets", "1" },
        { "cores", std::to_string(guest.cpus) },
        { "cpu", "x86-64-v2-AES" },
        { "memory", mib_text(guest.memory) },
        { "ostype", std::string(os_type(guest.os)) },
        { "scsihw", "virtio-scsi-single" },
    };
    // Windows gets UEFI even when the request does not ask for it, but not when disks are
    // imported: an installed system starts only with the firmware kind it was set up for, so there
    // the request decides.
    const bool uefi = guest.firmware == Firmware::uefi || (is_windows && guest.import_disks.empty());
    const std::string bus = disk_bus(guest);
    const auto slots = slots_of(bus);
    // disk_bus returns only buses that have entries in k_slots, so front() has an element. A bus
    // added there needs its slots in the table too.
    const std::string& first_slot = slots.front();

    if (!guest.import_disks.empty()) {
        // This bound keeps slots[i] below inside the vector: four disks fill a bus, and a fifth is
        // refused before any disk field is added.
        if (guest.import_disks.size() > slots.size())
            return invalid(fmt::format("at most {} disks of this kind are taken in at once", slots.size()));
        for (std::size_t i = 0; i < guest.import_disks.size(); ++i) {
            const std::string& volume = guest.import_disks[i];
            if (!is_import_volume(volume))
                return invalid(fmt::format("\"{}\" is not a disk image to import on this server", volume));
            // With import-from the size is given as 0, and the server takes it from the image.
            fields.emplace_back(slots[i], fmt::format("{}:0,import-from={}", guest.disk_store, volume));
        }
    } else {
        fields.emplace_back(first_slot, fmt::format("{}:{}{}", guest.disk_store, gib, disk_suffix));
    }

    // Grows in the order the machine should try: a scsi disk with a CD and a network card ends as
    // "scsi0;ide2;net0". With imports, only the first disk is listed.
    std::string boot = first_slot;
    if (guest.media) {
        if (!is_media_volume(*guest.media, MediaVolumeKind::cd_image))
            return invalid(fmt::format("\"{}\" is not a CD image on this server", *guest.media));
        fields.emplace_back("ide2", fmt::format("{},media=cdrom", *guest.media));
        boot += ";ide2";
    }
    if (guest.network) {
        SW_TRY(check_network(guest.network));
        // Linux carries virtio network drivers; the other systems get an emulated Intel card,
        // which works without extra drivers.
        const std::string_view model = guest.os == OsFamily::linux_ ? "virtio" : "e1000";
        fields.emplace_back("net0", fmt::format("{},bridge={}", model, *guest.network));
        boot += ";net0";
    }
    fields.emplace_back("boot", "order=" + boot);
    if (uefi) {
        fields.emplace_back("bios", "ovmf");
        fields.emplace_back("machine", "q35");
        // The firmware keeps its settings on this small disk. The keys for Secure Boot are
        // enrolled beforehand for Windows only.
        fields.emplace_back("efidisk0",
            fmt::format("{}:1{},efitype=4m,pre-enrolled-keys={}", guest.disk_store, disk_suffix, is_windows ? 1 : 0));
        if (is_windows)
            fields.emplace_back("tpmstate0", fmt::format("{}:1,version=v2.0", guest.disk_store));
    }
    add_description_and_flags(fields, guest);
    return fields;
}

std::expected<std::vector<FormField>, ProviderError> container_parameters(const NewGuest& guest, std::string_view id)
{
    const auto gib = SW_TRY(whole_gib(guest.disk_size));
    const std::string template_ = guest.media.value_or("");
    if (!is_media_volume(template_, MediaVolumeKind::template_))
        return invalid(fmt::format("\"{}\" is not a container template on this server", template_));
    // A container with 256 MiB of memory gets 256 MiB of swap, one with 4 GiB gets 512 MiB.
    const Bytes swap = std::min<Bytes>(guest.memory, 512 * k_mib);
    std::vector<FormField> fields = {
        { "vmid", std::string(id) },
        { "hostname", guest.name },
        { "ostemplate", template_ },
        { "cores", std::to_string(guest.cpus) },
        { "memory", mib_text(guest.memory) },
        { "swap", mib_text(swap) },
        { "rootfs", fmt::format("{}:{}", guest.disk_store, gib) },
        { "unprivileged", "1" },
        { "password", guest.password.value_or("") },
    };
    if (guest.network) {
        SW_TRY(check_network(guest.network));
        fields.emplace_back("net0", fmt::format("name=eth0,bridge={},ip=dhcp", *guest.network));
    }
    add_description_and_flags(fields, guest);
    return fields;
}

std::string disk_format_suffix(const std::optional<std::string>& storage_type)
{
    constexpr std::array<std::string_view, 6> k_file_based = { "dir", "nfs", "cifs", "btrfs", "cephfs", "glusterfs" };
    if (storage_type && std::ranges::find(k_file_based, *storage_type) != k_file_based.end())
        return ",format=qcow2";
    return "";
}

std::expected<const Storage*, ProviderError> disk_store_on(
    const std::vector<Storage>& stores, std::string_view node, std::string_view store)
{
    // Both node and name have to match, because the list can hold the same storage name once per
    // host. The pointer returned leads into stores, which must outlive it.
    const auto found = std::ranges::find_if(
        stores, [&](const Storage& candidate) { return candidate.node == node && candidate.name == store; });
    if (found == stores.end())
        return std::unexpected(ProviderError::not_found(fmt::format("storage \"{}\" on {}", store, node)));
    if (std::ranges::find(found->content, "images") == found->content.end())
        return invalid(fmt::format("storage \"{}\" does not take virtual machine disks", store));
    return &*found;
}

std::expected<std::string, ProviderError> next_disk_slot(const std::vector<GuestDisk>& disks)
{
    struct Bus {
        std::string_view name;
        int last;
    };
    // `last` is the highest slot number and is itself allowed, so scsi has 31 slots, 0 to 30.
    constexpr std::array<Bus, 3> k_buses = { { { "scsi", 30 }, { "virtio", 15 }, { "sata", 5 } } };
    Bus bus = k_buses[0];
    for (const GuestDisk& disk : disks) {
        if (disk.is_cd)
            continue;
        // A disk on a bus outside the table, such as ide, is passed over and the search goes on to
        // the next disk.
        const auto match = std::ranges::find_if(k_buses, [&](const Bus& b) { return disk.slot.starts_with(b.name); });
        if (match != k_buses.end()) {
            bus = *match;
            break;
        }
    }
    for (int n = 0; n <= bus.last; ++n) {
        std::string candidate = fmt::format("{}{}", bus.name, n);
        // CDs were skipped when choosing the bus but still occupy slots here. With scsi0 and scsi2
        // taken the result is scsi1, so gaps are filled before higher numbers.
        if (std::ranges::none_of(disks, [&](const GuestDisk& disk) { return disk.slot == candidate; }))
            return candidate;
    }
    return std::unexpected(ProviderError::refused(fmt::format("the guest has no free {} slot left", bus.name)));
}

} // namespace stallwick::proxmox
