// The demo's disks, network cards, CD drive and disk images. Only
// disk_export writes a local file; media_add and disk_import read a file's
// size and nothing more.

#include "mock/mock_provider.hpp"
#include "provider-api/try.hpp"

#include <algorithm>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace stallwick::mock {

using namespace provider;

namespace {

// The first disk with that slot that is not a CD drive.
GuestDisk* find_disk(MockGuest& g, const std::string& slot)
{
    // The pointer returned leads into g.disks, so it must not be used after a disk is added or
    // erased.
    auto found = std::ranges::find_if(g.disks, [&](const GuestDisk& d) { return d.slot == slot && !d.is_cd; });
    return found == g.disks.end() ? nullptr : &*found;
}

ProviderError unknown_disk(const std::string& slot)
{
    return ProviderError::not_found(fmt::format("disk \"{}\"", slot));
}

// Gives the size of a file, or 0 for a directory. A path that is missing or cannot be examined
// becomes an invalid-request error that carries the path and the system's message.
std::expected<Bytes, ProviderError> local_file_size(const std::filesystem::path& path)
{
    std::error_code error;
    auto status = std::filesystem::status(path, error);
    // Covers a status that says "not found" without setting an error code, so a missing path ends
    // in the same error branch as the others.
    if (!error && !std::filesystem::exists(status))
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    if (error)
        return std::unexpected(ProviderError::invalid(fmt::format("{}: {}", path.string(), error.message())));
    if (std::filesystem::is_directory(status))
        return Bytes { 0 };
    // Has its own error check because the file can vanish or change after the status was taken.
    auto size = std::filesystem::file_size(path, error);
    if (error)
        return std::unexpected(ProviderError::invalid(fmt::format("{}: {}", path.string(), error.message())));
    return Bytes { size };
}

// Writes a short fixed text to the target and reports the first thing that failed. A file already
// there is emptied first, and after a failed write the target stays behind as it is.
std::expected<void, std::error_code> write_practice_disk(const std::filesystem::path& target)
{
    constexpr std::string_view content = "a practice disk";
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    ssize_t n = ::write(fd, content.data(), content.size());
    std::error_code error;
    // A short write does not set errno, so EIO stands for it; errno is read only when write
    // returned -1.
    if (n != static_cast<ssize_t>(content.size()))
        error = std::error_code(n < 0 ? errno : EIO, std::generic_category());
    // The descriptor is closed on both paths. Closing can itself report a failed write, but an
    // earlier error is kept since it came first.
    if (::close(fd) != 0 && !error)
        error = std::error_code(errno, std::generic_category());
    if (error)
        return std::unexpected(error);
    return {};
}

} // namespace

// The size is checked before the lab is entered. Inside, the guest, the store and a free slot are
// all settled before the first change, so a refused request leaves the guest as it was.
Async<MaybeTask> MockProvider::disk_add(const GuestRef& ref, const std::string& store, Bytes size)
{
    SW_CO_TRY(guard());
    SW_CO_TRY(check_disk_size(size));
    co_return with_lab([&](MockLab& lab) -> Result<MaybeTask> {
        MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        if (store != "local")
            return std::unexpected(ProviderError::not_found(fmt::format("storage \"{}\"", store)));
        // Containers name their added disks with the prefix mp, other guests with scsi.
        const char* prefix = ref.kind == GuestKind::container ? "mp" : "scsi";
        auto slot = mock_free_slot(prefix, 0, 30, g->disks);
        if (!slot)
            return std::unexpected(
                ProviderError::refused(fmt::format("the guest has no free {} slot for a disk left", prefix)));
        g->disks.push_back(mock_make_disk(*slot, size));
        // The total is worked out again from the whole list after each change to it, which keeps
        // the record in step with the disks.
        g->record.disk_max = disk_total(g->disks);
        return mock_start_task(lab, ref, "add disk", TaskState::ok());
    });
}

Async<MaybeTask> MockProvider::disk_grow(const GuestRef& ref, const std::string& slot, Bytes new_size)
{
    SW_CO_TRY(guard());
    SW_CO_TRY(check_disk_size(new_size));
    co_return with_lab([&](MockLab& lab) -> Result<MaybeTask> {
        MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        GuestDisk* disk = find_disk(*g, slot);
        if (!disk)
            return std::unexpected(unknown_disk(slot));
        // An equal size is refused too: a disk of 8 GiB cannot be "grown" to 8 GiB. A disk whose
        // size is not known skips this test and takes the new size.
        if (disk->size && *disk->size >= new_size)
            return std::unexpected(
                ProviderError::invalid(fmt::format("{} is that big already; a disk can only be made bigger", slot)));
        disk->size = new_size;
        g->record.disk_max = disk_total(g->disks);
        return mock_start_task(lab, ref, "grow disk", TaskState::ok());
    });
}

// Only the store "local" exists here, and the disks are taken to be on it. So a move ends in an
// error whatever store is named: "local" is where the disk is already, and another name is not
// found. The lab is never changed.
Async<MaybeTask> MockProvider::disk_move(const GuestRef& ref, const std::string& slot, const std::string& store)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<MaybeTask> {
        MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        // The slot is looked up before the store is judged, so an unknown disk is reported first.
        if (!find_disk(*g, slot))
            return std::unexpected(unknown_disk(slot));
        if (store == "local")
            return std::unexpected(ProviderError::invalid(fmt::format("{} is on {} already", slot, store)));
        return std::unexpected(ProviderError::not_found(fmt::format("storage \"{}\"", store)));
    });
}

// The choice about deleting the volume is left unnamed because it does not affect the result; the
// disk simply leaves the list.
Async<MaybeTask> MockProvider::disk_remove(const GuestRef& ref, const std::string& slot, DeleteVolume)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<MaybeTask> {
        MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        // Tested by name before the lookup, so this answer comes whether or not the guest has such
        // a disk. It is the slot guest_create gives a container's first disk.
        if (slot == "rootfs")
            return std::unexpected(ProviderError::refused("a container cannot be without its root disk"));
        // Searches all disks rather than calling find_disk, which passes over CD drives. That way
        // the slot of a CD drive gets its own refusal instead of "not found".
        auto found = std::ranges::find_if(g->disks, [&](const GuestDisk& d) { return d.slot == slot; });
        if (found == g->disks.end())
            return std::unexpected(unknown_disk(slot));
        if (found->is_cd)
            return std::unexpected(ProviderError::refused(fmt::format("{} is the CD drive, not a disk", slot)));
        g->disks.erase(found);
        g->record.disk_max = disk_total(g->disks);
        return mock_start_task(lab, ref, "remove disk", TaskState::ok());
    });
}

// The bridge name is checked before the lab is entered, so an unknown bridge is reported even when
// the guest is unknown as well.
Async<MaybeTask> MockProvider::card_add(const GuestRef& ref, const std::string& network)
{
    SW_CO_TRY(guard());
    if (network != "vmbr0" && network != "vmbr1")
        co_return std::unexpected(ProviderError::not_found(fmt::format("bridge \"{}\"", network)));
    co_return with_lab([&](MockLab& lab) -> Result<MaybeTask> {
        MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        // Takes the lowest free number from net0 to net31. With net0 and net2 in use the new card
        // becomes net1, so a gap left by card_remove is filled again.
        for (unsigned n = 0; n < 32; ++n) {
            std::string slot = fmt::format("net{}", n);
            if (std::ranges::any_of(g->cards, [&](const GuestCard& c) { return c.slot == slot; }))
                continue;
            g->cards.push_back(mock_make_card(n, network));
            return mock_start_task(lab, ref, "add network card", TaskState::ok());
        }
        return std::unexpected(ProviderError::refused("the guest has no free slot for a network card left"));
    });
}

Async<MaybeTask> MockProvider::card_remove(const GuestRef& ref, const std::string& slot)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<MaybeTask> {
        MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        auto found = std::ranges::find_if(g->cards, [&](const GuestCard& c) { return c.slot == slot; });
        if (found == g->cards.end())
            return std::unexpected(ProviderError::not_found(fmt::format("network card \"{}\"", slot)));
        // The other cards keep their slot names; nothing is renumbered.
        g->cards.erase(found);
        return mock_start_task(lab, ref, "remove network card", TaskState::ok());
    });
}

Async<MaybeTask> MockProvider::media_add(
    const std::string& node, const std::string& store, const std::filesystem::path& image, const std::string& name)
{
    SW_CO_TRY(guard());
    if (!is_mock_host(node) || store != "local")
        co_return std::unexpected(
            ProviderError::not_found(fmt::format("storage {} on {} keeps no CD images", store, node)));
    // The file is examined before the lab is entered, so a slow disk does not hold the lab lock.
    auto size = local_file_size(image);
    SW_CO_TRY(size);
    co_return with_lab([&](MockLab& lab) -> Result<MaybeTask> {
        // Names are unique per node. The name debian-13.iso counts as taken on any node, whether
        // or not lab.isos lists it.
        if (name == "debian-13.iso" || mock_has_iso(lab.isos, node, name))
            return std::unexpected(ProviderError::refused(fmt::format("{} is already on {}", name, store)));
        lab.isos.push_back(MockIso { node, name, *size });
        // An empty MaybeTask means that the change is complete and no task was started for it.
        return MaybeTask {};
    });
}

// Replaces the entry of the guest's CD drive. The volume is checked before the guest is looked up;
// with no volume that check is skipped and the drive is made again without one.
Async<MaybeTask> MockProvider::media_set(const GuestRef& ref, const std::optional<std::string>& volume)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<MaybeTask> {
        if (volume) {
            // Known images are the built-in one and those added by media_add, whose names are
            // compared as volume ids: an image called a.iso matches "local:iso/a.iso".
            bool known = *volume == k_demo_iso || std::ranges::any_of(lab.isos, [&](const MockIso& iso) {
                return *volume == "local:iso/" + iso.name;
            });
            if (!known)
                return std::unexpected(ProviderError::invalid("that is not a CD image on this server"));
        }
        MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        // With several CD drives, the first in the list is the one changed.
        auto drive = std::ranges::find_if(g->disks, [](const GuestDisk& d) { return d.is_cd; });
        if (drive == g->disks.end())
            return std::unexpected(ProviderError::refused("the guest has no CD drive"));
        *drive = mock_make_cd(volume);
        return MaybeTask {};
    });
}

// The lab is only asked whether the guest and the slot exist. The file gets the same practice text
// for any disk, the last parameter has no effect, and the answer is the text "qcow2".
Async<std::string> MockProvider::disk_export(const GuestRef& ref, const std::string& slot,
    const std::filesystem::path& target, const std::optional<std::string>&)
{
    SW_CO_TRY(guard());
    auto found = with_lab([&](MockLab& lab) -> Result<void> {
        MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        if (!find_disk(*g, slot))
            return std::unexpected(unknown_disk(slot));
        return {};
    });
    SW_CO_TRY(found);
    // Written after the lab lock is released.
    if (auto written = write_practice_disk(target); !written)
        co_return std::unexpected(
            ProviderError::invalid(fmt::format("{}: {}", target.string(), written.error().message())));
    co_return std::string("qcow2");
}

// Nothing is recorded in the lab: the answer is a volume id built from the name, so a.img becomes
// "local:import/a.img". Importing the same name twice therefore succeeds both times.
Async<ImportedDisk> MockProvider::disk_import(
    const std::string& node, const std::string& store, const std::filesystem::path& image, const std::string& name)
{
    SW_CO_TRY(guard());
    if (!is_mock_host(node) || store != "local")
        co_return std::unexpected(
            ProviderError::not_found(fmt::format("storage {} on {} takes no disk images to import", store, node)));
    // The size itself is dropped; the call is there to turn away a path that is missing or cannot
    // be examined.
    SW_CO_TRY(local_file_size(image));
    co_return ImportedDisk { "local:import/" + name, std::nullopt };
}

// As disk_import records nothing, there is nothing to take away, and the names passed in are not
// looked at.
Async<MaybeTask> MockProvider::import_remove(const std::string&, const std::string&)
{
    SW_CO_TRY(guard());
    co_return MaybeTask {};
}

} // namespace stallwick::mock
