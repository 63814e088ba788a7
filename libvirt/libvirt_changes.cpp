// The libvirt provider's changes of whole guests: making, changing, deleting
// and copying them, their power and their snapshots. A guest is always named
// by its UUID once it exists; documents for define go to virsh on its
// standard input.

#include "libvirt/domain_xml.hpp"
#include "libvirt/guest_lock.hpp"
#include "libvirt/libvirt_provider.hpp"
#include "libvirt/libvirt_xml.hpp"
#include "libvirt/provider_steps.hpp"
#include "platform/stop.hpp"
#include "platform/stop_notes.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace stallwick::libvirt {

using namespace provider;

namespace {

// The ending of a cloned disk's volume: the source file's extension when it is 1 to 8
// letters and digits, else "img".
std::string clone_ending(const std::string& path)
{
    const auto slash = path.find_last_of("/\\");
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return "img";
    const auto extension = file.substr(dot + 1);
    const bool plain = !extension.empty() && extension.size() <= 8
        && std::all_of(extension.begin(), extension.end(), text::is_ascii_alnum);
    return plain ? extension : std::string("img");
}

std::string_view power_subcommand(PowerAction action)
{
    switch (action) {
    case PowerAction::start:
        return "start";
    case PowerAction::shutdown:
        return "shutdown";
    case PowerAction::stop:
        return "destroy";
    case PowerAction::reboot:
        return "reboot";
    case PowerAction::reset:
        return "reset";
    case PowerAction::suspend:
        return "suspend";
    case PowerAction::resume:
        return "resume";
    }
    return "start";
}

std::string power_task_kind(PowerAction action)
{
    return action == PowerAction::stop ? std::string("stop") : std::string(power_subcommand(action));
}

// A new guest whose disk and definition stay while a later step failed: told in the words the
// core uses for a new guest that was made but not finished, keeping the step's kind.
ProviderError made_but_not_started(const std::string& name, std::string_view step, const ProviderError& error)
{
    return { error.kind,
        fmt::format("{} was made, but {} did not happen: {}. It has not been started; finish it on its page or "
                    "delete it",
            name, step, error.text) };
}

// What a new guest is made with, all checked before anything is made.
struct NewGuestPlan {
    std::string host;
    GuestNetwork network;
    DomainType type = DomainType::kvm;
};

// The new guest's disks, and the volume made for it, which a failed define removes again.
struct NewGuestStorage {
    NewGuestDisks disks;
    std::optional<LibvirtProvider::MadeVolume> made;
};

// The host must be the request's node, an x86_64 host without a guest of the new name.
Async<std::string> check_new_guest_host(LibvirtProvider& provider, const NewGuest& request)
{
    auto naming = provider.host_name();
    auto named = co_await std::move(naming);
    const auto host = SW_CO_TRY(std::move(named));
    if (host != request.node)
        co_return std::unexpected(
            ProviderError::not_found(fmt::format("this connection has no host called {}", request.node)));
    auto asking_info = provider.virsh({ "nodeinfo" }, k_read_limit);
    auto info_answer = co_await std::move(asking_info);
    const auto info = SW_CO_TRY(std::move(info_answer));
    const auto values = parse_key_values(info);
    const auto model = values.contains("CPU model") ? values.find("CPU model")->second : std::string("unknown");
    if (model != "x86_64")
        co_return std::unexpected(
            ProviderError::unsupported(fmt::format("making guests on a {} host (only x86_64 for now)", model)));
    auto looking = provider.virsh({ "domuuid", "--", request.name }, k_read_limit);
    auto looked = co_await std::move(looking);
    if (looked)
        co_return std::unexpected(
            ProviderError::refused(fmt::format("there is already a guest called {}", request.name)));
    co_return host;
}

// The network the request names: "user", one of the connection's networks, or none.
Async<GuestNetwork> new_guest_network(LibvirtProvider& provider, const NewGuest& request)
{
    if (request.network == "user")
        co_return GuestNetwork { .kind = GuestNetwork::Kind::user };
    if (!request.network)
        co_return GuestNetwork {};
    auto listing = provider.networks();
    auto listed = co_await std::move(listing);
    const auto known = SW_CO_TRY(std::move(listed));
    const bool found
        = std::any_of(known.begin(), known.end(), [&](const Network& n) { return n.name == *request.network; });
    if (!found)
        co_return std::unexpected(
            ProviderError::invalid(fmt::format("\"{}\" is not a network of this connection", *request.network)));
    co_return GuestNetwork { .kind = GuestNetwork::Kind::network, .name = *request.network };
}

Async<NewGuestPlan> plan_new_guest(LibvirtProvider& provider, const NewGuest& request)
{
    SW_CO_TRY(request.check());
    if (request.kind == GuestKind::container)
        co_return std::unexpected(ProviderError::unsupported("containers on libvirt (not built yet)"));
    if (request.id)
        co_return std::unexpected(ProviderError::invalid("libvirt guests have no number to choose; leave the id out"));
    auto checking_host = check_new_guest_host(provider, request);
    auto host_checked = co_await std::move(checking_host);
    NewGuestPlan plan { .host = SW_CO_TRY(std::move(host_checked)) };
    auto choosing_network = new_guest_network(provider, request);
    auto network_chosen = co_await std::move(choosing_network);
    plan.network = SW_CO_TRY(std::move(network_chosen));
    if (request.media) {
        auto checking = provider.check_cd_image(*request.media);
        auto checked = co_await std::move(checking);
        SW_CO_TRY(std::move(checked));
    }
    // A host without hardware help runs the guest under software emulation.
    auto asking_capabilities = provider.virsh({ "capabilities" }, k_read_limit);
    auto capabilities = co_await std::move(asking_capabilities);
    plan.type = capabilities ? domain_type_from_capabilities(*capabilities) : DomainType::kvm;
    co_return plan;
}

// The disk files to import, each in a storage pool, or a new volume made for the guest.
Async<NewGuestStorage> make_new_guest_storage(LibvirtProvider& provider, const NewGuest& request)
{
    NewGuestStorage storage { .disks = { .main_disk = {}, .cd_image = request.media } };
    if (request.import_disks.empty()) {
        auto making = provider.make_disk_volume(request.disk_store, request.name, request.disk_size);
        auto volume = co_await std::move(making);
        if (!volume)
            co_return std::unexpected(volume.error());
        storage.made = *volume;
        storage.disks.main_disk = volume->path;
        co_return storage;
    }
    for (const auto& entry : request.import_disks) {
        bool in_pool = false;
        if (entry.starts_with('/')) {
            auto asking_pool = provider.virsh({ "vol-pool", "--", entry }, k_read_limit);
            auto pool = co_await std::move(asking_pool);
            in_pool = pool.has_value();
        }
        if (!in_pool)
            co_return std::unexpected(ProviderError::invalid("not a disk file in a storage pool of this connection"));
    }
    storage.disks.main_disk = request.import_disks.front();
    co_return storage;
}

// After a failed define, with the stop cleared: the volume made for the guest goes again.
boost::asio::awaitable<void> remove_new_guest_volume(
    LibvirtProvider& provider, const NewGuest& request, const LibvirtProvider::MadeVolume& made, ProviderError& error)
{
    const bool stopped = error.was_stopped();
    auto removing = provider.virsh({ "vol-delete", "--pool", request.disk_store, "--", made.name }, k_change_limit);
    auto removed = co_await std::move(removing);
    if (stopped && removed)
        error.text
            += removed_from_host({ fmt::format("the new disk file {} on the pool {}", made.name, request.disk_store) });
}

// The defined guest's id, as libvirt gives it.
Async<std::string> new_guest_uuid(LibvirtProvider& provider, const NewGuest& request)
{
    auto asking_uuid = provider.virsh({ "domuuid", "--", request.name }, k_read_limit);
    auto uuid_answer = co_await std::move(asking_uuid);
    if (!uuid_answer)
        co_return std::unexpected(uuid_answer.error());
    const std::string uuid(text::trim_ascii_space(*uuid_answer));
    if (!is_uuid(uuid))
        co_return std::unexpected(ProviderError::bad_answer("libvirt did not give the new guest's id"));
    co_return uuid;
}

// The defined guest set to start with the host, then started, as the request asks.
boost::asio::awaitable<Outcome> start_new_guest(
    LibvirtProvider& provider, const NewGuest& request, const std::string& uuid)
{
    if (request.autostart) {
        auto marking = provider.virsh({ "autostart", uuid }, k_change_limit);
        auto marked = co_await std::move(marking);
        if (!marked)
            co_return std::unexpected(
                made_but_not_started(request.name, "setting it to start with the host", marked.error()));
    }
    if (request.start) {
        auto starting = provider.virsh({ "start", uuid }, k_change_limit);
        auto ran = co_await std::move(starting);
        if (!ran)
            co_return std::unexpected(made_but_not_started(request.name, "starting it", ran.error()));
    }
    co_return Outcome {};
}

using VirshSteps = std::vector<std::vector<std::string>>;

// The changes of the saved definition that virsh makes one setting at a time, seen at the
// next start.
VirshSteps saved_setting_steps(const std::string& uuid, const GuestEdit& edit, const GuestHardware& found)
{
    VirshSteps steps;
    if (edit.cpus) {
        const auto n = std::to_string(*edit.cpus);
        std::vector<std::string> maximum { "setvcpus", uuid, n, "--config", "--maximum" };
        std::vector<std::string> current { "setvcpus", uuid, n, "--config" };
        // The count may never be above the maximum, so a smaller count goes first.
        const bool fewer = found.cpus && *edit.cpus < *found.cpus;
        steps.push_back(fewer ? current : maximum);
        steps.push_back(fewer ? maximum : current);
    }
    if (edit.memory) {
        const auto kib = std::to_string(*edit.memory / 1024);
        std::vector<std::string> maximum { "setmaxmem", uuid, kib, "--config" };
        std::vector<std::string> current { "setmem", uuid, kib, "--config" };
        const bool less = found.memory && *edit.memory < *found.memory;
        steps.push_back(less ? current : maximum);
        steps.push_back(less ? maximum : current);
    }
    if (edit.description)
        steps.push_back({ "desc", uuid, "--config", "--new-desc=" + cleaned_text(*edit.description) });
    return steps;
}

// The steps after the saved definition: starting with the host, then the new name.
VirshSteps last_edit_steps(const std::string& uuid, const GuestEdit& edit, bool renames)
{
    VirshSteps steps;
    if (edit.autostart) {
        if (*edit.autostart)
            steps.push_back({ "autostart", uuid });
        else
            steps.push_back({ "autostart", uuid, "--disable" });
    }
    if (renames)
        steps.push_back({ "domrename", uuid, *edit.name });
    return steps;
}

// Each step in turn, up to the first that fails.
boost::asio::awaitable<Outcome> run_virsh_steps(LibvirtProvider& provider, VirshSteps steps)
{
    Outcome outcome;
    for (auto& step : steps) {
        auto running = provider.virsh(std::move(step), k_change_limit);
        auto ran = co_await std::move(running);
        outcome = outcome_of(ran);
        if (!outcome)
            break;
    }
    co_return outcome;
}

// The saved description with the CPU type and the start-up order the edit asks for.
Result<std::string> edited_description(std::string xml, const GuestEdit& edit)
{
    Result<std::string> edited = std::move(xml);
    if (edit.cpu_type) {
        const auto& mode = *edit.cpu_type;
        if (mode != "default" && mode != "host-model" && mode != "host-passthrough")
            edited = std::unexpected(
                ProviderError::invalid(fmt::format("\"{}\" is not a kind of CPU Stallwick sets", mode)));
        else
            edited = set_cpu_mode(*edited, mode);
    }
    if (edited && edit.boot) {
        const auto bad = std::find_if(edit.boot->begin(), edit.boot->end(),
            [](const std::string& d) { return d != "hd" && d != "cdrom" && d != "network"; });
        if (bad != edit.boot->end())
            edited = std::unexpected(ProviderError::invalid(
                fmt::format("\"{}\" is not something to start from; libvirt's words are hd, cdrom and network", *bad)));
        else
            edited = set_boot_order(*edited, *edit.boot);
    }
    return edited;
}

// The saved description read, edited and defined again.
boost::asio::awaitable<Outcome> define_edited_description(
    LibvirtProvider& provider, const std::string& uuid, const GuestEdit& edit)
{
    auto describing = provider.virsh({ "dumpxml", "--inactive", "--security-info", uuid }, k_read_limit);
    auto described = co_await std::move(describing);
    if (!described)
        co_return std::unexpected(described.error());
    const auto xml = edited_description(*described, edit);
    if (!xml)
        co_return std::unexpected(xml.error());
    auto defining = provider.virsh({ "define", "/dev/stdin" }, k_change_limit, *xml);
    auto defined = co_await std::move(defining);
    co_return outcome_of(defined);
}

// A guest's clone: the source's saved description and one copy plan per disk.
struct ClonePlans {
    std::string xml;
    std::vector<LibvirtProvider::ClonePlan> disks;
};

// How the copies of a clone went: the ones made, in order, and the failed copy that may have
// left part of itself.
struct CloneCopies {
    std::vector<const LibvirtProvider::ClonePlan*> made;
    Outcome outcome;
    const LibvirtProvider::ClonePlan* failed_copy = nullptr;
};

// No guest has the new name, the source starts without UEFI, and each disk is in a pool.
Async<ClonePlans> plan_clone(LibvirtProvider& provider, const std::string& uuid, const CloneRequest& request)
{
    auto looking = provider.virsh({ "domuuid", "--", request.name }, k_read_limit);
    auto looked = co_await std::move(looking);
    if (looked)
        co_return std::unexpected(
            ProviderError::refused(fmt::format("there is already a guest called {}", request.name)));
    auto describing = provider.virsh({ "dumpxml", "--inactive", "--security-info", uuid }, k_read_limit);
    auto described = co_await std::move(describing);
    ClonePlans plans { .xml = SW_CO_TRY(std::move(described)) };
    if (plans.xml.find("<nvram") != std::string::npos)
        co_return std::unexpected(ProviderError::unsupported(
            "cloning a guest that starts with UEFI (its saved firmware settings are not copied yet)"));
    const auto files = SW_CO_TRY(own_disk_files(plans.xml));
    for (const auto& disk : files) {
        auto asking_pool = provider.virsh({ "vol-pool", "--", disk.file }, k_read_limit);
        auto pool = co_await std::move(asking_pool);
        if (!pool)
            co_return std::unexpected(ProviderError::refused(fmt::format(
                "disk {} ({}) is not in a libvirt storage pool, so libvirt cannot copy it", disk.slot, disk.file)));
        plans.disks.push_back({ .slot = disk.slot,
            .file = disk.file,
            .pool = std::string(text::trim_ascii_space(*pool)),
            .new_volume = fmt::format("{}-{}.{}", request.name, disk.slot, clone_ending(disk.file)) });
    }
    co_return plans;
}

// The copy's path in place of the source file in the new guest's description.
boost::asio::awaitable<Outcome> point_clone_at_copy(
    LibvirtProvider& provider, const LibvirtProvider::ClonePlan& plan, std::string& document)
{
    auto locating = provider.virsh({ "vol-path", "--pool", plan.pool, "--", plan.new_volume }, k_read_limit);
    auto located = co_await std::move(locating);
    if (!located)
        co_return std::unexpected(located.error());
    auto swapped = swap_disk_file(document, plan.file, text::trim_ascii_space(*located));
    if (!swapped)
        co_return std::unexpected(swapped.error());
    if (swapped->replaced == 0)
        co_return std::unexpected(
            ProviderError::bad_answer(fmt::format("disk {} was not found in the guest's description", plan.slot)));
    document = std::move(swapped->xml);
    co_return Outcome {};
}

// Each disk copied in turn, the description pointed at each copy; ends at the first failure.
boost::asio::awaitable<CloneCopies> copy_clone_disks(
    LibvirtProvider& provider, const ClonePlans& plans, std::string& document)
{
    CloneCopies copies;
    for (const auto& plan : plans.disks) {
        auto copying
            = provider.virsh({ "vol-clone", "--pool", plan.pool, "--", plan.file, plan.new_volume }, k_copy_limit);
        auto copied = co_await std::move(copying);
        copies.outcome = outcome_of(copied);
        if (!copies.outcome) {
            copies.failed_copy = &plan;
            co_return copies;
        }
        copies.made.push_back(&plan);
        auto pointing = point_clone_at_copy(provider, plan, document);
        copies.outcome = co_await std::move(pointing);
        if (!copies.outcome)
            co_return copies;
    }
    co_return copies;
}

// After a failed clone, with the stop cleared: every copy made goes again; what stays is
// named with its removal. Without copies left, and without a define that may have run, the
// source is as it was.
boost::asio::awaitable<void> remove_clone_copies(LibvirtProvider& provider,
    const std::vector<const LibvirtProvider::ClonePlan*>& made, bool stopped, bool defined_maybe, ProviderError& error)
{
    std::vector<std::string> removed_copies;
    std::vector<std::string> left;
    std::vector<std::string> commands;
    for (const auto* plan : made) {
        const auto copy = fmt::format("disk {}'s copy {} on the pool {}", plan->slot, plan->new_volume, plan->pool);
        auto removing = provider.delete_volume_once_free(plan->pool, plan->new_volume);
        auto removed = co_await std::move(removing);
        if (removed) {
            removed_copies.push_back(copy);
            continue;
        }
        left.push_back(copy);
        commands.push_back(fmt::format("virsh vol-delete --pool {} {}", plan->pool, plan->new_volume));
    }
    if (stopped && !removed_copies.empty())
        error.text += removed_from_host(removed_copies);
    if (!left.empty())
        error.text += left_on_host(left, commands);
    else if (!defined_maybe)
        error.undone();
}

} // namespace

Async<MaybeTask> LibvirtProvider::guest_create(const NewGuest& request)
{
    auto planning = plan_new_guest(*this, request);
    auto planned = co_await std::move(planning);
    const auto plan = SW_CO_TRY(std::move(planned));

    const UnixTime started = unix_now().value_or(0);
    const GuestRef target { .node = plan.host, .kind = GuestKind::vm, .id = request.name };
    auto making = make_new_guest_storage(*this, request);
    auto made = co_await std::move(making);
    if (!made)
        co_return finish_change("create", target, started, std::unexpected(made.error()));
    auto defining = virsh(
        { "define", "/dev/stdin" }, k_change_limit, new_guest_xml(request, made->disks, plan.network, plan.type));
    auto defined = co_await std::move(defining);
    if (!defined) {
        auto outcome = outcome_of(defined);
        if (made->made) {
            co_await platform::clear_stop();
            auto removing = remove_new_guest_volume(*this, request, *made->made, outcome.error());
            co_await std::move(removing);
        }
        co_return finish_change("create", target, started, outcome);
    }
    auto asking_uuid = new_guest_uuid(*this, request);
    auto uuid = co_await std::move(asking_uuid);
    if (!uuid)
        co_return finish_change("create", target, started, std::unexpected(uuid.error()));
    auto starting = start_new_guest(*this, request, *uuid);
    const auto outcome = co_await std::move(starting);
    co_return finish_change("create", target, started, outcome);
}

Async<MaybeTask> LibvirtProvider::guest_edit(const GuestRef& ref, const GuestEdit& edit)
{
    SW_CO_TRY(edit.check());
    auto checking = guest_uuid(ref);
    auto checked = co_await std::move(checking);
    const auto uuid = SW_CO_TRY(std::move(checked));
    auto stating = guest_name_state(ref);
    auto stated = co_await std::move(stating);
    const auto guest = SW_CO_TRY(std::move(stated));
    const bool renames = edit.name && *edit.name != guest.name;
    if (renames && !guest.stopped)
        co_return std::unexpected(ProviderError::refused(
            fmt::format("{} is not stopped; libvirt renames a guest only when it is stopped", guest.name)));
    // From the read of the settings to the last define, no other program changes the guest.
    auto locking = lock_guest(host(), uuid, guest.name);
    auto locked = co_await std::move(locking);
    const auto lock = SW_CO_TRY(std::move(locked));
    auto reading = hardware(ref);
    auto read = co_await std::move(reading);
    const auto found = SW_CO_TRY(std::move(read));

    const UnixTime started = unix_now().value_or(0);
    auto setting = run_virsh_steps(*this, saved_setting_steps(uuid, edit, found));
    auto outcome = co_await std::move(setting);
    if (!outcome)
        co_return finish_change("change settings", ref, started, outcome);
    if (edit.cpu_type || edit.boot) {
        auto defining = define_edited_description(*this, uuid, edit);
        auto defined = co_await std::move(defining);
        if (!defined)
            co_return finish_change("change settings", ref, started, defined);
        auto checking_saved = check_saved_edit(ref, uuid, guest.name, edit);
        outcome = co_await std::move(checking_saved);
        if (!outcome)
            co_return finish_change("change settings", ref, started, outcome);
    }
    auto finishing = run_virsh_steps(*this, last_edit_steps(uuid, edit, renames));
    outcome = co_await std::move(finishing);
    co_return finish_change("change settings", ref, started, outcome);
}

// After a define: the saved description, read again, must show the CPU type and the start-up
// order just set. A program that does not take the guest's lock (virsh by hand) may have
// defined its own description in between; then the change is not reported as done.
boost::asio::awaitable<Outcome> LibvirtProvider::check_saved_edit(
    const GuestRef& ref, const std::string& uuid, const std::string& name, const GuestEdit& edit)
{
    auto describing = virsh({ "dumpxml", "--inactive", uuid }, k_read_limit);
    auto described = co_await std::move(describing);
    if (!described)
        co_return std::unexpected(described.error());
    auto saved = read_guest_hardware(*described, ref);
    if (!saved)
        co_return std::unexpected(saved.error());
    std::vector<std::string> missing;
    if (edit.cpu_type && saved->cpu_type != *edit.cpu_type)
        missing.push_back("cpu type " + *edit.cpu_type);
    if (edit.boot && saved->boot != *edit.boot)
        missing.push_back(fmt::format("start from {}", fmt::join(*edit.boot, ", ")));
    if (missing.empty())
        co_return Outcome {};
    co_return std::unexpected(ProviderError::bad_answer(fmt::format(
        "libvirt took the new settings of {}, but its saved settings do not show them ({}); another program may "
        "have changed {} at the same moment. Look at its settings and make the change again",
        name, fmt::join(missing, ", "), name)));
}

Async<MaybeTask> LibvirtProvider::guest_delete(const GuestRef& ref, DeleteDisks disks)
{
    // Another program's change of the guest (a disk move's define) would bring it back.
    auto locking = locked_guest(ref);
    auto locked = co_await std::move(locking);
    const auto [uuid, guest, lock] = SW_CO_TRY(std::move(locked));
    if (!guest.stopped)
        co_return std::unexpected(ProviderError::refused(
            fmt::format("{} is not stopped; a guest is only deleted when it is stopped", guest.name)));
    std::vector<std::string> arguments { "undefine", uuid, "--snapshots-metadata", "--checkpoints-metadata",
        "--managed-save", "--nvram" };
    if (disks == DeleteDisks::remove) {
        auto describing = virsh({ "dumpxml", "--inactive", uuid }, k_read_limit);
        auto described = co_await std::move(describing);
        const auto xml = SW_CO_TRY(std::move(described));
        const auto files = SW_CO_TRY(own_disk_files(xml));
        std::string targets;
        for (const auto& disk : files) {
            auto asking_pool = virsh({ "vol-pool", "--", disk.file }, k_read_limit);
            auto pool = co_await std::move(asking_pool);
            if (!pool)
                co_return std::unexpected(ProviderError::refused(
                    fmt::format("disk {} ({}) is not in a libvirt storage pool, so libvirt cannot delete it. Delete "
                                "the guest keeping its disks, then remove that file yourself",
                        disk.slot, disk.file)));
            targets += (targets.empty() ? "" : ",") + disk.slot;
        }
        if (!targets.empty()) {
            arguments.emplace_back("--storage");
            arguments.push_back(targets);
        }
    }
    const UnixTime started = unix_now().value_or(0);
    auto deleting = virsh(std::move(arguments), k_change_limit);
    auto deleted = co_await std::move(deleting);
    if (deleted)
        forget_guest(ref.id);
    co_return finish_change("delete", ref, started, outcome_of(deleted));
}

Async<MaybeTask> LibvirtProvider::guest_clone(const GuestRef& ref, const CloneRequest& request)
{
    if (!is_guest_name(request.name))
        co_return std::unexpected(
            ProviderError::invalid("a guest name is letters, digits and -, with a letter or digit at each end"));
    // Its disks stay where they are until the copies are made.
    auto locking = locked_guest(ref);
    auto locked = co_await std::move(locking);
    const auto [uuid, guest, lock] = SW_CO_TRY(std::move(locked));
    if (!guest.stopped)
        co_return std::unexpected(ProviderError::refused(fmt::format(
            "{} is not stopped; a copy of disks that are in use would be broken. Shut it down first", guest.name)));
    auto planning = plan_clone(*this, uuid, request);
    auto planned = co_await std::move(planning);
    const auto plans = SW_CO_TRY(std::move(planned));

    const UnixTime started = unix_now().value_or(0);
    const GuestRef target { .node = ref.node, .kind = GuestKind::vm, .id = request.name };
    auto document = clone_domain_xml(plans.xml, guest.name, request.name);
    if (!document)
        co_return finish_change("clone", target, started, std::unexpected(document.error()));
    auto copying = copy_clone_disks(*this, plans, *document);
    auto copies = co_await std::move(copying);
    auto& outcome = copies.outcome;
    bool stopped = false;
    if (copies.failed_copy) {
        // A stop ends here too: the copies go before the stop goes on.
        co_await platform::clear_stop();
        stopped = outcome.error().was_stopped();
        const auto& plan = *copies.failed_copy;
        // libvirt may have made the copy, in part or whole, before the clone failed.
        const platform::LeftBehind unlooked(
            fmt::format("the volume {} on the pool {}, if libvirt made it", plan.new_volume, plan.pool),
            left_where(m_host));
        auto looking = copy_left_by_failed_clone(plan, outcome.error());
        const auto left = co_await std::move(looking);
        if (left != CopyLeft::none)
            copies.made.push_back(&plan);
    }
    // A define cut off part-way may have made the guest, on the copies.
    bool defined_maybe = false;
    if (outcome) {
        auto defining = virsh({ "define", "/dev/stdin" }, k_change_limit, *document);
        auto defined = co_await std::move(defining);
        outcome = outcome_of(defined);
        defined_maybe = !outcome && outcome.error().may_have_run();
    }
    if (!outcome) {
        co_await platform::clear_stop();
        if (outcome.error().was_stopped())
            stopped = true;
        auto removing = remove_clone_copies(*this, copies.made, stopped, defined_maybe, outcome.error());
        co_await std::move(removing);
    }
    co_return finish_change("clone", target, started, outcome);
}

// After a failed vol-clone: whether the copy is on the pool now (made by that clone, since a
// name already taken fails the clone before it copies), or whether libvirt cannot say.
boost::asio::awaitable<LibvirtProvider::CopyLeft> LibvirtProvider::copy_left_by_failed_clone(
    const ClonePlan& plan, const ProviderError& failure)
{
    if (text::ascii_lower(failure.text).find("exists already") != std::string::npos)
        co_return CopyLeft::none; // someone else's volume of that name
    auto looking = virsh({ "vol-info", "--pool", plan.pool, "--", plan.new_volume }, k_read_limit);
    auto looked = co_await std::move(looking);
    if (looked)
        co_return CopyLeft::there;
    const auto kind = looked.error().kind;
    co_return kind == ProviderErrorKind::unreachable || kind == ProviderErrorKind::timeout ? CopyLeft::maybe
                                                                                           : CopyLeft::none;
}

Async<MaybeTask> LibvirtProvider::guest_to_template(const GuestRef&)
{
    co_return std::unexpected(ProviderError::unsupported("templates on libvirt (libvirt has none)"));
}

Async<TaskHandle> LibvirtProvider::power(const GuestRef& ref, PowerAction action)
{
    auto checking = guest_uuid(ref);
    auto checked = co_await std::move(checking);
    const auto uuid = SW_CO_TRY(std::move(checked));
    auto changing = change_as_task(power_task_kind(action), ref, { std::string(power_subcommand(action)), uuid });
    co_return co_await std::move(changing);
}

Async<TaskHandle> LibvirtProvider::snapshot_create(const GuestRef& ref, const SnapshotRequest& request)
{
    if (!is_snapshot_name(request.name))
        co_return std::unexpected(
            ProviderError::invalid("a snapshot name is letters, digits, - and _, starting with a letter"));
    auto asking = guest_stats(ref);
    auto answer = co_await std::move(asking);
    const auto record = SW_CO_TRY(std::move(answer));
    const auto state = read_power_state(record.fields);
    const bool live = state == PowerState::running() || state == PowerState::paused();
    if (live && !request.include_memory)
        co_return std::unexpected(ProviderError::invalid(
            fmt::format("{} is running, and libvirt keeps the running memory in a snapshot of a running guest. Tick "
                        "\"include the running memory\", or shut the guest down first",
                record.name)));
    std::vector<std::string> arguments { "snapshot-create-as", ref.id, request.name, "--atomic" };
    if (request.description) {
        const auto cleaned = cleaned_text(*request.description);
        if (!text::trim_ascii_space(cleaned).empty())
            arguments.push_back("--description=" + cleaned);
    }
    auto changing = change_as_task("snapshot", ref, std::move(arguments));
    co_return co_await std::move(changing);
}

Async<TaskHandle> LibvirtProvider::snapshot_delete(const GuestRef& ref, const std::string& name)
{
    if (!is_snapshot_name(name))
        co_return std::unexpected(ProviderError::invalid("that is not a snapshot name Stallwick will send"));
    auto changing = change_as_task("delete snapshot", ref, { "snapshot-delete", ref.id, "--", name });
    co_return co_await std::move(changing);
}

Async<TaskHandle> LibvirtProvider::snapshot_rollback(const GuestRef& ref, const std::string& name)
{
    if (!is_snapshot_name(name))
        co_return std::unexpected(ProviderError::invalid("that is not a snapshot name Stallwick will send"));
    // The rollback puts back the definition of its time: no other change of the guest runs meanwhile.
    auto locking = locked_guest(ref);
    auto locked = co_await std::move(locking);
    const auto [uuid, guest, lock] = SW_CO_TRY(std::move(locked));
    auto changing = change_as_task("roll back", ref, { "snapshot-revert", ref.id, "--", name });
    co_return co_await std::move(changing);
}

} // namespace stallwick::libvirt
