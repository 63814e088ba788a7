/*
 * Answers the provider's read operations. A public method starts a coroutine, which fetches one or
 * more API paths through get and hands the JSON to a reader that turns it into provider records.
 * Failures are passed up through SW_CO_TRY, except that read_capabilities reports them as unknown
 * support and read_host_guests as an empty optional. Requests follow one another apart from the
 * pairs sent through both, and the client pointer is the one thing operations share. Four free
 * functions lend the same coroutines to code that makes changes.
 */
#include "proxmox/pve_provider.hpp"

#include "provider-api/requests.hpp"
#include "provider-api/try.hpp"
#include "proxmox/activity_readers.hpp"
#include "proxmox/console_bridge.hpp"
#include "proxmox/inventory_readers.hpp"
#include "proxmox/name_rules.hpp"
#include "proxmox/pve_operations.hpp"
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

using Client = std::shared_ptr<const ProxmoxClient>;

// Pairs a feature with the privilege that support_for looks up in the login's permissions.
struct CapabilityPrivilege {
    Capability capability;
    std::string_view privilege; // empty: none needed
};

// The order here is the order of the list read_capabilities returns. Keep the size equal to the
// number of rows: a larger one compiles, but fills the rest with zero-valued rows whose empty
// privilege would count as supported.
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
    // Has to precede the other tests: this row's privilege is empty, so further down it would come
    // out as supported.
    if (row.capability == Capability::migration)
        return Support::notbuilt();
    // Without a permissions answer even a feature that needs no privilege is unknown, because this
    // test comes before the one for an empty privilege.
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
    // This operator cancels the other side when one throws. A failed request that comes back as an
    // ApiResult is an ordinary value, so it does not cut the other short, and the caller gets both
    // results to judge.
    auto together = std::move(first) && std::move(second);
    auto [a, b] = co_await std::move(together);
    co_return std::pair { std::move(a), std::move(b) };
}

// Gives the path that read_readings extends with its query. A storage "local" on node "pve1"
// becomes "/nodes/pve1/storage/local"; a guest goes through guest_path and keeps that function's
// more exact error.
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
    // The last alternative is taken without a test. A new kind of target needs its own branch
    // above, since std::get throws when the variant holds another type.
    const auto& storage = std::get<StorageTarget>(target);
    if (!is_host_name(storage.node) || !is_storage_id(storage.name))
        return nothing;
    return fmt::format("/nodes/{}/storage/{}", storage.node, storage.name);
}

// Both parameters are taken by value, so the coroutine frame keeps the client and the path alive
// until the answer is in, whatever the caller does with its own.
awaitable<ApiResult> get(Client client, std::string path)
{
    auto sending = client->send_request(HttpMethod::get, std::move(path));
    co_return co_await std::move(sending);
}

Async<ServerInfo> read_server_info(Client client)
{
    auto asking = get(client, "/version");
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    // The pointer refers into data, which lives in this coroutine's frame until the return. The
    // object test guards the lookup against an answer of another shape, and a missing version ends
    // in the same error as one that is not a text.
    const nlohmann::json* version = data.is_object() && data.contains("version") ? &data.at("version") : nullptr;
    if (version == nullptr || !version->is_string())
        co_return std::unexpected(ProviderError::bad_answer("no version in the answer"));
    co_return ServerInfo { ProviderKind::proxmox, "Proxmox VE", version->get<std::string>(), client->login_name() };
}

// The return type has no place for an error, so a failed request leaves permissions empty and
// support_for turns that into unknown. The caller gets one entry per row either way.
awaitable<CapabilityList> read_capabilities(Client client)
{
    auto asking = get(client, "/access/permissions");
    auto answer = co_await std::move(asking);
    std::optional<nlohmann::json> permissions;
    if (answer)
        permissions = std::move(*answer);
    CapabilityList list;
    for (const auto& row : k_privileges)
        list.emplace_back(row.capability, support_for(row, permissions));
    co_return list;
}

Async<std::vector<Node>> read_hosts(Client client)
{
    auto asking = get(client, "/nodes");
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    co_return read_nodes(data);
}

// The guests of one host from its own two lists, or nothing when either
// request or reader fails.
awaitable<std::optional<std::vector<Guest>>> read_host_guests(Client client, std::string host)
{
    auto asking = both(
        get(client, fmt::format("/nodes/{}/qemu?full=1", host)), get(client, fmt::format("/nodes/{}/lxc", host)));
    auto [vm_answer, ct_answer] = co_await std::move(asking);
    // One failed list discards the other too, because half a host's guests would look like its
    // full list to read_all_guests.
    if (!vm_answer || !ct_answer)
        co_return std::nullopt;
    auto vms = read_node_guests(*vm_answer, host, GuestKind::vm);
    auto containers = read_node_guests(*ct_answer, host, GuestKind::container);
    if (!vms || !containers)
        co_return std::nullopt;
    // Virtual machines stay in front and the containers are moved in behind them, which leaves the
    // container vector with moved-from elements.
    vms->insert(vms->end(), std::make_move_iterator(containers->begin()), std::make_move_iterator(containers->end()));
    co_return std::move(*vms);
}

// Builds the guest list in two layers: the cluster list as the base, then the fuller lists of
// single hosts laid over it by merge_node_guests. A failure of either opening request ends the
// operation, while a failure at one host costs just that host's detail.
Async<std::vector<Guest>> read_all_guests(Client client)
{
    auto asking = both(get(client, "/cluster/resources?type=vm"), get(client, "/nodes"));
    auto [cluster_answer, nodes_answer] = co_await std::move(asking);
    // The cluster answer is unwrapped first, so when both requests failed its error is the one
    // reported.
    const auto cluster_data = SW_CO_TRY(std::move(cluster_answer));
    auto cluster = SW_CO_TRY(read_cluster_guests(cluster_data));
    const auto nodes_data = SW_CO_TRY(std::move(nodes_answer));
    const auto hosts = SW_CO_TRY(read_nodes(nodes_data));

    // Host after host, never all at once; a host that cannot be asked keeps
    // what the cluster list says of it.
    std::vector<std::pair<std::string, std::vector<Guest>>> per_host;
    for (const Node& host : hosts) {
        // A skipped host gets no entry in per_host. The name is checked although it came from the
        // server, because it goes into the next paths unescaped.
        if (host.status != NodeStatus::online || !is_host_name(host.name))
            continue;
        auto asking_host = read_host_guests(client, host.name);
        auto own = co_await std::move(asking_host);
        // Tests whether the host answered, not whether it has guests: two empty lists still add an
        // entry with an empty vector, which tells the merge something different from no entry.
        if (own)
            per_host.emplace_back(host.name, std::move(*own));
    }
    co_return merge_node_guests(std::move(cluster), std::move(per_host));
}

Async<Guest> read_one_guest(Client client, GuestRef ref)
{
    const auto path = SW_CO_TRY(guest_path(ref));
    auto asking = get(client, path + "/status/current");
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    co_return read_guest_status(data, ref);
}

Async<std::vector<Storage>> read_all_storages(Client client)
{
    auto asking = get(client, "/cluster/resources?type=storage");
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    co_return read_storages(data);
}

Async<GuestConfig> read_config(Client client, GuestRef ref)
{
    const auto path = SW_CO_TRY(guest_path(ref));
    // current=1 asks for the values in force, without changes that still wait for a restart. Those
    // come from the second request, and read_pending_config sets the two side by side. The second
    // is sent after the first has succeeded, so a failed config read costs one request.
    auto asking_config = get(client, path + "/config?current=1");
    auto config_data_answer = co_await std::move(asking_config);
    const auto config_data = SW_CO_TRY(std::move(config_data_answer));
    auto asking_pending = get(client, path + "/pending");
    auto pending_data_answer = co_await std::move(asking_pending);
    const auto pending_data = SW_CO_TRY(std::move(pending_data_answer));
    co_return read_pending_config(ref, config_data, pending_data);
}

Async<std::vector<Snapshot>> read_guest_snapshots(Client client, GuestRef ref)
{
    const auto path = SW_CO_TRY(guest_path(ref));
    auto asking = get(client, path + "/snapshot");
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    co_return read_snapshots(data);
}

// The request itself carries no limit; the whole answer is fetched and read_tasks is given the
// number to keep to.
Async<std::vector<TaskInfo>> read_recent_tasks(Client client, std::size_t limit)
{
    auto asking = get(client, "/cluster/tasks");
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    co_return read_tasks(data, limit);
}

Async<TaskInfo> read_one_task(Client client, TaskHandle handle)
{
    // The handle comes from the caller, so it is checked again here even if task_from_answer once
    // made it. Both failures give the same error, which does not tell which part was refused.
    if (!is_host_name(handle.node) || !is_upid(handle.id))
        co_return std::unexpected(ProviderError::not_found("task"));
    // The task id is escaped because it holds colons and may hold "@"; the node has passed its
    // rule and goes in as it is.
    auto asking = get(client, fmt::format("/nodes/{}/tasks/{}/status", handle.node, encode_component(handle.id)));
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    co_return read_task_status(data, handle.id, handle.node);
}

Async<std::string> read_next_guest_id(Client client)
{
    auto asking = get(client, "/cluster/nextid");
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    std::string id;
    // Accepts the id as a number or as a text: 105 is dumped to "105", the same as the text "105".
    // A value of another type leaves id empty, and the check below judges whichever text results.
    if (data.is_number())
        id = data.dump();
    else if (data.is_string())
        id = data.get<std::string>();
    if (!is_guest_id(id))
        co_return std::unexpected(ProviderError::bad_answer("no free guest id in the answer"));
    co_return id;
}

Async<std::vector<MetricPoint>> read_readings(Client client, MetricTarget target, Range range)
{
    const auto path = SW_CO_TRY(history_path(target));
    // For node "pve1" the path starts "/nodes/pve1/rrddata". cf=AVERAGE asks for the mean of each
    // time step, not its peak. The target is used again afterwards, as read_history needs it to
    // interpret the points.
    auto asking = get(client, fmt::format("{}/rrddata?timeframe={}&cf=AVERAGE", path, to_text(range)));
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    co_return read_history(data, target);
}

// Asks the online hosts one after another and appends their bridges in host order. Unlike
// read_all_guests it has no second source to fall back on, so an error at one host drops what was
// gathered before it.
Async<std::vector<Network>> read_bridges(Client client)
{
    auto asking = get(client, "/nodes");
    auto nodes_data_answer = co_await std::move(asking);
    const auto nodes_data = SW_CO_TRY(std::move(nodes_data_answer));
    const auto hosts = SW_CO_TRY(read_nodes(nodes_data));
    std::vector<Network> all;
    for (const Node& host : hosts) {
        if (host.status != NodeStatus::online || !is_host_name(host.name))
            continue;
        auto asking_host = get(client, fmt::format("/nodes/{}/network?type=any_bridge", host.name));
        auto data_answer = co_await std::move(asking_host);
        const auto data = SW_CO_TRY(std::move(data_answer));
        auto bridges = SW_CO_TRY(read_networks(data, host.name));
        all.insert(all.end(), std::make_move_iterator(bridges.begin()), std::make_move_iterator(bridges.end()));
    }
    co_return all;
}

// Goes from the storage list to the contents of each usable store, with one request per kind of
// media the store says it holds. An error from one of them ends the whole operation.
Async<std::vector<Media>> read_media(Client client)
{
    auto asking = get(client, "/cluster/resources?type=storage");
    auto storage_data_answer = co_await std::move(asking);
    const auto storage_data = SW_CO_TRY(std::move(storage_data_answer));
    const auto stores = SW_CO_TRY(read_storages(storage_data));
    // Each word serves twice: it is looked for in the store's content list and then sent as the
    // content filter, so it must match the server's spelling in both places.
    constexpr std::array<std::pair<std::string_view, MediaKind>, 2> k_words
        = { { { "iso", MediaKind::iso }, { "vztmpl", MediaKind::template_ } } };
    std::vector<Media> all;
    for (const Storage& store : stores) {
        // Inactive stores are passed over instead of asked, since a failed request here would lose
        // the entire list.
        if (store.active != true || !is_host_name(store.node) || !is_storage_id(store.name))
            continue;
        for (const auto& [word, kind] : k_words) {
            // A store "local" on "pve1" that lists both words is asked twice, first with
            // content=iso and then with content=vztmpl; one that holds just backups is not asked.
            if (std::find(store.content.begin(), store.content.end(), word) == store.content.end())
                continue;
            auto asking_store
                = get(client, fmt::format("/nodes/{}/storage/{}/content?content={}", store.node, store.name, word));
            auto data_answer = co_await std::move(asking_store);
            const auto data = SW_CO_TRY(std::move(data_answer));
            auto found = SW_CO_TRY(read_storage_content(data, store.node, store.name, kind));
            all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        }
    }
    // Orders by node, then by name. The stable sort keeps entries equal in both in the order they
    // were gathered: by store, and within a store images before templates.
    std::stable_sort(all.begin(), all.end(), [](const Media& a, const Media& b) {
        if (a.node != b.node)
            return a.node < b.node;
        return a.name < b.name;
    });
    co_return all;
}

// Leaves out the current=1 that read_config sends, so Proxmox VE answers with waiting changes
// already applied. A disk or card changed but not yet active therefore shows in its new form.
Async<GuestHardware> read_guest_hardware(Client client, GuestRef ref)
{
    const auto path = SW_CO_TRY(guest_path(ref));
    auto asking = get(client, path + "/config");
    auto data_answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(data_answer));
    co_return read_hardware(ref, data);
}

} // namespace

// Runs the same coroutine as ProxmoxVeProvider::hardware, so a change to read_guest_hardware
// reaches both the display of a guest and the changes that build on it. The arguments are already
// copies and are moved on into the coroutine's frame.
Async<GuestHardware> load_hardware(PveClient client, GuestRef ref)
{
    return read_guest_hardware(std::move(client), std::move(ref));
}

Async<std::vector<Network>> list_bridges(PveClient client)
{
    return read_bridges(std::move(client));
}

// Shares its coroutine with next_guest_id, so both apply the same check to the answer.
Async<std::string> free_guest_id(PveClient client)
{
    return read_next_guest_id(std::move(client));
}

Async<std::vector<Storage>> list_storages(PveClient client)
{
    return read_all_storages(std::move(client));
}

// Each operation hands its work to a coroutine that holds the client and a
// copy of the arguments, so the future stands on its own: the caller's
// arguments, and the provider itself, may go before it is awaited.

Async<ServerInfo> ProxmoxVeProvider::server_info()
{
    return read_server_info(m_client);
}

// Returns a plain awaitable where its neighbours return Async, as a failed request is expressed
// inside the list.
awaitable<CapabilityList> ProxmoxVeProvider::capabilities()
{
    return read_capabilities(m_client);
}

Async<std::vector<Node>> ProxmoxVeProvider::nodes()
{
    return read_hosts(m_client);
}

Async<std::vector<Guest>> ProxmoxVeProvider::guests()
{
    return read_all_guests(m_client);
}

// The copy of ref is made by the by-value parameter of read_one_guest. Keep methods like this free
// of co_await: as a coroutine this one would hold a reference to ref and a pointer to the
// provider, and either could be gone by the time it runs.
Async<Guest> ProxmoxVeProvider::guest(const GuestRef& ref)
{
    return read_one_guest(m_client, ref);
}

Async<std::vector<Storage>> ProxmoxVeProvider::storages()
{
    return read_all_storages(m_client);
}

Async<GuestConfig> ProxmoxVeProvider::config(const GuestRef& ref)
{
    return read_config(m_client, ref);
}

Async<std::vector<Snapshot>> ProxmoxVeProvider::snapshots(const GuestRef& ref)
{
    return read_guest_snapshots(m_client, ref);
}

Async<std::vector<TaskInfo>> ProxmoxVeProvider::tasks(std::size_t limit)
{
    return read_recent_tasks(m_client, limit);
}

Async<TaskInfo> ProxmoxVeProvider::task(const TaskHandle& handle)
{
    return read_one_task(m_client, handle);
}

// The rule above binds open_console too: it has to keep its own client pointer and its own copy of
// ref for as long as it runs.
Async<ConsoleLink> ProxmoxVeProvider::console(const GuestRef& ref)
{
    return open_console(m_client, ref);
}

Async<std::string> ProxmoxVeProvider::next_guest_id()
{
    return read_next_guest_id(m_client);
}

// target is copied into the coroutine because it is read twice there, before the request for the
// path and after it for the points.
Async<std::vector<MetricPoint>> ProxmoxVeProvider::history(const MetricTarget& target, Range range)
{
    return read_readings(m_client, target, range);
}

Async<std::vector<Network>> ProxmoxVeProvider::networks()
{
    return read_bridges(m_client);
}

Async<std::vector<Media>> ProxmoxVeProvider::media()
{
    return read_media(m_client);
}

Async<GuestHardware> ProxmoxVeProvider::hardware(const GuestRef& ref)
{
    return read_guest_hardware(m_client, ref);
}

} // namespace stallwick::proxmox
