// Checkpoints, backups and copies of a saved Hyper-V connection end to end, through the stand-in
// PowerShell host behind a loopback sshd: each change in table and JSON form, the jobs followed
// to their end, the confirmations asked for, the audit lines written, and a guest copied off the
// host over the real sftp.

#include "cli/tests/hyperv_host_test.hpp"
#include "testing/peer_process.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <optional>

namespace stallwick::cli::testing {
namespace {

const std::string k_backed_up_web = "6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c";

class HypervCheckpointsAndBackups : public HypervHostTest {
protected:
    // The run in table form, then in JSON form; both must succeed.
    std::pair<std::string, nlohmann::json> both(std::vector<std::string> args) const
    {
        SCOPED_TRACE(joined(args));
        const auto shown = cli(args);
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.err, "");
        args.insert(args.begin(), { "-o", "json" });
        const auto written = cli(args);
        EXPECT_EQ(written.status, 0) << written.err;
        auto got = nlohmann::json::parse(written.out, nullptr, false);
        EXPECT_FALSE(got.is_discarded()) << written.out;
        return { shown.out, got };
    }
};

// The task of a change's JSON report, without its times.
nlohmann::json task_of(const nlohmann::json& report)
{
    auto task = report.value("task", nlohmann::json());
    EXPECT_TRUE(task["started"].is_number() && task["ended"].is_number()) << report;
    task.erase("started");
    task.erase("ended");
    return task;
}

nlohmann::json finished(const std::string& kind, const std::string& target)
{
    return { { "id", "stallwick-1" }, { "kind", kind }, { "node", "HV01" }, { "state", { { "state", "ok" } } },
        { "target", target }, { "user", "root@127.0.0.1 (SSH)" } };
}

TEST_F(HypervCheckpointsAndBackups, CheckpointsAreTakenDeletedAndRolledBack)
{
    const std::string guest = "HV01/vm/" + k_backed_up_web;
    auto [taken, taken_json]
        = both({ "snapshots", "hv", "web", "create", "Before", "--description", "clean install", "--memory" });
    EXPECT_EQ(taken, "snapshot create Before on " + guest + ": done\n" + guest + " is now running.\n");
    EXPECT_EQ(task_of(taken_json), finished("snapshot", k_backed_up_web));
    EXPECT_EQ(taken_json["guest"]["name"], "web");

    // Deleting and rolling back lose data: nothing is sent without --yes.
    for (const std::string change : { "delete", "rollback" }) {
        const auto refused = cli({ "snapshots", "hv", "web", change, "Before" });
        EXPECT_EQ(refused.status, 3) << refused.err;
        EXPECT_NE(refused.err.find("Nothing was changed. Add --yes if that is what you want."), std::string::npos)
            << refused.err;
    }
    auto [deleted, deleted_json] = both({ "snapshots", "hv", "web", "delete", "Before", "--yes" });
    EXPECT_EQ(deleted, "snapshot delete Before on " + guest + ": done\n" + guest + " is now running.\n");
    EXPECT_EQ(task_of(deleted_json), finished("delete snapshot", k_backed_up_web));
    auto [rolled, rolled_json] = both({ "snapshots", "hv", "web", "rollback", "Before", "--yes" });
    EXPECT_EQ(rolled, "snapshot rollback Before on " + guest + ": done\n" + guest + " is now running.\n");
    EXPECT_EQ(task_of(rolled_json), finished("roll back", k_backed_up_web));

    // A refusal of the host's is told as it came, and written down as failed.
    host->answer("checkpoint-take",
        "SWERR:{\"message\":\"SW[invalid] web already has a checkpoint called "
        "before\",\"category\":\"\",\"id\":\"\"}\n");
    const auto again = cli({ "snapshots", "hv", "web", "create", "Before" });
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "stallwick-cli: web already has a checkpoint called before\n");

    std::vector<std::string> sent;
    for (const auto& line : host->scripts_run()) {
        if (line.starts_with("checkpoint-"))
            sent.push_back(line);
    }
    const std::string id = R"({"id":")" + k_backed_up_web + "\"";
    const std::string take = "checkpoint-take " + id + R"(,"memory":true,"name":"Before","notes":"clean install"})";
    const std::string drop = "checkpoint-delete " + id + R"(,"name":"Before"})";
    const std::string back = "checkpoint-rollback " + id + R"(,"name":"Before"})";
    EXPECT_EQ(sent,
        (std::vector<std::string> { take, take, drop, drop, back, back,
            "checkpoint-take " + id + R"(,"memory":false,"name":"Before","notes":""})" }));

    const auto log = read_file(home.data_dir() / "audit.log");
    for (const auto& [operation, outcome] :
        std::vector<std::pair<std::string, std::string>> { { "snapshot create Before", "ok" },
            { "snapshot delete Before", "ok" }, { "snapshot rollback Before", "ok" },
            { "snapshot create Before", "failed: web already has a checkpoint called before" } }) {
        SCOPED_TRACE(operation);
        for (const auto& stage : { std::string("asked"), outcome })
            EXPECT_NE(log.find(fmt::format(
                          "\"target\":\"{}\",\"operation\":\"{}\",\"outcome\":\"{}\"", guest, operation, stage)),
                std::string::npos)
                << log;
    }
}

TEST_F(HypervCheckpointsAndBackups, BackupsAreMadeListedCheckedProtectedDeletedAndRestored)
{
    // A folder that could not be read is told, and makes the list fail.
    const auto partial = cli({ "backups", "hv" });
    EXPECT_EQ(partial.status, 1);
    EXPECT_EQ(partial.err,
        "stallwick-cli: could not read E:\\Old on HV01: Invalid JSON primitive: x.\n"
        "stallwick-cli: cannot reach the server: not every place that holds backups could be read\n");
    host->answer("backup-list",
        R"(SWJSON:{"host":"HV01","items":[{"store":"D:\\VMs","id":"web-20261216-101500","guest_id":")" + k_backed_up_web
            + R"(","guest_name":"web","time":1781604900,"notes":"before the upgrade","protected":true,"verified":"ok","size":42949673984}],"unread":[]})"
            + "\n");
    auto [listed, listed_json] = both({ "backups", "hv" });
    EXPECT_EQ(listed, R"t(ID                   STORE   OF      TAKEN                SIZE      CHECKED  PROTECTED  NOTES
web-20261216-101500  D:\VMs  vm web  2026-06-16 10:15:00  40.0 GiB  ok       yes        before the upgrade
)t");
    EXPECT_EQ(listed_json,
        nlohmann::json::parse(R"j({"backups":[{"backup":{"id":"web-20261216-101500","node":"HV01","store":"D:\\VMs"},
            "encrypted":false,"format":"Hyper-V export","guest_id":"6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c",
            "guest_kind":"vm","guest_name":"web","notes":"before the upgrade","owner":null,"protected":true,
            "size":42949673984,"time":1781604900,"verified":"ok"}],"unread":[]})j"));

    // Backing up in stop mode needs confirming; the job is followed to its end.
    const auto unconfirmed = cli({ "backups", "hv", "create", "web", "--to", "D:\\VMs", "--mode", "stop" });
    EXPECT_EQ(unconfirmed.status, 3) << unconfirmed.err;
    const std::string guest = "HV01/vm/" + k_backed_up_web;
    auto [made, made_json] = both({ "backups", "hv", "create", "web", "--to", "D:\\VMs", "--notes", "nightly\nrun" });
    EXPECT_EQ(made, "backup to D:\\VMs (snapshot) on " + guest + ": done\n" + guest + " is now running.\n");
    EXPECT_EQ(task_of(made_json), finished("back up", k_backed_up_web));

    const std::string backup = "web-20261216-101500";
    const std::string named = "(backup " + backup + " in D:\\VMs)";
    auto [checked, checked_json] = both({ "backups", "hv", "--store", "D:\\VMs", "verify", backup });
    EXPECT_EQ(checked, "backup verify " + named + ": done\n");
    EXPECT_EQ(task_of(checked_json), finished("check backup", backup));
    auto [kept, kept_json] = both({ "backups", "hv", "--store", "D:\\VMs", "protect", backup });
    EXPECT_EQ(kept, "backup protect " + named + ": done\n");
    EXPECT_EQ(task_of(kept_json), finished("protect backup", backup));
    EXPECT_EQ(cli({ "backups", "hv", "--store", "D:\\VMs", "delete", backup }).status, 3);
    auto [deleted, deleted_json] = both({ "backups", "hv", "--store", "D:\\VMs", "delete", backup, "--yes" });
    EXPECT_EQ(deleted, "backup delete " + named + ": done\n");
    EXPECT_EQ(task_of(deleted_json), finished("delete backup", backup));
    auto [restored, restored_json] = both({ "backups", "hv", "--store", "D:\\VMs", "restore", backup, "--as", "web2" });
    EXPECT_EQ(restored, "restore of backup " + backup + " in D:\\VMs (new guest web2 on HV01): done\n");
    EXPECT_EQ(task_of(restored_json), finished("restore backup", "web2"));

    // A check that finds damage ends the job failed, with the host's own words.
    host->answer("backup-verify",
        "SWERR:{\"message\":\"SW[refused] the backup is damaged: it lists no files\",\"category\":\"\",\"id\":\"\"}\n");
    const auto damaged = cli({ "backups", "hv", "--store", "D:\\VMs", "verify", backup });
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.err.find("the backup is damaged: it lists no files"), std::string::npos) << damaged.err;

    std::vector<std::string> sent;
    for (const auto& line : host->scripts_run()) {
        if (line.starts_with("backup-") && !line.starts_with("backup-list"))
            sent.push_back(line);
    }
    const std::string in = R"("id":")" + backup + R"(")";
    const std::string made_line = "backup-create {\"id\":\"" + k_backed_up_web
        + R"(","mode":"snapshot","notes":"nightlyrun","store":"D:\\VMs"})";
    const std::string check_line = "backup-verify {" + in + R"(,"store":"D:\\VMs"})";
    const std::string protect_line = "backup-protect {" + in + R"(,"protect":true,"store":"D:\\VMs"})";
    const std::string delete_line = "backup-delete {" + in + R"(,"store":"D:\\VMs"})";
    const std::string restore_line = "backup-restore {" + in + R"(,"name":"web2","storage":null,"store":"D:\\VMs"})";
    EXPECT_EQ(sent,
        (std::vector<std::string> { made_line, made_line, check_line, check_line, protect_line, protect_line,
            delete_line, delete_line, restore_line, restore_line, check_line }));

    const auto log = read_file(home.data_dir() / "audit.log");
    for (const auto& [target, operation, outcome] : std::vector<std::tuple<std::string, std::string, std::string>> {
             { guest, "backup to D:\\\\VMs (snapshot)", "ok" },
             { "backup " + backup + " in D:\\\\VMs", "backup verify", "ok" },
             { "backup " + backup + " in D:\\\\VMs", "backup protect", "ok" },
             { "backup " + backup + " in D:\\\\VMs", "backup delete", "ok" },
             { "new guest web2 on HV01", "restore of backup " + backup + " in D:\\\\VMs", "ok" },
             { "backup " + backup + " in D:\\\\VMs", "backup verify",
                 "failed: the backup is damaged: it lists no files" } }) {
        SCOPED_TRACE(operation);
        for (const auto& stage : { std::string("asked"), outcome })
            EXPECT_NE(log.find(fmt::format(
                          "\"target\":\"{}\",\"operation\":\"{}\",\"outcome\":\"{}\"", target, operation, stage)),
                std::string::npos)
                << log;
    }
}

// A backup or a restore runs on a session of its own; its PowerShell ending after the script
// went, silent or with its error records, leaves the outcome unknown, and it is told and
// audited so.
TEST_F(HypervCheckpointsAndBackups, AJobWhosePowerShellEndsUnansweredMayHaveBeenMade)
{
    const std::string guest = "HV01/vm/" + k_backed_up_web;
    const std::string ended = "cannot reach the server: the Hyper-V host's PowerShell ended (exit code 1) before it "
                              "answered";
    const std::string crashed = ended
        + ": Start-VM : 'web' failed to start.; Synthetic SCSI Controller (Instance ID "
          "6F2A1B3C-0D4E-4F5A-8B6C-7D8E9F0A1B2C): Failed to Power on with Error 'General access denied error'";
    const struct {
        const char* script;
        const char* cue;
        std::vector<std::string> args;
        std::string target;
        std::string operation;
        std::string words;
    } cases[] = {
        { "backup-create", "ended", { "backups", "hv", "create", "web", "--to", "D:\\VMs" }, guest,
            "backup to D:\\\\VMs (snapshot)", ended },
        { "backup-create", "crash", { "backups", "hv", "create", "web", "--to", "D:\\VMs" }, guest,
            "backup to D:\\\\VMs (snapshot)", crashed },
        { "backup-restore", "ended",
            { "backups", "hv", "--store", "D:\\VMs", "restore", "web-20261216-101500", "--as", "web-back" },
            "new guest web-back on HV01", "restore of backup web-20261216-101500 in D:\\\\VMs", ended },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.script) + " " + row.cue);
        host->cue(row.script, row.cue);
        const auto cut = cli(row.args);
        EXPECT_EQ(cut.status, 1);
        const std::string told = row.words + "; the change may have been made";
        // The task's own state; the message and the audit say what it means for the change.
        EXPECT_NE(cut.out.find(": outcome unknown: " + row.words), std::string::npos) << cut.out;
        EXPECT_EQ(cut.err, "stallwick-cli: " + told + "\n");
        const auto log = read_file(home.data_dir() / "audit.log");
        EXPECT_NE(log.find(fmt::format("\"target\":\"{}\",\"operation\":\"{}\",\"outcome\":\"outcome unknown: {}\"",
                      row.target, row.operation, told)),
            std::string::npos)
            << log;
    }
}

// A first stop while a backup's job runs on the host ends the wait at once; the backup was sent
// and goes on there, which is told and audited with the task that runs it.
TEST_F(HypervCheckpointsAndBackups, AStopWhileTheBackupRunsSaysItMayStillBeMade)
{
    const std::string guest = "HV01/vm/" + k_backed_up_web;
    for (const int signal : { SIGINT, SIGTERM }) {
        SCOPED_TRACE(strsignal(signal));
        // The host takes the backup and never answers.
        host->cue("backup-create", "hang");
        CliOptions options;
        options.environment.emplace("USER", "tester");
        options.environment.emplace("STALLWICK_SSH", host->ssh_wrapper().string());
        options.interrupt_signal = signal;
        std::optional<std::chrono::steady_clock::time_point> stopped_at;
        const auto backups_sent = [this] {
            return std::ranges::count_if(
                host->scripts_run(), [](const std::string& line) { return line.starts_with("backup-create "); });
        };
        const auto before = backups_sent();
        options.interrupt_when = [&](const CliRun&) {
            if (backups_sent() == before)
                return false;
            stopped_at = std::chrono::steady_clock::now();
            return true;
        };
        const auto stopped = home.run({ "backups", "hv", "create", "web", "--to", "D:\\VMs" }, options);
        const auto ended_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(stopped_at) << "the backup never reached the host: " << stopped.err;
        EXPECT_EQ(stopped.signal, signal) << stopped.err;
        // Without the stop the wait goes on for the backup's whole time limit.
        EXPECT_LT(ended_at - *stopped_at, std::chrono::seconds(5));
        const std::string told = "stopped while waiting for backup to D:\\VMs (snapshot) on " + guest
            + "; the change was sent and may still be made on the host (task stallwick-1)";
        EXPECT_EQ(stopped.err, "stallwick-cli: " + told + "\n");
        const auto log = read_file(home.data_dir() / "audit.log");
        // The audit log is JSON: its back slashes come doubled.
        const auto line = fmt::format(R"("target":"{}","operation":{},"outcome":{})", guest,
            nlohmann::json("backup to D:\\VMs (snapshot)").dump(), nlohmann::json("outcome unknown: " + told).dump());
        EXPECT_NE(log.find(line), std::string::npos) << log;
        // The next run's lines are its own.
        std::filesystem::remove(home.data_dir() / "audit.log");
    }
}

// A stopped guest of the Hyper-V host goes to the demo lab: its disk comes off the host over
// the real sftp and is turned from vhdx into qcow2 by qemu-img on the way; nothing of it stays
// in this computer's folder for passing files through.
TEST_F(HypervCheckpointsAndBackups, CopyToTheDemoLab)
{
    auto serving = host->serve_files();
    ASSERT_TRUE(serving) << serving.error();
    if (!stallwick::testing::program_on_path("qemu-img"))
        GTEST_SKIP() << "qemu-img is not installed (package qemu-utils)";
    home.add_demo_connections();
    const auto disk = host->drive() / "VMs" / "db.vhdx";
    std::filesystem::create_directories(disk.parent_path());
    const auto made = run_program(
        { "qemu-img", "create", "-q", "-f", "vhdx", disk.string(), "8M" }, { { "PATH", std::getenv("PATH") } });
    ASSERT_EQ(made.status, 0) << made.err;
    const auto size = std::filesystem::file_size(disk);
    host->answer("disk-lookup", fmt::format("SWJSON:{{\"path\":\"C:\\\\VMs\\\\db.vhdx\",\"size\":{}}}\n", size));

    const auto copied = cli({ "copy-to", "hv", "db", "lab", "--name", "back", "--store", "local", "--node", "alpha" });
    ASSERT_EQ(copied.status, 0) << copied.err;
    EXPECT_TRUE(copied.out.starts_with("Made guest ")) << copied.out;
    EXPECT_NE(copied.out.find(" on lab. The original on hv is as it was."), std::string::npos) << copied.out;
    const std::string looked_up = R"(disk-lookup {"id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","slot":"scsi0-0"})";
    const auto ran = host->scripts_run();
    EXPECT_EQ(std::count(ran.begin(), ran.end(), looked_up), 1);
    const auto log = host->log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "sftp"), 1);
    // The host keeps its disk; this computer keeps nothing of the copy.
    EXPECT_EQ(std::filesystem::file_size(disk), size);
    const auto transfer = home.folder() / "xdg-data" / "stallwick" / "transfer";
    EXPECT_TRUE(!std::filesystem::exists(transfer) || std::filesystem::is_empty(transfer));
}

// The demo lab's stopped database goes to the Hyper-V host: its disk is turned into vhdx by
// qemu-img, sent over the real sftp through its part file, and becomes the disk of a new guest;
// the image passed through is removed from the host's folder afterwards.
TEST_F(HypervCheckpointsAndBackups, CopyFromTheDemoLab)
{
    auto serving = host->serve_files();
    ASSERT_TRUE(serving) << serving.error();
    const auto qemu_img = stallwick::testing::program_on_path("qemu-img");
    if (!qemu_img)
        GTEST_SKIP() << "qemu-img is not installed (package qemu-utils)";
    home.add_demo_connections();
    std::filesystem::create_directories(host->drive() / "VMs");
    host->answer("storages",
        R"(SWJSON:{"host":"HV01","items":[{"default":true,"free":214748364800,"exists":true,"size":536870912000,"path":"C:\\VMs","fs":"NTFS"}]})"
        "\n");
    // The demo lab's practice disk is a few plain bytes, whatever the lab calls it: qemu-img,
    // watched on its way, turns it from raw into the host's format.
    const auto tools = home.folder() / "tools";
    std::filesystem::create_directories(tools);
    ASSERT_TRUE(stallwick::testing::write_file(tools / "qemu-img",
        fmt::format(
            "#!/bin/sh\necho \"$@\" >> '{0}'\nexec '{1}' \"$@\"\n", (tools / "ran").string(), qemu_img->string())));
    std::filesystem::permissions(tools / "qemu-img", std::filesystem::perms::owner_all);
    CliOptions options;
    options.environment.emplace("USER", "tester");
    options.environment.emplace("STALLWICK_SSH", host->ssh_wrapper().string());
    options.environment["PATH"] = tools.string() + ":" + std::getenv("PATH");

    const auto copied = home.run(
        { "copy-to", "lab", "database", "hv", "--name", "copied", "--store", "C:\\VMs", "--node", "HV01" }, options);
    ASSERT_EQ(copied.status, 0) << copied.err;
    EXPECT_TRUE(copied.out.starts_with("Made guest ")) << copied.out;
    EXPECT_NE(copied.out.find(" on hv. The original on lab is as it was."), std::string::npos) << copied.out;
    EXPECT_NE(read_file(tools / "ran").find("convert -f raw -O vhdx -o subformat=dynamic "), std::string::npos)
        << read_file(tools / "ran");

    std::vector<std::string> sent;
    for (const auto& line : host->scripts_run()) {
        if (line.starts_with("disk-take-in") || line.starts_with("part-finish") || line.starts_with("image-remove")
            || line == "sftp")
            sent.push_back(line);
    }
    ASSERT_EQ(sent.size(), 4u) << joined(sent);
    EXPECT_TRUE(sent[0].starts_with(R"(disk-take-in {"name":"copied.vhdx","size":)")) << sent[0];
    EXPECT_EQ(sent[1], "sftp");
    EXPECT_TRUE(sent[2].starts_with(R"(part-finish {"final":"C:\\VMs\\copied.vhdx","keep":true,)")) << sent[2];
    EXPECT_EQ(sent[3], R"(image-remove {"path":"C:\\VMs\\copied.vhdx"})");
    std::string created;
    for (const auto& line : host->scripts_run()) {
        if (line.starts_with("guest-new "))
            created = line;
    }
    EXPECT_NE(created.find(R"("disks":["C:\\VMs\\copied.vhdx"])"), std::string::npos) << created;
    // Nothing of the copy is left in the host's folder or on this computer.
    EXPECT_TRUE(std::filesystem::is_empty(host->drive() / "VMs"));
    const auto transfer = home.folder() / "xdg-data" / "stallwick" / "transfer";
    EXPECT_TRUE(!std::filesystem::exists(transfer) || std::filesystem::is_empty(transfer));
}

} // namespace
} // namespace stallwick::cli::testing
