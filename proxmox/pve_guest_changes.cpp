// The Proxmox VE provider's changes to one guest: power, snapshots, making,
// editing, deleting, cloning and templates. Each checks its request, sends at
// most a read or two and then one change, one request after another, and
// answers the server's task.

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

// Builds a path and form fields for one guest, sends them through the client and reads the answer
// as a task. This function and optional_task have external linkage because the backup and hardware
// code calls them too; it keeps its own copy of the client until the answer is in. post_for_task
// insists on a task, while change_for_maybe_task accepts a null answer as "no task". The provider
// methods at the end copy their arguments into the do_ coroutines, which make their checks before
// the changing request, so a rejected request leaves the guest as it was.
awaitable<ApiResult> send_change(PveClient client, HttpMethod method, std::string path, std::vector<FormField> form)
{
    auto sending = client->send_request(method, std::move(path), std::move(form));
    co_return co_await std::move(sending);
}

// Null means the server did the work without a task. Anything else has to be readable as a task,
// or the reader's error is returned.
Result<MaybeTask> optional_task(std::string node, const nlohmann::json& data)
{
    if (data.is_null())
        return MaybeTask {};
    auto task = SW_TRY(task_from_answer(std::move(node), data));
    return MaybeTask { std::move(task) };
}

namespace {

// Proxmox names the same setting differently for the two kinds; edit and clone both take the field
// from here.
std::string_view name_field(GuestKind kind)
{
    return kind == GuestKind::vm ? "name" : "hostname";
}

// A given id must be a guest id; without one the server's next free id.
Async<std::string> choose_guest_id(PveClient client, std::optional<std::string> id)
{
    // A given id is checked for its form only. Whether it is already taken is left for the server
    // to say when the create or clone arrives.
    if (id) {
        if (!is_guest_id(*id))
            co_return std::unexpected(ProviderError::invalid(std::string(k_guest_id_rule)));
        co_return std::move(*id);
    }
    auto asking = free_guest_id(std::move(client));
    co_return co_await std::move(asking);
}

// For requests that must answer with a task: a null answer is handed to task_from_answer like any
// other and is not taken as success.
Async<TaskHandle> post_for_task(PveClient client, std::string node, std::string path, std::vector<FormField> form)
{
    auto sending = send_change(std::move(client), HttpMethod::post, std::move(path), std::move(form));
    auto answer = co_await std::move(sending);
    const auto data = SW_CO_TRY(std::move(answer));
    // node was not moved into the request above, so it is still whole here and tells the caller
    // where the task runs.
    co_return task_from_answer(std::move(node), data);
}

// The form defaults to empty for changes that are fully described by the method and path, such as
// delete and template.
Async<MaybeTask> change_for_maybe_task(
    PveClient client, std::string node, HttpMethod method, std::string path, std::vector<FormField> form = {})
{
    auto sending = send_change(std::move(client), method, std::move(path), std::move(form));
    auto answer = co_await std::move(sending);
    const auto data = SW_CO_TRY(std::move(answer));
    co_return optional_task(std::move(node), data);
}

Async<TaskHandle> do_power(PveClient client, GuestRef ref, PowerAction action)
{
    // Proxmox has no reset for containers, so this is answered here without a request.
    if (action == PowerAction::reset && ref.kind == GuestKind::container)
        co_return std::unexpected(ProviderError::unsupported("reset of a container"));
    const auto path = SW_CO_TRY(guest_path(ref));
    // The action's text becomes the last part of the path, so changing what to_text gives for an
    // action changes the request itself.
    auto posting = post_for_task(client, ref.node, fmt::format("{}/status/{}", path, to_text(action)), {});
    co_return co_await std::move(posting);
}

Async<TaskHandle> do_snapshot_create(PveClient client, GuestRef ref, SnapshotRequest request)
{
    // Checked first, so the caller is told the naming rule instead of getting the server's own
    // error.
    if (!is_snapshot_name(request.name))
        co_return std::unexpected(ProviderError::invalid(fmt::format(
            "\"{}\" cannot be a snapshot name: use letters, digits, - and _, starting with a letter", request.name)));
    std::vector<FormField> form = { { "snapname", request.name } };
    if (request.description)
        form.emplace_back("description", *request.description);
    // Only a virtual machine can save its memory with a snapshot. Asking for it on a container is
    // an error, not silently ignored, so nobody counts on a memory state that was not saved.
    if (request.include_memory) {
        if (ref.kind == GuestKind::container)
            co_return std::unexpected(ProviderError::unsupported("a snapshot with memory of a container"));
        form.emplace_back("vmstate", "1");
    }
    const auto path = SW_CO_TRY(guest_path(ref));
    auto posting = post_for_task(client, ref.node, path + "/snapshot", std::move(form));
    co_return co_await std::move(posting);
}

// Lets deleting and rolling back share the name check and the path, which differ only in the
// method and the path's end.
enum class SnapshotStep : unsigned char { delete_, rollback };

Async<TaskHandle> do_snapshot_step(PveClient client, GuestRef ref, std::string name, SnapshotStep step)
{
    // A name no snapshot can have is not asked about.
    if (!is_snapshot_name(name))
        co_return std::unexpected(ProviderError::not_found(fmt::format("snapshot \"{}\"", name)));
    const auto path = SW_CO_TRY(guest_path(ref));
    // The name has passed the snapshot rule already; encoding it as well keeps it a single path
    // part should that rule ever be widened.
    const std::string snapshot = fmt::format("{}/snapshot/{}", path, encode_component(name));
    if (step == SnapshotStep::rollback) {
        auto posting = post_for_task(client, ref.node, snapshot + "/rollback", {});
        co_return co_await std::move(posting);
    }
    // Deleting acts on the snapshot's own path with DELETE, so post_for_task does not fit, but a
    // task is required in the answer just the same.
    auto sending = send_change(client, HttpMethod::delete_, snapshot);
    auto answer = co_await std::move(sending);
    const auto data = SW_CO_TRY(std::move(answer));
    co_return task_from_answer(ref.node, data);
}

// "" or ",format=qcow2" for a disk on `store` of `node`.
Async<std::string> store_disk_suffix(PveClient client, std::string node, std::string store)
{
    auto listing = list_storages(std::move(client));
    auto listed = co_await std::move(listing);
    const auto stores = SW_CO_TRY(std::move(listed));
    // The pointer refers to an entry of stores, so stores must stay alive until the kind has been
    // read.
    const Storage* found = SW_CO_TRY(disk_store_on(stores, node, store));
    co_return disk_format_suffix(found->kind);
}

Async<MaybeTask> do_guest_create(PveClient client, NewGuest request)
{
    // The request's own rules come first, since they need no server. The node and store names
    // follow, before either is used to ask for anything.
    SW_CO_TRY(request.check());
    if (!is_host_name(request.node))
        co_return std::unexpected(ProviderError::not_found(fmt::format("node \"{}\"", request.node)));
    if (!is_storage_id(request.disk_store))
        co_return std::unexpected(ProviderError::not_found(fmt::format("storage \"{}\"", request.disk_store)));
    // The id must be settled before the form is built, because both parameter builders write it
    // in.
    auto choosing = choose_guest_id(client, request.id);
    auto chosen = co_await std::move(choosing);
    const auto id = SW_CO_TRY(std::move(chosen));

    std::vector<FormField> form;
    // Only a virtual machine's disk needs the format suffix, so the store listing is skipped for a
    // container.
    if (request.kind == GuestKind::vm) {
        auto suffixing = store_disk_suffix(client, request.node, request.disk_store);
        auto suffixed = co_await std::move(suffixing);
        const auto suffix = SW_CO_TRY(std::move(suffixed));
        form = SW_CO_TRY(vm_parameters(request, id, suffix));
    } else {
        form = SW_CO_TRY(container_parameters(request, id));
    }
    const std::string path = fmt::format("/nodes/{}/{}", request.node, request.kind == GuestKind::vm ? "qemu" : "lxc");
    auto creating = change_for_maybe_task(client, request.node, HttpMethod::post, path, std::move(form));
    co_return co_await std::move(creating);
}

// The CPU type and start order of an edit, checked against what the guest has.
std::expected<void, ProviderError> add_cpu_and_boot(
    std::vector<FormField>& form, const GuestEdit& edit, const GuestHardware& hardware, const nlohmann::json& config)
{
    // On an error the form may already hold the cpu field. The caller returns the error at that
    // point, so a half-filled form is not sent.
    if (edit.cpu_type) {
        if (std::ranges::find(hardware.cpu_types, *edit.cpu_type) == hardware.cpu_types.end())
            return std::unexpected(
                ProviderError::invalid(fmt::format("\"{}\" is not a kind of CPU Stallwick sets", *edit.cpu_type)));
        std::string cpu = *edit.cpu_type;
        // The options written after the model stay as they are.
        const auto current = config.is_object() ? config.find("cpu") : config.end();
        // A configuration that is not an object, or has no text under "cpu", has no options to
        // keep, and the model is sent alone.
        if (config.is_object() && current != config.end() && current->is_string()) {
            const auto& text = current->get_ref<const std::string&>();
            // The cut starts at the comma itself: with "host,flags=+aes" in place and
            // "x86-64-v2-AES" asked for, the field becomes "x86-64-v2-AES,flags=+aes".
            if (const auto comma = text.find(','); comma != std::string::npos)
                cpu += text.substr(comma);
        }
        form.emplace_back("cpu", std::move(cpu));
    }
    if (edit.boot) {
        // All entries are checked before any text is built, so one unknown device fails the whole
        // edit.
        for (const auto& entry : *edit.boot) {
            if (std::ranges::find(hardware.boot_choices, entry) == hardware.boot_choices.end())
                return std::unexpected(
                    ProviderError::invalid(fmt::format("the guest has no device called \"{}\" to start from", entry)));
        }
        // The entries "scsi0" and "net0" give "order=scsi0;net0"; the first one is tried first.
        std::string order;
        for (const auto& entry : *edit.boot)
            order += (order.empty() ? "" : ";") + entry;
        form.emplace_back("boot", "order=" + order);
    }
    return {};
}

// Collects the wanted settings in one form and sends them with one PUT. A setting the caller left
// unset is not in the form, so the server keeps its present value.
Async<MaybeTask> do_guest_edit(PveClient client, GuestRef ref, GuestEdit edit)
{
    SW_CO_TRY(edit.check());
    const auto path = SW_CO_TRY(guest_path(ref));
    std::vector<FormField> form;
    if (edit.name)
        form.emplace_back(name_field(ref.kind), *edit.name);
    if (edit.description) {
        // An empty text asks for removal: the key is named in the "delete" field instead of being
        // sent with an empty value.
        if (edit.description->empty())
            form.emplace_back("delete", "description");
        else
            form.emplace_back("description", *edit.description);
    }
    if (edit.cpus) {
        form.emplace_back("cores", std::to_string(*edit.cpus));
        // The guest sees cores times sockets. With 4 asked for and 2 sockets left in place it
        // would get 8, so sockets is set to 1.
        if (ref.kind == GuestKind::vm)
            form.emplace_back("sockets", "1");
    }
    // The server counts memory in MiB, so 4 GiB goes out as 4096. The division rounds down.
    if (edit.memory)
        form.emplace_back("memory", std::to_string(*edit.memory / k_mib));
    if (edit.autostart)
        form.emplace_back("onboot", *edit.autostart ? "1" : "0");
    // Only these two settings are checked against what the guest has, so the other edits do
    // without the extra read.
    if (edit.cpu_type || edit.boot) {
        if (ref.kind == GuestKind::container)
            co_return std::unexpected(
                ProviderError::unsupported("a kind of CPU or a start-up order for a container (it has neither)"));
        auto reading = send_change(client, HttpMethod::get, path + "/config");
        auto read = co_await std::move(reading);
        const auto config = SW_CO_TRY(std::move(read));
        // The hardware is read from the same configuration that add_cpu_and_boot gets, so the
        // allowed devices and the kept CPU options come from one state.
        const auto hardware = SW_CO_TRY(read_hardware(ref, config));
        SW_CO_TRY(add_cpu_and_boot(form, edit, hardware, config));
    }
    auto changing = change_for_maybe_task(client, ref.node, HttpMethod::put, path + "/config", std::move(form));
    co_return co_await std::move(changing);
}

Async<MaybeTask> do_guest_delete(PveClient client, GuestRef ref, DeleteDisks disks)
{
    const auto path = SW_CO_TRY(guest_path(ref));
    // Refused outright, because the request below would remove the disks the caller asked to keep.
    if (disks == DeleteDisks::keep)
        co_return std::unexpected(ProviderError::unsupported("keeping the disks of a deleted guest on Proxmox (it "
                                                             "removes a guest's own disks with it; detach them on the "
                                                             "server first)"));
    // The options travel in the query because the form stays empty. purge also drops the guest
    // from backup jobs and the like; the second option leaves alone volumes that its configuration
    // does not mention.
    auto deleting
        = change_for_maybe_task(client, ref.node, HttpMethod::delete_, path + "?purge=1&destroy-unreferenced-disks=0");
    co_return co_await std::move(deleting);
}

Async<MaybeTask> do_guest_clone(PveClient client, GuestRef ref, CloneRequest request)
{
    SW_CO_TRY(request.check());
    const auto path = SW_CO_TRY(guest_path(ref));
    auto choosing = choose_guest_id(client, request.id);
    auto chosen = co_await std::move(choosing);
    const auto id = SW_CO_TRY(std::move(chosen));
    // full asks for complete copies of the disks, so the clone does not depend on the source's
    // disks.
    std::vector<FormField> form
        = { { "newid", id }, { std::string(name_field(ref.kind)), request.name }, { "full", "1" } };
    auto cloning = change_for_maybe_task(client, ref.node, HttpMethod::post, path + "/clone", std::move(form));
    co_return co_await std::move(cloning);
}

Async<MaybeTask> do_guest_to_template(PveClient client, GuestRef ref)
{
    const auto path = SW_CO_TRY(guest_path(ref));
    // No form is needed: the path alone names the guest and the change.
    auto changing = change_for_maybe_task(client, ref.node, HttpMethod::post, path + "/template");
    co_return co_await std::move(changing);
}

} // namespace

Async<TaskHandle> ProxmoxVeProvider::power(const GuestRef& ref, PowerAction action)
{
    return do_power(m_client, ref, action);
}

Async<TaskHandle> ProxmoxVeProvider::snapshot_create(const GuestRef& ref, const SnapshotRequest& request)
{
    return do_snapshot_create(m_client, ref, request);
}

// Shares its coroutine with the rollback below; the step value alone tells the two apart.
Async<TaskHandle> ProxmoxVeProvider::snapshot_delete(const GuestRef& ref, const std::string& name)
{
    return do_snapshot_step(m_client, ref, name, SnapshotStep::delete_);
}

Async<TaskHandle> ProxmoxVeProvider::snapshot_rollback(const GuestRef& ref, const std::string& name)
{
    return do_snapshot_step(m_client, ref, name, SnapshotStep::rollback);
}

Async<MaybeTask> ProxmoxVeProvider::guest_create(const NewGuest& request)
{
    return do_guest_create(m_client, request);
}

Async<MaybeTask> ProxmoxVeProvider::guest_edit(const GuestRef& ref, const GuestEdit& edit)
{
    return do_guest_edit(m_client, ref, edit);
}

// DeleteDisks::keep comes back as an unsupported error and nothing is deleted.
Async<MaybeTask> ProxmoxVeProvider::guest_delete(const GuestRef& ref, DeleteDisks disks)
{
    return do_guest_delete(m_client, ref, disks);
}

Async<MaybeTask> ProxmoxVeProvider::guest_clone(const GuestRef& ref, const CloneRequest& request)
{
    return do_guest_clone(m_client, ref, request);
}

Async<MaybeTask> ProxmoxVeProvider::guest_to_template(const GuestRef& ref)
{
    return do_guest_to_template(m_client, ref);
}

} // namespace stallwick::proxmox
