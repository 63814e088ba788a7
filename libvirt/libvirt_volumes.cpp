// The libvirt provider's disks, network cards and CD drive, and the storage
// volume helpers the guest changes share. Every change checks what it can
// first, then takes its start time, runs virsh and is kept as a local task.
// A change that fails part-way removes only what it made itself.

#include "libvirt/domain_xml.hpp"
#include "libvirt/guest_lock.hpp"
#include "libvirt/libvirt_provider.hpp"
#include "libvirt/libvirt_xml.hpp"
#include "libvirt/provider_steps.hpp"
#include "libvirt/virsh_errors.hpp"
#include "libvirt/virsh_runner.hpp"
#include "platform/stop.hpp"
#include "platform/stop_notes.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "remote/run_errors.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fmt/format.h>

namespace stallwick::libvirt {

using namespace provider;

namespace {

// Four hours, given only to the vol-upload in media_add, because sending a whole CD image takes as
// long as its size and the link need.
constexpr std::chrono::seconds k_upload_limit(14400);
// How long delete_volume_once_free goes on trying while libvirt says a volume is busy. With 200 ms
// between tries that is at most about 150 tries, and fewer in practice, since each virsh run takes
// time too.
constexpr std::chrono::seconds k_release_wait(30);
constexpr std::chrono::milliseconds k_release_step(200);

// --live joins --config for a guest that is not shut off, so the change is seen now as well.
void add_live(std::vector<std::string>& arguments, bool stopped)
{
    // --config is given in both cases, so the change is in the saved description and outlasts the
    // guest's next shutdown. The flags go at the end, so callers must have put the command and its
    // operands in first.
    arguments.emplace_back("--config");
    if (!stopped)
        arguments.emplace_back("--live");
}

// A moved volume's new name when its own is taken: "<stem>-<n><ending>".
std::pair<std::string, std::string> stem_and_ending(const std::string& name)
{
    // Only the last dot counts: "web.qcow2" gives "web" and ".qcow2", and "a.tar.gz" gives "a.tar"
    // and ".gz". A name without a dot, or with its only dot in front, such as ".disk", is all
    // stem.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return { name, "" };
    const auto after = std::string_view(name).substr(dot + 1);
    // An ending with anything but ASCII letters and digits is taken as part of the name, so
    // "web.old-1" stays whole and a number goes after all of it. An empty ending passes the test:
    // "web." gives "web" and ".".
    const bool plain = std::all_of(after.begin(), after.end(), text::is_ascii_alnum);
    if (!plain)
        return { name, "" };
    return { name.substr(0, dot), name.substr(dot) };
}

// How to remove a CD image whose copy was cut off, and its mark.
std::string removal_advice(const std::string& store, const std::string& name)
{
    // The image comes first and its mark second, so someone who stops after the first command
    // leaves only a mark, which media_add takes over, and not an image that looks whole.
    return fmt::format("remove both once libvirt answers again, with: virsh vol-delete --pool {0} {1}; virsh "
                       "vol-delete --pool {0} {2}",
        store, name, unfinished_mark(name));
}

// The model of a new card: the guest's first card that has one decides.
std::string new_card_model(const GuestHardware& hardware)
{
    // Cards without a model are passed over, but the first one that has a model ends the search.
    // With no model on the first card and "e1000e" on the second, the answer is "e1000e".
    for (const auto& card : hardware.cards) {
        if (!card.model)
            continue;
        const auto& model = *card.model;
        // The model goes into the XML that interface_xml builds, so only letters, digits and
        // hyphens are let through. An empty or odd model gives "virtio"; the cards after it are
        // not tried.
        const bool plain = !model.empty()
            && std::all_of(model.begin(), model.end(), [](char c) { return text::is_ascii_alnum(c) || c == '-'; });
        return plain ? model : std::string("virtio");
    }
    return "virtio";
}

// Gives a pointer into the hardware passed in, good only as long as that object lives, or null
// when no disk fits. With cd_drives_too false a CD drive's slot counts as not there; disk_remove
// passes true so that it can say why it refuses.
const GuestDisk* find_disk(const GuestHardware& hardware, const std::string& slot, bool cd_drives_too)
{
    for (const auto& disk : hardware.disks) {
        if (disk.slot == slot && (cd_drives_too || !disk.is_cd))
            return &disk;
    }
    return nullptr;
}

// A disk's move: the guest's saved description, where the disk's file is now, and the free
// name its copy takes on the new pool.
struct DiskMovePlan {
    // The description to define again, with only the disk's path swapped. It is read once while
    // planning, so the guest's lock has to be held from then until the define.
    std::string xml;
    // The path as the description has it; swap_disk_file looks for exactly this text.
    std::string file;
    std::string source_pool;
    std::string source_name;
    // The capacity and format come from the old volume, so that the copy is made with the same
    // ones.
    VolumeInfo volume;
    // Empty until name_moved_copy has run, like source_name and volume; find_moved_disk fills only
    // the first three fields.
    std::string new_name;
};

// Where the guest uses the copy: its path, and whether a define cut off part-way may have
// made the change.
struct CopyInUse {
    // A failure here means the guest is not known to use the copy; defined_maybe then tells
    // whether the copy may still be deleted.
    Outcome outcome;
    // Empty when libvirt could not say where the copy is. It is set whenever a define was tried,
    // so the advice after a cut-off define can name it.
    std::string new_path;
    // True only for a define that failed but may have run. A define that surely did not run leaves
    // this false, and the copy can go.
    bool defined_maybe = false;
};

// Shared by the messages about a copy that was left and one that was removed, so both name it in
// the same words.
std::string moved_copy_text(const std::string& slot, const DiskMovePlan& plan, const std::string& store)
{
    return fmt::format("disk {}'s copy {} on the pool {}", slot, plan.new_name, store);
}

// The command a person can run to remove the copy, used wherever the copy may have been left
// behind.
std::string moved_copy_removal(const DiskMovePlan& plan, const std::string& store)
{
    return fmt::format("virsh vol-delete --pool {} {}", store, plan.new_name);
}

// The disk's file and its pool, which must be another pool than the target, and the target
// pool checked.
Async<DiskMovePlan> find_moved_disk(
    LibvirtProvider& provider, const std::string& uuid, const std::string& slot, const std::string& store)
{
    // --inactive reads the saved description, the one a define replaces. --security-info keeps
    // secrets such as a display password in it; without that flag they would be missing from the
    // text and lost when it is defined again.
    auto describing = provider.virsh({ "dumpxml", "--inactive", "--security-info", uuid }, k_read_limit);
    auto described = co_await std::move(describing);
    const auto xml = SW_CO_TRY(std::move(described));
    const auto files = SW_CO_TRY(own_disk_files(xml));
    // The slot is looked up among the files own_disk_files gives, so a slot the guest has but that
    // function does not list is also answered as not found.
    const auto entry = std::find_if(files.begin(), files.end(), [&](const DiskFile& f) { return f.slot == slot; });
    if (entry == files.end())
        co_return std::unexpected(disk_not_found(slot));
    const auto file = entry->file;
    // vol-pool takes the file's path and answers with the pool that holds it. The copy needs that
    // pool as its input pool, and the last step deletes the old file from it.
    auto asking_pool = provider.virsh({ "vol-pool", "--", file }, k_read_limit);
    auto pool = co_await std::move(asking_pool);
    if (!pool)
        co_return std::unexpected(ProviderError::refused(
            fmt::format("disk {} ({}) is not in a libvirt storage pool, so libvirt cannot move it", slot, file)));
    // virsh ends its answer with a line break, and untrimmed the pool's name would never equal the
    // target's.
    const std::string source_pool(text::trim_ascii_space(*pool));
    if (source_pool == store)
        co_return std::unexpected(ProviderError::invalid(fmt::format("{} is on {} already", slot, store)));
    // The target is checked while nothing has been made, so a pool that is missing, stopped or of
    // the wrong kind ends the move with nothing to clear away.
    auto checking_pool = provider.check_disk_pool(store);
    auto pool_checked = co_await std::move(checking_pool);
    SW_CO_TRY(std::move(pool_checked));
    co_return DiskMovePlan { .xml = xml, .file = file, .source_pool = source_pool };
}

// The disk's volume as libvirt keeps it, and the name its copy takes on the target pool: its
// own, or a numbered one when that is taken.
Async<void> name_moved_copy(
    LibvirtProvider& provider, DiskMovePlan& plan, const std::string& slot, const std::string& store)
{
    // The file's name in its pool is asked of libvirt and not cut from the path, since
    // vol-create-from and vol-delete go by the pool and this name.
    auto naming = provider.virsh({ "vol-name", "--", plan.file }, k_read_limit);
    auto named = co_await std::move(naming);
    const auto name_text = SW_CO_TRY(std::move(named));
    plan.source_name = std::string(text::trim_ascii_space(name_text));
    auto volume_describing = provider.virsh({ "vol-dumpxml", "--", plan.file }, k_read_limit);
    auto volume_described = co_await std::move(volume_describing);
    const auto volume_text = SW_CO_TRY(std::move(volume_described));
    plan.volume = SW_CO_TRY(read_volume(volume_text));
    // Makes libvirt look at the pool's folder again, so that files put there by other means count
    // as taken names. Its result is dropped: when the refresh fails, the listing below still gives
    // what libvirt knows.
    auto refreshing = provider.virsh({ "pool-refresh", "--", store }, k_read_limit);
    (void)co_await std::move(refreshing);
    auto listing = provider.volume_names_in(store);
    auto listed = co_await std::move(listing);
    const auto names = SW_CO_TRY(std::move(listed));
    std::optional<std::string> new_name = plan.source_name;
    // The copy keeps the old name when it can. When "web.qcow2" is taken on the target pool, the
    // stem "web" and the ending ".qcow2" go to free_numbered_name, and having no free number ends
    // the move before anything is copied.
    if (!name_not_in_use(plan.source_name, names)) {
        const auto [stem, ending] = stem_and_ending(plan.source_name);
        new_name = free_numbered_name(stem, ending, 1, 1000, names);
    }
    if (!new_name)
        co_return std::unexpected(ProviderError::refused("no free name for the disk file"));
    plan.new_name = *new_name;
    // A trial run: the path is swapped for itself, which is done only for the count. Exactly one
    // place must name the file; with none or two, the real swap after a long copy would leave the
    // guest on the old file or change more than this disk.
    auto counted = SW_CO_TRY(swap_disk_file(plan.xml, plan.file, plan.file));
    if (counted.replaced != 1)
        co_return std::unexpected(
            ProviderError::bad_answer(fmt::format("disk {} was not found once in the guest's description", slot)));
    co_return Outcome {};
}

// Makes no volume and does not change the guest, so disk_move can return a failure from here as it
// is, without a task or any removal. The order matters, as naming the copy needs the file and pool
// found first.
Async<DiskMovePlan> plan_disk_move(
    LibvirtProvider& provider, const std::string& uuid, const std::string& slot, const std::string& store)
{
    auto finding = find_moved_disk(provider, uuid, slot, store);
    auto found = co_await std::move(finding);
    auto plan = SW_CO_TRY(std::move(found));
    auto naming = name_moved_copy(provider, plan, slot, store);
    auto named = co_await std::move(naming);
    SW_CO_TRY(std::move(named));
    co_return plan;
}

// Hands back virsh's own result, so that disk_move can tell a copy that never started from one
// that was cut off. The guest must be stopped, or the file could change while it is read.
Async<std::string> copy_moved_disk(LibvirtProvider& provider, const DiskMovePlan& plan, const std::string& store)
{
    // The new volume's description is sent on standard input, which virsh reads as the file
    // /dev/stdin; the old volume is named by its pool and name.
    auto copying = provider.virsh({ "vol-create-from", "--pool", store, "--file", "/dev/stdin", "--inputpool",
                                      plan.source_pool, "--vol", plan.source_name },
        k_copy_limit, volume_xml(plan.new_name, plan.volume.capacity, plan.volume.format));
    auto copied = co_await std::move(copying);
    co_return copied;
}

// After a failed copy, with the stop cleared: a copy cut off part-way may have been made, in
// part or whole, and goes again.
boost::asio::awaitable<void> remove_cut_off_copy(LibvirtProvider& provider, const std::string& slot,
    const DiskMovePlan& plan, const std::string& store, ProviderError& error)
{
    const bool stopped = error.was_stopped();
    // A copy that surely did not run made nothing, so nothing is deleted. Going on would aim a
    // vol-delete at a name this move does not hold.
    if (!error.may_have_run())
        co_return;
    // libvirt may still be busy with the volume just after a cut-off copy, so this waits for it
    // and does not give up at the first refusal.
    auto removing = provider.delete_volume_once_free(store, plan.new_name);
    auto removed = co_await std::move(removing);
    const auto copy_text = moved_copy_text(slot, plan, store);
    // Not found is as good as removed here, because the copy may never have been made. For other
    // failures the text says "if libvirt made it", since that is not known.
    if (!removed && removed.error().kind != ProviderErrorKind::not_found)
        error.text += left_on_host({ copy_text + ", if libvirt made it" }, { moved_copy_removal(plan, store) });
    else if (stopped && removed)
        error.text += removed_from_host({ copy_text });
    // Without the copy the guest is as it was.
    if (removed || removed.error().kind == ProviderErrorKind::not_found)
        error.undone();
}

// The copy's path, and the guest's description defined again with it.
boost::asio::awaitable<CopyInUse> use_moved_copy(
    LibvirtProvider& provider, const DiskMovePlan& plan, const std::string& store)
{
    auto locating = provider.virsh({ "vol-path", "--pool", store, "--", plan.new_name }, k_read_limit);
    auto located = co_await std::move(locating);
    // Carries over only whether vol-path worked. The path itself is taken below, and an empty one
    // is turned into a failure, so that a guest is never defined with a disk that has no file.
    CopyInUse use { .outcome = outcome_of(located) };
    if (located) {
        use.new_path = std::string(text::trim_ascii_space(*located));
        if (use.new_path.empty())
            use.outcome = std::unexpected(ProviderError::bad_answer("libvirt did not say where the moved disk is"));
    }
    if (!use.outcome)
        co_return use;
    // The swap starts from the description read while planning, so the rest of the guest's
    // settings go back as they were read.
    auto swapped = swap_disk_file(plan.xml, plan.file, use.new_path);
    if (!swapped) {
        use.outcome = std::unexpected(swapped.error());
        co_return use;
    }
    // Defining a description with the UUID of a known guest replaces that guest's saved one, and
    // from then on its disk is the copy.
    auto defining = provider.virsh({ "define", "/dev/stdin" }, k_change_limit, swapped->xml);
    auto defined = co_await std::move(defining);
    use.outcome = outcome_of(defined);
    // Set only on failure. It keeps disk_move from deleting a copy the guest may already use.
    use.defined_maybe = !use.outcome && use.outcome.error().may_have_run();
    co_return use;
}

// A define cut off part-way: the guest may use the copy now, so neither file is removed.
void advise_on_both_files(const std::string& slot, const DiskMovePlan& plan, const std::string& store,
    const CopyInUse& use, ProviderError& error)
{
    // Whether the guest was changed is not known, so the error says that it may have been, and the
    // advice tells how to find out: the path the guest's disk shows now decides which of the two
    // files is the spare one.
    error.maybe_made();
    error.advice = fmt::format(
        "look at the guest's disks. When {} is {}, remove the old file with: virsh vol-delete --pool {} {}; "
        "when it is still {}, remove the copy with: {}",
        slot, use.new_path, plan.source_pool, plan.source_name, plan.file, moved_copy_removal(plan, store));
}

// After a failure before the guest used the copy, with the stop cleared: the copy goes again.
boost::asio::awaitable<void> remove_unused_copy(LibvirtProvider& provider, const std::string& slot,
    const DiskMovePlan& plan, const std::string& store, ProviderError& error)
{
    const bool stopped = error.was_stopped();
    // No test of may_have_run is needed as after a failed copy: vol-create-from has succeeded by
    // now, so the copy is there and was made by this move.
    auto removing = provider.delete_volume_once_free(store, plan.new_name);
    auto removed = co_await std::move(removing);
    // A copy that could not be removed is named with its command, whatever ended the move. One
    // that was removed is mentioned only after a stop.
    if (!removed)
        error.text += left_on_host({ moved_copy_text(slot, plan, store) }, { moved_copy_removal(plan, store) });
    else if (stopped)
        error.text += removed_from_host({ moved_copy_text(slot, plan, store) });
}

// The move is made: only the old file's removal is in doubt.
void advise_on_old_file(const std::string& slot, const DiskMovePlan& plan, const CopyInUse& use, ProviderError& error)
{
    // The error comes from the vol-delete, but the guest already runs from the copy. The advice
    // says so first, so that nobody takes the move as failed and deletes the new file.
    error.maybe_made();
    error.advice = fmt::format("{} uses {} now. When {} is still on the pool {}, remove it with: "
                               "virsh vol-delete --pool {} {}",
        slot, use.new_path, plan.source_name, plan.source_pool, plan.source_pool, plan.source_name);
}

} // namespace

// Name and power state come from one guest_stats answer, so they belong to the same moment. Only
// the stopped state gives true; a paused guest, for one, counts as not stopped and gets --live
// changes.
Async<LibvirtProvider::NameState> LibvirtProvider::guest_name_state(const GuestRef& ref)
{
    auto asking = guest_stats(ref);
    auto answer = co_await std::move(asking);
    const auto record = SW_CO_TRY(std::move(answer));
    co_return NameState { .name = record.name, .stopped = read_power_state(record.fields) == PowerState::stopped() };
}

// The first step of most changes here. lock_guest needs the UUID and the name, so both are fetched
// before it. The lock is part of the result, and callers keep that result in a local until they
// return, so that it covers reading the hardware, changing it and any clearing up.
Async<LibvirtProvider::LockedGuest> LibvirtProvider::locked_guest(const GuestRef& ref)
{
    auto checking = guest_uuid(ref);
    auto checked = co_await std::move(checking);
    auto uuid = SW_CO_TRY(std::move(checked));
    auto stating = guest_name_state(ref);
    auto stated = co_await std::move(stating);
    auto guest = SW_CO_TRY(std::move(stated));
    auto locking = lock_guest(host(), uuid, guest.name);
    auto locked = co_await std::move(locking);
    auto lock = SW_CO_TRY(std::move(locked));
    co_return LockedGuest { .uuid = std::move(uuid), .guest = std::move(guest), .lock = std::move(lock) };
}

// The cheap test comes first: the name, then the pool's kind, then whether it is started. Both
// making a disk and moving one go through here before they write anything.
Async<void> LibvirtProvider::check_disk_pool(const std::string& pool)
{
    // A name libvirt could not have given is answered as not found and never reaches a virsh
    // command line.
    if (!is_libvirt_name(pool))
        co_return std::unexpected(ProviderError::not_found(fmt::format("storage pool \"{}\"", pool)));
    auto describing = virsh({ "pool-dumpxml", "--", pool }, k_read_limit);
    auto described = co_await std::move(describing);
    const auto xml = SW_CO_TRY(std::move(described));
    const auto target = SW_CO_TRY(read_pool_target(xml));
    // In these three kinds the volumes are files in a folder, which is what the qcow2 files and
    // path swaps here rely on. A "logical" pool, for example, has block devices and is turned
    // down.
    if (target.kind != "dir" && target.kind != "fs" && target.kind != "netfs")
        co_return std::unexpected(ProviderError::unsupported(fmt::format(
            "making a disk in a storage pool of the kind \"{}\" (Stallwick makes disk files in folder pools for now)",
            target.kind)));
    // Without --all, pool-list names only the active pools, so a pool that is defined but not in
    // this list is not started.
    auto listing = virsh({ "pool-list", "--name" }, k_read_limit);
    auto listed = co_await std::move(listing);
    const auto started = SW_CO_TRY(std::move(listed));
    const auto names = name_lines(started);
    if (std::find(names.begin(), names.end(), pool) == names.end())
        co_return std::unexpected(ProviderError::refused(fmt::format("storage pool \"{}\" is not started", pool)));
    co_return Result<void> {};
}

// Gives back the name, by which the caller can delete the volume, and the path, by which it can
// attach it.
Async<LibvirtProvider::MadeVolume> LibvirtProvider::make_disk_volume(
    const std::string& pool, const std::string& base, Bytes size)
{
    auto checking = check_disk_pool(pool);
    auto checked = co_await std::move(checking);
    SW_CO_TRY(std::move(checked));
    // As when moving a disk, files that came into the folder without libvirt must be seen before a
    // name is picked; a failed refresh is passed over.
    auto refreshing = virsh({ "pool-refresh", "--", pool }, k_read_limit);
    (void)co_await std::move(refreshing);
    auto listing = volume_names_in(pool);
    auto listed = co_await std::move(listing);
    const auto names = SW_CO_TRY(std::move(listed));
    // For the base "web" the first choice is "web.qcow2"; a numbered name is asked for only when
    // that one is taken.
    std::optional<std::string> name = base + ".qcow2";
    if (!name_not_in_use(*name, names))
        name = free_numbered_name(base, ".qcow2", 1, 1000, names);
    if (!name)
        co_return std::unexpected(ProviderError::refused("no free name for the disk file"));

    // The B after the number says bytes, so the size is exact and does not hang on a default unit
    // of virsh.
    auto creating
        = virsh({ "vol-create-as", pool, *name, fmt::format("{}B", size), "--format", "qcow2" }, k_change_limit);
    auto created = co_await std::move(creating);
    SW_CO_TRY(std::move(created));
    auto locating = virsh({ "vol-path", "--pool", pool, *name }, k_read_limit);
    auto located = co_await std::move(locating);
    const auto path_text = SW_CO_TRY(std::move(located));
    const std::string path(text::trim_ascii_space(path_text));
    if (path.empty())
        co_return std::unexpected(ProviderError::bad_answer("libvirt did not say where the new disk is"));
    co_return MadeVolume { .name = *name, .path = path };
}

// Tries once and drops the result, so a caller cannot learn whether the volume is gone. Where that
// matters, delete_volume_once_free gives the answer.
boost::asio::awaitable<void> LibvirtProvider::delete_volume(const std::string& pool, const std::string& name)
{
    auto deleting = virsh({ "vol-delete", "--pool", pool, "--", name }, k_change_limit);
    (void)co_await std::move(deleting);
}

// Deletes in a loop while libvirt calls the volume busy, and returns the last answer, good or bad.
// The deadline is looked at after each try, so there is at least one, and a try that began before
// the deadline may end past it.
Async<std::string> LibvirtProvider::delete_volume_once_free(const std::string& pool, const std::string& name)
{
    const auto deadline = std::chrono::steady_clock::now() + k_release_wait;
    const platform::LeftBehind unremoved(fmt::format("the volume {} on the pool {}", name, pool), left_where(m_host));
    for (;;) {
        auto deleting = virsh({ "vol-delete", "--pool", pool, "--", name }, k_change_limit);
        auto deleted = co_await std::move(deleting);
        if (deleted || std::chrono::steady_clock::now() >= deadline)
            co_return deleted;
        // The error's kind does not tell busy from other failures, so virsh's words are searched,
        // in lower case so that capitals do not matter.
        const auto said = text::ascii_lower(deleted.error().text);
        // Only these two states pass by themselves. Waiting would not help with another failure,
        // such as a missing volume, so that goes back at once.
        if (!said.contains("is still in use") && !said.contains("is still being allocated"))
            co_return deleted;
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, k_release_step);
        // as_tuple makes the timer hand back its error as a value instead of throwing it, and the
        // value is not looked at.
        auto pausing = pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_await std::move(pausing);
    }
}

Async<std::vector<std::string>> LibvirtProvider::volume_names_in(const std::string& pool)
{
    // The names are cut out of virsh's table and then compared with wanted ones, so a UTF-8 locale
    // is asked for, in which letters outside ASCII are printed as they are.
    auto listing = virsh({ "vol-list", "--", pool }, k_read_limit, std::nullopt, VirshLocale::c_utf8);
    auto listed = co_await std::move(listing);
    const auto text = SW_CO_TRY(std::move(listed));
    std::vector<std::string> names;
    for (auto& volume : parse_vol_list(text))
        names.push_back(std::move(volume.name));
    co_return names;
}

Async<MaybeTask> LibvirtProvider::disk_add(const GuestRef& ref, const std::string& store, Bytes size)
{
    // Needs nothing from the host, so a bad size is turned down before the guest is locked.
    SW_CO_TRY(check_disk_size(size));
    auto locking = locked_guest(ref);
    auto locked = co_await std::move(locking);
    const auto [uuid, guest, lock] = SW_CO_TRY(std::move(locked));
    auto reading = hardware(ref);
    auto read = co_await std::move(reading);
    const auto found = SW_CO_TRY(std::move(read));

    // The first disk that is not a CD drive and sits on vd or sd sets the kind for the new one.
    // With "hda" and "sda" the new disk gets an sd slot; with neither kind it stays at "vd".
    std::string prefix = "vd";
    for (const auto& disk : found.disks) {
        if (disk.is_cd || disk.slot.size() < 2)
            continue;
        if (disk.slot.starts_with("vd") || disk.slot.starts_with("sd")) {
            prefix = disk.slot.substr(0, 2);
            break;
        }
    }
    // Taken from all the disks, CD drives too, since they share the slot names. The lock is held
    // from the reading to the attach, so another change that takes it cannot pick the same slot.
    const auto slot = SW_CO_TRY(free_disk_slot(prefix, found.disks));
    // The bus has to go with the slot's prefix: a vd name is a virtio disk, and an sd name is put
    // on SATA here.
    const std::string bus = prefix == "vd" ? "virtio" : "sata";

    // Taken once the checks are done and before the first change, so the task's time covers making
    // the file as well. A clock that cannot be read gives 0.
    const UnixTime started = unix_now().value_or(0);
    auto making = make_disk_volume(store, guest.name, size);
    auto made = co_await std::move(making);
    if (!made)
        co_return finish_change("add disk", ref, started, std::unexpected(made.error()));
    // The subdriver must be the format make_disk_volume writes. Attached as raw, the guest would
    // see the qcow2 file's own header and tables in place of an empty disk.
    std::vector<std::string> attach { "attach-disk", uuid, made->path, slot, "--driver", "qemu", "--subdriver", "qcow2",
        "--targetbus", bus };
    add_live(attach, guest.stopped);
    auto attaching = virsh(std::move(attach), k_change_limit);
    auto attached = co_await std::move(attaching);
    auto outcome = outcome_of(attached);
    if (!outcome) {
        // The stop has to be cleared first, or it would also end the vol-delete that takes the new
        // file away.
        co_await platform::clear_stop();
        const bool stopped = outcome.error().was_stopped();
        auto removing = virsh({ "vol-delete", "--pool", store, "--", made->name }, k_change_limit);
        auto removed = co_await std::move(removing);
        // The text is added only when a stop ended the attach and the file is really gone; other
        // failures keep libvirt's own words.
        if (stopped && removed)
            outcome.error().text
                += removed_from_host({ fmt::format("the new disk file {} on the pool {}", made->name, store) });
    }
    co_return finish_change("add disk", ref, started, outcome);
}

Async<MaybeTask> LibvirtProvider::disk_grow(const GuestRef& ref, const std::string& slot, Bytes new_size)
{
    SW_CO_TRY(check_disk_size(new_size));
    auto checking = guest_uuid(ref);
    auto checked = co_await std::move(checking);
    const auto uuid = SW_CO_TRY(std::move(checked));
    // Text that cannot be a slot name is answered like a slot the guest does not have, before it
    // gets near a virsh command.
    if (!is_disk_slot(slot))
        co_return std::unexpected(disk_not_found(slot));
    auto stating = guest_name_state(ref);
    auto stated = co_await std::move(stating);
    const auto guest = SW_CO_TRY(std::move(stated));
    auto reading = hardware(ref);
    auto read = co_await std::move(reading);
    const auto found = SW_CO_TRY(std::move(read));
    const auto* disk = find_disk(found, slot, false);
    if (!disk)
        co_return std::unexpected(disk_not_found(slot));
    // Without the present size, growing cannot be told from shrinking, and shrinking would cut off
    // the end of what the guest stored.
    if (!disk->size)
        co_return std::unexpected(ProviderError::refused(
            fmt::format("libvirt did not say how big {} is, so Stallwick will not resize it", slot)));
    // The same size is turned down too: asking for 20 GiB on a 20 GiB disk is an error and not a
    // change that does nothing.
    if (new_size <= *disk->size)
        co_return std::unexpected(ProviderError::invalid(
            fmt::format("{} is {} already; a disk can only be made bigger", slot, format_size(*disk->size))));
    // The B is needed: virsh reads a bare number as bytes for vol-resize but as KiB for
    // blockresize, so the same digits would mean 1024 times as much for a running guest.
    const auto size_argument = fmt::format("{}B", new_size);
    std::vector<std::string> arguments;
    // With the guest stopped nothing has the file open, so the volume is resized itself. Otherwise
    // the running QEMU must do it, through blockresize, so that the guest sees the new size as
    // well.
    if (guest.stopped) {
        const auto file = absolute_path_only(disk->volume);
        if (!file)
            co_return std::unexpected(not_a_disk_file(slot));
        arguments = { "vol-resize", "--", *file, size_argument };
    } else {
        arguments = { "blockresize", uuid, slot, size_argument };
    }
    const UnixTime started = unix_now().value_or(0);
    auto growing = virsh(std::move(arguments), k_change_limit);
    auto grown = co_await std::move(growing);
    co_return finish_change("grow disk", ref, started, outcome_of(grown));
}

Async<MaybeTask> LibvirtProvider::disk_remove(const GuestRef& ref, const std::string& slot, DeleteVolume volume)
{
    auto locking = locked_guest(ref);
    auto locked = co_await std::move(locking);
    const auto [uuid, guest, lock] = SW_CO_TRY(std::move(locked));
    auto reading = hardware(ref);
    auto read = co_await std::move(reading);
    const auto found = SW_CO_TRY(std::move(read));
    // CD drives are searched too, so that naming one gets its own refusal below and not "not
    // found".
    const auto* disk = find_disk(found, slot, true);
    if (!disk)
        co_return std::unexpected(disk_not_found(slot));
    if (disk->is_cd)
        co_return std::unexpected(ProviderError::refused(fmt::format("{} is the CD drive, not a disk", slot)));
    const auto file = disk->volume;
    // Asked before the detach, so that a disk libvirt cannot delete is refused while it is still
    // on the guest, and not taken off with its file left over.
    if (volume == DeleteVolume::remove) {
        bool in_pool = false;
        // A disk without a file stays at in_pool false and is refused, so the file is known to be
        // set when the vol-delete below uses it.
        if (file) {
            auto asking = virsh({ "vol-pool", "--", *file }, k_read_limit);
            auto pool = co_await std::move(asking);
            in_pool = pool.has_value();
        }
        if (!in_pool)
            co_return std::unexpected(ProviderError::refused(
                fmt::format("disk {} is not in a libvirt storage pool, so libvirt cannot delete it. Take it off "
                            "keeping what is on it, then remove the file yourself",
                    slot)));
    }
    const UnixTime started = unix_now().value_or(0);
    std::vector<std::string> detach { "detach-disk", uuid, slot };
    add_live(detach, guest.stopped);
    auto detaching = virsh(std::move(detach), k_change_limit);
    auto detached = co_await std::move(detaching);
    auto outcome = outcome_of(detached);
    // The file goes only after the detach has worked, so a disk the guest still has keeps its
    // data. When the delete fails, the task shows that failure although the disk is off the guest
    // already.
    if (detached && volume == DeleteVolume::remove) {
        auto deleting = virsh({ "vol-delete", "--", *file }, k_change_limit);
        auto deleted = co_await std::move(deleting);
        outcome = outcome_of(deleted);
    }
    co_return finish_change("remove disk", ref, started, outcome);
}

// The order keeps one good file at each step: copy to the new pool, define the guest with the
// copy, and only then delete the old file. A failure before the define removes the copy, a define
// cut off part-way removes neither file, and a failure after it leaves the old file to be removed
// by hand.
Async<MaybeTask> LibvirtProvider::disk_move(const GuestRef& ref, const std::string& slot, const std::string& store)
{
    auto locking = locked_guest(ref);
    auto locked = co_await std::move(locking);
    const auto [uuid, guest, lock] = SW_CO_TRY(std::move(locked));
    if (!guest.stopped)
        co_return std::unexpected(ProviderError::refused(fmt::format(
            "{} is not stopped; libvirt moves a disk file only while nothing is writing to it. Shut it down first",
            guest.name)));
    // Failures up to here go back plainly, since nothing was changed. From the start time on, each
    // ending goes through finish_change and is kept as a task.
    auto planning = plan_disk_move(*this, uuid, slot, store);
    auto planned = co_await std::move(planning);
    const auto plan = SW_CO_TRY(std::move(planned));

    const UnixTime started = unix_now().value_or(0);
    auto copying = copy_moved_disk(*this, plan, store);
    auto copied = co_await std::move(copying);
    if (!copied) {
        auto outcome = outcome_of(copied);
        // remove_cut_off_copy runs virsh again, and a stop still pending would end that as well.
        co_await platform::clear_stop();
        auto removing = remove_cut_off_copy(*this, slot, plan, store, outcome.error());
        co_await std::move(removing);
        co_return finish_change("move disk", ref, started, outcome);
    }
    auto using_copy = use_moved_copy(*this, plan, store);
    const auto use = co_await std::move(using_copy);
    auto outcome = use.outcome;
    if (!outcome) {
        co_await platform::clear_stop();
        // This must be asked before any removal: the guest may have the copy as its disk now, and
        // then deleting it would lose the disk.
        if (use.defined_maybe) {
            advise_on_both_files(slot, plan, store, use, outcome.error());
            co_return finish_change("move disk", ref, started, outcome);
        }
        auto removing = remove_unused_copy(*this, slot, plan, store, outcome.error());
        co_await std::move(removing);
        co_return finish_change("move disk", ref, started, outcome);
    }
    // The guest uses the new file from here on, also when the old one cannot be deleted.
    auto deleting = virsh({ "vol-delete", "--pool", plan.source_pool, "--", plan.source_name }, k_change_limit);
    // One try only, with no waiting for the volume to be free.
    auto deleted = co_await std::move(deleting);
    outcome = outcome_of(deleted);
    // The move is made whatever ended the removal (a stop, a daemon that went away); the old
    // file may be left, and is named.
    if (!outcome) {
        co_await platform::clear_stop();
        advise_on_old_file(slot, plan, use, outcome.error());
    }
    co_return finish_change("move disk", ref, started, outcome);
}

// The cards are read under the lock before the attach, for two uses: their models choose the new
// card's, and their number is what check_card_added compares with.
Async<MaybeTask> LibvirtProvider::card_add(const GuestRef& ref, const std::string& network)
{
    auto locking = locked_guest(ref);
    auto locked = co_await std::move(locking);
    const auto [uuid, guest, lock] = SW_CO_TRY(std::move(locked));
    auto reading = hardware(ref);
    auto read = co_await std::move(reading);
    const auto found = SW_CO_TRY(std::move(read));
    // "user" is QEMU's own user-mode networking and not a libvirt network, so it is not in the
    // list and is let through without a look.
    if (network != "user") {
        auto listing = networks();
        auto listed = co_await std::move(listing);
        const auto known = SW_CO_TRY(std::move(listed));
        const bool listed_name
            = std::any_of(known.begin(), known.end(), [&](const Network& n) { return n.name == network; });
        if (!listed_name)
            co_return std::unexpected(
                ProviderError::invalid(fmt::format("\"{}\" is not a network of this connection", network)));
    }
    const UnixTime started = unix_now().value_or(0);
    std::vector<std::string> attach { "attach-device", uuid, "/dev/stdin" };
    add_live(attach, guest.stopped);
    // virsh reads the card's XML from standard input, so no temporary file is needed on the host.
    auto attaching = virsh(std::move(attach), k_change_limit, interface_xml(network, new_card_model(found)));
    auto attached = co_await std::move(attaching);
    auto outcome = outcome_of(attached);
    if (outcome) {
        // A good answer from virsh is not enough here, so the saved cards are counted again while
        // the lock is still held, and that result becomes the task's.
        auto checking_saved = check_card_added(ref, guest.name, found.cards.size());
        outcome = co_await std::move(checking_saved);
    }
    co_return finish_change("add network card", ref, started, outcome);
}

// After an attach: the saved description, read again, must hold one card more than before.
// A program that does not take the guest's lock may have defined its own description in
// between; then the card is not reported as added.
boost::asio::awaitable<Outcome> LibvirtProvider::check_card_added(
    const GuestRef& ref, const std::string& name, std::size_t cards_before)
{
    auto reading = hardware(ref);
    auto read = co_await std::move(reading);
    if (!read)
        co_return std::unexpected(read.error());
    // The number must be exactly one more: with 2 cards before, 3 passes, while 2 or 4 means the
    // saved description was changed by something else too.
    if (read->cards.size() == cards_before + 1)
        co_return Outcome {};
    co_return std::unexpected(ProviderError::bad_answer(
        fmt::format("libvirt took the new network card of {}, but its saved settings do not show it; another "
                    "program may have changed {} at the same moment. Look at its cards and add it again",
            name, name)));
}

// A card's slot is its MAC address, which stays the same when other cards come and go.
Async<MaybeTask> LibvirtProvider::card_remove(const GuestRef& ref, const std::string& slot)
{
    auto locking = locked_guest(ref);
    auto locked = co_await std::move(locking);
    const auto [uuid, guest, lock] = SW_CO_TRY(std::move(locked));
    auto describing = virsh({ "dumpxml", "--inactive", uuid }, k_read_limit);
    auto described = co_await std::move(describing);
    const auto xml = SW_CO_TRY(std::move(described));
    // Two different endings: a description that cannot be read is passed on as its own error, and
    // one that was read but has no card with this address gives an empty type.
    const auto type = SW_CO_TRY(card_type_by_mac(xml, slot));
    if (!type)
        co_return std::unexpected(card_not_found(slot));
    const UnixTime started = unix_now().value_or(0);
    // detach-interface wants the card's type as well as its address, which is why the type was
    // looked up first; --mac then picks the one card out of several of that type.
    std::vector<std::string> detach { "detach-interface", uuid, *type, "--mac", slot };
    add_live(detach, guest.stopped);
    auto detaching = virsh(std::move(detach), k_change_limit);
    auto detached = co_await std::move(detaching);
    co_return finish_change("remove network card", ref, started, outcome_of(detached));
}

// The id must equal one that media() lists. That keeps a path typed by hand, or an image whose
// copy is not finished, out of the guest's drive.
Async<void> LibvirtProvider::check_cd_image(const std::string& id)
{
    auto listing = media();
    auto listed = co_await std::move(listing);
    const auto images = SW_CO_TRY(std::move(listed));
    const bool known = std::any_of(images.begin(), images.end(), [&](const Media& m) { return m.id == id; });
    if (!known)
        co_return std::unexpected(
            ProviderError::invalid(fmt::format("\"{}\" is not a CD image in a storage pool of this connection", id)));
    co_return Result<void> {};
}

// The steps must stay in this order: mark, volume, upload, and the mark's removal last. At each
// point where this can be cut off, an image that is not whole then has its mark beside it. Unlike
// the guest changes here it keeps no task, and success is an empty MaybeTask.
Async<MaybeTask> LibvirtProvider::media_add(
    const std::string&, const std::string& store, const std::filesystem::path& image, const std::string& name)
{
    if (!is_libvirt_name(store) || !is_libvirt_name(name))
        co_return std::unexpected(ProviderError::invalid("not a storage or file name libvirt takes"));
    std::error_code failed;
    // The form with an error code does not throw. The size is needed before the upload, because
    // the volume is made with exactly that many bytes.
    const auto size = std::filesystem::file_size(image, failed);
    if (failed)
        co_return std::unexpected(ProviderError::invalid(
            fmt::format("{} cannot be read: {}", text::utf8_lossy(image.native()), failed.message())));
    const std::string mark = unfinished_mark(name);
    // Image and mark are looked up apart, which gives four cases. Both there is an unfinished
    // copy, and the image alone a finished one; both are refused. A mark alone is used again, and
    // with neither a new mark is made.
    auto looking = virsh({ "vol-info", "--pool", store, "--", name }, k_read_limit);
    auto looked = co_await std::move(looking);
    auto looking_mark = virsh({ "vol-info", "--pool", store, "--", mark }, k_read_limit);
    const bool marked = (co_await std::move(looking_mark)).has_value();
    if (looked && marked)
        co_return std::unexpected(ProviderError::refused(fmt::format(
            "an unfinished copy of {} is on {} (a copy was cut off); {}", name, store, removal_advice(store, name))));
    if (looked)
        co_return std::unexpected(ProviderError::refused(fmt::format("{} is already on {}", name, store)));

    // The image is made under its own name, and a mark beside it says that it is not whole yet:
    // when the copy is cut off and the image cannot be deleted (libvirt itself went away), the
    // mark stays with it, and the image is never listed as a CD image.
    if (!marked) {
        // The mark is a volume of 0 bytes; that it exists is all it says. When it cannot be made,
        // the copy ends here with no image begun.
        auto marking = virsh({ "vol-create-as", "--format", "raw", "--", store, mark, "0" }, k_change_limit);
        auto made_mark = co_await std::move(marking);
        SW_CO_TRY(std::move(made_mark));
    }
    auto creating
        = virsh({ "vol-create-as", "--format", "raw", "--", store, name, std::to_string(size) }, k_change_limit);
    auto created = co_await std::move(creating);
    std::optional<ProviderError> failure;
    // A volume made in part may have been made all the same.
    bool volume_made = true;
    if (!created) {
        failure = std::move(created).error();
        // A create that surely did not run leaves no image, and then only the mark has to go.
        // Otherwise the image is treated as made.
        volume_made = failure->may_have_run();
    } else {
        auto uploading = virsh_file({ "vol-upload", "--pool", store, "--", name }, image, k_upload_limit);
        auto uploaded = co_await std::move(uploading);
        if (!uploaded)
            failure = std::move(uploaded).error();
    }
    if (failure) {
        // A stop ends here too: what the failure would remove goes before the stop goes on.
        co_await platform::clear_stop();
        const bool stopped = failure->was_stopped();
        auto left = UnfinishedLeft::mark;
        if (volume_made) {
            // remove_unfinished says what is still there afterwards, and the error's text and
            // state follow from that.
            auto removing = remove_unfinished(store, name);
            left = co_await std::move(removing);
        } else {
            // No image was made, so the mark can go by itself. If that fails, the mark stays for
            // the next copy to take over.
            auto unmarking = virsh({ "vol-delete", "--pool", store, "--", mark }, k_change_limit);
            auto unmarked = co_await std::move(unmarking);
            left = unmarked ? UnfinishedLeft::nothing : UnfinishedLeft::mark;
        }
        switch (left) {
        // The one case that does not call undone(), because part of an image is still on the pool.
        // The text gives the commands for removing it and the mark.
        case UnfinishedLeft::volume_and_mark:
            failure->text += fmt::format(". The unfinished {} was left on {}, and is not offered as a CD image; {}",
                name, store, removal_advice(store, name));
            break;
        case UnfinishedLeft::mark:
            // An empty mark alone does no harm: the next copy of that name takes it over.
            if (stopped && volume_made)
                failure->text += removed_from_host({ fmt::format("the unfinished {} on the pool {}", name, store) });
            failure->undone();
            break;
        case UnfinishedLeft::nothing:
            if (stopped)
                failure->text += removed_from_host(
                    { fmt::format("the unfinished {} and its mark {} on the pool {}", name, mark, store) });
            failure->undone();
            break;
        }
        co_return std::unexpected(std::move(*failure));
    }
    // Reached only after the whole upload has worked. Until the mark is gone the image is not
    // offered as a CD image.
    auto unmarking = virsh({ "vol-delete", "--pool", store, "--", mark }, k_change_limit);
    auto unmarked = co_await std::move(unmarking);
    // The image itself is whole, so it is kept and only the mark is named for removal. Deleting
    // the image here would throw away a copy that may have taken hours.
    if (!unmarked) {
        co_await platform::clear_stop();
        auto error = std::move(unmarked).error();
        error.text = fmt::format("{} was copied whole, but {} on {}, which says it is not, could not be removed: {}. "
                                 "Remove it with: virsh vol-delete --pool {} {}",
            name, mark, store, error.text, store, mark);
        co_return std::unexpected(std::move(error));
    }
    // Brings libvirt's view of the pool up to date after the upload. The copy is already done, so
    // a failed refresh does not turn it into an error.
    auto refreshing = virsh({ "pool-refresh", "--", store }, k_read_limit);
    (void)co_await std::move(refreshing);
    co_return MaybeTask {};
}

// An empty volume means taking the CD out. The image is checked before the lock is taken, so
// looking through the pools does not hold up other changes to the guest.
Async<MaybeTask> LibvirtProvider::media_set(const GuestRef& ref, const std::optional<std::string>& volume)
{
    auto checking = guest_uuid(ref);
    auto checked = co_await std::move(checking);
    const auto uuid = SW_CO_TRY(std::move(checked));
    if (volume) {
        auto looking = check_cd_image(*volume);
        auto looked = co_await std::move(looking);
        SW_CO_TRY(std::move(looked));
    }
    auto stating = guest_name_state(ref);
    auto stated = co_await std::move(stating);
    const auto guest = SW_CO_TRY(std::move(stated));
    // The same lock as locked_guest gives, taken here step by step because the image check comes
    // between finding the guest and locking it.
    auto locking = lock_guest(host(), uuid, guest.name);
    auto locked = co_await std::move(locking);
    const auto lock = SW_CO_TRY(std::move(locked));
    auto reading = hardware(ref);
    auto read = co_await std::move(reading);
    const auto found = SW_CO_TRY(std::move(read));
    // With more than one CD drive, the first in the guest's list is the one that is changed.
    const auto drive
        = std::find_if(found.disks.begin(), found.disks.end(), [](const GuestDisk& disk) { return disk.is_cd; });
    if (drive == found.disks.end())
        co_return std::unexpected(ProviderError::refused("the guest has no CD drive"));
    // Taking a CD out of an empty drive is already done, so it ends well without a task. virsh
    // itself would answer such an eject with an error.
    if (!volume && !drive->volume)
        co_return MaybeTask {};
    std::vector<std::string> arguments { "change-media", uuid, drive->slot };
    if (volume) {
        arguments.push_back(*volume);
        // --update works whether the drive is empty or has a CD in it, while --insert would fail
        // on one that is not empty.
        arguments.emplace_back("--update");
    } else {
        arguments.emplace_back("--eject");
    }
    add_live(arguments, guest.stopped);
    const UnixTime started = unix_now().value_or(0);
    auto changing = virsh(std::move(arguments), k_change_limit);
    auto changed = co_await std::move(changing);
    co_return finish_change(volume ? "put CD in" : "take CD out", ref, started, outcome_of(changed));
}

} // namespace stallwick::libvirt
