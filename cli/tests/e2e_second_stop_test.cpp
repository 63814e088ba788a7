// Changes on the real QEMU daemon stopped twice from outside: the first stop's clean-up is
// under way (its virsh or ssh held by a stand-in of the test's own) when the second comes. The
// program then kills every child it started at once, ssh's connection master too, names in one
// line what the clean-up had not removed yet, audits the change as having no known outcome,
// and ends by the second signal.

#include "cli/tests/e2e_run.hpp"
#include "platform/text.hpp"
#include "remote/tests/login_sshd.hpp"
#include "testing/libvirtd_peer.hpp"
#include "testing/peer_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace stallwick::cli::testing {
namespace {

namespace fs = std::filesystem;
using stallwick::remote::testing::LoginSshd;
using stallwick::testing::LibvirtdPeer;

// The live processes (not zombies) whose command line mentions `text`.
std::vector<std::string> live_processes_naming(const std::string& text)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "cmdline");
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(text) != std::string::npos && !stallwick::testing::has_ended(std::stoi(name)))
            found.push_back(name + ": " + line);
    }
    return found;
}

// Waits, at most a generous while, until no live process mentions `text`; gives those that do.
std::vector<std::string> processes_left_naming(const std::string& text)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto found = live_processes_naming(text);
    while (!found.empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        found = live_processes_naming(text);
    }
    return found;
}

// Waits, at most a generous while, for each pid to have ended; gives those still there.
std::vector<pid_t> pids_still_running(const std::vector<pid_t>& pids)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<pid_t> left;
    do {
        left.clear();
        for (const pid_t pid : pids) {
            if (!stallwick::testing::has_ended(pid))
                left.push_back(pid);
        }
        if (left.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < give_up);
    for (const pid_t pid : left)
        ::kill(pid, SIGKILL);
    return left;
}

std::vector<std::string> volume_files_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void write_stand_in(const fs::path& path, const std::string& body)
{
    ASSERT_TRUE(stallwick::testing::write_file(path, body));
    fs::permissions(path, fs::perms::owner_all);
}

// The held step of a stand-in: it writes its own pid and that of a child it starts in its
// group into `pids`, says so by `marker`, and waits for both to be killed.
std::string hold_with_child(const fs::path& pids, const fs::path& marker)
{
    return fmt::format("sleep 3600 & echo \"$$ $!\" > '{0}'; : > '{1}'; wait", pids.string(), marker.string());
}

std::vector<pid_t> pids_written_in(const fs::path& file)
{
    std::ifstream in(file);
    std::vector<pid_t> pids;
    for (pid_t pid = 0; in >> pid;)
        pids.push_back(pid);
    return pids;
}

class StoppedAgainOnQemu : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = LibvirtdPeer::why_unavailable())
            GTEST_SKIP() << *why;
        auto started = LibvirtdPeer::start();
        ASSERT_TRUE(started) << started.error();
        daemon = std::move(*started);
        auto made = daemon->make_pool("swagainimages");
        ASSERT_TRUE(made) << made.error();
        images = *made;
        fs::create_directories(tools());
    }

    fs::path tools() const { return home.folder() / "tools"; }
    fs::path first_moment() const { return home.folder() / "first"; }
    fs::path second_moment() const { return home.folder() / "second"; }
    fs::path held_pids() const { return home.folder() / "held.pids"; }

    CliRun cli(const std::vector<std::string>& args, CliOptions options = {}) const
    {
        options.time_limit = std::chrono::seconds(300);
        return home.run(args, options);
    }

    // Stops the run once the first moment has come, and again once the second has.
    CliOptions stopped_twice(CliOptions options, int first, int second) const
    {
        options.interrupt_signal = first;
        options.interrupt_when = [this](const CliRun&) { return fs::exists(first_moment()); };
        options.again_signal = second;
        options.interrupt_again_when = [this](const CliRun&) { return fs::exists(second_moment()); };
        return options;
    }

    std::string audit() const { return read_file(home.data_dir() / "audit.log"); }

    std::unique_ptr<LibvirtdPeer> daemon;
    CliHome home;
    fs::path images;
};

// A clone stopped once libvirt has copied the disk, and stopped again while the copy's removal
// runs: the removal's virsh and what it started are killed, the copy stays and is named.
TEST_F(StoppedAgainOnQemu, ACloneStoppedAgainNamesTheCopyItLeftAndKillsItsChildren)
{
    const auto virsh = stallwick::testing::program_on_path("virsh");
    ASSERT_TRUE(virsh);
    write_stand_in(tools() / "virsh",
        fmt::format("#!/bin/sh\n"
                    "case \" $* \" in\n"
                    "*\" vol-clone \"*)\n"
                    "  '{0}' \"$@\" >/dev/null; : > '{1}'; exec sleep 3600 ;;\n"
                    "*\" vol-delete \"*)\n"
                    "  [ -e '{1}' ] && {{ {2}; }} ;;\n"
                    "esac\n"
                    "exec '{0}' \"$@\"\n",
            virsh->string(), first_moment().string(), hold_with_child(held_pids(), second_moment())));
    ASSERT_EQ(cli({ "connections", "add", "kvm", "--provider", "libvirt", "--host", "localhost", "--uri",
                      LibvirtdPeer::uri(), "--writable" })
                  .status,
        0);
    ASSERT_EQ(cli({ "create", "kvm", "vm", "--name", "swtwice", "--disk", "16M", "--store", "swagainimages", "--memory",
                      "64M" })
                  .status,
        0);

    CliOptions options;
    options.environment["PATH"] = tools().string() + ":" + std::getenv("PATH");
    const auto run = cli({ "clone", "kvm", "swtwice", "--name", "swtwice2" }, stopped_twice(options, SIGINT, SIGTERM));
    ASSERT_TRUE(fs::exists(second_moment())) << "the removal never ran: " << run.err;

    EXPECT_EQ(run.signal, SIGTERM) << run.err;
    EXPECT_EQ(run.out, "");
    const std::string left = "the volume swtwice2-vda.qcow2 on the pool swagainimages was left on this computer";
    // The clean-up, its virsh killed, may still say how it ended before the program dies.
    EXPECT_NE(run.err.find("stallwick-cli: stopped again: " + left + "\n"), std::string::npos) << run.err;
    EXPECT_NE(audit().find(R"("outcome":"outcome unknown: stopped again; )" + left + "\"}"), std::string::npos)
        << audit();
    const auto held = pids_written_in(held_pids());
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(pids_still_running(held), std::vector<pid_t> {});
    EXPECT_EQ(processes_left_naming(home.folder().string()), std::vector<std::string> {});
    // Named, not removed: it is still there.
    EXPECT_EQ(volume_files_in(images), (std::vector<std::string> { "swtwice.qcow2", "swtwice2-vda.qcow2" }));
}

// A CD image upload over ssh, stopped while it sends and stopped again while its unfinished
// volume is removed: the held ssh line and ssh's connection master, which runs apart from the
// children, both go.
TEST_F(StoppedAgainOnQemu, AnUploadOverSshStoppedAgainEndsTheConnectionMasterToo)
{
    if (auto why = LoginSshd::why_unavailable())
        GTEST_SKIP() << *why;
    auto sshd = LoginSshd::start();
    ASSERT_TRUE(sshd) << sshd.error();
    auto fingerprint = (*sshd)->host_key_fingerprint();
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    const auto gate = home.folder() / "ssh-gate";
    write_stand_in(gate,
        fmt::format("#!/bin/sh\n"
                    "case \"$*\" in\n"
                    "*vol-upload*)\n"
                    "  {{ head -c 1048576; : > '{0}'; exec sleep 3600; }} | '{1}' \"$@\"\n"
                    "  exit $? ;;\n"
                    "*vol-delete*)\n"
                    "  [ -e '{0}' ] && {{ {2}; }} ;;\n"
                    "esac\n"
                    "exec '{1}' \"$@\"\n",
            first_moment().string(), (*sshd)->ssh_with_key().string(), hold_with_child(held_pids(), second_moment())));
    CliOptions options;
    options.environment["STALLWICK_SSH"] = gate.string();
    ASSERT_EQ(cli({ "connections", "add", "remote", "--provider", "libvirt", "--host", "127.0.0.1", "--port",
                      std::to_string((*sshd)->port()), "--user", "root", "--fingerprint", *fingerprint, "--uri",
                      LibvirtdPeer::uri(), "--writable" },
                  options)
                  .status,
        0);
    const auto image = home.folder() / "far.iso";
    ASSERT_TRUE(stallwick::testing::write_file(image, std::string(4 << 20, 'f')));

    const auto run = cli({ "media", "remote", "--add", image.string(), "--store", "swagainimages" },
        stopped_twice(options, SIGTERM, SIGINT));
    ASSERT_TRUE(fs::exists(second_moment())) << "the removal never ran: " << run.err;

    EXPECT_EQ(run.signal, SIGINT) << run.err;
    EXPECT_NE(run.err.find("stallwick-cli: stopped again: the volume far.iso on the pool swagainimages was left on "
                           "host 127.0.0.1\n"),
        std::string::npos)
        << run.err;
    EXPECT_NE(audit().find(R"("outcome":"outcome unknown: stopped again; the volume far.iso)"), std::string::npos)
        << audit();
    const auto held = pids_written_in(held_pids());
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(pids_still_running(held), std::vector<pid_t> {});
    // The master names its control socket, which lies in the home's data folder.
    EXPECT_EQ(processes_left_naming(home.folder().string()), std::vector<std::string> {});
    ASSERT_TRUE(daemon->virsh({ "vol-delete", "--pool", "swagainimages", "far.iso" }));
}

} // namespace
} // namespace stallwick::cli::testing
