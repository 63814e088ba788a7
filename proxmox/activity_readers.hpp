#pragma once

// Readers of the Proxmox answers about tasks, snapshots, a guest's settings,
// readings and backups, and small helpers on backup names. Like the inventory
// readers they take the answer's "data" value and fail with bad_answer.

#include "proxmox/inventory_readers.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace stallwick::proxmox {

enum class TaskStillRunning : unsigned char { no, yes };

// running; unknown without an exit text; ok for "OK" or "WARNINGS..."; failed
// with the text otherwise.
provider::TaskState task_state_from_exit(TaskStillRunning running, const std::optional<std::string>& exit_text);

// GET /cluster/tasks: newest first, at most `limit`.
ReadResult<std::vector<provider::TaskInfo>> read_tasks(const nlohmann::json& value, std::size_t limit);
// GET /nodes/{node}/tasks of a Backup Server: the same with its member names.
ReadResult<std::vector<provider::TaskInfo>> read_pbs_tasks(const nlohmann::json& value, std::size_t limit);
// GET /nodes/{node}/tasks/{upid}/status; id and node are the caller's.
ReadResult<provider::TaskInfo> read_task_status(
    const nlohmann::json& value, std::string_view task_id, std::string_view host);

// GET {guest}/snapshot without the "current" entry; oldest first, untimed last.
ReadResult<std::vector<provider::Snapshot>> read_snapshots(const nlohmann::json& value);

// GET {guest}/config?current=1 and {guest}/pending.
ReadResult<provider::GuestConfig> read_pending_config(
    const provider::GuestRef& guest, const nlohmann::json& config, const nlohmann::json& pending);

// GET {target}/rrddata: points with a value, oldest first.
ReadResult<std::vector<provider::MetricPoint>> read_history(
    const nlohmann::json& value, const provider::MetricTarget& target);

// GET /nodes/{node}/storage/{store}/content?content=backup; in backup order.
ReadResult<std::vector<provider::Backup>> read_backups(
    const nlohmann::json& value, std::string_view store, std::string_view host);
// The guest kind a vzdump volume id names after ":backup/".
std::optional<provider::GuestKind> backup_kind_from_volid(std::string_view volid);
// GET /admin/datastore/{store}/snapshots of a Backup Server; in backup order.
ReadResult<std::vector<provider::Backup>> read_pbs_backups(const nlohmann::json& value, std::string_view store);
// One element of that list.
ReadResult<provider::Backup> read_pbs_backup(const nlohmann::json& element, std::string_view store);
// Newest first, those without a time last, equal times by id; stable.
void sort_in_backup_order(std::vector<provider::Backup>& backups);

// The "store" texts of GET /admin/datastore, in order.
std::vector<std::string> datastore_names(const std::vector<const nlohmann::json*>& elements);
// The "crypt-mode" texts of a snapshot's file list, in order.
std::vector<std::string> crypt_modes(const std::vector<const nlohmann::json*>& elements);

struct PbsBackupPath {
    std::string type;
    std::string id;
    std::int64_t time = 0;
    bool operator==(const PbsBackupPath&) const = default;
};
// "vm/100/1700000000": type vm, ct or host; a plain id; a non-negative time.
std::optional<PbsBackupPath> parse_pbs_backup_path(std::string_view text);

// Drops the problems of every store that was read after all.
void remove_read_stores(std::vector<provider::StoreProblem>& problems, const std::unordered_set<std::string>& read);

} // namespace stallwick::proxmox
