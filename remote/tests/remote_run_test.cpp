/*
 * Runs children through run_with_limit and checks which outcome comes back: finished, too late,
 * stopped or not started. Where a child has to be gone afterwards, its shell first writes its own
 * pid to a file, and the test then probes that pid. One test drives the coroutine on its own
 * io_context, since it has to cancel it midway; the others go through run_child and get the
 * outcome as a plain value.
 */
#include "remote/remote_run.hpp"

#include "testing/peer_process.hpp"
#include "testing/run.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

using namespace stallwick::remote;
using stallwick::platform::ChildRequest;

namespace {

ChildRequest shell(std::string script)
{
    return ChildRequest { .program = "/bin/sh", .arguments = { "-c", std::move(script) } };
}

RunOutcome run_child(ChildRequest command, std::optional<std::string> input, stallwick::platform::TimeLimit limit)
{
    return stallwick::testing::run(run_with_limit(std::move(command), std::move(input), limit));
}

} // namespace

TEST(RunWithLimit, LargeOutputsOnBothStreamsComeBackWhole)
{
    // Far more than a pipe holds on either stream: reading one to its end before the other would
    // leave the child blocked. Its code 3 is part of a finished run, not an error.
    auto outcome = run_child(shell("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 3"), std::nullopt,
        std::chrono::seconds(30));
    auto* finished = std::get_if<RunFinished>(&outcome);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->exit_code, 3);
    EXPECT_EQ(finished->output.size(), 3000000u);
    EXPECT_EQ(finished->error_output.size(), 2000000u);
}

TEST(RunWithLimit, InputIsFedAndAnUnreadInputIsNoFailure)
{
    auto echoed = run_child(shell("cat"), std::string("hello\n"), std::chrono::seconds(10));
    ASSERT_TRUE(std::holds_alternative<RunFinished>(echoed));
    EXPECT_EQ(std::get<RunFinished>(echoed).output, "hello\n");

    // 4 << 20 is 4 MiB, more than a pipe takes in, and the child exits without reading it. The
    // input cannot all be written, yet the run counts as finished.
    auto ignored = run_child(shell("echo gone >&2; exit 4"), std::string(4 << 20, 'x'), std::chrono::seconds(10));
    auto* finished = std::get_if<RunFinished>(&ignored);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->exit_code, 4);
    EXPECT_EQ(finished->error_output, "gone\n");
}

TEST(RunWithLimit, TooLateKillsTheChild)
{
    stallwick::testing::ScratchFolder folder;
    const auto pid_file = folder.path() / "pid";
    const auto started = std::chrono::steady_clock::now();
    // exec turns the shell into sleep under the same pid, so the pid in the file is that of the
    // process to be killed.
    auto outcome = run_child(
        shell("echo $$ > '" + pid_file.string() + "'; exec sleep 30"), std::nullopt, std::chrono::milliseconds(500));
    EXPECT_TRUE(std::holds_alternative<RunTooLate>(outcome));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    std::ifstream in(pid_file);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    // Signal 0 only asks whether the pid exists, and an unreaped child still does, so this also
    // shows that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the child still runs";
}

// The caller stopped while its child runs: the child is killed and reaped, and the run says it
// was stopped (not that the program could not be run).
TEST(RunWithLimit, AStoppedCallerHearsRunStoppedWithTheChildGone)
{
    stallwick::testing::ScratchFolder folder;
    const auto pid_file = folder.path() / "pid";
    boost::asio::io_context context;
    boost::asio::cancellation_signal stop;
    std::optional<RunOutcome> outcome;
    boost::asio::co_spawn(context,
        run_with_limit(
            shell("echo $$ > '" + pid_file.string() + "'; exec sleep 30"), std::nullopt, std::chrono::seconds(30)),
        boost::asio::bind_cancellation_slot(
            stop.slot(), [&](const std::exception_ptr&, RunOutcome got) { outcome = std::move(got); }));
    // Stopped once the child has written its pid.
    boost::asio::steady_timer poll(context);
    // A std::function so that the lambda can call itself by name from the timer. It and the timer
    // are held by reference, so both must outlive context.run().
    std::function<void()> look = [&] {
        // The line break is written last, so a half-written pid is not taken.
        if (stallwick::testing::read_file(pid_file).ends_with("\n")) {
            stop.emit(boost::asio::cancellation_type::terminal);
            return;
        }
        poll.expires_after(std::chrono::milliseconds(5));
        poll.async_wait([&](const boost::system::error_code&) { look(); });
    };
    look();
    // Returns once the coroutine has ended and no timer is pending.
    context.run();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<RunStopped>(*outcome));
    const pid_t pid = stallwick::testing::pid_in(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0) << "the child still runs";
}

TEST(RunWithLimit, MissingProgramIsNotStarted)
{
    auto outcome = run_child(ChildRequest { .program = "/nonexistent/program" }, std::nullopt, std::chrono::seconds(5));
    auto* not_started = std::get_if<RunNotStarted>(&outcome);
    ASSERT_NE(not_started, nullptr);
    EXPECT_EQ(not_started->system_error, "No such file or directory");
}
