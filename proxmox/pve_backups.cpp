// The Proxmox VE provider's backups: the list over every store of the
// cluster, with the stores that could not be read; making, deleting,
// protecting and restoring a backup. Checking one belongs to a Backup Server
// connection.

#include "provider-api/try.hpp"
#include "proxmox/activity_readers.hpp"
#include "proxmox/name_rules.hpp"
#include "proxmox/pve_operations.hpp"
#include "proxmox/pve_paths.hpp"
#include "proxmox/pve_provider.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

namespace stallwick::proxmox {

using namespace provider;
using boost::asio::awaitable;

namespace {

// Turns backup requests into calls on the server's HTTP API, and the answers into a backup list or
// a task handle. The provider methods at the end pass their arguments by value into the coroutines
// above, so a suspended coroutine works on its own copies and not on the caller's references.
// Listing goes store by store and notes a failure beside the backups it did find, while the
// changes stop at their first error. Ids and names are checked before the request that uses them
// is sent.
bool holds(const Storage& store, std::string_view word)
{
    return std::ranges::find(store.content, word) != store.content.end();
}

// Newest first, untimed last; then by id.
void sort_backups(std::vector<Backup>& backups)
{
    std::stable_sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
        // With times 200, none and 300 the order becomes 300, 200, none. Past this test both times
        // are set or both are missing.
        if (a.time.has_value() != b.time.has_value())
            return a.time.has_value();
        // Testing a.time is enough to read *b.time as well, because no mixed pair gets past the
        // test above. Equal or missing times fall through to the id, so the order does not depend
        // on how the stores answered.
        if (a.time && *a.time != *b.time)
            return *a.time > *b.time;
        return a.backup.id < b.backup.id;
    });
}

Async<BackupList> list_backups(PveClient client, std::optional<std::string> filter)
{
    auto listing = list_storages(client);
    auto listed = co_await std::move(listing);
    const auto stores = SW_CO_TRY(std::move(listed));
    BackupList list;
    // Names of shared stores that were read in full. A shared store can turn up under several
    // hosts, and reading it again would list its backups twice.
    std::unordered_set<std::string> shared_read;
    // Set before the store is read, so a filtered store that fails ends up in the unread list and
    // not as "not found".
    bool found = false;
    const auto problem = [&](const Storage& store, const ProviderError& error) {
        list.unread.push_back({ store.name, store.node, error.display_text() });
    };
    for (const Storage& store : stores) {
        if (!holds(store, "backup"))
            continue;
        if (filter && store.name != *filter)
            continue;
        found = true;
        const bool shared = store.shared == true;
        // Only a successful read puts a name in the set, so when one host fails, the next host
        // with the same store is still tried.
        if (shared && shared_read.contains(store.name))
            continue;
        // Both go into the path below unencoded, so a name that breaks the rules must not get that
        // far.
        if (!is_host_name(store.node) || !is_storage_id(store.name)) {
            problem(store, ProviderError::bad_answer("its name has characters Stallwick will not send"));
            continue;
        }
        if (store.active != true) {
            problem(store, ProviderError::unreachable("the storage is not available on this host"));
            continue;
        }
        auto reading = send_change(client, HttpMethod::get,
            fmt::format("/nodes/{}/storage/{}/content?content=backup", store.node, store.name));
        auto read = co_await std::move(reading);
        if (!read) {
            problem(store, read.error());
            continue;
        }
        auto backups = read_backups(*read, store.name, store.node);
        if (!backups) {
            problem(store, backups.error());
            continue;
        }
        list.backups.insert(
            list.backups.end(), std::make_move_iterator(backups->begin()), std::make_move_iterator(backups->end()));
        // Marked only once the answer was parsed too, because a failed parse leaves the loop body
        // earlier.
        if (shared)
            shared_read.insert(store.name);
    }
    // A store that exists but does not take backups was skipped before found was set, so it ends
    // here as well.
    if (filter && !found)
        co_return std::unexpected(
            ProviderError::not_found(fmt::format("a storage called \"{}\" that holds backups", *filter)));
    // If "nas" failed on one host and was then read on another, it is in both collections by now.
    remove_read_stores(list.unread, shared_read);
    sort_backups(list.backups);
    co_return list;
}

// Backslashes doubled first, then "{{" split, so the server's template
// language sees the notes as plain text.
std::string notes_template(const std::string& notes)
{
    std::string doubled;
    for (char c : notes) {
        doubled += c;
        if (c == '\\')
            doubled += '\\';
    }
    std::string out;
    for (std::size_t i = 0; i < doubled.size(); ++i) {
        if (doubled.compare(i, 2, "{{") == 0) {
            out += "{ {";
            ++i;
        } else {
            out += doubled[i];
        }
    }
    return out;
}

Async<TaskHandle> do_backup_create(PveClient client, GuestRef ref, BackupRequest request)
{
    // The path is not used; the call only stops a bad guest reference before its node and id go
    // into the request.
    SW_CO_TRY(guest_path(ref));
    if (!is_storage_id(request.store))
        co_return std::unexpected(ProviderError::not_found(fmt::format("storage \"{}\"", request.store)));
    std::vector<FormField> form = { { "vmid", ref.id }, { "storage", request.store },
        { "mode", std::string(to_text(request.mode)) }, { "compress", "zstd" } };
    // Empty notes count as no notes, and the field is left out.
    if (request.notes && !request.notes->empty())
        form.emplace_back("notes-template", notes_template(*request.notes));
    // The path names just the host; the vmid field picks the guest.
    auto sending = send_change(client, HttpMethod::post, fmt::format("/nodes/{}/vzdump", ref.node), std::move(form));
    auto answer = co_await std::move(sending);
    const auto data = SW_CO_TRY(std::move(answer));
    co_return task_from_answer(ref.node, data);
}

Async<MaybeTask> do_backup_delete(PveClient client, BackupRef backup)
{
    const auto path = SW_CO_TRY(backup_content_path(backup));
    auto sending = send_change(client, HttpMethod::delete_, path);
    auto answer = co_await std::move(sending);
    const auto data = SW_CO_TRY(std::move(answer));
    // A null answer gives an empty MaybeTask, so a delete without a server task still counts as
    // done.
    co_return optional_task(backup.node.value_or(""), data);
}

Async<MaybeTask> do_backup_protect(PveClient client, BackupRef backup, Protection protection)
{
    const auto path = SW_CO_TRY(backup_content_path(backup));
    auto sending = send_change(
        client, HttpMethod::put, path, { { "protected", protection == Protection::protect ? "1" : "0" } });
    auto answer = co_await std::move(sending);
    // Only the error matters here: the answer's data is dropped and the caller gets no task to
    // follow.
    SW_CO_TRY(std::move(answer));
    co_return MaybeTask {};
}

Async<TaskHandle> do_backup_restore(PveClient client, BackupRef backup, RestoreRequest request)
{
    // Called for its check alone; the backup goes into the form by its id, not by this path.
    SW_CO_TRY(backup_content_path(backup));
    if (!is_host_name(request.node))
        co_return std::unexpected(ProviderError::not_found(fmt::format("node \"{}\"", request.node)));
    if (!is_guest_id(request.id))
        co_return std::unexpected(
            ProviderError::invalid(fmt::format("\"{}\" cannot be a guest id: use a number from 100 up", request.id)));
    if (request.store && !is_storage_id(*request.store))
        co_return std::unexpected(ProviderError::not_found(fmt::format("storage \"{}\"", *request.store)));
    // With unique set, Proxmox gives the restored guest new MAC addresses, so it does not clash
    // with the guest it was backed up from.
    std::vector<FormField> form = { { "vmid", request.id }, { "unique", "1" } };
    if (request.store)
        form.emplace_back("storage", *request.store);
    // The kind comes from the backup's id, not from the caller, and decides both the path and the
    // field names below.
    const auto kind = backup_kind_from_volid(backup.id);
    if (!kind)
        co_return std::unexpected(
            ProviderError::unsupported("restoring a backup that is not of a virtual machine or container"));
    std::string path;
    if (*kind == GuestKind::vm) {
        form.emplace_back("archive", backup.id);
        path = fmt::format("/nodes/{}/qemu", request.node);
    } else {
        // Containers have no restore path of their own: the backup stands in as the template of a
        // new container, and the restore field turns the creation into a restore.
        form.emplace_back("ostemplate", backup.id);
        form.emplace_back("restore", "1");
        path = fmt::format("/nodes/{}/lxc", request.node);
    }
    auto sending = send_change(client, HttpMethod::post, std::move(path), std::move(form));
    auto answer = co_await std::move(sending);
    const auto data = SW_CO_TRY(std::move(answer));
    // The task runs on the node that receives the guest, which need not be the one the backup was
    // listed on.
    co_return task_from_answer(request.node, data);
}

} // namespace

Async<BackupList> ProxmoxVeProvider::backups(const std::optional<std::string>& store)
{
    return list_backups(m_client, store);
}

Async<TaskHandle> ProxmoxVeProvider::backup_create(const GuestRef& ref, const BackupRequest& request)
{
    return do_backup_create(m_client, ref, request);
}

Async<MaybeTask> ProxmoxVeProvider::backup_delete(const BackupRef& backup)
{
    return do_backup_delete(m_client, backup);
}

Async<MaybeTask> ProxmoxVeProvider::backup_protect(const BackupRef& backup, Protection protection)
{
    return do_backup_protect(m_client, backup, protection);
}

// Answers with an error without contacting the server, so no connection is needed and the backup
// argument stays unnamed.
Async<TaskHandle> ProxmoxVeProvider::backup_verify(const BackupRef&)
{
    co_return std::unexpected(ProviderError::unsupported(
        "checking a backup from Proxmox VE (connect to the Backup Server itself to check it)"));
}

Async<TaskHandle> ProxmoxVeProvider::backup_restore(const BackupRef& backup, const RestoreRequest& request)
{
    return do_backup_restore(m_client, backup, request);
}

} // namespace stallwick::proxmox
