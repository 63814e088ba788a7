// The demo's snapshots and backups. Every backup lives in the one store
// "vault"; a backup is found by id and store, never by node.

#include "mock/mock_provider.hpp"
#include "provider-api/try.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace stallwick::mock {

using namespace provider;

namespace {

// A backup matches when both its id and its store equal the reference. The pointer leads into
// lab.backups, so it must not outlive a change to that list; callers look the backup up afresh in
// each with_lab call.
std::expected<Backup*, ProviderError> find_backup(MockLab& lab, const BackupRef& ref)
{
    auto found = std::ranges::find_if(
        lab.backups, [&](const Backup& b) { return b.backup.id == ref.id && b.backup.store == ref.store; });
    if (found == lab.backups.end())
        return std::unexpected(ProviderError::not_found("backup " + backup_ref_text(ref)));
    return &*found;
}

bool has_snapshot(const MockGuest& g, const std::string& name)
{
    return std::ranges::any_of(g.snapshots, [&](const Snapshot& s) { return s.name == name; });
}

ProviderError unknown_snapshot(const std::string& name)
{
    return ProviderError::not_found("snapshot " + name);
}

} // namespace

// Keeps the guest's list in order of creation, newest at the back. A taken name is refused before
// anything changes, because delete, rollback and the parent links find a snapshot by name alone.
Async<TaskHandle> MockProvider::snapshot_create(const GuestRef& ref, const SnapshotRequest& request)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<TaskHandle> {
        MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        if (has_snapshot(*g, request.name))
            return std::unexpected(ProviderError::refused(fmt::format("snapshot {} already exists", request.name)));
        std::optional<std::string> parent;
        // Read before the push, while back() is still the previous snapshot: after "a" and "b", a
        // new "c" gets parent "b". The first snapshot has no parent.
        if (!g->snapshots.empty())
            parent = g->snapshots.back().name;
        g->snapshots.push_back(
            Snapshot { request.name, request.description, lab.clock, std::move(parent), request.include_memory });
        return mock_start_task(lab, ref, "snapshot", TaskState::ok());
    });
}

Async<TaskHandle> MockProvider::snapshot_delete(const GuestRef& ref, const std::string& name)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<TaskHandle> {
        MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        auto found = std::ranges::find_if(g->snapshots, [&](const Snapshot& s) { return s.name == name; });
        if (found == g->snapshots.end())
            return std::unexpected(unknown_snapshot(name));
        // Copied out first, since erase invalidates the iterator. With a, b, c in a chain,
        // deleting b gives c the parent a; deleting a instead leaves b without a parent.
        std::optional<std::string> grandparent = found->parent;
        g->snapshots.erase(found);
        // Close the chain over the gap.
        for (auto& s : g->snapshots) {
            if (s.parent == name)
                s.parent = grandparent;
        }
        return mock_start_task(lab, ref, "delsnapshot", TaskState::ok());
    });
}

Async<TaskHandle> MockProvider::snapshot_rollback(const GuestRef& ref, const std::string& name)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<TaskHandle> {
        MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        if (!has_snapshot(*g, name))
            return std::unexpected(unknown_snapshot(name));
        // A running guest ends up stopped too, and its readings go with the state, as a stopped
        // guest reports none. The snapshot list stays as it is.
        g->record.state = PowerState::stopped();
        g->record.cpu_usage.reset();
        g->record.mem_used.reset();
        g->record.uptime.reset();
        return mock_start_task(lab, ref, "rollback", TaskState::ok());
    });
}

Async<TaskHandle> MockProvider::backup_create(const GuestRef& ref, const BackupRequest& request)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<TaskHandle> {
        // Called for its error alone: an unknown guest is reported before an unknown store.
        SW_TRY(mock_find_guest(lab.guests, ref));
        if (request.store != "vault")
            return std::unexpected(ProviderError::not_found(fmt::format("storage \"{}\"", request.store)));
        // This tick comes on top of the one mock_start_task takes, so a backup moves the clock by
        // two.
        lab.clock += 1;
        // Stamped with the advanced clock: later than every seed backup and
        // every earlier one of this lab, so ids never repeat.
        Backup backup = mock_make_backup(ref.kind, ref.id, lab.clock, 100);
        backup.notes = request.notes;
        lab.backups.push_back(std::move(backup));
        return mock_start_task(lab, ref, "vzdump", TaskState::ok());
    });
}

Async<MaybeTask> MockProvider::backup_delete(const BackupRef& ref)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<MaybeTask> {
        Backup* backup = SW_TRY(find_backup(lab, ref));
        // An unset flag counts as unprotected.
        if (backup->protected_.value_or(false))
            return std::unexpected(ProviderError::refused("the backup is protected"));
        // Matched by address, so just the entry found above goes. The pointer must not be used
        // after this.
        std::erase_if(lab.backups, [&](const Backup& b) { return &b == backup; });
        return MaybeTask {};
    });
}

Async<TaskHandle> MockProvider::backup_verify(const BackupRef& ref)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<TaskHandle> {
        Backup* backup = SW_TRY(find_backup(lab, ref));
        backup->verified = Verified::ok;
        // Taken from the backup's own record without looking the guest up, so a backup whose guest
        // was deleted can still be verified. A missing kind falls back to a VM, a missing id to
        // empty text.
        GuestRef guest { "alpha", backup->guest_kind.value_or(GuestKind::vm), backup->guest_id.value_or("") };
        return mock_start_task(lab, guest, "verify", TaskState::ok());
    });
}

Async<MaybeTask> MockProvider::backup_protect(const BackupRef& ref, Protection protection)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<MaybeTask> {
        Backup* backup = SW_TRY(find_backup(lab, ref));
        // Works both ways: protect stores true, anything else false. backup_delete reads this
        // flag.
        backup->protected_ = protection == Protection::protect;
        return MaybeTask {};
    });
}

// Checks the backup, the form of the new id, the node and then whether the id is free; the guest
// is added after all four pass, so an existing guest is not overwritten.
Async<TaskHandle> MockProvider::backup_restore(const BackupRef& ref, const RestoreRequest& request)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<TaskHandle> {
        const Backup* backup = SW_TRY(find_backup(lab, ref));
        if (!is_guest_id(request.id))
            return std::unexpected(ProviderError::invalid(
                fmt::format("\"{}\" cannot be a guest id: use a number from 100 up", request.id)));
        if (!is_mock_host(request.node))
            return std::unexpected(ProviderError::not_found(fmt::format("node \"{}\"", request.node)));
        if (has_guest_id(lab.guests, request.id))
            return std::unexpected(ProviderError::refused(fmt::format("guest id {} is already taken", request.id)));
        // A backup of guest 100 yields a stopped guest named "restored-from-100".
        MockGuest g = mock_make_guest(request.node, backup->guest_kind.value_or(GuestKind::vm), request.id,
            "restored-from-" + backup->guest_id.value_or(""), PowerState::stopped(), 4);
        // Copied before the move below, which leaves g unspecified; the task still needs the
        // reference.
        GuestRef guest = g.record.guest;
        lab.guests.push_back(std::move(g));
        return mock_start_task(lab, guest, "restore", TaskState::ok());
    });
}

} // namespace stallwick::mock
