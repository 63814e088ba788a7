#include "proxmox/pve_provider.hpp"

#include "provider-api/requests.hpp"
#include "provider-api/try.hpp"
#include "proxmox/activity_readers.hpp"
#include "proxmox/inventory_readers.hpp"
#include "proxmox/name_rules.hpp"
#include "proxmox/pve_paths.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace stallwick::proxmox {

using namespace provider;
using boost::asio::awaitable;

namespace {

struct CapabilityPrivilege {
    Capability capability;
    std::string_view privilege; // empty: none needed
};

constexpr std::array<CapabilityPrivilege, 12> k_privileges = { {
    { Capability::inventory, "VM.Audit" },
    { Capability::containers, "VM.Audit" },
    { Capability::power, "VM.PowerMgmt" },
    { Capability::snapshots, "VM.Snapshot" },
    { Capability::storage, "Datastore.Audit" },
    { Capability::tasks, "" },
    { Capability::console, "VM.Console" },
    { Capability::backup, "VM.Backup" },
    { Capability::migration, "" },
    { Capability::metrics, "VM.Audit" },
    { Capability::create, "VM.Allocate" },
    { Capability::hardware, "VM.Config.Options" },
} };

Support support_for(const CapabilityPrivilege& row, const std::optional<nlohmann::json>& permissions)
{
    if (row.capability == Capability::migration)
        return Support::notbuilt();
    if (!permissions)
        return Support::unknown();
    if (row.privilege.empty() || has_privilege(*permissions, row.privilege))
        return Support::supported();
    return Support::restricted(fmt::format("this login does not have {}", row.privilege));
}

// Two requests at once; both are driven to their end before either is looked at.
awaitable<std::pair<ApiResult, ApiResult>> both(awaitable<ApiResult> first, awaitable<ApiResult> second)
{
    using namespace boost::asio::experimental::awaitable_operators;
    auto together = std::move(first) && std::move(second);
    auto [a, b] = co_await std::move(together);
    co_return std::pair { std::move(a), std::move(b) };
}

std::expected<std::string, ProviderError> history_path(const MetricTarget& target)
{
    const auto nothing = std::unexpected(ProviderError::not_found("that host or storage"));
    if (const auto* node = std::get_if<NodeTarget>(&target)) {
        if (!is_host_name(node->node))
            return nothing;
        return fmt::format("/nodes/{}", node->node);
    }
    if (const auto* guest = std::get_if<GuestTarget>(&target))
        return guest_path(guest->guest);
    const auto& storage = std::get<StorageTarget>(target);
    if (!is_host_name(storage.node) || !is_storage_id(storage.name))
        return nothing;
    return fmt::format("/nodes/{}/storage/{}", storage.node, storage.name);
}

} // namespace

awaitable<ApiResult> ProxmoxVeProvider::get(std::string path) const
{
    auto sending = m_client->send_request(HttpMethod::get, std::move(path));
    co_return co_await std::move(sending);
}

Async<ServerInfo> ProxmoxVeProvider::server_info()
{
    auto asking = get("/version");
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    const nlohmann::json* version = data.is_object() && data.contains("version") ? &data.at("version") : nullptr;
    if (version == nullptr || !version->is_string())
        co_return std::unexpected(ProviderError::bad_answer("no version in the answer"));
    co_return ServerInfo { ProviderKind::proxmox, "Proxmox VE", version->get<std::string>(), m_client->login_name() };
}

awaitable<CapabilityList> ProxmoxVeProvider::capabilities()
{
    auto asking = get("/access/permissions");
    auto answer = co_await std::move(asking);
    std::optional<nlohmann::json> permissions;
    if (answer)
        permissions = std::move(*answer);
    CapabilityList list;
    for (const auto& row : k_privileges)
        list.emplace_back(row.capability, support_for(row, permissions));
    co_return list;
}

Async<std::vector<Node>> ProxmoxVeProvider::nodes()
{
    auto asking = get("/nodes");
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    co_return read_nodes(data);
}

Async<std::vector<Guest>> ProxmoxVeProvider::guests()
{
    auto asking = both(get("/cluster/resources?type=vm"), get("/nodes"));
    auto [cluster_answer, nodes_answer] = co_await std::move(asking);
    const auto cluster_data = SW_CO_TRY(std::move(cluster_answer));
    auto cluster = SW_CO_TRY(read_cluster_guests(cluster_data));
    const auto nodes_data = SW_CO_TRY(std::move(nodes_answer));
    const auto hosts = SW_CO_TRY(read_nodes(nodes_data));

    std::vector<std::pair<std::string, std::vector<Guest>>> per_host;
    for (const Node& host : hosts) {
        if (host.status != NodeStatus::online || !is_host_name(host.name))
            continue;
        auto asking_host
            = both(get(fmt::format("/nodes/{}/qemu?full=1", host.name)), get(fmt::format("/nodes/{}/lxc", host.name)));
        auto [vm_answer, ct_answer] = co_await std::move(asking_host);
        // A host that cannot be asked keeps what the cluster list says of it.
        if (!vm_answer || !ct_answer)
            continue;
        auto vms = read_node_guests(*vm_answer, host.name, GuestKind::vm);
        auto containers = read_node_guests(*ct_answer, host.name, GuestKind::container);
        if (!vms || !containers)
            continue;
        vms->insert(
            vms->end(), std::make_move_iterator(containers->begin()), std::make_move_iterator(containers->end()));
        per_host.emplace_back(host.name, std::move(*vms));
    }
    co_return merge_node_guests(std::move(cluster), std::move(per_host));
}

Async<Guest> ProxmoxVeProvider::guest(const GuestRef& ref)
{
    const auto path = SW_CO_TRY(guest_path(ref));
    auto asking = get(path + "/status/current");
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    co_return read_guest_status(data, ref);
}

Async<std::vector<Storage>> ProxmoxVeProvider::storages()
{
    auto asking = get("/cluster/resources?type=storage");
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    co_return read_storages(data);
}

Async<GuestConfig> ProxmoxVeProvider::config(const GuestRef& ref)
{
    const auto path = SW_CO_TRY(guest_path(ref));
    auto asking_config = get(path + "/config?current=1");
    auto config_data_answer = co_await std::move(asking_config);
    const auto config_data = SW_CO_TRY(std::move(config_data_answer));
    auto asking_pending = get(path + "/pending");
    auto pending_data_answer = co_await std::move(asking_pending);
    const auto pending_data = SW_CO_TRY(std::move(pending_data_answer));
    co_return read_pending_config(ref, config_data, pending_data);
}

Async<std::vector<Snapshot>> ProxmoxVeProvider::snapshots(const GuestRef& ref)
{
    const auto path = SW_CO_TRY(guest_path(ref));
    auto asking = get(path + "/snapshot");
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    co_return read_snapshots(data);
}

Async<std::vector<TaskInfo>> ProxmoxVeProvider::tasks(std::size_t limit)
{
    auto asking = get("/cluster/tasks");
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    co_return read_tasks(data, limit);
}

Async<TaskInfo> ProxmoxVeProvider::task(const TaskHandle& handle)
{
    if (!is_host_name(handle.node) || !is_upid(handle.id))
        co_return std::unexpected(ProviderError::not_found("task"));
    auto asking = get(fmt::format("/nodes/{}/tasks/{}/status", handle.node, encode_component(handle.id)));
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    co_return read_task_status(data, handle.id, handle.node);
}

Async<ConsoleLink> ProxmoxVeProvider::console(const GuestRef&)
{
    co_return std::unexpected(ProviderError::unsupported("opening a console"));
}

Async<std::string> ProxmoxVeProvider::next_guest_id()
{
    auto asking = get("/cluster/nextid");
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    std::string id;
    if (data.is_number())
        id = data.dump();
    else if (data.is_string())
        id = data.get<std::string>();
    if (!is_guest_id(id))
        co_return std::unexpected(ProviderError::bad_answer("no free guest id in the answer"));
    co_return id;
}

Async<std::vector<MetricPoint>> ProxmoxVeProvider::history(const MetricTarget& target, Range range)
{
    const auto path = SW_CO_TRY(history_path(target));
    auto asking = get(fmt::format("{}/rrddata?timeframe={}&cf=AVERAGE", path, to_text(range)));
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    co_return read_history(data, target);
}

Async<std::vector<Network>> ProxmoxVeProvider::networks()
{
    auto asking = get("/nodes");
    auto nodes_data_answer = co_await std::move(asking);
    const auto nodes_data = SW_CO_TRY(std::move(nodes_data_answer));
    const auto hosts = SW_CO_TRY(read_nodes(nodes_data));
    std::vector<Network> all;
    for (const Node& host : hosts) {
        if (host.status != NodeStatus::online || !is_host_name(host.name))
            continue;
        auto asking_host = get(fmt::format("/nodes/{}/network?type=any_bridge", host.name));
        auto data_answer = co_await std::move(asking_host);
        const auto data = SW_CO_TRY(std::move(data_answer));
        auto bridges = SW_CO_TRY(read_networks(data, host.name));
        all.insert(all.end(), std::make_move_iterator(bridges.begin()), std::make_move_iterator(bridges.end()));
    }
    co_return all;
}

Async<std::vector<Media>> ProxmoxVeProvider::media()
{
    auto asking = get("/cluster/resources?type=storage");
    auto storage_data_answer = co_await std::move(asking);
    const auto storage_data = SW_CO_TRY(std::move(storage_data_answer));
    const auto stores = SW_CO_TRY(read_storages(storage_data));
    constexpr std::array<std::pair<std::string_view, MediaKind>, 2> k_words
        = { { { "iso", MediaKind::iso }, { "vztmpl", MediaKind::template_ } } };
    std::vector<Media> all;
    for (const Storage& store : stores) {
        if (store.active != true || !is_host_name(store.node) || !is_storage_id(store.name))
            continue;
        for (const auto& [word, kind] : k_words) {
            if (std::find(store.content.begin(), store.content.end(), word) == store.content.end())
                continue;
            auto asking_store
                = get(fmt::format("/nodes/{}/storage/{}/content?content={}", store.node, store.name, word));
            auto data_answer = co_await std::move(asking_store);
            const auto data = SW_CO_TRY(std::move(data_answer));
            auto found = SW_CO_TRY(read_storage_content(data, store.node, store.name, kind));
            all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        }
    }
    std::stable_sort(all.begin(), all.end(), [](const Media& a, const Media& b) {
        if (a.node != b.node)
            return a.node < b.node;
        return a.name < b.name;
    });
    co_return all;
}

Async<GuestHardware> ProxmoxVeProvider::hardware(const GuestRef& ref)
{
    const auto path = SW_CO_TRY(guest_path(ref));
    auto asking = get(path + "/config");
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    co_return read_hardware(ref, data);
}

Async<TaskHandle> ProxmoxVeProvider::power(const GuestRef&, PowerAction)
{
    co_return std::unexpected(ProviderError::unsupported("starting and stopping guests"));
}

Async<TaskHandle> ProxmoxVeProvider::snapshot_create(const GuestRef&, const SnapshotRequest&)
{
    co_return std::unexpected(ProviderError::unsupported("taking snapshots"));
}

Async<TaskHandle> ProxmoxVeProvider::snapshot_delete(const GuestRef&, const std::string&)
{
    co_return std::unexpected(ProviderError::unsupported("deleting snapshots"));
}

Async<TaskHandle> ProxmoxVeProvider::snapshot_rollback(const GuestRef&, const std::string&)
{
    co_return std::unexpected(ProviderError::unsupported("rolling back snapshots"));
}

} // namespace stallwick::proxmox
