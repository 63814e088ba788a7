#pragma once

// What the Proxmox VE provider's changes share: the reads they build on and
// the steps every change takes (one request, its answer as a task).

#include "provider-api/provider.hpp"
#include "proxmox/proxmox_client.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

namespace stallwick::proxmox {

using PveClient = std::shared_ptr<const ProxmoxClient>;

// GET {guest}/config read into the guest's disks, cards and settings.
provider::Async<provider::GuestHardware> load_hardware(PveClient client, provider::GuestRef ref);
// The bridges of every online host; any failure fails the whole list.
provider::Async<std::vector<provider::Network>> list_bridges(PveClient client);
// GET /cluster/nextid, checked to be a guest id.
provider::Async<std::string> free_guest_id(PveClient client);
// GET /cluster/resources?type=storage.
provider::Async<std::vector<provider::Storage>> list_storages(PveClient client);

// One request through send_request.
boost::asio::awaitable<ApiResult> send_change(
    PveClient client, HttpMethod method, std::string path, std::vector<FormField> form = {});

// Null data: the change is done without a task; else the task id on `node`.
provider::Result<provider::MaybeTask> optional_task(std::string node, const nlohmann::json& data);

} // namespace stallwick::proxmox
