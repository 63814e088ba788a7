// The runs of a libvirt session over the loopback sshd share one SSH connection.

#include "libvirt/connection.hpp"
#include "libvirt/libvirt_provider.hpp"
#include "libvirt/virsh_runner.hpp"
#include "remote/host_keys.hpp"
#include "remote/remote_host.hpp"
#include "remote/ssh_checks.hpp"
#include "remote/ssh_sharing.hpp"
#include "remote/tests/login_sshd.hpp"
#include "testing/peer_process.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using namespace stallwick::libvirt;
using namespace stallwick::remote;
using stallwick::provider::ProviderErrorKind;
using stallwick::remote::testing::LoginSshd;
namespace fs = std::filesystem;

// The processes whose command line names `needle`.
std::vector<pid_t> sharing_processes_naming(const std::string& needle)
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process folders are named by digits alone: "1234" is looked at, "self" is passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string line;
        try {
            std::ifstream file(entry.path() / "cmdline");
            // The arguments in cmdline are separated by zero bytes, so the needle has to lie
            // within one argument. A zombie's cmdline is empty, which makes a killed process count
            // as gone even before it is reaped.
            line.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue; // ended while it was read
        }
        // The test's own process is left out, since one caller sends SIGKILL to everything
        // returned here.
        if (line.find(needle) != std::string::npos && std::stoi(name) != ::getpid())
            found.push_back(std::stoi(name));
    }
    return found;
}

// Waits for `done`, looking every few milliseconds, at most 20 s.
template <class Done> bool sharing_wait_for(const Done& done)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is looked at before the clock, so one that holds already returns without
    // sleeping, and one that came true during the last sleep still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Gives each test its own sshd, runtime folder and data folder, so that the sign-ins counted and
// the sockets found are those of that test alone. The sshd is declared after the scratch folder
// and is therefore destroyed before it.
class SharedSsh : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!stallwick::testing::program_on_path("virsh"))
            GTEST_SKIP() << "virsh is not installed (package libvirt-clients)";
        if (auto why = LoginSshd::why_unavailable())
            GTEST_SKIP() << *why;
        auto started = LoginSshd::start();
        ASSERT_TRUE(started) << started.error();
        m_sshd = std::move(*started);
        auto fingerprint = m_sshd->host_key_fingerprint();
        ASSERT_TRUE(fingerprint) << fingerprint.error();
        m_fingerprint = *fingerprint;
        fs::create_directories(runtime());
        fs::create_directories(m_folder.path() / "data");
        fs::permissions(runtime(), fs::perms::owner_all);
        // sockets() looks below this folder, so the variable has to be set before a session opens
        // its shared connection.
        m_environment.set("XDG_RUNTIME_DIR", runtime().string());
        m_environment.set("STALLWICK_SSH", m_sshd->ssh_with_key().string());
        m_environment.unset("STALLWICK_SSH_KEYSCAN");
    }

    fs::path runtime() const { return m_folder.path() / "run"; }
    fs::path sockets() const { return runtime() / "stallwick-ssh"; }

    std::unique_ptr<stallwick::provider::Provider> session(const std::string& fingerprint) const
    {
        auto made = libvirt_from_connection(
            { "127.0.0.1", "root", m_sshd->port(), "test:///default", fingerprint, m_folder.path() / "data" });
        // An ASSERT cannot be used in a function that returns a value. The failure is recorded
        // here and null returned, which callers must check before using the session.
        EXPECT_TRUE(made) << made.error().text;
        return made ? std::move(*made) : nullptr;
    }

    // The folder may not have been made yet, and is_empty throws for a missing path, so a missing
    // folder is tested first and counts as empty.
    bool sockets_empty() const { return !fs::exists(sockets()) || fs::is_empty(sockets()); }

    stallwick::testing::ScratchFolder m_folder { "stallwick-ssh-sharing" };
    stallwick::testing::ScopedEnvironment m_environment;
    std::unique_ptr<LoginSshd> m_sshd;
    std::string m_fingerprint;
};

TEST_F(SharedSsh, OneConnectionCarriesASessionsRunsAndEndsWithIt)
{
    auto lab = session(m_fingerprint);
    ASSERT_TRUE(lab);
    for (int round = 0; round < 3; ++round) {
        auto guests = stallwick::testing::run(lab->guests());
        ASSERT_TRUE(guests) << guests.error().text;
        EXPECT_EQ(guests->size(), 1u);
        auto nodes = stallwick::testing::run(lab->nodes());
        ASSERT_TRUE(nodes) << nodes.error().text;
    }
    // Three rounds of two reads make six runs. Without sharing each would sign in for itself.
    EXPECT_EQ(m_sshd->sign_ins(), 1);

    // The socket lives in a folder only this user may enter, the master runs while the session does.
    struct stat seen { };
    // lstat looks at the entry itself, so a symbolic link to a private folder would not pass for
    // one.
    ASSERT_EQ(::lstat(sockets().c_str(), &seen), 0);
    EXPECT_EQ(seen.st_mode & 0777, 0700u);
    EXPECT_EQ(seen.st_uid, ::geteuid());
    // Has to stop the test when it fails: the next line dereferences the first directory entry,
    // which an empty folder does not have.
    ASSERT_FALSE(sockets_empty());
    // Copied now because the socket is expected to be gone after the reset, while its path is
    // still needed to find the master by its command line.
    const std::string control = fs::directory_iterator(sockets())->path().string();
    EXPECT_FALSE(sharing_processes_naming(control).empty());

    lab.reset();
    EXPECT_TRUE(sharing_wait_for([&] { return sharing_processes_naming(control).empty(); }));
    EXPECT_TRUE(sockets_empty());
}

// Reads that come together at a session's start, and the opening that starts its kept virsh,
// still sign in once: the first virsh opens the shared connection before the others start.
TEST_F(SharedSsh, ReadsThatComeTogetherAtTheStartShareTheOneConnection)
{
    using namespace boost::asio::experimental::awaitable_operators;
    for (const bool opened : { false, true }) {
        SCOPED_TRACE(opened ? "after the opening" : "as the first reads");
        // The key is pinned first: reads that each find it unpinned each scan for it.
        const LibvirtHost remote { { .host = "127.0.0.1",
                                       .port = m_sshd->port(),
                                       .user = "root",
                                       .fingerprint = m_fingerprint,
                                       .data_dir = m_folder.path() / "data" },
            "test:///default" };
        ASSERT_TRUE(stallwick::testing::run(pin_host_key(remote)));
        // The count runs on through both passes, so each compares with its own start: if it stands
        // at 1 after the first pass, the second must bring it to 2. Taking it after the pinning
        // also leaves out whatever that did.
        const int before = m_sshd->sign_ins();
        auto lab = session(m_fingerprint);
        ASSERT_TRUE(lab);
        if (opened) {
            const auto info = stallwick::testing::run(lab->server_info());
            ASSERT_TRUE(info) << info.error().text;
        }
        for (int round = 0; round < 2; ++round) {
            // The && of awaitable_operators runs the three reads concurrently and finishes when
            // all have, giving their results as one tuple. The second round meets a connection
            // that is already open.
            auto together = lab->nodes() && lab->guests() && lab->storages();
            const auto [nodes, guests, storages] = stallwick::testing::run(std::move(together));
            ASSERT_TRUE(nodes) << nodes.error().text;
            ASSERT_TRUE(guests) << guests.error().text;
            ASSERT_TRUE(storages) << storages.error().text;
        }
        EXPECT_EQ(m_sshd->sign_ins() - before, 1);
    }
}

TEST_F(SharedSsh, AMasterThatDiedIsReplacedOnce)
{
    auto lab = session(m_fingerprint);
    ASSERT_TRUE(lab);
    ASSERT_TRUE(stallwick::testing::run(lab->guests()));
    ASSERT_FALSE(sockets_empty());
    const std::string control = fs::directory_iterator(sockets())->path().string();
    // SIGKILL leaves the master no chance to remove its socket, so the next read finds a socket
    // file that nobody answers.
    for (const pid_t master : sharing_processes_naming(control))
        ::kill(master, SIGKILL);
    // Without this wait the next read could still reach the dying master, and the count below
    // would depend on timing.
    ASSERT_TRUE(sharing_wait_for([&] { return sharing_processes_naming(control).empty(); }));

    for (int round = 0; round < 3; ++round) {
        auto guests = stallwick::testing::run(lab->guests());
        ASSERT_TRUE(guests) << guests.error().text;
    }
    // One sign-in for the first read and one for the replacement. If the three later reads each
    // signed in alone, the count would be 4.
    EXPECT_EQ(m_sshd->sign_ins(), 2);
    lab.reset();
    EXPECT_TRUE(sharing_wait_for([&] { return sharing_processes_naming(control).empty(); }));
}

TEST_F(SharedSsh, AChangedHostKeyIsRefusedAsWithoutSharing)
{
    {
        // Pins the key the host has now.
        auto lab = session(m_fingerprint);
        ASSERT_TRUE(lab);
        ASSERT_TRUE(stallwick::testing::run(lab->guests()));
    }
    // The host is reinstalled: another key on the same port.
    const auto port = m_sshd->port();
    // The old sshd has to let go of the port before another can start on it. The port was copied
    // first, as m_sshd is null from here until the new one is moved in.
    m_sshd.reset();
    auto again = LoginSshd::start(port);
    ASSERT_TRUE(again) << again.error();
    m_sshd = std::move(*again);
    // The value comes from the LoginSshd object, so the one set in SetUp belongs to the sshd that
    // is gone.
    m_environment.set("STALLWICK_SSH", m_sshd->ssh_with_key().string());

    auto shared = session(m_fingerprint);
    ASSERT_TRUE(shared);
    auto refused = stallwick::testing::run(shared->guests());
    ASSERT_FALSE(refused);

    // The same session without sharing says the same.
    LibvirtHost alone { { .host = "127.0.0.1",
                            .port = port,
                            .user = "root",
                            .fingerprint = normalize_ssh_fingerprint(m_fingerprint),
                            .data_dir = m_folder.path() / "data" },
        "test:///default" };
    // The empty second argument is what turns sharing off. The host is put together by hand here,
    // not through session(), with the same address, port and pinned data folder.
    LibvirtProvider unshared(alone, std::nullopt);
    auto refused_alone = stallwick::testing::run(unshared.guests());
    ASSERT_FALSE(refused_alone);
    EXPECT_EQ(refused.error(), refused_alone.error()) << refused.error().text << "\n" << refused_alone.error().text;
    EXPECT_EQ(refused.error().kind, ProviderErrorKind::untrusted) << refused.error().text;
    // The new sshd counts from 0, and ssh checks the host key before it offers any user key, so a
    // refusal for the key leaves no sign-in.
    EXPECT_EQ(m_sshd->sign_ins(), 0);
    shared.reset();
    EXPECT_TRUE(sockets_empty());
}

} // namespace
