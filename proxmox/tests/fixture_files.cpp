/*
 * Loads the recorded answers from the fixture folder, as text or as their "data" member, and maps
 * the requests of a whole example cluster to the files that answer them.
 */
#include "fixture_files.hpp"

#include "testing/files.hpp"

#include <stdexcept>

namespace stallwick::proxmox::testing {

std::filesystem::path fixture_folder()
{
    return STALLWICK_PROXMOX_FIXTURES;
}

// Throws with the fixture's name when there is no such file, so a misspelt name shows as that and
// not as a JSON error.
std::string fixture_text(const std::string& name)
{
    const auto path = fixture_folder() / name;
    if (!std::filesystem::is_regular_file(path))
        throw std::runtime_error("missing fixture " + name);
    return stallwick::testing::read_file(path);
}

// Throws as well when the text is not JSON or has no "data" member.
nlohmann::json fixture_data(const std::string& name)
{
    return nlohmann::json::parse(fixture_text(name)).at("data");
}

// A key is the method, a space and the target with its query, so "config" and "config?current=1"
// need entries of their own. Files are shared where the answers are alike: empty_list.json stands
// for a host without guests of that kind, and the three hosts have the same networks. The key of
// the task's status holds k_cluster_task_id percent-encoded, ":" as %3A and "@" as %40; the two
// must be changed together.
std::map<std::string, std::string> three_host_cluster()
{
    return {
        { "GET /version", "version.json" },
        { "GET /access/permissions", "c3_permissions.json" },
        { "GET /nodes", "c3_nodes.json" },
        { "GET /cluster/resources?type=vm", "c3_resources_vm.json" },
        { "GET /nodes/pve1/qemu?full=1", "c3_pve1_qemu.json" },
        { "GET /nodes/pve1/lxc", "empty_list.json" },
        { "GET /nodes/pve2/qemu?full=1", "empty_list.json" },
        { "GET /nodes/pve2/lxc", "c3_pve2_lxc.json" },
        { "GET /nodes/pve3/qemu?full=1", "c3_pve3_qemu.json" },
        { "GET /nodes/pve3/lxc", "empty_list.json" },
        { "GET /nodes/pve1/qemu/100/status/current", "c3_vm100_status.json" },
        { "GET /cluster/resources?type=storage", "c3_resources_storage.json" },
        { "GET /nodes/pve1/storage/local/content?content=iso", "c3_content_pve1_local_iso.json" },
        { "GET /nodes/pve1/storage/local/content?content=vztmpl", "c3_content_pve1_local_vztmpl.json" },
        { "GET /nodes/pve2/storage/nfs/content?content=iso", "c3_content_pve2_nfs_iso.json" },
        { "GET /nodes/pve1/network?type=any_bridge", "c3_network.json" },
        { "GET /nodes/pve2/network?type=any_bridge", "c3_network.json" },
        { "GET /nodes/pve3/network?type=any_bridge", "c3_network.json" },
        { "GET /cluster/tasks", "c3_tasks.json" },
        { "GET /nodes/pve1/tasks/UPID%3Apve1%3A00001A2B%3A0000C0DE%3A65000000%3Aqmstart%3A100%3Aroot%40pam%3A/status",
            "task_status.json" },
        { "GET /nodes/pve1/qemu/100/config?current=1", "c3_vm100_config.json" },
        { "GET /nodes/pve1/qemu/100/pending", "c3_vm100_pending.json" },
        { "GET /nodes/pve1/qemu/100/config", "c3_vm100_config.json" },
        { "GET /nodes/pve1/qemu/100/snapshot", "c3_vm100_snapshots.json" },
        { "GET /cluster/nextid", "c3_nextid.json" },
        { "GET /nodes/pve1/rrddata?timeframe=hour&cf=AVERAGE", "c3_rrd_node.json" },
        { "GET /nodes/pve1/qemu/100/rrddata?timeframe=day&cf=AVERAGE", "c3_rrd_guest.json" },
        { "GET /nodes/pve1/storage/local/rrddata?timeframe=week&cf=AVERAGE", "c3_rrd_storage.json" },
    };
}

} // namespace stallwick::proxmox::testing
