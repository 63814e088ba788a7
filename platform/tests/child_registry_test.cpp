#include "platform/child_process.hpp"
#include "platform/child_registry.hpp"
#include "platform/stop_notes.hpp"
#include "testing/peer_process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <expected>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;
namespace platform = stallwick::platform;

// A shell that starts a sleep in its own group, writes the sleep's pid to `out` and waits.
pid_t start_shell_with_child(int out)
{
    const auto shell = platform::find_program("sh");
    if (!shell)
        return -1;
    const auto pid = platform::spawn_child(*shell, { "-c", "sleep 3600 & echo $!; wait" }, { .output = out });
    return pid ? *pid : -1;
}

pid_t read_pid(int from)
{
    std::string text;
    char c = 0;
    while (::read(from, &c, 1) == 1 && c != '\n')
        text += c;
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

bool ends_within(pid_t pid, std::chrono::seconds limit)
{
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!stallwick::testing::has_ended(pid)) {
        if (std::chrono::steady_clock::now() >= give_up)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A shell with a sleep in its group, killed by a refusing kill_every_child: the exit code
// names the first check that failed.
int kill_and_refuse()
{
    int ends[2];
    if (::pipe(ends) != 0)
        return 10;
    const pid_t shell = start_shell_with_child(ends[1]);
    ::close(ends[1]);
    const pid_t grandchild = read_pid(ends[0]);
    if (shell < 0 || grandchild < 0 || platform::live_children() != 1)
        return 11;
    platform::kill_every_child(platform::SpawnAfter::refused);
    const int status = platform::reap_child(shell);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL || platform::live_children() != 0)
        return 12;
    if (!ends_within(grandchild, 20s))
        return 13;
    // Another thread starts nothing; the one that refused still may, for its last calls.
    std::expected<pid_t, int> refused;
    std::thread([&refused] { refused = platform::spawn_child("/bin/true", {}, {}); }).join();
    if (refused || refused.error() != ECANCELED)
        return 14;
    const auto own = platform::spawn_child("/bin/true", {}, {});
    if (!own)
        return 15;
    const int own_status = platform::reap_child(*own);
    return WIFEXITED(own_status) && WEXITSTATUS(own_status) == 0 ? 0 : 16;
}

// The children's group goes whole, and once children are refused no other thread starts one.
// It runs in a process of its own: a refusal is for good.
TEST(ChildRegistry, KillingEveryChildTakesTheirGroupsAndRefusesNewOnes)
{
    EXPECT_EXIT(std::_Exit(kill_and_refuse()), ::testing::ExitedWithCode(0), "");
}

// A child reaped leaves the registry, so that a later kill cannot reach its number; one that
// runs is not reaped by a look.
TEST(ChildRegistry, ReapingTakesAChildOutAndALookLeavesARunningOneAlone)
{
    const auto sleeper = platform::spawn_child("/bin/sleep", { "3600" }, {});
    ASSERT_TRUE(sleeper);
    const auto before = platform::live_children();
    EXPECT_EQ(platform::reap_child_if_ended(*sleeper), std::nullopt);
    ::kill(*sleeper, SIGKILL);
    const int status = platform::reap_child(*sleeper);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(platform::live_children(), before - 1);

    const auto quick = platform::spawn_child("/bin/sh", { "-c", "exit 7" }, {});
    ASSERT_TRUE(quick);
    std::optional<int> ended;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!(ended = platform::reap_child_if_ended(*quick)) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ended);
    EXPECT_EQ(WEXITSTATUS(*ended), 7);
    EXPECT_EQ(platform::live_children(), before - 1);
}

// The notes of a second stop: only those still held, in the order they were made; the owed
// outcomes each told the outcome once.
TEST(StopNotes, NameWhatIsHeldInOrderAndTellEachOwedOutcome)
{
    EXPECT_EQ(platform::left_behind_text(), std::nullopt);
    std::vector<std::string> told;
    {
        const platform::LeftBehind copy("the copy a.qcow2", "host h");
        std::optional<platform::LeftBehind> upload(std::in_place, "the upload b.part", "this computer");
        const platform::LeftBehind mark("the mark a.part", "host h");
        const platform::OwedOutcome clone([&told](const std::string& outcome) { told.push_back("clone: " + outcome); });
        {
            const platform::OwedOutcome gone(
                [&told](const std::string& outcome) { told.push_back("gone: " + outcome); });
        }
        EXPECT_EQ(platform::left_behind_text(),
            "the copy a.qcow2 was left on host h; the upload b.part was left on this computer; the mark a.part was "
            "left on host h");
        upload.reset();
        EXPECT_EQ(
            platform::left_behind_text(), "the copy a.qcow2 was left on host h; the mark a.part was left on host h");
        platform::tell_owed_outcomes("outcome unknown: stopped again");
    }
    EXPECT_EQ(told, std::vector<std::string> { "clone: outcome unknown: stopped again" });
    EXPECT_EQ(platform::left_behind_text(), std::nullopt);
}

} // namespace
