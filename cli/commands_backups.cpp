// Snapshots of a guest and the backups a connection can see: listing them, and the changes
// that make, delete, protect, check and restore them.

#include "cli/apply_change.hpp"
#include "cli/json_output.hpp"
#include "cli/open_connection.hpp"
#include "cli/rows.hpp"
#include "cli/runner.hpp"
#include "provider-api/try.hpp"

#include <fmt/format.h>
#include <iostream>
#include <nlohmann/json.hpp>

namespace stallwick::cli {

namespace {

namespace ch = core::change;

// Seconds handed to `apply_change` with each kind of change. Restore and verify use the two hours
// of `k_backup_seconds`, as making a backup does.
constexpr std::uint64_t k_snapshot_seconds = 300;
constexpr std::uint64_t k_backup_seconds = 7200;
constexpr std::uint64_t k_backup_delete_seconds = 600;
constexpr std::uint64_t k_protect_seconds = 60;

// Takes the guest by value and moves it into the one change that is built. Rollback is what
// remains after the two tests, so `std::get` throws if a further alternative is added without a
// branch here.
core::Change snapshot_change(provider::GuestRef guest, const SnapshotsCommand& action)
{
    if (const auto* create = std::get_if<snapshots::Create>(&action)) {
        provider::SnapshotRequest request { create->name, create->description, create->memory };
        return core::Change { ch::SnapshotCreate { std::move(guest), std::move(request) } };
    }
    if (const auto* remove = std::get_if<snapshots::Delete>(&action))
        return core::Change { ch::SnapshotDelete { std::move(guest), remove->name } };
    return core::Change { ch::SnapshotRollback { std::move(guest), std::get<snapshots::Rollback>(action).name } };
}

// Only delete and rollback carry a `yes` option. Creating a snapshot falls through to `not_given`,
// and so would a new action until it gets a branch.
core::Confirmation confirmation_of(const SnapshotsCommand& action)
{
    if (const auto* remove = std::get_if<snapshots::Delete>(&action))
        return confirmation_from(remove->yes);
    if (const auto* rollback = std::get_if<snapshots::Rollback>(&action))
        return confirmation_from(rollback->yes);
    return core::Confirmation::not_given;
}

CommandTask create_backup(const Backups& command, const backups::Create& create, OutputFormat output)
{
    auto opened = co_await open_with_guest(command.connection, create.guest);
    auto [session, guest] = SW_CO_TRY(std::move(opened));
    // The mode arrives as free text and is turned into the enum here, so an unknown word ends the
    // command before a change is built.
    const auto mode = parse_backup_mode(create.mode);
    if (!mode)
        co_return std::unexpected(
            core::CoreError::config(fmt::format("\"{}\" is not snapshot, suspend or stop", create.mode)));
    provider::BackupRequest request { create.to, *mode, create.notes };
    core::Change change { ch::BackupCreate { std::move(guest), std::move(request) } };
    // Awaited here instead of handing the task back, because this frame owns the session that the
    // change runs on.
    co_return co_await apply_change(
        std::move(change), *session, k_backup_seconds, confirmation_from(create.yes), output);
}

CommandTask restore_backup(
    core::Session& session, const Backups& command, const backups::Restore& restore, OutputFormat output)
{
    auto found = co_await find_backup(session, restore.id, command.store);
    auto backup = SW_CO_TRY(std::move(found));
    std::string new_guest;
    // A given id or name is used as it stands. Otherwise the session is asked for the next free
    // one, and an empty answer is taken to mean that guests there go by name, which the user has
    // to choose.
    if (restore.new_id) {
        new_guest = *restore.new_id;
    } else {
        auto next = co_await session.next_guest_id();
        if (!next)
            co_return std::unexpected(
                core::CoreError::config("guests there have names, not numbers: give the new guest's name with --as"));
        new_guest = std::move(*next);
    }
    // `--node` wins over the host recorded with the backup. This has to be read before `backup` is
    // moved into the change below.
    auto node = restore.node ? restore.node : backup.node;
    if (!node)
        co_return std::unexpected(core::CoreError::config("name the host to restore on with --node"));
    provider::RestoreRequest request { std::move(*node), std::move(new_guest), restore.storage };
    core::Change change { ch::BackupRestore { std::move(backup), std::move(request) } };
    co_return co_await apply_change(
        std::move(change), session, k_backup_seconds, core::Confirmation::not_given, output);
}

// delete, protect, unprotect and verify: one found backup, one change.
CommandTask change_backup(
    core::Session& session, const Backups& command, const BackupsCommand& action, OutputFormat output)
{
    // Points into `action`, which the caller keeps alive. The `requires` test lets one lambda
    // compile for alternatives that have no `id`; those leave the pointer null, and it is
    // dereferenced below without a check, so `run_backups` must send them elsewhere first.
    const std::string* id = nullptr;
    std::visit(
        [&](const auto& a) {
            if constexpr (requires { a.id; })
                id = &a.id;
        },
        action);
    auto found = co_await find_backup(session, *id, command.store);
    auto backup = SW_CO_TRY(std::move(found));

    // Each branch fills this, which is why it can be dereferenced at the end. The time and
    // confirmation start at the values for protect and unprotect; delete replaces both, verify
    // only the time.
    std::optional<core::Change> change;
    std::uint64_t seconds = k_protect_seconds;
    auto confirmation = core::Confirmation::not_given;
    if (const auto* remove = std::get_if<backups::Delete>(&action)) {
        change = core::Change { ch::BackupDelete { std::move(backup) } };
        seconds = k_backup_delete_seconds;
        confirmation = confirmation_from(remove->yes);
    } else if (std::holds_alternative<backups::Protect>(action)) {
        change = core::Change { ch::BackupProtect { std::move(backup), provider::Protection::protect } };
    } else if (std::holds_alternative<backups::Unprotect>(action)) {
        change = core::Change { ch::BackupProtect { std::move(backup), provider::Protection::unprotect } };
    } else {
        // Reached by elimination: an alternative not tested above would be run as a verify.
        change = core::Change { ch::BackupVerify { std::move(backup) } };
        seconds = k_backup_seconds;
    }
    co_return co_await apply_change(std::move(*change), session, seconds, confirmation, output);
}

} // namespace

CommandTask list_backups(core::Session& session, const Backups& command, OutputFormat output)
{
    auto asked = co_await session.backups(command.store);
    auto list = SW_CO_TRY(std::move(asked));
    // Narrows only the backups. Places that could not be read stay in the list whatever the guest,
    // since a backup of that guest may be in one of them.
    if (command.guest)
        std::erase_if(list.backups, [&](const provider::Backup& b) { return b.guest_id != command.guest; });

    if (output == OutputFormat::json) {
        print_json(std::cout, list);
    } else {
        print_table(std::cout, backup_rows(list.backups));
        // Flushed first, so the table stands above these lines when both outputs share a screen.
        std::cout.flush();
        for (const auto& place : list.unread) {
            const auto host = place.node ? fmt::format(" on {}", *place.node) : std::string();
            std::cerr << fmt::format("stallwick-cli: could not read {}{}: {}\n", place.store, host, place.problem);
        }
    }
    // What could be read has already been printed, but the command still ends as a failure, so a
    // script does not take a partial list for a full one. In JSON mode this is the only error
    // raised, as the lines for each place go with the table.
    if (!list.unread.empty())
        co_return std::unexpected(
            core::CoreError(provider::ProviderError::unreachable("not every place that holds backups could be read")));
    co_return CommandResult {};
}

// The match is exact, so "Snapshot" is refused. Empty leaves the wording of the error to the
// caller.
std::optional<provider::BackupMode> parse_backup_mode(std::string_view text)
{
    if (text == "snapshot")
        return provider::BackupMode::snapshot;
    if (text == "suspend")
        return provider::BackupMode::suspend;
    if (text == "stop")
        return provider::BackupMode::stop;
    return std::nullopt;
}

// Looks the id up among the backups the session lists, narrowed to one store when `store` is
// given. Exactly one match is needed; none and several are separate errors, so a change never
// lands on a backup picked by chance.
core::CoreAsync<provider::BackupRef> find_backup(
    core::Session& session, const std::string& id, const std::optional<std::string>& store)
{
    auto asked = co_await session.backups(store);
    const auto list = SW_CO_TRY(std::move(asked));
    // Points into `list`, which stays in this frame; the result is copied out at the end. The loop
    // runs on after a match, because only the full list shows whether the same id turns up twice.
    const provider::BackupRef* found = nullptr;
    for (const auto& backup : list.backups) {
        if (backup.backup.id != id)
            continue;
        if (found)
            co_return std::unexpected(core::CoreError::config(
                fmt::format("more than one backup is called {}; name the store with --store", id)));
        found = &backup.backup;
    }
    if (!found)
        co_return std::unexpected(
            core::CoreError(provider::ProviderError::not_found(fmt::format("backup \"{}\"", id))));
    co_return *found;
}

CommandTask run_snapshots(const Snapshots& command, OutputFormat output)
{
    auto opened = co_await open_with_guest(command.connection, command.guest);
    auto [session, guest] = SW_CO_TRY(std::move(opened));
    if (command.command) {
        // `guest` is moved from here, so this branch has to return; the listing below still needs
        // it.
        auto change = snapshot_change(std::move(guest), *command.command);
        co_return co_await apply_change(
            std::move(change), *session, k_snapshot_seconds, confirmation_of(*command.command), output);
    }
    auto asked = co_await session->snapshots(guest);
    const auto snapshots = SW_CO_TRY(std::move(asked));
    // The snapshots are already held in a local, so the session is let go before anything is
    // printed.
    session.reset();
    if (output == OutputFormat::json)
        print_json(std::cout, snapshots);
    else
        print_table(std::cout, snapshot_rows(snapshots));
    co_return CommandResult {};
}

CommandTask run_backups(const Backups& command, OutputFormat output)
{
    if (command.command) {
        // Create comes first because `create_backup` opens its own session along with the guest.
        // Handled any later, it would open a second connection.
        if (const auto* create = std::get_if<backups::Create>(&*command.command))
            co_return co_await create_backup(command, *create, output);
    }
    auto opening_session = open_connection(command.connection);
    auto opened_session = co_await std::move(opening_session);
    auto session = SW_CO_TRY(std::move(opened_session));
    if (!command.command)
        co_return co_await list_backups(*session, command, output);
    if (const auto* restore = std::get_if<backups::Restore>(&*command.command))
        co_return co_await restore_backup(*session, command, *restore, output);
    // Create and restore have returned by now, which leaves the actions on one existing backup
    // that `change_backup` expects. The session stays in this frame until the awaited change is
    // done.
    co_return co_await change_backup(*session, command, *command.command, output);
}

} // namespace stallwick::cli
