// Changes on a saved Hyper-V connection end to end, against the stand-in PowerShell host
// behind a loopback sshd: a guest made, edited, cloned and deleted, a disk added, grown, moved
// and removed, a card added and removed, a CD put in and taken out, and a CD image copied over
// real sftp; in table and JSON form, each checked by the script and arguments the host got
// and by its lines in the audit log.

#include "cli/tests/hyperv_host_test.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>

namespace stallwick::cli::testing {
namespace {

namespace fs = std::filesystem;

const std::string k_changed_web = "6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c";
const std::string k_target = "HV01/vm/" + k_changed_web;
const std::string k_db = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class HypervChanges : public HypervHostTest {
protected:
    // The change as a table: its report and the guest's state read afterwards; then the script
    // line the host got last.
    void expect_change(const std::vector<std::string>& args, const std::string& report, const std::string& script)
    {
        SCOPED_TRACE(joined(args));
        const auto run = cli(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, report);
        EXPECT_EQ(last_change(), script);
    }

    // The last script run that is not a read.
    std::string last_change() const
    {
        const auto run = host->scripts_run();
        for (auto line = run.rbegin(); line != run.rend(); ++line) {
            if (!line->starts_with("guests ") && !line->starts_with("probe ") && !line->starts_with("hardware ")
                && !line->starts_with("host-check "))
                return *line;
        }
        return {};
    }

    std::string audit() const { return read_file(home.data_dir() / "audit.log"); }
};

TEST_F(HypervChanges, AGuestIsMadeEditedClonedAndDeleted)
{
    // The host lists the new guest once it is made: its more cards are added to it by id.
    const std::string recorded = host->answer_of("guests");
    auto guests = nlohmann::json::parse(recorded.substr(recorded.find(':') + 1));
    guests["guests"].push_back(
        { { "id", "9C0E7A52-1B2C-4D3E-8F40-5A6B7C8D9E0F" }, { "name", "web2" }, { "state", "Off" }, { "cpus", 2 },
            { "mem", 0 }, { "mem_max", 1050673152 }, { "disk", 42949672960 }, { "uptime", 0 }, { "cpu", 0 },
            { "notes", "made by a test" }, { "status", "Operating normally" }, { "replication", "Disabled" } });
    host->answer("guests", "SWJSON:" + guests.dump() + "\n");
    const auto made
        = cli({ "create", "hv", "vm", "--name", "web2", "--cpus", "2", "--memory", "1001M", "--disk", "40G", "--store",
            "D:\\VMs", "--network", "LAN", "--extra-network", "Lab", "--uefi", "--description", "made by a test" });
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out,
        "create vm (2 cpus, 1001.0 MiB memory, 40.0 GiB disk on D:\\VMs), and 0 more disks, 1 more network cards "
        "(new guest web2 on HV01): done\n");
    // The core adds the more cards itself, once the guest is there.
    const auto made_lines = host->scripts_run();
    EXPECT_NE(std::ranges::find(made_lines,
                  R"(guest-new {"autostart":false,"cpus":2,"disks":[],"gen":2,"iso":null,"memory":1050673152,)"
                  R"("more_disks":[],"more_switches":[],"name":"web2","notes":"made by a test","os":"linux",)"
                  R"("size":42949672960,"start":false,"store":"D:\\VMs","switch":"LAN"})"),
        made_lines.end());
    EXPECT_EQ(last_change(), R"(card-add {"id":"9c0e7a52-1b2c-4d3e-8f40-5a6b7c8d9e0f","switch":"Lab"})");

    expect_change({ "edit", "hv", "web", "--name", "web3", "--cpus", "4", "--boot", "net0,scsi0-0" },
        "change settings: name web3, 4 cpus, start from net0, scsi0-0 on " + k_target + ": done\n" + k_target
            + " is now running.\n",
        R"(guest-edit {"boot":["net0","scsi0-0"],"cpus":4,"id":")" + k_changed_web + R"(","name":"web3"})");

    // In JSON: the finished task of the clone, as the provider recorded it.
    const auto cloned = cli({ "-o", "json", "clone", "hv", "web", "--name", "web-copy" });
    EXPECT_EQ(cloned.status, 0) << cloned.err;
    const auto got = nlohmann::json::parse(cloned.out, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << cloned.out;
    EXPECT_EQ(got["task"]["kind"], "clone") << got;
    EXPECT_EQ(got["task"]["target"], k_changed_web);
    EXPECT_EQ(got["task"]["state"]["state"], "ok");
    EXPECT_EQ(got["task"]["user"], "root@127.0.0.1 (SSH)");
    EXPECT_EQ(last_change(), R"(guest-clone {"id":")" + k_changed_web + R"(","name":"web-copy"})");

    // Deleting needs --yes; without it nothing reaches the host.
    const auto unconfirmed = cli({ "delete", "hv", "db" });
    EXPECT_EQ(unconfirmed.status, 3);
    EXPECT_EQ(last_change(), R"(guest-clone {"id":")" + k_changed_web + R"(","name":"web-copy"})");
    const auto deleted = cli({ "delete", "hv", "db", "--yes" });
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    // The stand-in's guest list still shows the guest afterwards.
    EXPECT_EQ(deleted.out,
        "delete guest and its disks on HV01/vm/" + k_db + ": done\nHV01/vm/" + k_db + " is now stopped.\n");
    EXPECT_EQ(last_change(), R"(guest-delete {"disks":true,"id":")" + k_db + "\"}");

    // A refusal of the host's is told as it came, and a template is refused before asking.
    host->answer("guest-clone",
        R"(SWERR:{"message":"SW[refused] web must be stopped (turned off, not saved or paused) to be copied","category":"","id":""})"
        "\n");
    const auto refused = cli({ "clone", "hv", "web", "--name", "web-copy" });
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
        "stallwick-cli: the server refused: web must be stopped (turned off, not saved or paused) to be copied\n");

    const auto log = audit();
    for (const auto& line :
        { std::string(
              R"x("target":"new guest web2 on HV01","operation":"create vm (2 cpus, 1001.0 MiB memory, 40.0 GiB disk on D:\\VMs)","outcome":"ok")x"),
            fmt::format(R"("target":"{}","operation":"clone as web-copy","outcome":"ok")", k_target),
            fmt::format(
                R"("target":"{}","operation":"clone as web-copy","outcome":"failed: the server refused: web must)",
                k_target) }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(HypervChanges, DisksCardsAndCds)
{
    const std::string running = k_target + " is now running.\n";
    expect_change({ "disks", "hv", "web", "add", "--store", "D:\\VMs", "--size", "8G" },
        "add a 8.0 GiB disk on D:\\VMs on " + k_target + ": done\n" + running,
        R"(disk-add {"id":")" + k_changed_web + R"(","size":8589934592,"store":"D:\\VMs"})");
    expect_change({ "disks", "hv", "web", "grow", "scsi0-0", "--to", "64G" },
        "grow disk scsi0-0 to 64.0 GiB on " + k_target + ": done\n" + running,
        R"(disk-grow {"id":")" + k_changed_web + R"(","size":68719476736,"slot":"scsi0-0"})");
    expect_change({ "disks", "hv", "web", "move", "scsi0-0", "--to", "E:\\Fast" },
        "move disk scsi0-0 to E:\\Fast on " + k_target + ": done\n" + running,
        R"(disk-move {"id":")" + k_changed_web + R"(","slot":"scsi0-0","store":"E:\\Fast"})");
    expect_change({ "disks", "hv", "web", "remove", "scsi0-1", "--yes" },
        "take disk scsi0-1 off, keeping what is on it on " + k_target + ": done\n" + running,
        R"(disk-remove {"delete":false,"id":")" + k_changed_web + R"(","slot":"scsi0-1"})");
    expect_change({ "cards", "hv", "web", "add", "--network", "Lab" },
        "add a network card on Lab on " + k_target + ": done\n" + running,
        R"(card-add {"id":")" + k_changed_web + R"(","switch":"Lab"})");
    expect_change({ "cards", "hv", "web", "remove", "net0", "--yes" },
        "remove network card net0 on " + k_target + ": done\n" + running,
        R"(card-remove {"id":")" + k_changed_web + R"(","slot":"net0"})");
    expect_change({ "cd", "hv", "web", "insert", "D:\\VMs\\iso\\debian-12.iso" },
        "put CD D:\\VMs\\iso\\debian-12.iso in on " + k_target + ": done\n" + running,
        R"(cd-set {"id":")" + k_changed_web + R"(","iso":"D:\\VMs\\iso\\debian-12.iso"})");

    const auto ejected = cli({ "-o", "json", "cd", "hv", "web", "eject" });
    EXPECT_EQ(ejected.status, 0) << ejected.err;
    const auto got = nlohmann::json::parse(ejected.out, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << ejected.out;
    EXPECT_EQ(got["task"]["kind"], "change CD") << got;
    EXPECT_EQ(got["task"]["state"]["state"], "ok");
    EXPECT_EQ(last_change(), R"(cd-set {"id":")" + k_changed_web + R"(","iso":null})");

    // A slot that is no slot is refused before the host is asked.
    const auto before = host->scripts_run().size();
    const auto refused = cli({ "disks", "hv", "web", "grow", "sata0-0", "--to", "64G" });
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
        "stallwick-cli: \"sata0-0\" is not a disk, CD drive or network card of a Hyper-V guest "
        "(such as scsi0-1 or net0)\n");
    const auto after = host->scripts_run();
    for (auto line = after.begin() + static_cast<std::ptrdiff_t>(before); line != after.end(); ++line)
        EXPECT_FALSE(line->starts_with("disk-grow ")) << *line;

    const auto log = audit();
    for (const auto& operation : { "add a 8.0 GiB disk on D:\\\\VMs", "move disk scsi0-0 to E:\\\\Fast",
             "remove network card net0", "take the CD out" }) {
        const auto line = fmt::format(R"("target":"{}","operation":"{}","outcome":"ok")", k_target, operation);
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(HypervChanges, ACdImageIsCopiedToTheHostOverSftp)
{
    auto served = host->serve_files();
    ASSERT_TRUE(served) << served.error();
    fs::create_directories(host->drive() / "VMs" / "ISO");
    const auto image = home.folder() / "debian-13.iso";
    const std::string content(1'500'000, 'c');
    ASSERT_TRUE(stallwick::testing::write_file(image, content));
    const auto added = cli({ "media", "hv", "--add", image.string(), "--store", "C:\\VMs" });
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, "add CD image debian-13.iso (storage C:\\VMs on HV01): done\n");
    EXPECT_EQ(read_file(host->drive() / "VMs" / "ISO" / "debian-13.iso"), content);
    EXPECT_FALSE(fs::exists(host->drive() / "VMs" / "ISO" / "debian-13.iso.swpart"));
    EXPECT_EQ(last_change(),
        R"(part-finish {"final":"C:\\VMs\\ISO\\debian-13.iso","keep":true,"part":"C:\\VMs\\ISO\\debian-13.iso.swpart","size":1500000})");
    EXPECT_NE(audit().find(R"("operation":"add CD image debian-13.iso","outcome":"ok")"), std::string::npos) << audit();
}

// A CD image copy stopped from outside once sftp has begun to write its part file on the host
// (the host takes the first MiB, then answers no more): the part file goes before the program
// ends by the signal, the message says so, and the copy asked again works.
TEST_F(HypervChanges, AStoppedCdImageCopyRemovesItsPartFile)
{
    auto served = host->serve_files();
    ASSERT_TRUE(served) << served.error();
    const auto folder = host->drive() / "VMs" / "ISO";
    fs::create_directories(folder);
    host->answer("cd-image-add",
        R"(SWJSON:{"part":"C:\\VMs\\ISO\\up.iso.swpart","final":"C:\\VMs\\ISO\\up.iso"})"
        "\n");
    const auto image = home.folder() / "up.iso";
    const std::string content(4 << 20, 'u');
    ASSERT_TRUE(stallwick::testing::write_file(image, content));
    const auto part = folder / "up.iso.swpart.part";
    const auto arrived = [&] {
        std::error_code unknown;
        const auto size = fs::file_size(part, unknown);
        return !unknown && size > 0;
    };
    const std::vector<std::string> add { "media", "hv", "--add", image.string(), "--store", "C:\\VMs" };

    for (const int signal : { SIGTERM, SIGINT, SIGHUP }) {
        SCOPED_TRACE(strsignal(signal));
        host->cue("sftp", "hold 1048576");
        CliOptions options;
        options.environment.emplace("USER", "tester");
        options.environment.emplace("STALLWICK_SSH", host->ssh_wrapper().string());
        options.interrupt_signal = signal;
        bool seen = false;
        options.interrupt_when = [&](const CliRun&) { return seen = seen || arrived(); };
        const auto stopped = home.run(add, options);
        ASSERT_TRUE(seen) << stopped.err;
        EXPECT_EQ(stopped.signal, signal) << stopped.err;
        EXPECT_EQ(stopped.out, "");
        EXPECT_EQ(stopped.err,
            "stallwick-cli: stopped while the file was sent to 127.0.0.1; what had arrived of it was removed from "
            "127.0.0.1\n");
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(folder))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string> {});
        EXPECT_EQ(last_change(),
            R"(part-finish {"final":"C:\\VMs\\ISO\\up.iso","keep":false,"part":"C:\\VMs\\ISO\\up.iso.swpart","size":4194304})");
        EXPECT_NE(
            audit().find(R"("operation":"add CD image up.iso","outcome":"failed: stopped while the file was sent)"),
            std::string::npos)
            << audit();
    }

    const auto again = cli(add);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(read_file(folder / "up.iso") == content);
}

} // namespace
} // namespace stallwick::cli::testing
