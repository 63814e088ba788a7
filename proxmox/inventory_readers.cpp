/*
 * Turns decoded JSON answers into the provider's nodes, guests, storages, media, networks and
 * guest hardware. The list readers first have the answer checked as a list, then build one value
 * per element, and several of them sort the result so that the order does not depend on the
 * server. The guest readers settle which guest an element is about and leave the rest to
 * read_guest_fields, so cluster, node and single-guest answers come out alike. A missing optional
 * member mostly leaves its field unset, while a missing identity either fails the whole reading or
 * skips the element, depending on the reader. No state is carried from one call to the next; the
 * one shared object is a constant list of CPU types.
 */
#include "proxmox/inventory_readers.hpp"

#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "proxmox/json_members.hpp"
#include "proxmox/name_rules.hpp"
#include "proxmox/text_helpers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace stallwick::proxmox {

using provider::Guest;
using provider::GuestCard;
using provider::GuestDisk;
using provider::GuestHardware;
using provider::GuestKind;
using provider::GuestRef;
using provider::Media;
using provider::Network;
using provider::Node;
using provider::NodeStatus;
using provider::PowerState;
using provider::ProviderError;
using provider::Storage;

namespace {

// Configured memory is a count of MiB; read_hardware multiplies by this to get bytes.
constexpr std::uint64_t k_mib = 1024ull * 1024;

std::unexpected<ProviderError> bad_answer(std::string text)
{
    return std::unexpected(ProviderError::bad_answer(std::move(text)));
}

// Keeps the low half of the number instead of refusing a large one: 8 stays 8, 4294967297 becomes
// 1. An absent number stays absent, so "not told" is not mistaken for 0.
std::optional<std::uint32_t> low_32_bits(std::optional<std::uint64_t> number)
{
    if (!number)
        return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

// Combines two members: "status" gives the coarse state, and "qmpstatus" refines it only when that
// is "running". So status "running" with qmpstatus "paused" is paused, while "stopped" is stopped
// whatever qmpstatus says. A text not listed here is handed on in other(), and no status at all is
// unknown.
PowerState power_state_of(const nlohmann::json& value)
{
    const auto status = get_text(value, "status");
    if (!status)
        return PowerState::unknown();
    if (*status == "running") {
        const auto qmp = get_text(value, "qmpstatus");
        if (!qmp || *qmp == "running")
            return PowerState::running();
        if (*qmp == "paused")
            return PowerState::paused();
        if (*qmp == "suspended")
            return PowerState::suspended();
        return PowerState::other(*qmp);
    }
    if (*status == "stopped")
        return PowerState::stopped();
    if (*status == "paused")
        return PowerState::paused();
    if (*status == "suspended")
        return PowerState::suspended();
    return PowerState::other(*status);
}

// Cuts at semicolons, commas and spaces alike and drops empty pieces, so "web;db, test" gives web,
// db and test, although a comma and a space stand side by side.
std::vector<std::string> tags_of(std::string_view text)
{
    std::vector<std::string> tags;
    std::string piece;
    for (char c : text) {
        if (c == ';' || c == ',' || c == ' ') {
            if (!piece.empty())
                tags.push_back(std::move(piece));
            // The piece may just have been moved from, which leaves its content unspecified;
            // clearing it makes the next tag start empty.
            piece.clear();
            continue;
        }
        piece.push_back(c);
    }
    if (!piece.empty())
        tags.push_back(std::move(piece));
    return tags;
}

// An id that does not parse as a number gets the largest value and so sorts behind the numeric
// ones.
std::uint64_t guest_order_number(std::string_view id)
{
    return parse_u64_text(id).value_or(std::numeric_limits<std::uint64_t>::max());
}

// A text of nothing but white space counts as no text. The result is a fresh string because the
// trimmed view points into the parameter, which ends with the call.
std::optional<std::string> trimmed_end_or_nothing(std::optional<std::string> text)
{
    if (!text)
        return std::nullopt;
    const std::string_view kept = text::trim_end_ascii_space(*text);
    if (kept.empty())
        return std::nullopt;
    return std::string(kept);
}

// "32G", "+512M", "4096": bytes, or nothing on any other form or overflow.
std::optional<std::uint64_t> disk_size_of(std::string_view text)
{
    std::uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K':
            unit = 1024ull;
            break;
        case 'M':
            unit = 1024ull * 1024;
            break;
        case 'G':
            unit = 1024ull * 1024 * 1024;
            break;
        case 'T':
            unit = 1024ull * 1024 * 1024 * 1024;
            break;
        default:
            break;
        }
        // The suffix goes only when it was recognised. Any other last character stays in the text
        // and is left to the number parser.
        if (unit != 1)
            text.remove_suffix(1);
    }
    const auto number = parse_u64_text(text);
    // Dividing the limit avoids the overflow that multiplying first would cause. For 'T' the
    // largest accepted number is 16777215: one more would make exactly 2^64. In range, "32G" gives
    // 32 * 1073741824 = 34359738368.
    if (!number || *number > std::numeric_limits<std::uint64_t>::max() / unit)
        return std::nullopt;
    return *number * unit;
}

// Reads a drive's text: the volume first, then options separated by commas.
// "file=local:iso/a.iso,media=cdrom,size=4M" gives volume "local:iso/a.iso", store "local", the CD
// mark and 4194304 bytes.
GuestDisk disk_of(std::string slot, std::string_view text)
{
    GuestDisk disk;
    disk.slot = std::move(slot);
    const auto pieces = split_keeping_empty(text, ',');
    // A view into the first piece, so `pieces` has to stay alive and unchanged until the volume
    // and store are copied out below.
    std::string_view volume = pieces.front();
    if (volume.starts_with("volume="))
        volume.remove_prefix(7);
    else if (volume.starts_with("file="))
        volume.remove_prefix(5);
    bool size_seen = false;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::string_view piece = pieces[i];
        if (piece == "media=cdrom")
            disk.is_cd = true;
        if (!size_seen && piece.starts_with("size=")) {
            // Set before the size is parsed: the first "size=" decides even when it is unreadable,
            // and a later one does not replace it.
            size_seen = true;
            disk.size = disk_size_of(piece.substr(5));
        }
    }
    // "cdrom", "none" and an empty text name no volume, so such a drive keeps its slot and CD mark
    // but gets neither volume nor store.
    if (volume != "cdrom" && volume != "none" && !volume.empty()) {
        disk.volume = std::string(volume);
        const auto colon = volume.find(':');
        // What stands before the first colon is the store. A volume without a colon, such as a
        // device path, is kept with the store unset.
        if (colon != std::string_view::npos)
            disk.store = std::string(volume.substr(0, colon));
    }
    return disk;
}

// Tests the shape only, 17 characters with five colons as in "02:00:00:00:00:01"; whether the rest
// are hex digits is not looked at.
bool looks_like_mac(std::string_view text)
{
    return text.size() == 17 && std::count(text.begin(), text.end(), ':') == 5;
}

// Reads the key=value pieces of a network card; pieces without '=' and unknown keys are passed
// over. A virtual machine may write model and address as one pair:
// "virtio=02:00:00:00:00:01,bridge=vmbr0" gives model "virtio", that address and network "vmbr0".
// A container names them separately, with "type=" and "hwaddr=".
GuestCard card_of(std::string slot, std::string_view text, GuestKind kind)
{
    GuestCard card;
    card.slot = std::move(slot);
    for (const auto& piece : split_keeping_empty(text, ',')) {
        const auto equals = piece.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = piece.substr(0, equals);
        std::string value = piece.substr(equals + 1);
        if (key == "type" || key == "model")
            card.model = std::move(value);
        else if (key == "bridge")
            card.network = std::move(value);
        else if (key == "hwaddr" || key == "macaddr")
            card.mac = std::move(value);
        else if (kind == GuestKind::vm && looks_like_mac(value)) {
            // Here the key itself is the model. The check on the kind keeps a container's unknown
            // key from being taken for one just because its value has the shape of an address.
            card.model = key;
            card.mac = std::move(value);
        }
    }
    return card;
}

// The number that starts at the first digit ("scsi10" gives 10), 0 when none
// reads as a 32-bit number.
std::uint32_t slot_number(std::string_view slot, std::size_t from)
{
    const auto first_digit = slot.find_first_of("0123456789", from);
    if (first_digit == std::string_view::npos)
        return 0;
    std::uint64_t number = 0;
    for (std::size_t i = first_digit; i < slot.size() && text::is_ascii_digit(slot[i]); ++i) {
        number = number * 10 + static_cast<std::uint64_t>(slot[i] - '0');
        // Checked after each digit, so `number` is at most 4294967295 before the next step and the
        // 64-bit multiplication cannot overflow, however many digits follow.
        if (number > std::numeric_limits<std::uint32_t>::max())
            return 0;
    }
    return static_cast<std::uint32_t>(number);
}

// The slot without its trailing digits: "scsi10" gives "scsi". The result is a view into the
// argument and lives no longer than it.
std::string_view slot_prefix(std::string_view slot)
{
    while (!slot.empty() && text::is_ascii_digit(slot.back()))
        slot.remove_suffix(1);
    return slot;
}

// The number after the three letters of "net": "net12" gives 12. Too short a slot, an unreadable
// rest or one beyond 32 bits counts as 0.
std::uint32_t card_number(std::string_view slot)
{
    const auto number = parse_u64_text(slot.size() > 3 ? slot.substr(3) : std::string_view {});
    if (!number || *number > std::numeric_limits<std::uint32_t>::max())
        return 0;
    return static_cast<std::uint32_t>(*number);
}

// The type is what stands before the first comma, with or without "cputype=" in front: both
// "host,flags=+aes" and "cputype=host" give "host". A missing or empty type reads as "kvm64", so
// the result is never empty.
std::string cpu_type_of(const nlohmann::json& value)
{
    const auto cpu = get_text(value, "cpu");
    if (!cpu)
        return "kvm64";
    std::string_view type = *cpu;
    // Without a comma, find gives npos and substr keeps the whole text.
    type = type.substr(0, type.find(','));
    while (type.starts_with("cputype="))
        type.remove_prefix(8);
    if (type.empty())
        return "kvm64";
    return std::string(type);
}

// A container without "cores" gets no CPU count at all, unlike a virtual machine, where a missing
// number counts as 1.
void read_container_hardware(const nlohmann::json& value, GuestHardware& hardware)
{
    hardware.name = get_text(value, "hostname");
    hardware.cpus = low_32_bits(get_u64(value, "cores"));
}

// Expects hardware.disks and hardware.cards to be filled and sorted already, because the boot
// choices are copied from them in that order. Called earlier, it would leave boot_choices empty.
void read_vm_hardware(const nlohmann::json& value, GuestHardware& hardware)
{
    hardware.name = get_text(value, "name");
    const auto cores = static_cast<std::uint32_t>(get_u64(value, "cores").value_or(1));
    const auto sockets = static_cast<std::uint32_t>(get_u64(value, "sockets").value_or(1));
    // The count is the product, each factor being 1 when absent: 4 cores and 2 sockets give 8, and
    // 4 cores alone give 4.
    hardware.cpus = static_cast<std::uint32_t>(cores * sockets);
    const std::string cpu_type = cpu_type_of(value);
    hardware.cpu_types = known_cpu_types();
    // The guest's own type joins the choices when it is not a known one, so cpu_type can be found
    // in cpu_types. The push goes to this guest's copy, not to the shared list.
    if (std::find(hardware.cpu_types.begin(), hardware.cpu_types.end(), cpu_type) == hardware.cpu_types.end())
        hardware.cpu_types.push_back(cpu_type);
    hardware.cpu_type = cpu_type;
    // "order=scsi0;net0" gives scsi0 and net0. Any other form of "boot" leaves the boot order as
    // it was.
    if (const auto boot = get_text(value, "boot"); boot && boot->starts_with("order="))
        hardware.boot = split_keeping_empty(std::string_view(*boot).substr(6), ';');
    // Disks come before cards, and the choices include slots that the current boot order does not
    // name.
    for (const auto& disk : hardware.disks)
        hardware.boot_choices.push_back(disk.slot);
    for (const auto& card : hardware.cards)
        hardware.boot_choices.push_back(card.slot);
}

} // namespace

const std::vector<std::string>& known_cpu_types()
{
    // Never destroyed: tasks may still read it while the program ends.
    static const auto* const k_types = new std::vector<std::string> { "x86-64-v2-AES", "host", "x86-64-v2", "x86-64-v3",
        "x86-64-v4", "kvm64", "qemu64", "max" };
    return *k_types;
}

// One element without a name fails the whole answer, so a caller does not get a list that silently
// lacks a node. The result is sorted by name.
ReadResult<std::vector<Node>> read_nodes(const nlohmann::json& value)
{
    const auto elements = SW_TRY(expect_list(value, "nodes"));
    std::vector<Node> nodes;
    for (const nlohmann::json* element : elements) {
        auto name = get_text(*element, "node");
        if (!name)
            return bad_answer("node without a name");
        Node node;
        node.name = std::move(*name);
        const auto status = get_text(*element, "status");
        // An absent status equals neither text and so ends as unknown, like an unfamiliar one.
        node.status = status == "online" ? NodeStatus::online
            : status == "offline"        ? NodeStatus::offline
                                         : NodeStatus::unknown;
        node.cpu_count = low_32_bits(get_u64(*element, "maxcpu"));
        node.mem_total = get_u64(*element, "maxmem");
        // Usage and uptime are read only for a node that is online; for the others they stay
        // unset, while the CPU count and total memory are still given.
        if (node.status == NodeStatus::online) {
            node.cpu_usage = get_f64(*element, "cpu");
            node.mem_used = get_u64(*element, "mem");
            node.uptime = get_u64(*element, "uptime");
        }
        nodes.push_back(std::move(node));
    }
    std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.name < b.name; });
    return nodes;
}

// The answer need not name its node, so the name comes from the caller, and the node is taken as
// online because it answered. Missing parts leave their fields unset; nothing here fails.
Node read_node_status(const nlohmann::json& value, std::string_view host)
{
    Node node;
    node.name = std::string(host);
    node.status = NodeStatus::online;
    if (const nlohmann::json* cpuinfo = find_member(value, "cpuinfo"))
        node.cpu_count = low_32_bits(get_u64(*cpuinfo, "cpus"));
    // NaN has to be sorted out first: it compares false with both bounds, so clamp would hand it
    // back unchanged. Other values are held within 0 and 1, so 1.02 becomes 1.
    if (const auto cpu = get_f64(value, "cpu"); cpu && !std::isnan(*cpu))
        node.cpu_usage = std::clamp(*cpu, 0.0, 1.0);
    if (const nlohmann::json* memory = find_member(value, "memory")) {
        node.mem_used = get_u64(*memory, "used");
        node.mem_total = get_u64(*memory, "total");
    }
    node.uptime = get_u64(value, "uptime");
    return node;
}

// The common part of the guest readers. The identity is copied from `ref` and not looked for in
// `value`, since the callers know it from different places.
Guest read_guest_fields(const nlohmann::json& value, const GuestRef& ref)
{
    Guest guest;
    guest.guest = ref;
    guest.state = power_state_of(value);
    if (const auto tags = get_text(value, "tags"))
        guest.tags = tags_of(*tags);
    guest.name = get_text(value, "name");
    guest.lock = get_text(value, "lock");
    guest.is_template = get_flag(value, "template").value_or(false);
    // "maxcpu" wins when both members are there; "cpus" only fills in for it.
    auto cpu_count = get_u64(value, "maxcpu");
    if (!cpu_count)
        cpu_count = get_u64(value, "cpus");
    guest.cpu_count = low_32_bits(cpu_count);
    const auto kind = guest.state.kind;
    // Relies on the state set above. For a guest that is stopped, suspended or in another state,
    // CPU use, memory use and uptime stay unset even if the answer holds numbers.
    if (kind == PowerState::Kind::running || kind == PowerState::Kind::paused) {
        // NaN and negative readings become 0. There is no upper bound here, unlike in
        // read_node_status.
        if (auto cpu = get_f64(value, "cpu"))
            guest.cpu_usage = (std::isnan(*cpu) || *cpu < 0) ? 0.0 : *cpu;
        guest.mem_used = get_u64(value, "mem");
        guest.uptime = get_u64(value, "uptime");
    }
    guest.mem_max = get_u64(value, "maxmem");
    guest.disk_max = get_u64(value, "maxdisk");
    return guest;
}

// Orders by number, so "9" comes before "10", which a comparison of texts would turn round. Ids of
// equal number, such as "7" and "07", and those that are not numbers are ordered by their text.
void sort_in_guest_order(std::vector<Guest>& guests)
{
    std::stable_sort(guests.begin(), guests.end(), [](const Guest& a, const Guest& b) {
        const auto left = guest_order_number(a.guest.id);
        const auto right = guest_order_number(b.guest.id);
        if (left != right)
            return left < right;
        return a.guest.id < b.guest.id;
    });
}

// Elements of another type, or of none, are skipped before their id and node are asked for, so
// they cannot fail the reading. A guest that lacks either fails it as a whole.
ReadResult<std::vector<Guest>> read_cluster_guests(const nlohmann::json& value)
{
    const auto elements = SW_TRY(expect_list(value, "guests"));
    std::vector<Guest> guests;
    for (const nlohmann::json* element : elements) {
        const auto type = get_text(*element, "type");
        if (type != "qemu" && type != "lxc")
            continue;
        auto id = get_text(*element, "vmid");
        if (!id)
            return bad_answer("guest without an id");
        auto node = get_text(*element, "node");
        if (!node)
            return bad_answer("guest without a node");
        const GuestRef ref { std::move(*node), type == "qemu" ? GuestKind::vm : GuestKind::container, std::move(*id) };
        guests.push_back(read_guest_fields(*element, ref));
    }
    sort_in_guest_order(guests);
    return guests;
}

// The caller supplies node and kind. The list keeps the order of the answer; merge_node_guests
// sorts once everything is together.
ReadResult<std::vector<Guest>> read_node_guests(const nlohmann::json& value, std::string_view host, GuestKind kind)
{
    const auto elements = SW_TRY(expect_list(value, "guests of a node"));
    std::vector<Guest> guests;
    for (const nlohmann::json* element : elements) {
        auto id = get_text(*element, "vmid");
        if (!id)
            return bad_answer("guest without an id");
        const GuestRef ref { std::string(host), kind, std::move(*id) };
        guests.push_back(read_guest_fields(*element, ref));
    }
    return guests;
}

// For each host listed, its own answer replaces what the cluster said about that node. With guest
// 100 on a and 101 on b in the cluster, and only 102 listed for a, the result is 101 and 102. A
// host with an empty list loses its guests; one that is not listed keeps its cluster entries. The
// lists are moved from.
std::vector<Guest> merge_node_guests(
    std::vector<Guest> cluster, std::vector<std::pair<std::string, std::vector<Guest>>>&& per_host)
{
    for (auto& [host, list] : per_host) {
        std::erase_if(cluster, [&host](const Guest& guest) { return guest.guest.node == host; });
        cluster.insert(cluster.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
    sort_in_guest_order(cluster);
    return cluster;
}

// Without this check an answer lacking "status" would still read as a guest, in the unknown state;
// here it is an error instead.
ReadResult<Guest> read_guest_status(const nlohmann::json& value, const GuestRef& guest)
{
    if (!value.is_object() || !get_text(value, "status"))
        return bad_answer("guest status: nothing usable in the answer");
    return read_guest_fields(value, guest);
}

// Elements that are not of type "storage" are skipped; a storage without a name or node fails the
// reading. The result is sorted by node, then by name.
ReadResult<std::vector<Storage>> read_storages(const nlohmann::json& value)
{
    const auto elements = SW_TRY(expect_list(value, "storages"));
    std::vector<Storage> storages;
    for (const nlohmann::json* element : elements) {
        if (get_text(*element, "type") != "storage")
            continue;
        Storage storage;
        // Three outcomes: true for "available", false for any other text, and unset when there is
        // no status.
        if (const auto status = get_text(*element, "status"))
            storage.active = *status == "available";
        auto name = get_text(*element, "storage");
        if (!name)
            return bad_answer("storage without a name");
        auto node = get_text(*element, "node");
        if (!node)
            return bad_answer("storage without a node");
        storage.name = std::move(*name);
        storage.node = std::move(*node);
        storage.kind = get_text(*element, "plugintype");
        if (const auto content = get_text(*element, "content"))
            storage.content = split_keeping_empty(*content, ',');
        storage.shared = get_flag(*element, "shared");
        // The sizes are taken only when the storage is known to be active; both false and unset
        // leave them out.
        if (storage.active == true) {
            storage.total = get_u64(*element, "maxdisk");
            storage.used = get_u64(*element, "disk");
        }
        storages.push_back(std::move(storage));
    }
    std::stable_sort(storages.begin(), storages.end(), [](const Storage& a, const Storage& b) {
        if (a.node != b.node)
            return a.node < b.node;
        return a.name < b.name;
    });
    return storages;
}

ReadResult<std::vector<Storage>> read_datastores(const nlohmann::json& value, std::string_view host)
{
    const auto elements = SW_TRY(expect_list(value, "datastores"));
    std::vector<Storage> stores;
    for (const nlohmann::json* element : elements) {
        const nlohmann::json* error = find_member(*element, "error");
        // A null "error" counts the same as a missing one. With any other value the datastore is
        // still listed, but as inactive and without sizes.
        const bool readable = error == nullptr || error->is_null();
        auto name = get_text(*element, "store");
        if (!name)
            return bad_answer("datastore without a name");
        Storage store;
        store.name = std::move(*name);
        store.node = std::string(host);
        store.kind = "datastore";
        store.content = { "backup" };
        store.active = readable;
        if (readable) {
            store.total = get_u64(*element, "total");
            store.used = get_u64(*element, "used");
        }
        stores.push_back(std::move(store));
    }
    std::stable_sort(stores.begin(), stores.end(), [](const Storage& a, const Storage& b) { return a.name < b.name; });
    return stores;
}

// Only volumes of the wanted kind are kept; those without a volume id are skipped, not reported.
// Node and store come from the caller, and the order of the answer is kept.
ReadResult<std::vector<Media>> read_storage_content(
    const nlohmann::json& value, std::string_view host, std::string_view store, provider::MediaKind kind)
{
    const auto elements = SW_TRY(expect_list(value, "storage content"));
    const auto volume_kind = kind == provider::MediaKind::iso ? MediaVolumeKind::cd_image : MediaVolumeKind::template_;
    std::vector<Media> media;
    for (const nlohmann::json* element : elements) {
        auto volid = get_text(*element, "volid");
        if (!volid || !is_media_volume(*volid, volume_kind))
            continue;
        Media item;
        item.kind = kind;
        item.node = std::string(host);
        item.store = std::string(store);
        const auto slash = volid->rfind('/');
        // The shown name is what follows the last slash: "local:iso/debian.iso" gives
        // "debian.iso". It must be taken before the next line moves the id away.
        item.name = slash == std::string::npos ? *volid : volid->substr(slash + 1);
        item.id = std::move(*volid);
        item.size = get_u64(*element, "size");
        media.push_back(std::move(item));
    }
    return media;
}

// An entry without an interface name is skipped, where a nameless node or storage would fail the
// reading.
ReadResult<std::vector<Network>> read_networks(const nlohmann::json& value, std::string_view host)
{
    const auto elements = SW_TRY(expect_list(value, "networks"));
    std::vector<Network> networks;
    for (const nlohmann::json* element : elements) {
        auto iface = get_text(*element, "iface");
        if (!iface)
            continue;
        Network network;
        network.name = std::move(*iface);
        network.node = std::string(host);
        network.kind = get_text(*element, "type");
        network.active = get_flag(*element, "active");
        std::vector<std::string> parts;
        if (const auto cidr = get_text(*element, "cidr"); cidr && !cidr->empty())
            parts.push_back(*cidr);
        if (const auto comments = get_text(*element, "comments");
            comments && !text::trim_ascii_space(*comments).empty())
            parts.emplace_back(text::trim_ascii_space(*comments));
        if (!parts.empty())
            network.note = parts.size() == 1 ? parts[0] : fmt::format("{}, {}", parts[0], parts[1]);
        networks.push_back(std::move(network));
    }
    std::stable_sort(
        networks.begin(), networks.end(), [](const Network& a, const Network& b) { return a.name < b.name; });
    return networks;
}

// Works in steps that build on each other: collect the slots, sort them, then read the members
// particular to the guest's kind, and last those common to both.
ReadResult<GuestHardware> read_hardware(const GuestRef& guest, const nlohmann::json& value)
{
    if (!value.is_object())
        return bad_answer("config: expected an object");
    GuestHardware hardware;
    hardware.guest = guest;
    for (const auto& [name, member] : value.items()) {
        // Slots are described by text; a member of another type is passed over even if its name is
        // that of a slot.
        if (!member.is_string())
            continue;
        if (is_disk_slot(name))
            hardware.disks.push_back(disk_of(name, member.get_ref<const std::string&>()));
        else if (is_card_slot(name))
            hardware.cards.push_back(card_of(name, member.get_ref<const std::string&>(), guest.kind));
    }
    // The prefix is compared first, then the number, so "scsi2" comes before "scsi10" and the ide
    // slots stay together ahead of the scsi ones.
    std::stable_sort(hardware.disks.begin(), hardware.disks.end(), [](const GuestDisk& a, const GuestDisk& b) {
        const auto left = slot_prefix(a.slot);
        const auto right = slot_prefix(b.slot);
        if (left != right)
            return left < right;
        return slot_number(a.slot, 0) < slot_number(b.slot, 0);
    });
    std::stable_sort(hardware.cards.begin(), hardware.cards.end(),
        [](const GuestCard& a, const GuestCard& b) { return card_number(a.slot) < card_number(b.slot); });
    if (guest.kind == GuestKind::container)
        read_container_hardware(value, hardware);
    else
        read_vm_hardware(value, hardware);
    hardware.description = trimmed_end_or_nothing(get_text(value, "description"));
    // The bound keeps the multiplication from overflowing; a larger number leaves memory unset.
    // 2048 gives 2147483648 bytes.
    if (const auto memory = get_u64(value, "memory");
        memory && *memory <= std::numeric_limits<std::uint64_t>::max() / k_mib)
        hardware.memory = *memory * k_mib;
    hardware.autostart = get_flag(value, "onboot").value_or(false);
    return hardware;
}

// Expects an object of paths, each holding its privileges as flags. One path that grants the
// privilege is enough, so true does not tell where it holds. An answer of another form, or an
// empty one, gives false.
bool has_privilege(const nlohmann::json& value, std::string_view privilege)
{
    if (!value.is_object())
        return false;
    for (const auto& [path, grants] : value.items())
        if (grants.is_object() && get_flag(grants, privilege).value_or(false))
            return true;
    return false;
}

} // namespace stallwick::proxmox
