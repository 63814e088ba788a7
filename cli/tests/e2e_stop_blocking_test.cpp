// A command ended from outside (Ctrl+C, a polite kill, a closed terminal) while it waits on
// something that blocks: the connections file's lock held by another program, a keyring that
// never answers, a guest's lock. The wait hears the stop: the program ends by the signal at
// once, says nothing of a failure it did not have, and leaves nothing half-saved.

#include "cli/tests/e2e_run.hpp"
#include "core/alert_sending.hpp"
#include "metrics/metrics_store.hpp"
#include "platform/file_lock.hpp"
#include "testing/peer_process.hpp"
#include "testing/secret_service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace stallwick::cli::testing {
namespace {

namespace fs = std::filesystem;

class StopsInBlockingWork : public ::testing::Test {
protected:
    bool saved(const std::string& name) const
    {
        const auto file = home.config_dir() / "connections.toml";
        return fs::exists(file) && read_file(file).find(fmt::format("name = \"{}\"", name)) != std::string::npos;
    }

    CliHome home;
};

// Another program holds the connections file's lock: the waiting `connections add` ends by
// the signal as soon as it is told, not when its ten seconds are up, and saves nothing.
TEST_F(StopsInBlockingWork, TheWaitForTheConnectionsFilesLock)
{
    fs::create_directories(home.config_dir());
    const fs::path lock_path = home.config_dir() / "connections.toml.lock";
    auto held = platform::FileLock::acquire(lock_path, platform::k_lock_patience, std::stop_token {});
    ASSERT_TRUE(held) << held.error().message();
    for (const int signal : { SIGTERM, SIGINT, SIGHUP }) {
        SCOPED_TRACE(strsignal(signal));
        CliOptions options;
        options.interrupt_signal = signal;
        options.interrupt_when = [&](const CliRun& so_far) { return has_open(so_far.pid, lock_path); };
        const auto got = home.run({ "connections", "add", "x1", "--provider", "mock", "--host", "demo" }, options);
        EXPECT_EQ(got.signal, signal) << got.err;
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err.find("another program is changing the file"), std::string::npos) << got.err;
        EXPECT_FALSE(saved("x1"));
    }
}

// A keyring that takes the call and never answers: a stop ends the call at once, and the
// connection, saved before the keyring was asked, is taken out again. A program killed while
// it waits leaves its connection saved without a secret, as an add given none does; and the
// file is free for another program all along.
TEST_F(StopsInBlockingWork, AKeyringThatNeverAnswers)
{
    stallwick::testing::SilentBus bus(std::chrono::seconds(25)); // the program's own limit
    struct Case {
        int signal;
        std::string name;
        bool stays_saved;
    };
    const Case cases[] = { { SIGTERM, "p2", false }, { SIGINT, "p3", false }, { SIGKILL, "p9", true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        const int taken = bus.taken();
        CliOptions options;
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        options.input = "pw\n";
        options.interrupt_signal = c.signal;
        options.interrupt_when = [&](const CliRun&) { return bus.taken() > taken; };
        const auto got
            = home.run({ "connections", "add", c.name, "--host", "127.0.0.1", "--user", "root@pam" }, options);
        EXPECT_EQ(got.signal, c.signal) << got.err;
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err.find("did not answer"), std::string::npos) << got.err;
        EXPECT_EQ(saved(c.name), c.stays_saved);
    }
    const auto other = home.run({ "connections", "add", "more", "--provider", "mock", "--host", "demo" });
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_TRUE(saved("more"));
}

// A screenshot reads the console's sign-in from a keyring that never answers: a stop ends the
// call at once, long before the keyring's own limit of 25 seconds, and no console is opened.
TEST_F(StopsInBlockingWork, AScreenshotWaitingForTheKeyringForItsConsolesSignIn)
{
    home.add_demo_connections();
    stallwick::testing::SilentBus bus(std::chrono::seconds(25));
    const auto file = home.folder() / "shot.png";
    CliOptions options;
    options.environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    options.interrupt_signal = SIGTERM;
    options.interrupt_when = [&](const CliRun&) { return bus.taken() > 0; };
    const auto started = std::chrono::steady_clock::now();
    const auto got = home.run({ "screenshot", "lab", "web", file.string() }, options);
    EXPECT_EQ(got.signal, SIGTERM) << got.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    EXPECT_FALSE(fs::exists(file));
}

// An alert mail signs in with the password of the keyring, which never answers: a stop ends
// the call at once, long before the keyring's own limit of 25 seconds, and nothing is said.
TEST_F(StopsInBlockingWork, AnAlertMailWaitingForTheKeyringForItsPassword)
{
    {
        auto store = metrics::MetricsStore::open(home.data_dir() / "metrics.db");
        ASSERT_TRUE(store);
        core::Sending sending;
        sending.email = { true, "127.0.0.1", 9, "none", "ops", "lab@example.test", "ops@example.test" };
        ASSERT_TRUE((*store)->put_setting(core::k_sending_key, core::sending_document(sending)));
    }
    stallwick::testing::SilentBus bus(std::chrono::seconds(25));
    CliOptions options;
    options.environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    options.interrupt_signal = SIGTERM;
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    options.interrupt_when = [&](const CliRun&) {
        if (bus.taken() == 0)
            return false;
        stopped_at = std::chrono::steady_clock::now();
        return true;
    };
    const auto got = home.run({ "alerts", "test" }, options);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(got.signal, SIGTERM) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    ASSERT_TRUE(stopped_at);
    EXPECT_LT(ended - *stopped_at, std::chrono::seconds(3));
}

// A report or a picture to be written into a pipe that nobody reads: the write waits for a
// reader, and a stop ends that wait at once. Nothing is said, and the pipe stays as it was.
TEST_F(StopsInBlockingWork, AFileThatIsAPipeNobodyReads)
{
    home.add_demo_connections();
    const auto pipe = home.folder() / "out.fifo";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const std::vector<std::string> cases[] = {
        { "report", "lab", "--format", "html", "--to", pipe.string() },
        { "screenshot", "lab", "web", pipe.string() },
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(joined(args));
        CliOptions options;
        options.interrupt_signal = SIGTERM;
        std::optional<std::chrono::steady_clock::time_point> stopped_at;
        options.interrupt_when = [&](const CliRun& so_far) {
            if (!waits_in_poll(so_far.pid))
                return false;
            stopped_at = std::chrono::steady_clock::now();
            return true;
        };
        const auto got = home.run(args, options);
        const auto ended = std::chrono::steady_clock::now();
        EXPECT_EQ(got.signal, SIGTERM) << got.err;
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "");
        ASSERT_TRUE(stopped_at);
        EXPECT_LT(ended - *stopped_at, std::chrono::seconds(3));
        EXPECT_EQ(fs::status(pipe).type(), fs::file_type::fifo);
    }
}

// A reader that opened the pipe and then takes nothing: once the pipe is full the write waits
// for room, and a stop ends that wait at once.
TEST_F(StopsInBlockingWork, APipeWhoseReaderTakesNothing)
{
    home.add_demo_connections();
    const auto pipe = home.folder() / "shot.fifo";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    // One page, less than any picture.
    const int room = ::fcntl(reader, F_SETPIPE_SZ, 4096);
    ASSERT_GT(room, 0) << std::strerror(errno);
    CliOptions options;
    options.interrupt_signal = SIGTERM;
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    options.interrupt_when = [&](const CliRun& so_far) {
        int held = 0;
        if (::ioctl(reader, FIONREAD, &held) != 0 || held < room || !waits_in_poll(so_far.pid))
            return false;
        stopped_at = std::chrono::steady_clock::now();
        return true;
    };
    const auto got = home.run({ "screenshot", "lab", "web", pipe.string() }, options);
    const auto ended = std::chrono::steady_clock::now();
    ::close(reader);
    EXPECT_EQ(got.signal, SIGTERM) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    ASSERT_TRUE(stopped_at);
    EXPECT_LT(ended - *stopped_at, std::chrono::seconds(3));
}

// A program waiting on the keyring does not hold the file meanwhile: a second program's change
// goes through at once, and the first, stopped, takes its connection out again.
TEST_F(StopsInBlockingWork, AChangeWhileAnotherWaitsForTheKeyringGoesThroughAndTheStoppedOneIsTakenOut)
{
    stallwick::testing::SilentBus bus(std::chrono::seconds(25));
    std::atomic<bool> second_done = false;
    CliRun second;
    std::thread other;
    CliOptions waiting;
    waiting.environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    waiting.input = "pw\n";
    waiting.interrupt_signal = SIGTERM;
    waiting.interrupt_when = [&](const CliRun&) {
        if (bus.taken() == 0)
            return false;
        if (!other.joinable()) {
            other = std::thread([&] {
                second = home.run({ "connections", "add", "more", "--provider", "mock", "--host", "demo" });
                second_done = true;
            });
        }
        return second_done.load();
    };
    const auto first = home.run({ "connections", "add", "pve1", "--host", "127.0.0.1", "--user", "root@pam" }, waiting);
    if (other.joinable())
        other.join();
    EXPECT_EQ(first.signal, SIGTERM) << first.err;
    EXPECT_FALSE(saved("pve1"));
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "Saved \"more\" (read-only).\n");
    EXPECT_TRUE(saved("more"));
}

} // namespace
} // namespace stallwick::cli::testing
