// The Proxmox VE provider's changes to a guest's disks, network cards and CD
// drive, and the upload of a CD image. Free slots are chosen from the
// configuration read in the same call; nothing is reserved in between.

#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "proxmox/inventory_readers.hpp"
#include "proxmox/name_rules.hpp"
#include "proxmox/new_guest_parameters.hpp"
#include "proxmox/pve_operations.hpp"
#include "proxmox/pve_paths.hpp"
#include "proxmox/pve_provider.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace stallwick::proxmox {

using namespace provider;
using boost::asio::awaitable;

namespace {

// Changes a guest's disks, network cards and CD drive by writing entries of its configuration or
// calling the server's disk operations. The usual path is to check the names, load the hardware,
// find or choose a slot and send one change whose answer may hold a task. Taking a disk off a
// container and deleting its volume is the exception: it needs several requests in a row and can
// stop between them. Uploading an image works on a store, not on a guest. The limit of 14400
// seconds, four hours, applies to that upload.
constexpr auto k_cd_upload_limit = std::chrono::seconds(14400);

// Used both for a slot name of the wrong form and for a slot the guest does not have, so the
// caller sees one answer for either. Returning std::unexpected lets a coroutine hand it straight
// to co_return.
std::unexpected<ProviderError> no_disk(std::string_view slot)
{
    return std::unexpected(ProviderError::not_found(fmt::format("disk \"{}\"", slot)));
}

std::unexpected<ProviderError> no_store(std::string_view store)
{
    return std::unexpected(ProviderError::not_found(fmt::format("storage \"{}\"", store)));
}

// POST for a virtual machine, PUT for a container.
HttpMethod config_method(GuestKind kind)
{
    // On a virtual machine, Proxmox runs a posted configuration change as a task; a container's
    // configuration takes PUT only.
    return kind == GuestKind::vm ? HttpMethod::post : HttpMethod::put;
}

// Sends one change and accepts a null answer as done without a task. node is moved only after the
// request, when its last use has come.
Async<MaybeTask> change(
    PveClient client, std::string node, HttpMethod method, std::string path, std::vector<FormField> form)
{
    auto sending = send_change(std::move(client), method, std::move(path), std::move(form));
    auto answer = co_await std::move(sending);
    const auto data = SW_CO_TRY(std::move(answer));
    co_return optional_task(std::move(node), data);
}

Async<GuestHardware> hardware_of(PveClient client, GuestRef ref)
{
    auto loading = load_hardware(std::move(client), std::move(ref));
    co_return co_await std::move(loading);
}

// The result points into hardware and is valid only as long as that object lives. A CD drive's
// slot gives null, so growing and moving treat it as no disk at all.
const GuestDisk* find_disk(const GuestHardware& hardware, std::string_view slot)
{
    const auto found
        = std::ranges::find_if(hardware.disks, [&](const GuestDisk& disk) { return disk.slot == slot && !disk.is_cd; });
    return found == hardware.disks.end() ? nullptr : &*found;
}

// Counts CD drives too, unlike find_disk, because a CD drive also occupies its slot.
bool has_slot(const std::vector<GuestDisk>& disks, std::string_view slot)
{
    return std::ranges::any_of(disks, [&](const GuestDisk& disk) { return disk.slot == slot; });
}

Async<MaybeTask> do_disk_add(PveClient client, GuestRef ref, std::string store, Bytes size)
{
    const auto path = SW_CO_TRY(guest_path(ref));
    if (!is_storage_id(store))
        co_return no_store(store);
    // Proxmox reads the number after the store's name as GiB, so the size has to be turned into
    // whole GiB before the entry is written.
    const auto gib = SW_CO_TRY(whole_gib(size));
    auto loading = hardware_of(client, ref);
    auto loaded = co_await std::move(loading);
    const auto hardware = SW_CO_TRY(std::move(loaded));

    if (ref.kind == GuestKind::container) {
        // Takes the lowest free number of 256. With mp0 and mp1 in use, the new disk becomes mp2,
        // mounted at /mnt/disk3.
        for (int n = 0; n <= 255; ++n) {
            const std::string slot = fmt::format("mp{}", n);
            if (has_slot(hardware.disks, slot))
                continue;
            // "local:8" in place of a volume's name has the server make a new 8 GiB volume. The
            // first free slot ends the loop, because the function returns after this request.
            auto adding = change(client, ref.node, HttpMethod::put, path + "/config",
                { { slot, fmt::format("{}:{},mp=/mnt/disk{}", store, gib, n + 1) } });
            co_return co_await std::move(adding);
        }
        co_return std::unexpected(ProviderError::refused("the container has no free slot for a disk left"));
    }
    // A virtual machine's slots follow other rules than mpN, so the choice, and the error when
    // none fits, comes from next_disk_slot.
    const auto slot = SW_CO_TRY(next_disk_slot(hardware.disks));
    auto listing = list_storages(client);
    auto listed = co_await std::move(listing);
    const auto stores = SW_CO_TRY(std::move(listed));
    // The store must suit disks on the guest's own node. target refers to an entry of stores,
    // which therefore stays alive until the change is built.
    const Storage* target = SW_CO_TRY(disk_store_on(stores, ref.node, store));
    // On a store that needs the format named, 32 GiB gives "local:32,format=qcow2"; elsewhere the
    // suffix is empty.
    auto adding = change(client, ref.node, HttpMethod::post, path + "/config",
        { { slot, fmt::format("{}:{}{}", store, gib, disk_format_suffix(target->kind)) } });
    co_return co_await std::move(adding);
}

Async<MaybeTask> do_disk_grow(PveClient client, GuestRef ref, std::string slot, Bytes new_size)
{
    const auto path = SW_CO_TRY(guest_path(ref));
    if (!is_disk_slot(slot))
        co_return no_disk(slot);
    auto loading = hardware_of(client, ref);
    auto loaded = co_await std::move(loading);
    const auto hardware = SW_CO_TRY(std::move(loaded));
    const GuestDisk* disk = find_disk(hardware, slot);
    if (disk == nullptr)
        co_return no_disk(slot);
    // Without the present size the check below cannot be made, so the change is refused instead of
    // leaving the outcome to chance.
    if (!disk->size)
        co_return std::unexpected(ProviderError::refused(
            fmt::format("the server did not say how big {} is, so Stallwick will not resize it", slot)));
    // The same size is rejected too, not only a smaller one.
    if (new_size <= *disk->size)
        co_return std::unexpected(ProviderError::invalid(
            fmt::format("{} is {} already; a disk can only be made bigger", slot, format_size(*disk->size))));
    // The size is the new total in MiB: 10.5 GiB goes out as "10752M". A plus sign in front would
    // make the server add that much instead.
    auto growing = change(client, ref.node, HttpMethod::put, path + "/resize",
        { { "disk", slot }, { "size", fmt::format("{}M", new_size / k_mib) } });
    co_return co_await std::move(growing);
}

// The "unusedN" entry that holds `volume` after its disk was taken off.
std::optional<std::string> unused_entry_of(const nlohmann::json& config, const std::optional<std::string>& volume)
{
    // A disk whose volume is not known cannot be matched, and no entry is guessed.
    if (!config.is_object() || !volume)
        return std::nullopt;
    // nlohmann's object keeps its keys in byte order.
    for (const auto& [key, value] : config.items()) {
        // The whole value must equal the volume's id. Should two entries hold it, the first key
        // wins, and in byte order "unused10" comes before "unused2".
        if (key.size() > 5 && key.starts_with("unused") && value.is_string() && value.get<std::string>() == *volume)
            return key;
    }
    return std::nullopt;
}

Async<MaybeTask> do_disk_remove(PveClient client, GuestRef ref, std::string slot, DeleteVolume volume)
{
    const auto path = SW_CO_TRY(guest_path(ref));
    if (!is_disk_slot(slot))
        co_return no_disk(slot);
    // Refused by name before anything is read from the server, whether or not the volume was to be
    // kept.
    if (slot == "rootfs")
        co_return std::unexpected(ProviderError::refused("a container cannot be without its root disk"));
    auto loading = hardware_of(client, ref);
    auto loaded = co_await std::move(loading);
    const auto hardware = SW_CO_TRY(std::move(loaded));
    // Does not use find_disk, which hides CD drives: a CD slot should get its own message here and
    // not "not found".
    const auto disk = std::ranges::find_if(hardware.disks, [&](const GuestDisk& d) { return d.slot == slot; });
    if (disk == hardware.disks.end())
        co_return no_disk(slot);
    if (disk->is_cd)
        co_return std::unexpected(ProviderError::refused(fmt::format("{} is the CD drive, not a disk", slot)));

    if (ref.kind == GuestKind::vm) {
        // With force the server deletes the volume along with the entry, so one request does both.
        if (volume == DeleteVolume::remove) {
            auto unlinking
                = change(client, ref.node, HttpMethod::put, path + "/unlink", { { "idlist", slot }, { "force", "1" } });
            co_return co_await std::move(unlinking);
        }
        // Deleting just the entry keeps the volume; the server lists it as unused on the guest.
        auto detaching = change(client, ref.node, HttpMethod::post, path + "/config", { { "delete", slot } });
        co_return co_await std::move(detaching);
    }

    // Noted from the hardware read before the detach, because afterwards the volume's id is the
    // only way to recognise it among the unused entries.
    const std::optional<std::string> volume_id = disk->volume;
    auto detaching = send_change(client, HttpMethod::put, path + "/config", { { "delete", slot } });
    auto detached = co_await std::move(detaching);
    // If the detach fails, nothing else is tried and the volume stays attached.
    SW_CO_TRY(std::move(detached));
    // The volume now sits in an unused entry of the container, which is what keeping it means.
    if (volume == DeleteVolume::keep)
        co_return MaybeTask {};
    // The server picks the number of the unused entry, so the configuration has to be read again
    // to learn it.
    auto rereading = send_change(client, HttpMethod::get, path + "/config");
    auto reread = co_await std::move(rereading);
    const auto config = SW_CO_TRY(std::move(reread));
    const auto entry = unused_entry_of(config, volume_id);
    // The disk is already off the container at this point, so the message says so. Deleting some
    // other unused entry instead could destroy the wrong volume.
    if (!entry)
        co_return std::unexpected(ProviderError::bad_answer(fmt::format(
            "{} was taken off, but the server does not list its volume as unused, so nothing was deleted", slot)));
    // For a container, deleting the unused entry deletes the volume itself. If this request fails,
    // the disk stays detached and its volume remains.
    auto deleting = send_change(client, HttpMethod::put, path + "/config", { { "delete", *entry } });
    auto deleted = co_await std::move(deleting);
    SW_CO_TRY(std::move(deleted));
    co_return MaybeTask {};
}

Async<MaybeTask> do_disk_move(PveClient client, GuestRef ref, std::string slot, std::string store)
{
    const auto path = SW_CO_TRY(guest_path(ref));
    if (!is_disk_slot(slot))
        co_return no_disk(slot);
    if (!is_storage_id(store))
        co_return no_store(store);
    auto loading = hardware_of(client, ref);
    auto loaded = co_await std::move(loading);
    const auto hardware = SW_CO_TRY(std::move(loaded));
    const GuestDisk* disk = find_disk(hardware, slot);
    if (disk == nullptr)
        co_return no_disk(slot);
    // A move to the same store is rejected before the stores are listed.
    if (disk->store == store)
        co_return std::unexpected(ProviderError::invalid(fmt::format("{} is on {} already", slot, store)));
    auto listing = list_storages(client);
    auto listed = co_await std::move(listing);
    const auto stores = SW_CO_TRY(std::move(listed));
    // Both node and name must match, because the same store name can be listed for several nodes
    // and the guest does not change its node.
    const auto target
        = std::ranges::find_if(stores, [&](const Storage& s) { return s.node == ref.node && s.name == store; });
    if (target == stores.end())
        co_return std::unexpected(ProviderError::not_found(fmt::format("storage \"{}\" on {}", store, ref.node)));
    const bool is_vm = ref.kind == GuestKind::vm;
    // Proxmox marks what a store takes with these words: "images" for virtual machine disks,
    // "rootdir" for container volumes.
    const std::string_view word = is_vm ? "images" : "rootdir";
    if (std::ranges::find(target->content, word) == target->content.end())
        co_return std::unexpected(ProviderError::invalid(fmt::format(
            "storage \"{}\" does not take {}", store, is_vm ? "virtual machine disks" : "container disks")));
    if (!is_vm) {
        // Containers use another path, and the slot goes under "volume" instead of "disk". delete
        // removes the source volume once it has been copied; without it the old one would stay
        // behind as unused.
        auto moving = change(client, ref.node, HttpMethod::post, path + "/move_volume",
            { { "volume", slot }, { "storage", store }, { "delete", "1" } });
        co_return co_await std::move(moving);
    }
    std::vector<FormField> form = { { "disk", slot }, { "storage", store }, { "delete", "1" } };
    // The suffix serves only as a test here: if the store's kind needs a format named, qcow2 is
    // asked for, and otherwise the field is left out.
    if (!disk_format_suffix(target->kind).empty())
        form.emplace_back("format", "qcow2");
    auto moving = change(client, ref.node, HttpMethod::post, path + "/move_disk", std::move(form));
    co_return co_await std::move(moving);
}

bool is_model_word(std::string_view model)
{
    // The model is put in front of ",bridge=" in a configuration value, so a comma or an equals
    // sign in it would add options of its own. The empty test is needed because all_of is true for
    // an empty text.
    return !model.empty()
        && std::ranges::all_of(model, [](char c) { return stallwick::text::is_ascii_alnum(c) || c == '-'; });
}

Async<MaybeTask> do_card_add(PveClient client, GuestRef ref, std::string bridge)
{
    const auto path = SW_CO_TRY(guest_path(ref));
    if (!is_network_name(bridge))
        co_return std::unexpected(ProviderError::invalid(fmt::format("\"{}\" is not a bridge name", bridge)));
    auto listing = list_bridges(client);
    auto listed = co_await std::move(listing);
    const auto bridges = SW_CO_TRY(std::move(listed));
    // The bridge must exist on the guest's own node; one of the same name elsewhere in the cluster
    // does not count.
    if (std::ranges::none_of(bridges, [&](const Network& n) { return n.node == ref.node && n.name == bridge; }))
        co_return std::unexpected(ProviderError::not_found(fmt::format("bridge \"{}\" on {}", bridge, ref.node)));
    auto loading = hardware_of(client, ref);
    auto loaded = co_await std::move(loading);
    const auto hardware = SW_CO_TRY(std::move(loaded));
    std::optional<int> free;
    // Stops at the first gap among net0 to net31: with net0 and net2 in use, free becomes 1.
    for (int n = 0; n <= 31 && !free; ++n) {
        const std::string slot = fmt::format("net{}", n);
        if (std::ranges::none_of(hardware.cards, [&](const GuestCard& card) { return card.slot == slot; }))
            free = n;
    }
    if (!free)
        co_return std::unexpected(ProviderError::refused("the guest has no free slot for a network card left"));
    const std::string slot = fmt::format("net{}", *free);
    if (ref.kind == GuestKind::container) {
        // The name inside the container takes the slot's number, so net1 gives
        // "name=eth1,bridge=vmbr0,ip=dhcp".
        auto adding = change(client, ref.node, HttpMethod::put, path + "/config",
            { { slot, fmt::format("name=eth{},bridge={},ip=dhcp", *free, bridge) } });
        co_return co_await std::move(adding);
    }
    std::string model = "virtio";
    // The new card copies the model of the first card that has one, which the guest's system is
    // likely to have a driver for. A guest with an e1000 card gets "e1000,bridge=vmbr0"; one
    // without cards gets virtio.
    const auto with_model
        = std::ranges::find_if(hardware.cards, [](const GuestCard& card) { return card.model.has_value(); });
    if (with_model != hardware.cards.end() && is_model_word(*with_model->model))
        model = *with_model->model;
    auto adding = change(
        client, ref.node, HttpMethod::post, path + "/config", { { slot, fmt::format("{},bridge={}", model, bridge) } });
    co_return co_await std::move(adding);
}

Async<MaybeTask> do_card_remove(PveClient client, GuestRef ref, std::string slot)
{
    const auto path = SW_CO_TRY(guest_path(ref));
    // Made once and used twice: a malformed slot name and an absent card give the same answer.
    const auto missing = std::unexpected(ProviderError::not_found(fmt::format("network card \"{}\"", slot)));
    if (!is_card_slot(slot))
        co_return missing;
    auto loading = hardware_of(client, ref);
    auto loaded = co_await std::move(loading);
    const auto hardware = SW_CO_TRY(std::move(loaded));
    if (std::ranges::none_of(hardware.cards, [&](const GuestCard& card) { return card.slot == slot; }))
        co_return missing;
    // A virtual machine and a container take this change by different methods, so the kind
    // decides.
    auto removing = change(client, ref.node, config_method(ref.kind), path + "/config", { { "delete", slot } });
    co_return co_await std::move(removing);
}

// Puts an image in the CD drive, or empties the drive when volume is unset. Either way one
// configuration entry is written.
Async<MaybeTask> do_media_set(PveClient client, GuestRef ref, std::optional<std::string> volume)
{
    const auto path = SW_CO_TRY(guest_path(ref));
    if (ref.kind == GuestKind::container)
        co_return std::unexpected(ProviderError::unsupported("a CD drive on a container"));
    if (volume && !is_media_volume(*volume, MediaVolumeKind::cd_image))
        co_return std::unexpected(
            ProviderError::invalid(fmt::format("\"{}\" is not a CD image on this server", *volume)));
    auto loading = hardware_of(client, ref);
    auto loaded = co_await std::move(loading);
    const auto hardware = SW_CO_TRY(std::move(loaded));
    // If the guest has several CD drives, the first one listed is used.
    const auto drive = std::ranges::find_if(hardware.disks, [](const GuestDisk& disk) { return disk.is_cd; });
    std::string slot;
    if (drive != hardware.disks.end()) {
        slot = drive->slot;
    } else if (!volume) {
        // There is nothing to empty, and a drive is not added just to leave it empty.
        co_return std::unexpected(ProviderError::refused("the guest has no CD drive"));
    } else if (has_slot(hardware.disks, "ide2")) {
        // Whatever is in ide2 is not a CD drive, and writing the entry would replace it, so the
        // change is refused.
        co_return std::unexpected(
            ProviderError::refused("the guest has no CD drive, and the usual slot for one (ide2) is taken"));
    } else {
        slot = "ide2";
    }
    // Emptying writes "none,media=cdrom": the drive itself stays in its slot, ready for the next
    // image.
    auto setting = change(client, ref.node, HttpMethod::put, path + "/config",
        { { slot, fmt::format("{},media=cdrom", volume.value_or("none")) } });
    co_return co_await std::move(setting);
}

bool is_upload_name(std::string_view text)
{
    // One to 100 characters, ASCII letters and digits plus three marks. Slashes, spaces and colons
    // are out, so the name cannot split the path or the volume id it goes into.
    return !text.empty() && text.size() <= 100 && std::ranges::all_of(text, [](char c) {
        return stallwick::text::is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
    });
}

Async<MaybeTask> do_media_add(
    PveClient client, std::string node, std::string store, std::filesystem::path image, std::string name)
{
    // Beyond the plain character rule, the host and store must pass their own
    // rules and the file name must not start with '.', so ".." never reaches
    // the path or the server's folder.
    if (!is_upload_name(node) || !is_host_name(node) || !is_upload_name(store) || !is_storage_id(store)
        || !is_upload_name(name) || name.front() == '.')
        co_return std::unexpected(ProviderError::invalid("not a host, storage or file name this server takes"));
    const std::string content = fmt::format("/nodes/{}/storage/{}", encode_component(node), encode_component(store));
    // The store's images are read first, so a name already taken is refused before a long upload
    // starts.
    auto listing = send_change(client, HttpMethod::get, content + "/content?content=iso");
    auto listed = co_await std::move(listing);
    const auto data = SW_CO_TRY(std::move(listed));
    // This is how the server writes an image's id: "local:iso/debian.iso" for debian.iso on local.
    const std::string volume = fmt::format("{}:iso/{}", store, name);
    if (data.is_array()) {
        for (const auto& entry : data) {
            const auto id = entry.is_object() ? entry.find("volid") : entry.end();
            // Entries that are not objects or have no text under "volid" are passed over instead
            // of failing the upload.
            if (entry.is_object() && id != entry.end() && id->is_string() && id->get<std::string>() == volume)
                co_return std::unexpected(ProviderError::refused(fmt::format("{} is already on {}", name, store)));
        }
    }
    // The file is stored under name, whatever the local file is called. The content field tells
    // the server to file it as a CD image.
    auto uploading = client->upload_file(content + "/upload", image, name, { { "content", "iso" } }, k_cd_upload_limit);
    auto uploaded = co_await std::move(uploading);
    const auto answer = SW_CO_TRY(std::move(uploaded));
    // Unlike in change, the answer must hold a task here; a null answer is not taken as a finished
    // upload.
    auto task = SW_CO_TRY(task_from_answer(node, answer));
    co_return MaybeTask { std::move(task) };
}

} // namespace

Async<MaybeTask> ProxmoxVeProvider::disk_add(const GuestRef& ref, const std::string& store, Bytes size)
{
    return do_disk_add(m_client, ref, store, size);
}

Async<MaybeTask> ProxmoxVeProvider::disk_grow(const GuestRef& ref, const std::string& slot, Bytes new_size)
{
    return do_disk_grow(m_client, ref, slot, new_size);
}

// The volume choice matters most for containers, where deleting takes further requests after the
// detach.
Async<MaybeTask> ProxmoxVeProvider::disk_remove(const GuestRef& ref, const std::string& slot, DeleteVolume volume)
{
    return do_disk_remove(m_client, ref, slot, volume);
}

Async<MaybeTask> ProxmoxVeProvider::disk_move(const GuestRef& ref, const std::string& slot, const std::string& store)
{
    return do_disk_move(m_client, ref, slot, store);
}

Async<MaybeTask> ProxmoxVeProvider::card_add(const GuestRef& ref, const std::string& network)
{
    return do_card_add(m_client, ref, network);
}

Async<MaybeTask> ProxmoxVeProvider::card_remove(const GuestRef& ref, const std::string& slot)
{
    return do_card_remove(m_client, ref, slot);
}

// An unset volume means an empty drive, not "leave it as it is".
Async<MaybeTask> ProxmoxVeProvider::media_set(const GuestRef& ref, const std::optional<std::string>& volume)
{
    return do_media_set(m_client, ref, volume);
}

// The path and names are copied into the coroutine, so the caller's own strings need not outlive
// an upload that may run for hours. The file at that path must stay in place, though.
Async<MaybeTask> ProxmoxVeProvider::media_add(
    const std::string& node, const std::string& store, const std::filesystem::path& image, const std::string& name)
{
    return do_media_add(m_client, node, store, image, name);
}

} // namespace stallwick::proxmox
