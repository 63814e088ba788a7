#include "fixture_files.hpp"
#include "proxmox/activity_readers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace stallwick::proxmox;
using namespace stallwick::provider;
using nlohmann::json;
using stallwick::proxmox::testing::fixture_data;

std::vector<std::string> ids_of(const std::vector<TaskInfo>& tasks)
{
    std::vector<std::string> ids;
    for (const auto& task : tasks)
        ids.push_back(task.id);
    return ids;
}

TEST(ActivityReaders, TaskStateFromExit)
{
    struct Case {
        TaskStillRunning running;
        std::optional<std::string> exit;
        TaskState state;
    };
    const Case cases[] = {
        { TaskStillRunning::yes, "command failed", TaskState::running() },
        { TaskStillRunning::no, std::nullopt, TaskState::unknown() },
        { TaskStillRunning::no, "OK", TaskState::ok() },
        { TaskStillRunning::no, "WARNINGS: 2", TaskState::ok() },
        { TaskStillRunning::no, "WARNING", TaskState::failed("WARNING") },
        { TaskStillRunning::no, "", TaskState::failed("") },
        { TaskStillRunning::no, "command failed", TaskState::failed("command failed") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exit.value_or("(none)"));
        EXPECT_EQ(task_state_from_exit(c.running, c.exit), c.state);
    }
}

TEST(ActivityReaders, TasksNewestFirstStableAndLimited)
{
    const json answer = fixture_data("cluster_tasks.json");
    const auto three = read_tasks(answer, 3);
    ASSERT_TRUE(three) << three.error().text;
    EXPECT_EQ(ids_of(*three), (std::vector<std::string> { "UPID:b", "UPID:e", "UPID:c" }));
    EXPECT_EQ((*three)[0].state, TaskState::ok());
    EXPECT_EQ((*three)[0].target, std::nullopt);
    EXPECT_EQ((*three)[0].kind, "vzdump");
    EXPECT_EQ((*three)[1].state, TaskState::unknown());
    EXPECT_EQ((*three)[2].state, TaskState::failed("command failed"));
    EXPECT_EQ((*three)[2].node, "");
    EXPECT_EQ((*three)[2].started, 20);

    const auto all = read_tasks(answer, 10);
    ASSERT_TRUE(all);
    EXPECT_EQ(ids_of(*all), (std::vector<std::string> { "UPID:b", "UPID:e", "UPID:c", "UPID:a", "UPID:d" }));
    TaskInfo first;
    first.id = "UPID:a";
    first.node = "pve1";
    first.kind = "qmstart";
    first.target = "100";
    first.user = "root@pam";
    first.started = 10;
    first.ended = 11;
    first.state = TaskState::ok();
    EXPECT_EQ((*all)[3], first);
    EXPECT_EQ((*all)[4].state, TaskState::running());
}

TEST(ActivityReaders, BackupServerTasksUseWorkerMembers)
{
    const auto tasks = read_pbs_tasks(json::parse(R"([
        {"upid": "U1", "worker_type": "verify", "worker_id": "store1", "type": "x", "id": "y", "endtime": 2}])"),
        5);
    ASSERT_TRUE(tasks);
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_EQ((*tasks)[0].kind, "verify");
    EXPECT_EQ((*tasks)[0].target, "store1");
}

TEST(ActivityReaders, FailuresNameWhatWasWrong)
{
    const auto error_of = [](const auto& result) -> std::optional<ProviderError> {
        if (result)
            return std::nullopt;
        return result.error();
    };
    const GuestRef ref { "pve1", GuestKind::vm, "100" };
    struct Case {
        std::optional<ProviderError> got;
        const char* text;
    };
    const Case cases[] = {
        { error_of(read_tasks(json::object(), 5)), "tasks: expected a list" },
        { error_of(read_tasks(json::parse(R"([{"node": "a"}])"), 5)), "task without an id" },
        { error_of(read_task_status(json::parse(R"({"exitstatus": "OK"})"), "U", "pve1")), "task status missing" },
        { error_of(read_snapshots(json(nullptr))), "snapshots: expected a list" },
        { error_of(read_snapshots(json::parse(R"([{"snaptime": 1}])"))), "snapshot without a name" },
        { error_of(read_pending_config(ref, json::array(), json::array())), "config: expected an object" },
        { error_of(read_pending_config(ref, json::object(), json::object())), "pending: expected a list" },
        { error_of(read_history(json("x"), NodeTarget { "pve1" })), "history: expected a list" },
        { error_of(read_backups(json::object(), "s", "h")), "backups: expected a list" },
        { error_of(read_backups(json::parse(R"([{"content": "backup"}])"), "s", "h")), "backup without a volume id" },
        { error_of(read_pbs_backups(json::parse(R"([{"backup-id": "1", "backup-time": 1}])"), "s")),
            "backup without a type" },
        { error_of(read_pbs_backups(json::parse(R"([{"backup-type": "vm", "backup-time": 1}])"), "s")),
            "backup without an id" },
        { error_of(read_pbs_backups(json::parse(R"([{"backup-type": "vm", "backup-id": "1"}])"), "s")),
            "backup without a time" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(c.got);
        EXPECT_EQ(*c.got, ProviderError::bad_answer(c.text));
    }
}

TEST(ActivityReaders, TaskStatusUsesTheAskedIdAndHost)
{
    struct Case {
        const char* answer;
        TaskState state;
    };
    const Case cases[] = {
        { R"({"status": "stopped"})", TaskState::unknown() },
        { R"({"status": "running", "exitstatus": "OK"})", TaskState::running() },
        { R"({"status": "stopped", "exitstatus": "OK", "type": "qmstart", "id": "100", "starttime": 5})",
            TaskState::ok() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const auto task = read_task_status(json::parse(c.answer), "UPID:x", "pve1");
        ASSERT_TRUE(task);
        EXPECT_EQ(task->id, "UPID:x");
        EXPECT_EQ(task->node, "pve1");
        EXPECT_EQ(task->state, c.state);
        EXPECT_EQ(task->ended, std::nullopt);
    }
}

TEST(ActivityReaders, SnapshotsOldestFirstWithoutCurrent)
{
    const auto snapshots = read_snapshots(fixture_data("snapshots.json"));
    ASSERT_TRUE(snapshots) << snapshots.error().text;
    const std::vector<Snapshot> expected = {
        { "a", std::nullopt, 3, std::nullopt, false },
        { "b", "second", 5, "a", true },
        { "c", std::nullopt, std::nullopt, std::nullopt, std::nullopt },
    };
    EXPECT_EQ(*snapshots, expected);
}

TEST(ActivityReaders, PendingConfigSettingsAndChanges)
{
    const GuestRef ref { "pve1", GuestKind::vm, "100" };
    const auto config = read_pending_config(ref,
        json::parse(R"({"memory": 2048, "onboot": true, "digest": "d", "name": "web", "x": [1, {"a": null}]})"),
        json::parse(R"([{"key": "net1", "delete": 1}, {"key": "cores", "pending": 4}, {"key": "lonely"},
            {"pending": "2"}, {"key": "cores", "pending": "2"}])"));
    ASSERT_TRUE(config) << config.error().text;
    EXPECT_EQ(config->guest, ref);
    EXPECT_EQ(config->settings,
        (std::vector<Setting> {
            { "memory", "2048" }, { "name", "web" }, { "onboot", "true" }, { "x", R"([1,{"a":null}])" } }));
    EXPECT_EQ(
        config->pending, (std::vector<Setting> { { "cores", "2" }, { "cores", "4" }, { "net1", "(to be removed)" } }));
}

TEST(ActivityReaders, HistoryKeepsPointsWithValuesPerTarget)
{
    const json answer = json::parse(R"([
        {"time": 20, "cpu": 1.7, "memused": 5, "mem": 6, "used": 7, "netin": "12.5", "diskread": -1},
        {"time": 17.5, "cpu": 0.5},
        {"time": "30", "cpu": 0.5},
        {"time": 40},
        {"time": 10, "cpu": -0.1, "maxmem": 9, "total": 8, "diskwrite": 3}
    ])");
    const auto host = read_history(answer, NodeTarget { "pve1" });
    ASSERT_TRUE(host);
    ASSERT_EQ(host->size(), 1u);
    MetricPoint want_host;
    want_host.time = 20;
    want_host.cpu = 1.0;
    want_host.mem_used = 5;
    want_host.net_in = 12.5;
    EXPECT_EQ((*host)[0], want_host);

    const auto guest = read_history(answer, GuestTarget { { "pve1", GuestKind::vm, "100" } });
    ASSERT_TRUE(guest);
    ASSERT_EQ(guest->size(), 2u);
    EXPECT_EQ((*guest)[0].time, 10);
    EXPECT_EQ((*guest)[0].cpu, std::nullopt);
    EXPECT_EQ((*guest)[0].mem_total, 9u);
    EXPECT_EQ((*guest)[0].disk_write, 3.0);
    EXPECT_EQ((*guest)[1].mem_used, 6u);
    EXPECT_EQ((*guest)[1].disk_read, std::nullopt);

    const auto storage = read_history(answer, StorageTarget { "pve1", "local" });
    ASSERT_TRUE(storage);
    ASSERT_EQ(storage->size(), 2u);
    EXPECT_EQ((*storage)[0].total, 8u);
    EXPECT_EQ((*storage)[1].used, 7u);
    EXPECT_EQ((*storage)[1].cpu, std::nullopt);
}

TEST(ActivityReaders, BackupsOfProxmoxVe)
{
    const auto backups = read_backups(fixture_data("backups.json"), "nfs", "pve1");
    ASSERT_TRUE(backups) << backups.error().text;
    ASSERT_EQ(backups->size(), 4u);
    EXPECT_EQ((*backups)[0].backup, (BackupRef { "nfs", "pve1", "pbs:backup/vm/100/2024" }));
    EXPECT_EQ((*backups)[0].guest_kind, GuestKind::vm);
    EXPECT_EQ((*backups)[0].encrypted, false);
    EXPECT_EQ((*backups)[0].protected_, false);

    Backup lxc;
    lxc.backup = { "nfs", "pve1", "nfs:backup/vzdump-lxc-101-2024.tar.zst" };
    lxc.guest_kind = GuestKind::container;
    lxc.guest_id = "101";
    lxc.time = 100;
    lxc.size = 10;
    lxc.format = "tar.zst";
    lxc.notes = "weekly";
    lxc.protected_ = true;
    lxc.verified = Verified::ok;
    lxc.encrypted = true;
    EXPECT_EQ((*backups)[1], lxc);

    EXPECT_EQ((*backups)[2].backup.id, "nfs:backup/another");
    EXPECT_EQ((*backups)[2].guest_kind, std::nullopt);
    EXPECT_EQ((*backups)[3].backup.id, "nfs:backup/other");
    EXPECT_EQ((*backups)[3].guest_kind, GuestKind::vm);
    EXPECT_EQ((*backups)[3].verified, Verified::failed);
}

TEST(ActivityReaders, BackupKindFromVolumeId)
{
    struct Case {
        const char* volid;
        std::optional<GuestKind> kind;
    };
    const Case cases[] = {
        { "s:backup/vzdump-qemu-100.vma", GuestKind::vm },
        { "s:backup/vm/100/x", GuestKind::vm },
        { "s:backup/vzdump-lxc-1.tar", GuestKind::container },
        { "s:backup/ct/1/x", GuestKind::container },
        { "s:backup/host/1", std::nullopt },
        { "vzdump-qemu-100.vma", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volid);
        EXPECT_EQ(backup_kind_from_volid(c.volid), c.kind);
    }
}

TEST(ActivityReaders, BackupServerSnapshots)
{
    const auto backups = read_pbs_backups(json::parse(R"([
        {"backup-type": "host", "backup-id": "h1", "backup-time": 5, "files": [{"filename": "a"}]},
        {"backup-type": "vm", "backup-id": "100", "backup-time": 9, "size": 3, "comment": "c \n",
         "protected": true, "owner": "root@pam", "verification": {"state": "ok"},
         "files": [{"crypt-mode": "none"}, {"crypt-mode": "encrypt"}]},
        {"backup-type": "ct", "backup-id": "101", "backup-time": 5, "files": [{"crypt-mode": "sign-only"}]}
    ])"),
        "store1");
    ASSERT_TRUE(backups) << backups.error().text;
    ASSERT_EQ(backups->size(), 3u);
    Backup vm;
    vm.backup = { "store1", std::nullopt, "vm/100/9" };
    vm.guest_kind = GuestKind::vm;
    vm.guest_id = "100";
    vm.time = 9;
    vm.size = 3;
    vm.format = "pbs-vm";
    vm.notes = "c";
    vm.protected_ = true;
    vm.verified = Verified::ok;
    vm.encrypted = true;
    vm.owner = "root@pam";
    EXPECT_EQ((*backups)[0], vm);
    EXPECT_EQ((*backups)[1].backup.id, "ct/101/5");
    EXPECT_EQ((*backups)[1].encrypted, false);
    EXPECT_EQ((*backups)[2].backup.id, "host/h1/5");
    EXPECT_EQ((*backups)[2].guest_kind, std::nullopt);
    EXPECT_EQ((*backups)[2].encrypted, std::nullopt);
}

TEST(ActivityReaders, BackupServerPaths)
{
    struct Case {
        const char* text;
        std::optional<PbsBackupPath> path;
    };
    const Case cases[] = {
        { "vm/100/5", PbsBackupPath { "vm", "100", 5 } },
        { "host/backup_1.a/0", PbsBackupPath { "host", "backup_1.a", 0 } },
        { "ct/a/+7", PbsBackupPath { "ct", "a", 7 } },
        { "vm/100/abc", std::nullopt },
        { "vm//5", std::nullopt },
        { "lxc/100/5", std::nullopt },
        { "vm/-x/5", std::nullopt },
        { "vm/.x/5", std::nullopt },
        { "vm/100/-5", std::nullopt },
        { "vm/100/5/x", std::nullopt },
        { "vm/100", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_pbs_backup_path(c.text), c.path);
    }
}

TEST(ActivityReaders, StoreNamesCryptModesAndReadStores)
{
    const json list = json::parse(R"([{"store": "a"}, {"store": 1}, {"crypt-mode": "encrypt"}, {"store": "b"}])");
    std::vector<const json*> elements;
    for (const auto& element : list)
        elements.push_back(&element);
    EXPECT_EQ(datastore_names(elements), (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(crypt_modes(elements), (std::vector<std::string> { "encrypt" }));

    std::vector<StoreProblem> problems = { { "a", std::nullopt, "x" }, { "b", "n", "y" }, { "c", std::nullopt, "z" } };
    remove_read_stores(problems, { "a", "c" });
    EXPECT_EQ(problems, (std::vector<StoreProblem> { { "b", "n", "y" } }));
}

} // namespace
