// A command ended from outside (Ctrl+C, a polite kill, a closed terminal) while a child of
// its own runs: the command's end is the end a time limit gives, so the child is killed and
// reaped and a copy's staging folder removed before the program ends by the signal.

#include "cli/tests/e2e_run.hpp"
#include "testing/peer_process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace stallwick::cli::testing {
namespace {

namespace fs = std::filesystem;

// A stand-in for a program that never ends: it writes its pid to `pid_file`, then sleeps.
void write_hanging_program(const fs::path& path, const fs::path& pid_file)
{
    ASSERT_TRUE(stallwick::testing::write_file(
        path, fmt::format("#!/bin/sh\necho $$ > '{}'\nexec sleep 120\n", pid_file.string())));
    fs::permissions(path, fs::perms::owner_all);
}

// Once the stand-in has written its pid.
bool has_started(const fs::path& pid_file)
{
    return fs::exists(pid_file) && read_file(pid_file).ends_with("\n");
}

std::vector<std::string> left_in(const fs::path& folder)
{
    std::vector<std::string> left;
    if (fs::exists(folder))
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            left.push_back(entry.path().lexically_relative(folder).string());
    return left;
}

class StopSignals : public ::testing::Test {
protected:
    // The stand-in ended with the command, and the command reaped it before it ended.
    void expect_reaped(const fs::path& pid_file) const
    {
        const pid_t pid = stallwick::testing::pid_in(pid_file);
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(pid))) << "pid " << pid << " is still there";
        if (!stallwick::testing::has_ended(pid))
            ::kill(pid, SIGKILL);
    }

    CliHome home;
};

// The host-key scan of a libvirt connection over SSH hangs; the command is told to stop.
TEST_F(StopSignals, AKeyScanThatHangsIsKilledAndReaped)
{
    const fs::path scan = home.folder() / "keyscan";
    const fs::path pid_file = home.folder() / "keyscan.pid";
    write_hanging_program(scan, pid_file);
    expect_run(home,
        { { "connections", "add", "lv1", "--provider", "libvirt", "--host", "127.0.0.1", "--port", "9", "--user",
              "root", "--fingerprint", "SHA256:" + std::string(43, 'A') },
            0, "Saved \"lv1\" (read-only).\n", "" });
    for (const int signal : { SIGTERM, SIGINT, SIGHUP }) {
        SCOPED_TRACE(strsignal(signal));
        fs::remove(pid_file);
        CliOptions options;
        options.environment["STALLWICK_SSH_KEYSCAN"] = scan.string();
        options.interrupt_signal = signal;
        options.interrupt_when = [&](const CliRun&) { return has_started(pid_file); };
        const auto got = home.run({ "guests", "lv1" }, options);
        // Ended by the signal itself: a shell reports 128 + the signal (143 for SIGTERM).
        EXPECT_EQ(got.signal, signal) << got.err;
        EXPECT_EQ(got.err, "");
        expect_reaped(pid_file);
    }
}

// A copy between two demo connections is stopped while qemu-img converts its disk.
TEST_F(StopSignals, ACopyStoppedHalfWayLeavesNoChildAndNoStagingFolder)
{
    home.add_demo_connections();
    const fs::path tools = home.folder() / "tools";
    fs::create_directories(tools);
    const fs::path pid_file = home.folder() / "qemu-img.pid";
    write_hanging_program(tools / "qemu-img", pid_file);
    const fs::path transfer = home.folder() / "xdg-data" / "stallwick" / "transfer";
    for (const int signal : { SIGTERM, SIGHUP }) {
        SCOPED_TRACE(strsignal(signal));
        fs::remove(pid_file);
        CliOptions options;
        options.environment["PATH"] = tools.string() + ":" + std::getenv("PATH");
        options.interrupt_signal = signal;
        options.interrupt_when = [&](const CliRun&) { return has_started(pid_file); };
        const auto got = home.run({ "copy-to", "lab", "database", "lab", "--name", "copied", "--store", "local",
                                      "--node", "beta", "--id", "444" },
            options);
        EXPECT_EQ(got.signal, signal) << got.err;
        EXPECT_EQ(got.out, "");
        expect_reaped(pid_file);
        EXPECT_EQ(left_in(transfer), std::vector<std::string> {});
    }
}

} // namespace
} // namespace stallwick::cli::testing
