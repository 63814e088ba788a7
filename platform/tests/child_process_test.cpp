/*
 * Starts real system programs through run_child and compares what comes back: the exit code or
 * signal and the captured outputs, or the kind and text of an error. Tests that expect a result go
 * through run_ok, while those that expect an error run the coroutine themselves and look at the
 * error. Scripts also report through files in a ScratchFolder: a pid file lets a test check later
 * that the process has ended, and a marker file would betray a program that should not have run.
 * Several tests change state that children inherit from this process, such as the environment or
 * the signal settings, so the child has to be started between the change and the restoring.
 */
#include "platform/child_process.hpp"
#include "testing/files.hpp"
#include "testing/peer_process.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using stallwick::platform::ChildErrorKind;
using stallwick::platform::ChildRequest;
using stallwick::platform::ChildResult;
using stallwick::platform::find_program;
using stallwick::platform::run_child;
using stallwick::platform::TimeLimit;
using stallwick::testing::run;
using stallwick::testing::ScopedEnvironment;
using Clock = std::chrono::steady_clock;

// A failed run is recorded and then replaced by an empty ChildResult, so the caller's remaining
// checks can go on without touching a missing value.
ChildResult run_ok(ChildRequest request)
{
    auto result = run(run_child(std::move(request)));
    EXPECT_TRUE(result) << result.error().text;
    return result ? std::move(*result) : ChildResult {};
}

using stallwick::testing::pid_in;
using stallwick::testing::ScratchFolder;

// A child is gone once it has been reaped; a zombie would still take signal 0.
bool process_is_gone(pid_t pid)
{
    // Signal 0 delivers nothing and only checks that the pid exists. The errno test matters
    // because kill also returns -1 with EPERM for a process that exists but may not be signalled.
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Gone, or (for a grandchild that the system's first process does not reap) dead.
bool process_is_dead(pid_t pid)
{
    if (process_is_gone(pid))
        return true;
    const std::string text = stallwick::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // marks its end. In "123 (sleep) Z 1" that is position 10, and the state letter is two further
    // on, at 12.
    auto close = text.rfind(')');
    // Text without a ')' or cut short before the state letter counts as not dead, and the size
    // check keeps the index inside the string.
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

TEST(RunChild, CapturesBothOutputsAndTheExitCode)
{
    struct Case {
        std::string program;
        std::vector<std::string> arguments;
        int exit_code;
        std::string output;
        std::string error_output;
    };
    // "$HOME" and "*" must come back unchanged, since no shell stands between the request and
    // echo. In the NUL case the shell's printf turns \000 into a zero byte, and the expected
    // string needs its explicit length of 3 because a plain literal would end at that byte.
    const Case cases[] = {
        { "/bin/echo", { "hello", "two words", "$HOME", "*" }, 0, "hello two words $HOME *\n", "" },
        { "echo", { "found on PATH" }, 0, "found on PATH\n", "" },
        { "/bin/sh", { "-c", "echo out; echo err >&2; exit 3" }, 3, "out\n", "err\n" },
        { "/bin/sh", { "-c", "exit 255" }, 255, "", "" },
        { "/bin/sh", { "-c", "printf 'a\\000b'" }, 0, std::string("a\0b", 3), "" },
        { "/bin/cat", {}, 0, "", "" }, // no input: an empty standard input, not ours
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto result = run_ok({ c.program, c.arguments, std::nullopt, 10s });
        EXPECT_EQ(result.exit_code, c.exit_code);
        // Zero stands for a child that exited by itself, as opposed to one ended by a signal.
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.error_output, c.error_output);
    }
}

TEST(RunChild, FeedsStandardInputAndClosesIt)
{
    std::string big(3 << 20, 'x'); // more than any pipe holds: input and output must flow together
    // Each 4096-byte block starts with its own number, so a lost or swapped block would show. The
    // number wraps at 256, so the pattern repeats after 1 MiB.
    for (std::size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>(i / 4096);
    // The length 11 covers "line", the newline, the zero byte and "bytes"; without it the string
    // would stop at the zero byte.
    for (const std::string& input : { std::string(""), std::string("line\n\0bytes", 11), big }) {
        SCOPED_TRACE(input.size());
        auto result = run_ok({ "/bin/cat", {}, input, 20s });
        EXPECT_EQ(result.exit_code, 0);
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of both strings.
        EXPECT_TRUE(result.output == input);
    }
}

TEST(RunChild, AChildThatStopsReadingIsNoFailure)
{
    // The shell exits without reading any of the 4 MiB, so the writing side meets a closed pipe.
    // The child's own exit code must still be the result, not the failed write.
    auto result = run_ok({ "/bin/sh", { "-c", "exit 4" }, std::string(4 << 20, 'y'), 10s });
    EXPECT_EQ(result.exit_code, 4);
    result = run_ok({ "/bin/sh", { "-c", "head -c 3" }, std::string(4 << 20, 'z'), 10s });
    EXPECT_EQ(result.output, "zzz");
}

TEST(RunChild, InputCanBeOpenedByNameAsDevStdin)
{
    // Programs that take a file name (virsh define /dev/stdin) open the input afresh, which
    // only works when it is a pipe or a file, never a socket.
    struct sigaction pipe_action { };
    // With a null new action sigaction only reads the current one. If SIGPIPE were ignored here, a
    // write to a closed pipe could not kill the test program and the last part would prove
    // nothing.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe_action), 0);
    ASSERT_EQ(pipe_action.sa_handler, SIG_DFL) << "SIGPIPE must still be fatal for this test to mean something";
    // The first cat reads up to the end of the input, so the second finds nothing left in the pipe
    // and the text appears once.
    auto result = run_ok({ "/bin/sh", { "-c", "cat /dev/stdin; cat /proc/self/fd/0" }, std::string("by name\n"), 10s });
    EXPECT_EQ(result.exit_code, 0) << result.error_output;
    EXPECT_EQ(result.output, "by name\n");
    // A reader that goes after opening it by name still leaves us standing.
    result = run_ok({ "/bin/sh", { "-c", "head -c 2 /dev/stdin" }, std::string(4 << 20, 'n'), 10s });
    EXPECT_EQ(result.output, "nn");
}

TEST(RunChild, AnInputFileBecomesStandardInput)
{
    ScratchFolder folder;
    const auto file = folder.path() / "disk image.raw";
    std::string content(1 << 20, 'd');
    content += "end";
    // The temporary stream is closed at the end of this statement, so the whole content is in the
    // file before the child reads it.
    std::ofstream(file, std::ios::binary) << content;
    ChildRequest request { "/bin/sh", { "-c", "wc -c" }, std::nullopt, 10s };
    request.input_file = file;
    auto result = run_ok(request);
    // wc prints a bare number when it reads standard input: 1048576 + 3 = 1048579 bytes.
    EXPECT_EQ(result.output, std::to_string(content.size()) + "\n");

    // The file is opened before anything starts: a missing one runs nothing.
    const auto marker = folder.path() / "ran";
    ChildRequest missing { "/bin/sh", { "-c", "touch '" + marker.string() + "'" }, std::nullopt, 10s };
    missing.input_file = folder.path() / "absent.iso";
    auto refused = run(run_child(missing));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ChildErrorKind::input_unreadable);
    EXPECT_EQ(refused.error().text, "No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(marker));

    // The file exists and is readable here, so the refusal can only come from giving both kinds of
    // input.
    ChildRequest both { "/bin/sh", { "-c", "touch '" + marker.string() + "'" }, std::string("bytes"), 10s };
    both.input_file = file;
    refused = run(run_child(both));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ChildErrorKind::cannot_start);
    EXPECT_EQ(refused.error().text, "both input bytes and an input file were given");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunChild, AnOutputFileTakesStandardOutput)
{
    ScratchFolder folder;
    const auto file = folder.path() / "disk copy.part";
    std::ofstream(file) << "an older and longer content that must go";
    ChildRequest request { "/bin/sh", { "-c", "head -c 3000000 /dev/zero; echo to-error >&2" }, std::nullopt, 10s };
    request.output_file = file;
    auto result = run_ok(request);
    // Standard output went to the file, so nothing is captured from it, while standard error is
    // still collected as usual.
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error_output, "to-error\n");
    // Appending to the 40 bytes already there would give 3000040, so the exact size shows that the
    // old content was dropped.
    EXPECT_EQ(std::filesystem::file_size(file), 3000000u);

    // The file is opened before anything starts: one that cannot be written runs nothing.
    const auto marker = folder.path() / "ran";
    ChildRequest nowhere { "/bin/sh", { "-c", "touch '" + marker.string() + "'" }, std::nullopt, 10s };
    nowhere.output_file = folder.path() / "no such folder" / "x.part";
    auto refused = run(run_child(nowhere));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ChildErrorKind::output_unwritable);
    EXPECT_EQ(refused.error().text, "No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunChild, ReportsTheSignalThatEndedTheChild)
{
    // $$ is the shell's own pid, so the shell ends itself by a signal and leaves no exit code,
    // only the signal number.
    auto result = run_ok({ "/bin/sh", { "-c", "kill -TERM $$" }, std::nullopt, 10s });
    EXPECT_FALSE(result.exit_code.has_value());
    EXPECT_EQ(result.signal, SIGTERM);
}

TEST(RunChild, MissingOrUnrunnableProgramsAreErrors)
{
    ScratchFolder folder;
    const auto not_executable = folder.path() / "tool";
    std::ofstream(not_executable) << "#!/bin/sh\necho no\n";
    ::chmod(not_executable.c_str(), 0644);
    struct Case {
        std::filesystem::path program;
        ChildErrorKind kind;
        std::string text;
    };
    // A bare name missing from PATH and an empty name give the same error as a missing path. A
    // file without execute permission and a folder do exist, so they are found but cannot be
    // started.
    const Case cases[] = {
        { "/nonexistent/program", ChildErrorKind::not_found, "No such file or directory" },
        { "stallwick-no-such-program", ChildErrorKind::not_found, "No such file or directory" },
        { "", ChildErrorKind::not_found, "No such file or directory" },
        { not_executable, ChildErrorKind::cannot_start, "Permission denied" },
        { folder.path(), ChildErrorKind::cannot_start, "Permission denied" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto result = run(run_child({ c.program, {}, std::nullopt, 10s }));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().text, c.text);
    }
}

TEST(FindProgram, SearchesOnlyAbsoluteFoldersOfPathForExecutableFiles)
{
    ScratchFolder first;
    ScratchFolder second;
    std::ofstream(first.path() / "tool") << "#!/bin/sh\n";
    ::chmod((first.path() / "tool").c_str(), 0644); // not executable: skipped
    std::ofstream(second.path() / "tool") << "#!/bin/sh\necho second\n";
    ::chmod((second.path() / "tool").c_str(), 0755);
    std::filesystem::create_directory(first.path() / "dir");
    ::chmod((first.path() / "dir").c_str(), 0755);

    ScopedEnvironment environment;
    // The doubled colon makes an empty entry, which by Unix custom means the current folder; it
    // and "relative" must both be passed over before the second folder is reached.
    environment.set("PATH", first.path().string() + "::relative:" + second.path().string());
    auto found = find_program("tool");
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(*found, second.path() / "tool");
    // run_child has to resolve a bare name by the same rules, so it runs the script in the second
    // folder.
    EXPECT_EQ(run_ok({ "tool", {}, std::nullopt, 10s }).output, "second\n");
    // The folder's mode 0755 passes a plain test of the execute bits, so the search must also look
    // at the file type.
    EXPECT_FALSE(find_program("dir")); // a folder is no program

    // A relative PATH entry never finds a program in the current folder.
    const auto previous = std::filesystem::current_path();
    // This folder holds an executable "tool", so "." would find it if relative entries counted.
    std::filesystem::current_path(second.path());
    environment.set("PATH", ".:relative");
    auto relative = find_program("tool");
    // Restored before the ASSERT, which leaves the test at once on failure and would otherwise
    // strand later tests in the scratch folder.
    std::filesystem::current_path(previous);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().kind, ChildErrorKind::not_found);

    // A name with a slash is used as given.
    EXPECT_EQ(find_program("./tool").value_or(""), "./tool");
}

TEST(RunChild, KeepsSecretVariablesAwayFromChildren)
{
    ScopedEnvironment environment;
    environment.set("STALLWICK_SECRET_LAB", "hunter2");
    // A name made of the prefix alone is withheld too, whereas STALLWICK_SECRETS below lacks the
    // final underscore and must get through.
    environment.set("STALLWICK_SECRET_", "bare prefix");
    environment.set("STALLWICK_SECRETS", "not a secret variable");
    environment.set("STALLWICK_CONFIG_DIR", "/visible");
    auto result = run_ok({ "/usr/bin/env", {}, std::nullopt, 10s });
    EXPECT_EQ(result.output.find("hunter2"), std::string::npos) << result.output;
    // The final underscore keeps this search from matching STALLWICK_SECRETS, which is expected in
    // the same output.
    EXPECT_EQ(result.output.find("STALLWICK_SECRET_"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("\nSTALLWICK_SECRETS=not a secret variable\n"), std::string::npos);
    EXPECT_NE(result.output.find("\nSTALLWICK_CONFIG_DIR=/visible\n"), std::string::npos);
}

// A signal set line of /proc/<pid>/status, such as "SigIgn:\t0000000000001000".
unsigned long long signal_mask(const std::string& status, const std::string& name)
{
    // The leading newline ties the name to the start of a line.
    const auto at = status.find("\n" + name + ":\t");
    // A missing line yields all ones, so a check that expects zero fails instead of passing by
    // accident.
    if (at == std::string::npos)
        return ~0ull;
    // The value starts after the newline, the name, the colon and the tab: for "SigIgn" that is 6
    // + 3 = 9 characters past the match. It is 16 hexadecimal digits long.
    return std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
}

TEST(RunChild, StartsWithDefaultSignalsAndOnlyItsThreeStreams)
{
    // What this program ignores, blocks or leaves open must not reach the child.
    struct sigaction ignore { };
    // Ignored signals and the blocked mask survive exec, unlike handlers, so the child gets
    // defaults only if they are reset on the way.
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous_pipe { };
    struct sigaction previous_int { };
    ::sigaction(SIGPIPE, &ignore, &previous_pipe);
    ::sigaction(SIGINT, &ignore, &previous_int);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t previous_mask;
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);
    // Without O_CLOEXEC this descriptor would stay open across exec and show up in the child's
    // listing.
    const int leaked = ::open("/dev/null", O_RDONLY); // no O_CLOEXEC

    // Both children must run before the restoring below, or there would be nothing left to
    // inherit.
    auto status = run_ok({ "/bin/cat", { "/proc/self/status" }, std::nullopt, 10s });
    auto descriptors = run_ok({ "/bin/ls", { "/proc/self/fd" }, std::nullopt, 10s });

    ::close(leaked);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::sigaction(SIGINT, &previous_int, nullptr);
    ::sigaction(SIGPIPE, &previous_pipe, nullptr);

    // The C library keeps its own two real-time signals (32 and 33) ignored; the rest must be clear.
    EXPECT_EQ(signal_mask(status.output, "SigBlk"), 0u) << status.output;
    // Signal n is bit n - 1, so 32 and 33 are 0x80000000 and 0x100000000, together the mask taken
    // out here. An inherited SIGPIPE (13) would show as 0x1000.
    EXPECT_EQ(signal_mask(status.output, "SigIgn") & ~0x180000000ull, 0u) << status.output;
    EXPECT_EQ(descriptors.output, "0\n1\n2\n3\n"); // 3 is ls's own reading of the folder
}

TEST(RunChild, KillsAndReapsAChildThatRunsOutOfTime)
{
    ScratchFolder folder;
    const auto pid_file = folder.path() / "pid";
    const auto started = Clock::now();
    // exec replaces the shell by sleep under the same pid, so the number in the file is that of
    // the process that has to be killed.
    auto result = run(
        run_child({ "/bin/sh", { "-c", "echo $$ > " + pid_file.string() + "; exec sleep 30" }, std::nullopt, 1s }));
    const auto took = Clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ChildErrorKind::timed_out);
    // The message names only the last part of the program's path, and a limit of one takes the
    // singular.
    EXPECT_EQ(result.error().text, "sh did not finish in 1 second");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
    const pid_t pid = pid_in(pid_file);
    ASSERT_GT(pid, 0);
    // No waiting here: the child must already be reaped when run_child returns.
    EXPECT_TRUE(process_is_gone(pid)) << pid;
}

TEST(RunChild, ATimeLimitKillsWhatTheChildStarted)
{
    ScratchFolder folder;
    const auto pid_file = folder.path() / "pid";
    // The grandchild keeps both outputs open: only killing it lets them end.
    auto result = run(run_child({ "/bin/sh", { "-c", "sleep 30 & echo $! > " + pid_file.string() + "; wait" },
        std::nullopt, std::chrono::milliseconds(700) }));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ChildErrorKind::timed_out);
    EXPECT_EQ(result.error().text, "sh did not finish in 0.7 seconds");
    const pid_t grandchild = pid_in(pid_file);
    ASSERT_GT(grandchild, 0);
    // The grandchild is not this process's own child, so its reaping is up to another process and
    // may lag behind the kill; hence the polling.
    for (int i = 0; i < 3000 && !process_is_dead(grandchild); ++i)
        ::usleep(10000);
    EXPECT_TRUE(process_is_dead(grandchild)) << grandchild;
}

TEST(RunChild, CancellingTheCallerKillsAndReapsTheChild)
{
    ScratchFolder folder;
    const auto pid_file = folder.path() / "pid";
    // The coroutine reaches pid_file through the closure, so the closure must outlive it; it does,
    // as a local that stays until run returns.
    auto race = [&]() -> asio::awaitable<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        ChildRequest request { "/bin/sh", { "-c", "echo $$ > " + pid_file.string() + "; exec sleep 30" }, std::nullopt,
            60s };
        // The side that finishes first cancels the other, and the operator waits for both to end,
        // so the child's clean-up is over before the index is read. as_tuple hands the timer's
        // error over as a value instead of throwing it.
        auto first = co_await (run_child(std::move(request)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        co_return first.index();
    };
    const auto started = Clock::now();
    // Index 1 is the timer, 0 would be the child.
    EXPECT_EQ(run(race()), 1u);
    EXPECT_LT(Clock::now() - started, 5s);
    const pid_t pid = pid_in(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_is_gone(pid)) << pid;
}

TEST(RunChild, AHugeLimitMeansNoLimit)
{
    // Seconds and hours at their maximum would overflow if simply multiplied into a finer unit, so
    // the conversion has to saturate, and a saturated limit counts as none.
    for (TimeLimit limit : { TimeLimit(std::chrono::seconds::max()), TimeLimit(std::chrono::hours::max()),
             TimeLimit::none(), TimeLimit(std::chrono::nanoseconds::max()) }) {
        EXPECT_TRUE(limit.is_none());
        auto result = run_ok({ "/bin/sh", { "-c", "exit 0" }, std::nullopt, limit });
        EXPECT_EQ(result.exit_code, 0);
    }
}

TEST(TimeLimit, ConvertsAnyDurationSaturating)
{
    using Duration = TimeLimit::Duration;
    struct Case {
        TimeLimit limit;
        Duration expected;
    };
    // Negative durations become zero and oversized ones the maximum. 300 years are about 9.46e18
    // ns, past the 64-bit limit of about 9.22e18, while 200 years, about 6.31e18, fit and must
    // stay exact.
    const Case cases[] = {
        { std::chrono::seconds(90), std::chrono::seconds(90) },
        { std::chrono::milliseconds(1500), std::chrono::milliseconds(1500) },
        { std::chrono::minutes(-5), Duration::zero() },
        { std::chrono::seconds::min(), Duration::zero() },
        { std::chrono::duration<double>(2.5), std::chrono::milliseconds(2500) },
        { std::chrono::duration<double>(-1.0), Duration::zero() },
        { std::chrono::duration<double>(1e300), Duration::max() },
        { std::chrono::seconds::max(), Duration::max() },
        { std::chrono::hours(24 * 365 * 300), Duration::max() }, // past what nanoseconds can count
        { std::chrono::hours(24 * 365 * 200), std::chrono::hours(24 * 365 * 200) },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.limit.duration().count(), c.expected.count());
}

TEST(RunChild, AZeroLimitTimesOutAtOnce)
{
    // Zero is a real limit that has already run out, not a way to ask for no limit.
    auto result = run(run_child({ "/bin/sleep", { "5" }, std::nullopt, std::chrono::seconds(0) }));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ChildErrorKind::timed_out);
    EXPECT_EQ(result.error().text, "sleep did not finish in 0 seconds");
}

// Several children at once on several threads: each gets its own outputs and its own end.
TEST(RunChild, ManyChildrenAtOnceOnSeveralThreads)
{
    constexpr int k_children = 8;
    asio::thread_pool pool(4);
    std::vector<std::future<std::expected<ChildResult, stallwick::platform::ChildError>>> results;
    // After the script, sh takes the next argument as $0, so child 4 prints "child 4" and mixed-up
    // outputs would show.
    for (int i = 0; i < k_children; ++i) {
        // Odd ones outlive their limit.
        ChildRequest request { "/bin/sh", { "-c", i % 2 ? "sleep 5" : "echo child $0", std::to_string(i) },
            std::nullopt, i % 2 ? TimeLimit(300ms) : TimeLimit(20s) };
        // co_spawn returns at once with a future, so all children are under way before the first
        // result is awaited, with four threads serving eight coroutines.
        results.push_back(asio::co_spawn(pool, run_child(std::move(request)), asio::use_future));
    }
    for (int i = 0; i < k_children; ++i) {
        SCOPED_TRACE(i);
        // get blocks until this child's coroutine has finished, and may be called only once on
        // each future.
        auto result = results[i].get();
        if (i % 2) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, ChildErrorKind::timed_out);
        } else {
            ASSERT_TRUE(result) << result.error().text;
            EXPECT_EQ(result->output, "child " + std::to_string(i) + "\n");
        }
    }
    pool.join();
}

} // namespace
