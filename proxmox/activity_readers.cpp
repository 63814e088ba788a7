/*
 * Turns already parsed JSON answers into the provider's tasks, snapshots, guest settings, readings
 * and backups. The list readers first check the shape with expect_list, then copy members out of
 * each element and sort the result. A missing required member, such as a task's id, fails the
 * whole answer through bad_answer, and SW_TRY hands such a failure straight to the caller; a
 * missing optional member just leaves its field empty. Nothing is kept between calls, so the
 * readers can run in any order. The backup paths that read_pbs_backup builds have the type/id/time
 * form that parse_pbs_backup_path takes apart.
 */
#include "proxmox/activity_readers.hpp"

#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "proxmox/json_members.hpp"
#include "proxmox/text_helpers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace stallwick::proxmox {

using provider::Backup;
using provider::BackupRef;
using provider::GuestKind;
using provider::MetricPoint;
using provider::ProviderError;
using provider::Snapshot;
using provider::TaskInfo;
using provider::TaskState;

namespace {

// Returns the bare std::unexpected instead of a ReadResult, so one helper serves readers with
// different result types.
std::unexpected<ProviderError> bad_answer(std::string text)
{
    return std::unexpected(ProviderError::bad_answer(std::move(text)));
}

// Text made up only of white space becomes nothing, while leading space in other text is kept:
// "note \n" gives "note" and " \n" gives no value.
std::optional<std::string> trimmed_end_or_nothing(std::optional<std::string> text)
{
    if (!text)
        return std::nullopt;
    const std::string_view kept = text::trim_end_ascii_space(*text);
    if (kept.empty())
        return std::nullopt;
    // The view points into the parameter, which ends with this call, so the text must be copied
    // out.
    return std::string(kept);
}

// Makes an empty member look the same as an absent one, so callers have a single case for "no
// target".
std::optional<std::string> unless_empty(std::optional<std::string> text)
{
    if (text && text->empty())
        return std::nullopt;
    return text;
}

// The member names that tell the two products' task lists apart.
struct TaskMembers {
    // The callers pass string literals, so these views stay valid for the whole read.
    std::string_view kind;
    std::string_view target;
};

// The shared loop behind read_tasks and read_pbs_tasks; only the two member names differ. One
// element without a "upid" fails the whole list rather than being skipped.
ReadResult<std::vector<TaskInfo>> read_task_list(const nlohmann::json& value, std::size_t limit, TaskMembers names)
{
    const auto elements = SW_TRY(expect_list(value, "tasks"));
    std::vector<TaskInfo> tasks;
    for (const nlohmann::json* element : elements) {
        TaskInfo task;
        // Read before the state, because the presence of an end time is what decides below whether
        // the task still runs.
        task.ended = get_i64(*element, "endtime");
        auto id = get_text(*element, "upid");
        if (!id)
            return bad_answer("task without an id");
        task.id = std::move(*id);
        task.node = get_text(*element, "node").value_or("");
        task.kind = get_text(*element, names.kind).value_or("");
        task.target = unless_empty(get_text(*element, names.target));
        task.user = get_text(*element, "user");
        task.started = get_i64(*element, "starttime");
        // Here "status" is passed as the exit text. It has no effect while there is no end time,
        // since task_state_from_exit looks at the running flag first.
        task.state = task_state_from_exit(
            task.ended ? TaskStillRunning::no : TaskStillRunning::yes, get_text(*element, "status"));
        tasks.push_back(std::move(task));
    }
    // Tasks without a start time count as 0 and so fall behind those with a positive one. Being
    // stable, the sort leaves tasks with equal start times in the answer's order.
    std::stable_sort(tasks.begin(), tasks.end(),
        [](const TaskInfo& a, const TaskInfo& b) { return a.started.value_or(0) > b.started.value_or(0); });
    // Cutting after the sort keeps the newest tasks. The size check is needed because resize also
    // grows: with 3 tasks and a limit of 50 it would add 47 blank ones.
    if (tasks.size() > limit)
        tasks.resize(limit);
    return tasks;
}

// A float member that counts only when finite and not below zero.
std::optional<double> reading(const nlohmann::json& value, std::string_view member)
{
    const auto number = get_f64(value, member);
    // Infinity and NaN need the explicit check, since neither is below zero.
    if (!number || !std::isfinite(*number) || *number < 0)
        return std::nullopt;
    return number;
}

// Treats the load as a fraction and caps it at 1: 1.03 becomes 1.0, 0.25 stays, and a negative
// value gives nothing because reading() has already dropped it.
std::optional<double> cpu_reading(const nlohmann::json& value)
{
    auto cpu = reading(value, "cpu");
    if (cpu && *cpu > 1)
        cpu = 1.0;
    return cpu;
}

// Gives a result only for the exact states "ok" and "failed". A missing object, a missing state or
// another text all end as "not known" instead of as a failed verification.
std::optional<provider::Verified> verification_of(const nlohmann::json& value)
{
    const nlohmann::json* verification = find_member(value, "verification");
    if (verification == nullptr || !verification->is_object())
        return std::nullopt;
    const auto state = get_text(*verification, "state");
    // An empty optional never equals a text, so a missing state falls through both comparisons
    // without a check of its own.
    if (state == "ok")
        return provider::Verified::ok;
    if (state == "failed")
        return provider::Verified::failed;
    return std::nullopt;
}

bool is_backup_id_character(char c)
{
    return text::is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
}

} // namespace

// The order of the tests matters: a running task ignores its exit text, and the text is
// dereferenced only after the check that it exists. "WARNINGS: 3" counts as ok, whereas "warnings"
// in lower case would be a failure carrying that text.
TaskState task_state_from_exit(TaskStillRunning running, const std::optional<std::string>& exit_text)
{
    if (running == TaskStillRunning::yes)
        return TaskState::running();
    if (!exit_text)
        return TaskState::unknown();
    if (*exit_text == "OK" || exit_text->starts_with("WARNINGS"))
        return TaskState::ok();
    return TaskState::failed(*exit_text);
}

ReadResult<std::vector<TaskInfo>> read_tasks(const nlohmann::json& value, std::size_t limit)
{
    return read_task_list(value, limit, { "type", "id" });
}

ReadResult<std::vector<TaskInfo>> read_pbs_tasks(const nlohmann::json& value, std::size_t limit)
{
    return read_task_list(value, limit, { "worker_type", "worker_id" });
}

// Unlike the task lists, this answer says outright whether the task runs, so "status" is required.
// The task's `ended` is not filled in here; whether it finished shows only in `state`.
ReadResult<TaskInfo> read_task_status(const nlohmann::json& value, std::string_view task_id, std::string_view host)
{
    const auto status = get_text(value, "status");
    if (!status)
        return bad_answer("task status missing");
    TaskInfo task;
    task.id = std::string(task_id);
    task.node = std::string(host);
    task.kind = get_text(value, "type").value_or("");
    task.target = unless_empty(get_text(value, "id"));
    task.user = get_text(value, "user");
    task.started = get_i64(value, "starttime");
    // "status" decides between running and finished, and "exitstatus" holds the outcome. A
    // finished task without an "exitstatus" becomes unknown, not failed.
    task.state = task_state_from_exit(
        *status == "running" ? TaskStillRunning::yes : TaskStillRunning::no, get_text(value, "exitstatus"));
    return task;
}

ReadResult<std::vector<Snapshot>> read_snapshots(const nlohmann::json& value)
{
    const auto elements = SW_TRY(expect_list(value, "snapshots"));
    std::vector<Snapshot> snapshots;
    for (const nlohmann::json* element : elements) {
        auto name = get_text(*element, "name");
        if (!name)
            return bad_answer("snapshot without a name");
        // Proxmox lists the guest's present state as an entry named "current"; it is not a
        // snapshot that was taken. The name is checked before this test, so a nameless element
        // still fails the read.
        if (*name == "current")
            continue;
        Snapshot snapshot;
        snapshot.name = std::move(*name);
        snapshot.description = trimmed_end_or_nothing(get_text(*element, "description"));
        snapshot.time = get_i64(*element, "snaptime");
        snapshot.parent = get_text(*element, "parent");
        snapshot.includes_memory = get_flag(*element, "vmstate");
        snapshots.push_back(std::move(snapshot));
    }
    // Entries with a time go before those without, and equal times are ordered by name. Once the
    // first test has passed, both times are set or both are missing, which is why checking a.time
    // alone is enough before reading *b.time.
    std::stable_sort(snapshots.begin(), snapshots.end(), [](const Snapshot& a, const Snapshot& b) {
        if (a.time.has_value() != b.time.has_value())
            return a.time.has_value();
        if (a.time && *a.time != *b.time)
            return *a.time < *b.time;
        return a.name < b.name;
    });
    return snapshots;
}

// Combines two answers: `config` supplies the settings in force and `pending` the changes waiting
// to be applied. Either one having the wrong shape fails the whole read.
ReadResult<provider::GuestConfig> read_pending_config(
    const provider::GuestRef& guest, const nlohmann::json& config, const nlohmann::json& pending)
{
    if (!config.is_object())
        return bad_answer("config: expected an object");
    provider::GuestConfig result;
    result.guest = guest;
    for (const auto& [name, member] : config.items()) {
        // The digest is a checksum of the configuration, not a setting of the guest.
        if (name == "digest")
            continue;
        // Texts are taken as they are because dump() would put them in quotes. Other values are
        // written as JSON, so the number 4 becomes "4".
        result.settings.emplace_back(name, member.is_string() ? member.get<std::string>() : member.dump());
    }
    const auto elements = SW_TRY(expect_list(pending, "pending"));
    for (const nlohmann::json* element : elements) {
        auto key = get_text(*element, "key");
        if (!key)
            continue;
        // Tested before the "pending" text, so a key that carries both is shown as to be removed.
        // An element with neither is a setting without a waiting change and adds nothing.
        if (get_flag(*element, "delete").value_or(false)) {
            result.pending.emplace_back(std::move(*key), "(to be removed)");
            continue;
        }
        if (auto next = get_text(*element, "pending"))
            result.pending.emplace_back(std::move(*key), std::move(*next));
    }
    std::stable_sort(result.settings.begin(), result.settings.end());
    std::stable_sort(result.pending.begin(), result.pending.end());
    return result;
}

// Tolerant of single bad elements: a point without a usable time, or without a reading, is skipped
// and the rest are kept. The kind of target decides which member names are looked up.
ReadResult<std::vector<MetricPoint>> read_history(const nlohmann::json& value, const provider::MetricTarget& target)
{
    const auto elements = SW_TRY(expect_list(value, "history"));
    std::vector<MetricPoint> points;
    for (const nlohmann::json* element : elements) {
        const nlohmann::json* time = find_member(*element, "time");
        if (time == nullptr || !time->is_number_integer())
            continue;
        // A value above the signed 64-bit maximum would not fit the conversion below and could
        // turn into a negative time, which would sort first.
        if (time->is_number_unsigned()
            && time->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            continue;
        MetricPoint point;
        point.time = time->get<std::int64_t>();
        if (std::holds_alternative<provider::NodeTarget>(target)) {
            point.cpu = cpu_reading(*element);
            point.mem_used = get_u64(*element, "memused");
            point.mem_total = get_u64(*element, "memtotal");
            point.net_in = reading(*element, "netin");
            point.net_out = reading(*element, "netout");
        } else if (std::holds_alternative<provider::GuestTarget>(target)) {
            // Guests report memory as "mem" and "maxmem", nodes as "memused" and "memtotal";
            // taking the wrong pair would leave the fields empty without an error.
            point.cpu = cpu_reading(*element);
            point.mem_used = get_u64(*element, "mem");
            point.mem_total = get_u64(*element, "maxmem");
            point.net_in = reading(*element, "netin");
            point.net_out = reading(*element, "netout");
            point.disk_read = reading(*element, "diskread");
            point.disk_write = reading(*element, "diskwrite");
        } else {
            point.used = get_u64(*element, "used");
            point.total = get_u64(*element, "total");
        }
        // A time alone is not worth a point, so gaps in the recorded data vanish here instead of
        // appearing as blank entries.
        if (!provider::is_empty_reading(point))
            points.push_back(point);
    }
    std::stable_sort(
        points.begin(), points.end(), [](const MetricPoint& a, const MetricPoint& b) { return a.time < b.time; });
    return points;
}

// Knows two naming styles after the marker: "local:backup/vzdump-lxc-101-x" gives a container by
// its file name, and "store:backup/vm/100/x" a virtual machine by its path. A volume id without
// the marker, or with another prefix, gives nothing.
std::optional<GuestKind> backup_kind_from_volid(std::string_view volid)
{
    constexpr std::string_view k_marker = ":backup/";
    const auto at = volid.find(k_marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::string_view rest = volid.substr(at + k_marker.size());
    if (rest.starts_with("vzdump-qemu-") || rest.starts_with("vm/"))
        return GuestKind::vm;
    if (rest.starts_with("vzdump-lxc-") || rest.starts_with("ct/"))
        return GuestKind::container;
    return std::nullopt;
}

ReadResult<std::vector<Backup>> read_backups(const nlohmann::json& value, std::string_view store, std::string_view host)
{
    const auto elements = SW_TRY(expect_list(value, "backups"));
    std::vector<Backup> backups;
    for (const nlohmann::json* element : elements) {
        // An element that does not state its content is kept; only one that names something other
        // than "backup" is skipped.
        if (const auto content = get_text(*element, "content"); content && *content != "backup")
            continue;
        auto volid = get_text(*element, "volid");
        if (!volid)
            return bad_answer("backup without a volume id");
        Backup backup;
        const auto subtype = get_text(*element, "subtype");
        // The stated subtype wins, and the volume id is consulted only when the subtype is missing
        // or is neither of these two. This has to come before the id is moved into the BackupRef
        // below.
        backup.guest_kind = subtype == "qemu" ? std::optional(GuestKind::vm)
            : subtype == "lxc"                ? std::optional(GuestKind::container)
                                              : backup_kind_from_volid(*volid);
        backup.backup = BackupRef { std::string(store), std::string(host), std::move(*volid) };
        backup.guest_id = get_text(*element, "vmid");
        backup.time = get_i64(*element, "ctime");
        backup.size = get_u64(*element, "size");
        backup.format = get_text(*element, "format");
        backup.notes = trimmed_end_or_nothing(get_text(*element, "notes"));
        backup.protected_ = get_flag(*element, "protected").value_or(false);
        backup.verified = verification_of(*element);
        // The member may hold a text as well as a number, and a text sets the flag too. Absent,
        // null and 0 leave it false.
        const nlohmann::json* encrypted = find_member(*element, "encrypted");
        backup.encrypted = encrypted != nullptr && !encrypted->is_null()
            && !(encrypted->is_number_integer() && encrypted->get<std::int64_t>() == 0);
        backups.push_back(std::move(backup));
    }
    sort_in_backup_order(backups);
    return backups;
}

void sort_in_backup_order(std::vector<Backup>& backups)
{
    // Testing for a time first keeps the order consistent and makes both dereferences valid: times
    // 100, none, 200 come out as 200, 100, none. Volume ids settle ties, so equal times do not
    // depend on the order of the answer.
    std::stable_sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
        if (a.time.has_value() != b.time.has_value())
            return a.time.has_value();
        if (a.time && *a.time != *b.time)
            return *a.time > *b.time;
        return a.backup.id < b.backup.id;
    });
}

// Type, id and time are all required because together they form the backup's own id, such as
// "vm/100/1700000000". The BackupRef gets no host, in contrast to read_backups.
ReadResult<Backup> read_pbs_backup(const nlohmann::json& element, std::string_view store)
{
    auto type = get_text(element, "backup-type");
    if (!type)
        return bad_answer("backup without a type");
    auto id = get_text(element, "backup-id");
    if (!id)
        return bad_answer("backup without an id");
    const auto time = get_i64(element, "backup-time");
    if (!time)
        return bad_answer("backup without a time");
    Backup backup;
    backup.backup = BackupRef { std::string(store), std::nullopt, fmt::format("{}/{}/{}", *type, *id, *time) };
    // Other types, such as "host", are accepted as well and leave the guest kind unset.
    if (*type == "vm")
        backup.guest_kind = GuestKind::vm;
    else if (*type == "ct")
        backup.guest_kind = GuestKind::container;
    // Moved only now, since the path above still needed the id.
    backup.guest_id = std::move(*id);
    backup.time = time;
    backup.size = get_u64(element, "size");
    backup.format = fmt::format("pbs-{}", *type);
    backup.notes = trimmed_end_or_nothing(get_text(element, "comment"));
    backup.protected_ = get_flag(element, "protected").value_or(false);
    backup.verified = verification_of(element);
    backup.owner = get_text(element, "owner");
    if (const nlohmann::json* files = find_member(element, "files"); files != nullptr && files->is_array()) {
        // crypt_modes takes pointers, so this list refers to the files inside `element` and copies
        // none of them.
        std::vector<const nlohmann::json*> file_list;
        for (const auto& file : *files)
            file_list.push_back(&file);
        const auto modes = crypt_modes(file_list);
        // One file with mode "encrypt" is enough to mark the backup as encrypted. Without any
        // stated mode the field keeps its initial value, so "not told" is not recorded as "not
        // encrypted".
        if (!modes.empty())
            backup.encrypted = std::find(modes.begin(), modes.end(), "encrypt") != modes.end();
    }
    return backup;
}

ReadResult<std::vector<Backup>> read_pbs_backups(const nlohmann::json& value, std::string_view store)
{
    const auto elements = SW_TRY(expect_list(value, "backups"));
    std::vector<Backup> backups;
    backups.reserve(elements.size());
    // The first element that cannot be read ends the function with its error, and the backups
    // collected so far are dropped.
    for (const nlohmann::json* element : elements)
        backups.push_back(SW_TRY(read_pbs_backup(*element, store)));
    sort_in_backup_order(backups);
    return backups;
}

// Elements whose "store" is missing or not a text are passed over, so the result can be shorter
// than the input and must not be matched to it by index.
std::vector<std::string> datastore_names(const std::vector<const nlohmann::json*>& elements)
{
    std::vector<std::string> names;
    for (const nlohmann::json* element : elements) {
        const nlohmann::json* store = find_member(*element, "store");
        if (store != nullptr && store->is_string())
            names.push_back(store->get<std::string>());
    }
    return names;
}

// Skips files without a mode as well, which lets read_pbs_backup take an empty result to mean that
// no file stated one.
std::vector<std::string> crypt_modes(const std::vector<const nlohmann::json*>& elements)
{
    std::vector<std::string> modes;
    for (const nlohmann::json* element : elements) {
        const nlohmann::json* mode = find_member(*element, "crypt-mode");
        if (mode != nullptr && mode->is_string())
            modes.push_back(mode->get<std::string>());
    }
    return modes;
}

// Stricter than read_pbs_backup: the type must be one of three, and the id has 1 to 64 characters
// and starts with neither '-' nor '.'. "vm/100/5" passes; "vm/-x/5" and "vm/100" do not.
std::optional<PbsBackupPath> parse_pbs_backup_path(std::string_view text)
{
    const auto parts = split_keeping_empty(text, '/');
    if (parts.size() != 3)
        return std::nullopt;
    const std::string& type = parts[0];
    const std::string& id = parts[1];
    if (type != "vm" && type != "ct" && type != "host")
        return std::nullopt;
    // The emptiness test must stay first, because front() on an empty string is undefined.
    if (id.empty() || id.size() > 64 || id.front() == '-' || id.front() == '.'
        || !std::all_of(id.begin(), id.end(), is_backup_id_character))
        return std::nullopt;
    // Wrapping the text in a small object lets get_i64 read it, so a time in a path follows the
    // same number rules as one in an answer.
    const nlohmann::json holder = { { "time", parts[2] } };
    const auto time = get_i64(holder, "time");
    if (!time || *time < 0)
        return std::nullopt;
    return PbsBackupPath { type, id, *time };
}

void remove_read_stores(std::vector<provider::StoreProblem>& problems, const std::unordered_set<std::string>& read)
{
    // Works in place and keeps the remaining problems in their order; a store with several
    // problems loses all of them.
    std::erase_if(problems, [&read](const provider::StoreProblem& problem) { return read.contains(problem.store); });
}

} // namespace stallwick::proxmox
