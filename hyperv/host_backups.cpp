// Backups kept on the host: exports of a guest in "Stallwick Backups" of a storage folder, each
// with its manifest. Listing, deleting and protecting run on the provider's own session; backing
// up, checking and restoring run as jobs on sessions of their own.

#include "hyperv/answer_readers.hpp"
#include "hyperv/backup_checks.hpp"
#include "hyperv/change_texts.hpp"
#include "hyperv/embedded_scripts.hpp"
#include "hyperv/hyperv_provider.hpp"
#include "hyperv/script_args.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace stallwick::hyperv {

namespace asio = boost::asio;
using namespace provider;
using nlohmann::json;

namespace {

// The backup scripts that work on a backup, or list them, start with the backup prelude.
std::string with_backup_prelude(std::string_view script)
{
    return with_shared_piece(scripts::backup_prelude, script);
}

// Gives the word that backup_create sends as "mode". The switch has no default label, so a
// compiler can warn when a new mode lacks a case; the last return is reached only by a value
// outside the listed modes.
std::string_view mode_word(BackupMode mode)
{
    switch (mode) {
    case BackupMode::snapshot:
        return "snapshot";
    case BackupMode::suspend:
        return "suspend";
    case BackupMode::stop:
        return "stop";
    }
    return "snapshot";
}

} // namespace

// Runs a change that belongs to the host and not to a guest, waits for it and records it. A
// failure to get the host's name returns before the script runs and leaves no record; a failure of
// the script itself is recorded and then returned.
Async<TaskHandle> HyperVProvider::run_host_change(
    std::string_view script, json arguments, std::string kind, std::string target, std::chrono::seconds limit)
{
    auto asking = host_name();
    auto asked = co_await std::move(asking);
    auto host = SW_CO_TRY(std::move(asked));
    const auto started = unix_now();
    auto running = run_script(script, std::move(arguments), limit);
    auto outcome = co_await std::move(running);
    auto handle
        = new_task_record(kind, GuestRef { std::move(host), GuestKind::vm, std::move(target) }, started, outcome);
    if (!outcome)
        co_return std::unexpected(std::move(outcome).error());
    co_return handle;
}

namespace {

// The host's name, once a node the caller names (if any) is known to be this host.
Async<std::string> checked_node(HyperVProvider& provider, const std::optional<std::string>& node)
{
    // Both branches answer with a name, so callers can use it as the host's without asking whether
    // a node was given. The references must outlive the coroutine; the callers here await it while
    // they still hold the backup.
    if (node) {
        auto checking = provider.check_node(*node);
        co_return co_await std::move(checking);
    }
    auto asking = provider.host_name();
    co_return co_await std::move(asking);
}

} // namespace

Async<BackupList> HyperVProvider::backups(const std::optional<std::string>& store)
{
    if (store)
        SW_CO_TRY(check_store_name(*store));
    // The joined text is kept in a local because read_script takes only a view of it, which must
    // stay valid until the listing has been awaited. The delete and protect methods below do the
    // same.
    const std::string script = with_backup_prelude(scripts::backup_list);
    auto listing = read_script(script, json { { "store", store ? json(*store) : json(nullptr) } });
    auto listed = co_await std::move(listing);
    const auto answer = SW_CO_TRY(std::move(listed));
    co_return read_backups(answer);
}

// Returns once the job has been started, not when the backup is done. Errors in the request or in
// reaching the host come back from this call; how the backup itself ends is written into the
// task's record.
Async<TaskHandle> HyperVProvider::backup_create(const GuestRef& ref, const BackupRequest& request)
{
    SW_CO_TRY(check_store_name(request.store));
    auto checking = check_guest_ref(ref);
    auto checked = co_await std::move(checking);
    auto id = SW_CO_TRY(std::move(checked));
    auto asking = host_name();
    auto asked = co_await std::move(asking);
    auto host = SW_CO_TRY(std::move(asked));
    // The id sent is the lower-case one from check_guest_ref, while the task's target below keeps
    // ref.id as the caller wrote it.
    json arguments {
        { "id", std::move(id) },
        { "store", request.store },
        { "mode", mode_word(request.mode) },
        { "notes", backup_notes(request.notes) },
    };
    // The job is spawned on this coroutine's own executor, and start_job, being a plain function,
    // cannot fetch that for itself.
    const auto executor = co_await asio::this_coro::executor;
    co_return start_job(executor, "back up", ref.id, std::move(host), scripts::backup_create, std::move(arguments));
}

// The answer of the node check is used only for its error, since run_host_change asks for the
// host's name itself.
Async<MaybeTask> HyperVProvider::backup_delete(const BackupRef& backup)
{
    SW_CO_TRY(check_backup_ref(backup));
    auto checking = checked_node(*this, backup.node);
    auto checked = co_await std::move(checking);
    SW_CO_TRY(std::move(checked));
    const std::string script = with_backup_prelude(scripts::backup_delete);
    auto changing = run_host_change(
        script, json { { "store", backup.store }, { "id", backup.id } }, "delete backup", backup.id, k_change_limit);
    auto changed = co_await std::move(changing);
    co_return MaybeTask { SW_CO_TRY(std::move(changed)) };
}

Async<MaybeTask> HyperVProvider::backup_protect(const BackupRef& backup, Protection protection)
{
    SW_CO_TRY(check_backup_ref(backup));
    auto checking = checked_node(*this, backup.node);
    auto checked = co_await std::move(checking);
    SW_CO_TRY(std::move(checked));
    // One script serves both directions. Protection::protect sends true and is recorded as
    // "protect backup"; any other value sends false and is recorded as "unprotect backup".
    const bool protect = protection == Protection::protect;
    const std::string script = with_backup_prelude(scripts::backup_protect);
    auto changing
        = run_host_change(script, json { { "store", backup.store }, { "id", backup.id }, { "protect", protect } },
            protect ? "protect backup" : "unprotect backup", backup.id, k_change_limit);
    auto changed = co_await std::move(changing);
    co_return MaybeTask { SW_CO_TRY(std::move(changed)) };
}

Async<TaskHandle> HyperVProvider::backup_verify(const BackupRef& backup)
{
    SW_CO_TRY(check_backup_ref(backup));
    auto checking = checked_node(*this, backup.node);
    auto checked = co_await std::move(checking);
    auto host = SW_CO_TRY(std::move(checked));
    const auto executor = co_await asio::this_coro::executor;
    // The joined script may be a temporary here, because start_job copies it into a string of the
    // job's own before it returns.
    co_return start_job(executor, "check backup", backup.id, std::move(host),
        with_backup_prelude(scripts::backup_verify), json { { "store", backup.store }, { "id", backup.id } });
}

// All names are checked before the host is asked anything, so a bad name in the request costs no
// round trip. As with backup_create, the handle comes back while the work is still going on.
Async<TaskHandle> HyperVProvider::backup_restore(const BackupRef& backup, const RestoreRequest& request)
{
    SW_CO_TRY(check_backup_ref(backup));
    SW_CO_TRY(check_guest_name(request.id));
    if (request.store)
        SW_CO_TRY(check_store_name(*request.store));
    auto checking = checked_node(*this, backup.node);
    auto checked = co_await std::move(checking);
    auto host = SW_CO_TRY(std::move(checked));
    // An empty node means that the request names none. A node that is named must pass check_node
    // too, besides the one in the backup reference.
    if (!request.node.empty()) {
        auto again = check_node(request.node);
        auto checked_again = co_await std::move(again);
        SW_CO_TRY(std::move(checked_again));
    }
    // Two pairs are easy to mix up: "id" is the backup's id and "name" the guest name from
    // request.id, while "store" comes from the backup and "storage" from the request, as null if
    // it gives none.
    json arguments {
        { "store", backup.store },
        { "id", backup.id },
        { "name", request.id },
        { "storage", request.store ? json(*request.store) : json(nullptr) },
    };
    const auto executor = co_await asio::this_coro::executor;
    co_return start_job(executor, "restore backup", request.id, std::move(host),
        with_backup_prelude(scripts::backup_restore), std::move(arguments));
}

} // namespace stallwick::hyperv
