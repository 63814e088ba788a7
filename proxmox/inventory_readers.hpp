#pragma once

// Readers of the Proxmox answers about hosts, guests, storage, networks,
// install media and a guest's hardware. Each takes the answer's "data" value
// and gives records in a fixed order, or kind bad_answer naming what was
// wrong; a failed read never gives part of a list.

#include "provider-api/error.hpp"
#include "provider-api/records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stallwick::proxmox {

template <class T> using ReadResult = std::expected<T, provider::ProviderError>;

// GET /nodes; sorted by name.
ReadResult<std::vector<provider::Node>> read_nodes(const nlohmann::json& value);
// GET /nodes/{node}/status of a Backup Server; never fails.
provider::Node read_node_status(const nlohmann::json& value, std::string_view host);

// The fields every guest answer shares; the reference comes from the caller.
provider::Guest read_guest_fields(const nlohmann::json& value, const provider::GuestRef& guest);
// GET /cluster/resources?type=vm; entries other than qemu and lxc are skipped;
// sorted in guest order.
ReadResult<std::vector<provider::Guest>> read_cluster_guests(const nlohmann::json& value);
// GET /nodes/{node}/qemu?full=1 or /lxc; in the server's order.
ReadResult<std::vector<provider::Guest>> read_node_guests(
    const nlohmann::json& value, std::string_view host, provider::GuestKind kind);
// The cluster list with each named host's guests replaced by that host's own
// list; sorted in guest order.
std::vector<provider::Guest> merge_node_guests(
    std::vector<provider::Guest> cluster, std::vector<std::pair<std::string, std::vector<provider::Guest>>>&& per_host);
// Guest order: id as a number (unreadable ids last), then id text; stable.
void sort_in_guest_order(std::vector<provider::Guest>& guests);
// GET {guest}/status/current.
ReadResult<provider::Guest> read_guest_status(const nlohmann::json& value, const provider::GuestRef& guest);

// GET /cluster/resources?type=storage; sorted by node, then name.
ReadResult<std::vector<provider::Storage>> read_storages(const nlohmann::json& value);
// GET /status/datastore-usage of a Backup Server; sorted by name.
ReadResult<std::vector<provider::Storage>> read_datastores(const nlohmann::json& value, std::string_view host);
// GET /nodes/{node}/storage/{store}/content?content=iso|vztmpl; entries that
// are not media of the asked kind are skipped; in the server's order.
ReadResult<std::vector<provider::Media>> read_storage_content(
    const nlohmann::json& value, std::string_view host, std::string_view store, provider::MediaKind kind);
// GET /nodes/{node}/network?type=any_bridge; sorted by name.
ReadResult<std::vector<provider::Network>> read_networks(const nlohmann::json& value, std::string_view host);

// GET {guest}/config, read as a container or a virtual machine by the
// reference's kind.
ReadResult<provider::GuestHardware> read_hardware(const provider::GuestRef& guest, const nlohmann::json& value);

// GET /access/permissions: whether any path grants the privilege.
bool has_privilege(const nlohmann::json& value, std::string_view privilege);

// The CPU types offered for a virtual machine, in the order shown.
const std::vector<std::string>& known_cpu_types();

} // namespace stallwick::proxmox
