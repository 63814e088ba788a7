// `watch` over SSH, ended from outside: a Hyper-V connection to the stand-in PowerShell host
// behind a loopback sshd, whose runs share one ssh connection through a master in the
// background. Ctrl+C, SIGTERM or closing the terminal (SIGHUP) must leave no ssh of the
// command behind.

#include "cli/tests/hyperv_host_test.hpp"
#include "testing/peer_process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace stallwick::cli::testing {
namespace {

namespace fs = std::filesystem;

// The whole file, or what could be read of it.
std::string read_gently(const fs::path& path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (;;) {
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// "pid: command line" of every process whose command line holds `text`. The ssh runs of a
// command name files of its data folder (the pinned key, the control socket), and the
// master of a shared connection keeps its socket's path in its title.
std::vector<std::string> processes_naming(const std::string& text)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto pid = entry.path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // Read with read(2): a process that has just gone fails the read, which a stream
        // would throw for.
        std::string line = read_gently(entry.path() / "cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        // A title set by the program itself is padded with blanks.
        line.erase(line.find_last_not_of(' ') + 1);
        if (line.find(text) != std::string::npos)
            found.push_back(pid + ": " + line);
    }
    return found;
}

// Asks `holds` every 20 ms until it says true or `limit` has passed; answers its last word.
template <class Condition> bool within(std::chrono::seconds limit, Condition holds)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

long count_of(const std::vector<std::string>& lines, const std::string& line)
{
    return std::count(lines.begin(), lines.end(), line);
}

using WatchOverSsh = HypervHostTest;

TEST_F(WatchOverSsh, ASignalEndsTheSharedSshConnectionOnTheWayOut)
{
    struct Case {
        int signal;
        bool in_a_pass; // the signal comes while the host does not answer the storage read
    };
    const Case cases[] = { { SIGINT, false }, { SIGTERM, false }, { SIGHUP, false }, { SIGTERM, true },
        { SIGINT, true }, { SIGHUP, true } };
    const std::string data = home.data_dir().string();
    long round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}{}", strsignal(c.signal), c.in_a_pass ? " in a pass" : ""));
        ++round;
        if (c.in_a_pass)
            host->cue("storages", "hang");
        CliOptions options;
        options.environment.emplace("USER", "tester");
        options.environment.emplace("STALLWICK_SSH", host->ssh_wrapper().string());
        options.time_limit = std::chrono::seconds(120);
        options.interrupt_signal = c.signal;
        bool shared = false;
        std::chrono::steady_clock::time_point signalled;
        // Once a pass has asked for the host, its guests and its storage over the shared
        // connection.
        options.interrupt_when = [&](const CliRun&) {
            const auto scripts = host->scripts_run();
            if (count_of(scripts, "host {}") < round || count_of(scripts, "guests {}") < round
                || count_of(scripts, "storages {}") < round)
                return false;
            const auto running = processes_naming(data);
            shared = std::any_of(
                running.begin(), running.end(), [](const std::string& line) { return line.ends_with(" [mux]"); });
            signalled = std::chrono::steady_clock::now();
            return shared;
        };
        const auto got = home.run({ "watch", "hv", "--every", "15" }, options);
        ASSERT_TRUE(shared) << "the runs did not share one ssh connection";
        EXPECT_EQ(got.signal, c.signal) << got.err;
        EXPECT_EQ(got.err, "");
        // Not after the read's 60 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(20));

        // The master would stay 30 seconds after its last run if nobody ended it.
        std::vector<std::string> left;
        EXPECT_TRUE(within(std::chrono::seconds(20),
            [&] {
                left = processes_naming(data);
                return left.empty();
            }))
            << "left running: " << left.front();
        for (const auto& line : left)
            ::kill(std::stoi(line), SIGKILL);
        // And the host's PowerShell with it.
        const auto standin = host->standin_pid();
        ASSERT_TRUE(standin);
        EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return stallwick::testing::has_ended(*standin); }));
    }
}

} // namespace
} // namespace stallwick::cli::testing
