// Every change command on a libvirt connection end to end, against the real QEMU daemon on
// this computer: a guest is made from our own domain document, changed, powered through
// each state, snapshotted and rolled back, given and relieved of disks, cards and CDs,
// copied and deleted; each report is the one the change runner writes after following the
// change's task, and each change leaves its lines in the audit log.

#include "cli/tests/e2e_run.hpp"
#include "platform/text.hpp"
#include "remote/tests/login_sshd.hpp"
#include "testing/libvirtd_peer.hpp"
#include "testing/peer_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>

namespace stallwick::cli::testing {
namespace {

namespace fs = std::filesystem;
using stallwick::remote::testing::LoginSshd;
using stallwick::testing::LibvirtdPeer;

class LibvirtChangesOnQemu : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = LibvirtdPeer::why_unavailable())
            GTEST_SKIP() << why.value();
        if (!stallwick::testing::program_on_path("genisoimage"))
            GTEST_SKIP() << "genisoimage is not installed (package genisoimage)";
        auto started = LibvirtdPeer::start();
        ASSERT_TRUE(started) << started.error();
        daemon = std::move(*started);
        auto made_images = daemon->make_pool("swimages");
        ASSERT_TRUE(made_images) << made_images.error();
        images = *made_images;
        auto made_fast = daemon->make_pool("swfast");
        ASSERT_TRUE(made_fast) << made_fast.error();
        fast = *made_fast;

        // Two CD images, one named beyond ASCII, in the images pool.
        const auto content = home.folder() / "cd";
        fs::create_directories(content);
        std::ofstream(content / "hello.txt") << "hello\n";
        rescue = (images / "rescue.iso").string();
        ASSERT_TRUE(stallwick::testing::run_program(
            { "genisoimage", "-quiet", "-o", rescue, "-V", "RESCUE", content.string() }));
        umlaut = (images / "\xc3\x84rger's.iso").string();
        fs::copy_file(rescue, umlaut);
        ASSERT_TRUE(daemon->virsh({ "pool-refresh", "swimages" }));
        auto name = daemon->virsh({ "hostname" });
        ASSERT_TRUE(name) << name.error();
        host = std::string(text::trim_ascii_space(*name));

        const auto saved = cli({ "connections", "add", "kvm", "--provider", "libvirt", "--host", "localhost", "--uri",
            LibvirtdPeer::uri(), "--writable" });
        ASSERT_EQ(saved.status, 0) << saved.err;
    }

    CliRun cli(std::vector<std::string> args) const
    {
        CliOptions options;
        options.time_limit = std::chrono::seconds(300);
        return home.run(args, options);
    }

    nlohmann::json json(std::vector<std::string> args) const
    {
        args.insert(args.begin(), { "-o", "json" });
        const auto run = cli(args);
        EXPECT_EQ(run.status, 0) << joined(args) << ": " << run.err;
        return nlohmann::json::parse(run.out, nullptr, false);
    }

    // A change on the guest, and the report after following it: "<what> on <guest>: done",
    // then the state the guest was read in afterwards (none for a deleted guest).
    void expect_change(const std::vector<std::string>& args, const std::string& what,
        const std::optional<std::string>& state, const std::string& guest_id) const
    {
        SCOPED_TRACE(joined(args));
        const auto target = fmt::format("{}/vm/{}", host, guest_id);
        const auto run = cli(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        auto expected = fmt::format("{} on {}: done\n", what, target);
        if (state)
            expected += fmt::format("{} is now {}.\n", target, *state);
        EXPECT_EQ(run.out, expected);
    }

    void expect_refusal(const std::vector<std::string>& args, const std::string& error) const
    {
        SCOPED_TRACE(joined(args));
        const auto run = cli(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "stallwick-cli: " + error + "\n");
    }

    std::string guest_id(const std::string& name) const
    {
        for (const auto& guest : json({ "guests", "kvm" })) {
            if (guest["name"] == name)
                return guest["guest"]["id"];
        }
        ADD_FAILURE() << "no guest " << name;
        return {};
    }

    std::unique_ptr<LibvirtdPeer> daemon;
    CliHome home;
    fs::path images;
    fs::path fast;
    std::string rescue;
    std::string umlaut;
    std::string host;
};

TEST_F(LibvirtChangesOnQemu, EveryChangeOfAGuestsLife)
{
    // CD images keep their names as they are, also beyond ASCII.
    const auto media = json({ "media", "kvm" });
    ASSERT_EQ(media.size(), 2u) << media;
    EXPECT_EQ(media[0]["id"], rescue);
    EXPECT_EQ(media[1]["id"], umlaut);
    EXPECT_EQ(media[1]["name"], "\xc3\x84rger's.iso");

    const auto made = cli({ "create", "kvm", "vm", "--name", "swweb", "--disk", "64M", "--store", "swimages",
        "--memory", "64M", "--network", "user", "--iso", rescue, "--description", "made by a test" });
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out,
        fmt::format(
            "create vm (1 cpus, 64.0 MiB memory, 64.0 MiB disk on swimages) (new guest swweb on {}): done\n", host));
    EXPECT_TRUE(fs::exists(images / "swweb.qcow2"));
    const auto id = guest_id("swweb");
    ASSERT_FALSE(id.empty());
    expect_refusal({ "create", "kvm", "vm", "--name", "swweb", "--disk", "64M", "--store", "swimages" },
        "the server refused: there is already a guest called swweb");

    expect_change({ "edit", "kvm", "swweb", "--cpus", "2", "--memory", "128M", "--description", "changed", "--boot",
                      "cdrom,hd", "--cpu-type", "default", "--autostart", "on" },
        "change settings: description, 2 cpus, memory 128.0 MiB, start with host on, cpu type default, start from "
        "cdrom, hd",
        "stopped", id);
    const auto hardware = json({ "disks", "kvm", "swweb" });
    EXPECT_EQ(hardware["cpus"], 2);
    EXPECT_EQ(hardware["memory"], 128ll << 20);
    EXPECT_EQ(hardware["description"], "changed");
    EXPECT_EQ(hardware["autostart"], true);
    EXPECT_EQ(hardware["boot"], nlohmann::json::parse(R"(["cdrom", "hd"])"));

    // Power through each state; a guest without a system ignores the request to shut down.
    expect_change({ "power", "kvm", "swweb", "start" }, "start", "running", id);
    expect_refusal({ "snapshots", "kvm", "swweb", "create", "live" },
        "swweb is running, and libvirt keeps the running memory in a snapshot of a running guest. Tick \"include "
        "the running memory\", or shut the guest down first");
    expect_change({ "power", "kvm", "swweb", "suspend" }, "suspend", "paused", id);
    expect_change({ "power", "kvm", "swweb", "resume" }, "resume", "running", id);
    expect_change({ "power", "kvm", "swweb", "reboot" }, "reboot", "running", id);
    const auto asked = cli({ "power", "kvm", "swweb", "shutdown" });
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_TRUE(asked.out.starts_with(fmt::format("shutdown on {}/vm/{}: done\n", host, id))) << asked.out;
    const auto stopped = json({ "power", "kvm", "swweb", "stop", "--yes" });
    EXPECT_EQ(stopped["task"]["kind"], "stop");
    EXPECT_EQ(stopped["task"]["state"]["state"], "ok");
    EXPECT_EQ(stopped["guest"]["state"]["state"], "stopped");

    // An internal snapshot of the qcow2 disk, rolled back and deleted.
    expect_change(
        { "snapshots", "kvm", "swweb", "create", "s1", "--description", "first" }, "snapshot create s1", "stopped", id);
    const auto snapshots = json({ "snapshots", "kvm", "swweb" });
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0]["name"], "s1");
    EXPECT_EQ(snapshots[0]["description"], "first");
    expect_change({ "snapshots", "kvm", "swweb", "rollback", "s1", "--yes" }, "snapshot rollback s1", "stopped", id);
    expect_change({ "snapshots", "kvm", "swweb", "delete", "s1", "--yes" }, "snapshot delete s1", "stopped", id);
    EXPECT_TRUE(json({ "snapshots", "kvm", "swweb" }).empty());

    // A disk added, grown, moved to the other pool and removed with its file.
    expect_change({ "disks", "kvm", "swweb", "add", "--store", "swimages", "--size", "32M" },
        "add a 32.0 MiB disk on swimages", "stopped", id);
    expect_change(
        { "disks", "kvm", "swweb", "grow", "vdb", "--to", "64M" }, "grow disk vdb to 64.0 MiB", "stopped", id);
    expect_refusal({ "disks", "kvm", "swweb", "grow", "vdb", "--to", "32M" },
        "vdb is 64.0 MiB already; a disk can only be made bigger");
    expect_change(
        { "disks", "kvm", "swweb", "move", "vdb", "--to", "swfast" }, "move disk vdb to swfast", "stopped", id);
    EXPECT_FALSE(fs::exists(images / "swweb-1.qcow2"));
    EXPECT_TRUE(fs::exists(fast / "swweb-1.qcow2"));
    const auto disks = json({ "disks", "kvm", "swweb" })["disks"];
    ASSERT_EQ(disks.size(), 3u) << disks;
    EXPECT_EQ(disks[1]["slot"], "vdb");
    EXPECT_EQ(disks[1]["volume"], (fast / "swweb-1.qcow2").string());
    EXPECT_EQ(disks[1]["store"], "swfast");
    EXPECT_EQ(disks[1]["size"], 64ll << 20);
    expect_change({ "disks", "kvm", "swweb", "remove", "vdb", "--delete", "--yes" },
        "remove disk vdb and delete what is on it", "stopped", id);
    EXPECT_FALSE(fs::exists(fast / "swweb-1.qcow2"));
    expect_refusal(
        { "disks", "kvm", "swweb", "remove", "sda", "--yes" }, "the server refused: sda is the CD drive, not a disk");

    // A second card, then taken out again.
    expect_change({ "cards", "kvm", "swweb", "add", "--network", "user" }, "add a network card on user", "stopped", id);
    const auto cards = json({ "cards", "kvm", "swweb" });
    ASSERT_EQ(cards.size(), 2u) << cards;
    const std::string added = cards[1]["slot"];
    expect_change({ "cards", "kvm", "swweb", "remove", added, "--yes" }, "remove network card " + added, "stopped", id);
    EXPECT_EQ(json({ "cards", "kvm", "swweb" }).size(), 1u);
    expect_refusal(
        { "cards", "kvm", "swweb", "add", "--network", "nowhere" }, "\"nowhere\" is not a network of this connection");

    // The CD out and another one in.
    expect_change({ "cd", "kvm", "swweb", "eject" }, "take the CD out", "stopped", id);
    EXPECT_TRUE(json({ "disks", "kvm", "swweb" })["disks"][1]["volume"].is_null());
    expect_change({ "cd", "kvm", "swweb", "insert", umlaut }, "put CD " + umlaut + " in", "stopped", id);
    EXPECT_EQ(json({ "disks", "kvm", "swweb" })["disks"][1]["volume"], umlaut);

    // A copy with its own disk, then both deleted with their disks.
    expect_change({ "clone", "kvm", "swweb", "--name", "swcopy" }, "clone as swcopy", "stopped", id);
    EXPECT_TRUE(fs::exists(images / "swcopy-vda.qcow2"));
    const auto copy = guest_id("swcopy");
    ASSERT_FALSE(copy.empty());
    EXPECT_NE(copy, id);
    expect_change({ "delete", "kvm", "swcopy", "--yes" }, "delete guest and its disks", std::nullopt, copy);
    EXPECT_FALSE(fs::exists(images / "swcopy-vda.qcow2"));
    expect_change({ "delete", "kvm", "swweb", "--yes" }, "delete guest and its disks", std::nullopt, id);
    EXPECT_FALSE(fs::exists(images / "swweb.qcow2"));
    EXPECT_TRUE(json({ "guests", "kvm" }).empty());

    // Each change was written down when asked and when done.
    const auto log = read_file(home.data_dir() / "audit.log");
    for (const auto& operation : { std::string("start"), std::string("stop"), std::string("snapshot rollback s1"),
             std::string("move disk vdb to swfast"), std::string("clone as swcopy") }) {
        SCOPED_TRACE(operation);
        const auto line
            = fmt::format("\"target\":\"{}/vm/{}\",\"operation\":\"{}\",\"outcome\":\"ok\"", host, id, operation);
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    EXPECT_NE(log.find(fmt::format("\"target\":\"new guest swweb on {}\",\"operation\":\"create vm (1 cpus, 64.0 MiB "
                                   "memory, 64.0 MiB disk on swimages)\",\"outcome\":\"ok\"",
                  host)),
        std::string::npos)
        << log;
}

// Two programs changing one guest at once, each reading the guest's description, changing it
// and defining it back: both changes are kept in every round. Before the guest's lock, one of
// two edits was lost in 7 of 8 rounds, and a card added beside an edit in 3 of 6, each
// answered as done.
TEST_F(LibvirtChangesOnQemu, TwoProgramsChangingOneGuestKeepBothChanges)
{
    ASSERT_TRUE(daemon->define_tiny_guest("swboth"));
    const auto id = guest_id("swboth");
    ASSERT_FALSE(id.empty());
    std::array<CliOptions, 2> options;
    options[0].time_limit = options[1].time_limit = std::chrono::seconds(300);
    const std::array<std::string, 2> cpu_types = { "host-model", "default" };
    const std::array<std::string, 2> boots = { "cdrom,hd", "network,hd" };
    const std::array<nlohmann::json, 2> boot_lists
        = { nlohmann::json::parse(R"(["cdrom", "hd"])"), nlohmann::json::parse(R"(["network", "hd"])") };
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const auto cpu_type = cpu_types[static_cast<std::size_t>(round % 2)];
        const auto boot = static_cast<std::size_t>((round / 2) % 2);
        const auto runs = run_two_at_once(home,
            { std::vector<std::string> { "edit", "kvm", "swboth", "--cpu-type", cpu_type },
                std::vector<std::string> { "edit", "kvm", "swboth", "--boot", boots[boot] } },
            options);
        for (const auto& run : runs)
            EXPECT_EQ(run.status, 0) << run.err;
        const auto hardware = json({ "disks", "kvm", "swboth" });
        EXPECT_EQ(hardware["cpu_type"], cpu_type);
        EXPECT_EQ(hardware["boot"], boot_lists[boot]);
    }
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const auto boot = static_cast<std::size_t>(round % 2);
        const auto runs = run_two_at_once(home,
            { std::vector<std::string> { "cards", "kvm", "swboth", "add", "--network", "user" },
                std::vector<std::string> { "edit", "kvm", "swboth", "--boot", boots[boot] } },
            options);
        for (const auto& run : runs)
            EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(json({ "cards", "kvm", "swboth" }).size(), static_cast<std::size_t>(round + 1));
        EXPECT_EQ(json({ "disks", "kvm", "swboth" })["boot"], boot_lists[boot]);
    }
    // The lock files are kept in the data folder, one per guest.
    std::vector<std::string> locks;
    for (const auto& entry : fs::directory_iterator(home.data_dir() / "guest-locks"))
        locks.push_back(entry.path().filename().string());
    EXPECT_EQ(locks, std::vector<std::string> { id + ".lock" });
}

// Two programs changing one guest at once, one on this computer and one over ssh to the same
// daemon: both routes meet one lock of the guest, so both changes are kept in every round. With
// a lock per route, a change answered as done was lost.
TEST_F(LibvirtChangesOnQemu, ChangesOverTwoRoutesToOneDaemonAreAllKept)
{
    if (auto why = LoginSshd::why_unavailable())
        GTEST_SKIP() << *why;
    auto sshd = LoginSshd::start();
    ASSERT_TRUE(sshd) << sshd.error();
    auto fingerprint = (*sshd)->host_key_fingerprint();
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    std::array<CliOptions, 2> options;
    options[0].time_limit = options[1].time_limit = std::chrono::seconds(300);
    options[1].environment["STALLWICK_SSH"] = (*sshd)->ssh_with_key().string();
    const auto saved = home.run({ "connections", "add", "kvm-ssh", "--provider", "libvirt", "--host", "127.0.0.1",
                                    "--port", std::to_string((*sshd)->port()), "--user", "root", "--fingerprint",
                                    *fingerprint, "--uri", LibvirtdPeer::uri(), "--writable" },
        options[1]);
    ASSERT_EQ(saved.status, 0) << saved.err;
    ASSERT_TRUE(daemon->define_tiny_guest("swroutes"));
    const auto id = guest_id("swroutes");
    ASSERT_FALSE(id.empty());
    const std::array<std::string, 2> cpu_types = { "host-model", "default" };
    const std::array<std::string, 2> boots = { "cdrom,hd", "network,hd" };
    const std::array<nlohmann::json, 2> boot_lists
        = { nlohmann::json::parse(R"(["cdrom", "hd"])"), nlohmann::json::parse(R"(["network", "hd"])") };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const auto cpu_type = cpu_types[static_cast<std::size_t>(round % 2)];
        const auto boot = static_cast<std::size_t>((round / 2) % 2);
        const auto runs = run_two_at_once(home,
            { std::vector<std::string> { "edit", "kvm", "swroutes", "--cpu-type", cpu_type },
                std::vector<std::string> { "edit", "kvm-ssh", "swroutes", "--boot", boots[boot] } },
            options);
        for (const auto& run : runs)
            EXPECT_EQ(run.status, 0) << run.err;
        const auto hardware = json({ "disks", "kvm", "swroutes" });
        EXPECT_EQ(hardware["cpu_type"], cpu_type);
        EXPECT_EQ(hardware["boot"], boot_lists[boot]);
    }
    std::vector<std::string> locks;
    for (const auto& entry : fs::directory_iterator(home.data_dir() / "guest-locks"))
        locks.push_back(entry.path().filename().string());
    EXPECT_EQ(locks, std::vector<std::string> { id + ".lock" });
}

// libvirtd killed once a disk move's copy is made, before the guest is changed to use it: the
// message names the copy left on the other pool and how to remove it, and the guest keeps its
// disk. A virsh of the test's own, first on PATH, kills the daemon as the move asks where the
// copy is.
TEST_F(LibvirtChangesOnQemu, ADiskMoveCutOffAfterItsCopyNamesTheCopyLeft)
{
    const auto made
        = cli({ "create", "kvm", "vm", "--name", "swmove", "--disk", "16M", "--store", "swimages", "--memory", "64M" });
    ASSERT_EQ(made.status, 0) << made.err;
    const auto tools = home.folder() / "tools";
    fs::create_directories(tools);
    const auto virsh = stallwick::testing::program_on_path("virsh");
    ASSERT_TRUE(virsh);
    const auto killed = home.folder() / "killed";
    ASSERT_TRUE(stallwick::testing::write_file(tools / "virsh",
        fmt::format("#!/bin/sh\n"
                    "case \" $* \" in *\" vol-path \"*)\n"
                    "  if [ ! -e '{0}' ]; then\n"
                    "    : > '{0}'\n"
                    "    pid=$(cat '{1}')\n"
                    "    if [ \"$(cat /proc/$pid/comm)\" = libvirtd ]; then\n"
                    "      kill -9 \"$pid\"\n"
                    "      while [ -e /proc/$pid ] && ! grep -q '^State:.*Z' /proc/$pid/status; do sleep 0.01; done\n"
                    "    fi\n"
                    "  fi ;;\n"
                    "esac\n"
                    "exec '{2}' \"$@\"\n",
            killed.string(), (daemon->folder() / "libvirtd.pid").string(), virsh->string())));
    fs::permissions(tools / "virsh", fs::perms::owner_all);
    CliOptions options;
    options.environment["PATH"] = tools.string() + ":" + std::getenv("PATH");
    options.time_limit = std::chrono::seconds(300);

    const auto moved = home.run({ "disks", "kvm", "swmove", "move", "vda", "--to", "swfast" }, options);
    EXPECT_EQ(moved.status, 1) << moved.out;
    EXPECT_TRUE(fs::exists(killed));
    EXPECT_NE(moved.err.find(". Left on the host, as libvirt could not be asked to remove it: disk vda's copy "
                             "swmove.qcow2 on the pool swfast; remove it once libvirt answers again, with: virsh "
                             "vol-delete --pool swfast swmove.qcow2"),
        std::string::npos)
        << moved.err;

    daemon->kill_daemon();
    auto again = daemon->start_daemon_again();
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(fs::exists(fast / "swmove.qcow2"));
    const auto disks = json({ "disks", "kvm", "swmove" })["disks"];
    ASSERT_FALSE(disks.empty()) << disks;
    EXPECT_EQ(disks[0]["volume"], (images / "swmove.qcow2").string());
}

TEST_F(LibvirtChangesOnQemu, CdImagesAreCopiedOntoAPool)
{
    const auto image = home.folder() / "tools.iso";
    fs::copy_file(rescue, image);
    const auto added = cli({ "media", "kvm", "--add", image.string(), "--store", "swfast" });
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, fmt::format("add CD image tools.iso (storage swfast on {}): done\n", host));
    EXPECT_EQ(stallwick::testing::read_file(fast / "tools.iso"), stallwick::testing::read_file(rescue));
    const auto again = cli({ "media", "kvm", "--add", image.string(), "--store", "swfast" });
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "stallwick-cli: the server refused: tools.iso is already on swfast\n");
}

} // namespace
} // namespace stallwick::cli::testing
