// A screenshot stopped from outside (a polite kill): typing into the guest ends with the stop,
// no picture is saved and nothing is printed; and a stop that comes while the console's tunnel
// takes its leave of a host that keeps its end open ends the tunnel's ssh (and the shared
// connection under it) before the program ends by the signal. The guest is a libvirt lab
// file's "web", whose screen is the demo's VNC server, served by this test on a loopback port
// of its own, so that the test sees the keys it takes.

#include "cli/tests/e2e_run.hpp"
#include "mock/vnc_server.hpp"
#include "platform/socket.hpp"
#include "remote/tests/login_sshd.hpp"
#include "testing/peer_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace stallwick::cli::testing {
namespace {

namespace fs = std::filesystem;
using stallwick::remote::testing::LoginSshd;

// The demo's screen on a loopback port, counting the keys pressed on it. Each connection is
// served on a copy of its socket; the screen keeps the socket itself open after its client
// has gone, as a host does that keeps its end open, until the screen goes.
class CountingScreen {
public:
    CountingScreen()
        : m_listener(platform::TcpListener::bind_loopback(0))
    {
        if (!m_listener)
            return;
        auto address = m_listener->local_address();
        if (!address)
            return;
        m_port = address->port;
        m_acceptor = std::thread([this] { accept_all(); });
    }
    CountingScreen(const CountingScreen&) = delete;
    CountingScreen& operator=(const CountingScreen&) = delete;
    ~CountingScreen()
    {
        {
            const std::lock_guard lock(m_lock);
            m_stopping = true;
            // Ends the reads of what is still served.
            for (const int fd : m_kept)
                ::shutdown(fd, SHUT_RDWR);
        }
        if (m_acceptor.joinable()) {
            (void)platform::TcpStream::connect({ platform::k_loopback, m_port });
            m_acceptor.join();
        }
        for (auto& server : m_servers)
            server.join();
        for (const int fd : m_kept)
            ::close(fd);
    }

    bool is_listening() const { return m_port != 0; }
    std::uint16_t port() const { return m_port; }
    std::uint32_t keys() const { return m_counts->read().keys; }
    // How many clients have ended their side.
    int clients_gone() const { return m_gone.load(); }

private:
    void accept_all()
    {
        for (;;) {
            auto peer = m_listener->accept();
            const std::lock_guard lock(m_lock);
            if (m_stopping || !peer)
                return;
            m_kept.push_back(::dup(peer->native_handle()));
            m_servers.emplace_back([this, stream = std::move(*peer)]() mutable {
                mock::fake_vnc_server("web", std::move(stream), m_counts, std::stop_token {});
                ++m_gone;
            });
        }
    }

    std::expected<platform::TcpListener, std::error_code> m_listener;
    std::uint16_t m_port = 0;
    const std::shared_ptr<mock::SharedConsoleCounts> m_counts = std::make_shared<mock::SharedConsoleCounts>();
    std::atomic<int> m_gone { 0 };
    std::mutex m_lock;
    bool m_stopping = false;
    std::vector<int> m_kept;
    std::vector<std::thread> m_servers;
    std::thread m_acceptor;
};

// The lab file's text with the guest's screen on `port`; none when the text has no screen.
std::optional<std::string> lab_showing_screen_on(std::string lab, std::uint16_t port)
{
    const std::string screen = "<graphics type=\"vnc\" port=\"5901\"";
    const auto at = lab.find(screen);
    if (at == std::string::npos)
        return std::nullopt;
    lab.replace(at, screen.size(), fmt::format("<graphics type=\"vnc\" port=\"{}\"", port));
    return lab;
}

// The sockets left anywhere under `folder` (a shared ssh connection's control socket).
std::vector<std::string> sockets_under(const fs::path& folder)
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_socket())
            found.push_back(it->path().string());
    }
    return found;
}

std::string command_line_of(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return text;
}

class ConsoleStops : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!stallwick::testing::program_on_path("virsh"))
            GTEST_SKIP() << "virsh is not installed (package libvirt-clients)";
        ASSERT_TRUE(screen.is_listening());
        // The home's folder name is made of letters and digits only, as a libvirt address must be.
        const auto lab = home.folder() / "lab.xml";
        const auto moved
            = lab_showing_screen_on(read_file(fs::path(STALLWICK_CLI_FIXTURES) / "libvirt-lab.xml"), screen.port());
        ASSERT_TRUE(moved);
        ASSERT_TRUE(stallwick::testing::write_file(lab, *moved));
        uri = "test://" + lab.string();
    }

    // Saves `name`, reached over ssh through the loopback sshd, whose every ssh signs in with the
    // sshd's user key; the tunnel's writes its pid to pid_file() first. Skips the test when
    // sshd or ssh-keyscan is missing.
    void add_over_ssh(const std::string& name, const std::vector<std::string>& more = {})
    {
        if (auto why = LoginSshd::why_unavailable())
            GTEST_SKIP() << *why;
        if (!stallwick::testing::program_on_path("ssh-keyscan"))
            GTEST_SKIP() << "ssh-keyscan is not installed (package openssh-client)";
        auto started = LoginSshd::start();
        ASSERT_TRUE(started) << started.error();
        sshd = std::move(*started);
        auto fingerprint = sshd->host_key_fingerprint();
        ASSERT_TRUE(fingerprint) << fingerprint.error();
        const auto ssh = home.folder() / "ssh";
        ASSERT_TRUE(stallwick::testing::write_file(ssh,
            fmt::format("#!/bin/sh\ncase \" $* \" in *\" -W \"*) echo $$ > '{}' ;; esac\nexec '{}' \"$@\"\n",
                pid_file().string(), sshd->ssh_with_key().string())));
        fs::permissions(ssh, fs::perms::owner_all);
        over_ssh.environment["STALLWICK_SSH"] = ssh.string();
        std::vector<std::string> args { "connections", "add", name, "--provider", "libvirt", "--host", "127.0.0.1",
            "--port", std::to_string(sshd->port()), "--user", "root", "--fingerprint", *fingerprint, "--uri", uri };
        args.insert(args.end(), more.begin(), more.end());
        const auto added = home.run(args, over_ssh);
        ASSERT_EQ(added.status, 0) << added.err;
    }

    fs::path pid_file() const { return home.folder() / "tunnel.pid"; }

    // The tunnel's ssh was killed and reaped by the program before it ended.
    void expect_tunnel_gone() const
    {
        const pid_t pid = stallwick::testing::pid_in(pid_file());
        ASSERT_GT(pid, 0);
        const bool gone = !fs::exists(fs::path("/proc") / std::to_string(pid));
        EXPECT_TRUE(gone) << "the tunnel's ssh (pid " << pid << ") outlived the program";
        if (!gone && command_line_of(pid).find("-W") != std::string::npos)
            ::kill(pid, SIGKILL);
    }

    CountingScreen screen;
    CliHome home;
    std::string uri;
    std::unique_ptr<LoginSshd> sshd;
    CliOptions over_ssh;
};

TEST_F(ConsoleStops, TypingEndsWithTheStopAndNoPictureIsSaved)
{
    const auto added = home.run(
        { "connections", "add", "kvm", "--provider", "libvirt", "--host", "localhost", "--uri", uri, "--writable" });
    ASSERT_EQ(added.status, 0) << added.err;
    // Typed alone, the text takes its keys' time and then 75.8 seconds of waiting.
    constexpr std::uint32_t k_typed = 3000;
    const auto file = home.folder() / "shot.png";
    CliOptions options;
    options.time_limit = std::chrono::seconds(40);
    options.interrupt_signal = SIGTERM;
    options.interrupt_when = [&](const CliRun&) { return screen.keys() >= 50; };
    const auto started = std::chrono::steady_clock::now();
    const auto got
        = home.run({ "screenshot", "kvm", "web", file.string(), "--type", std::string(k_typed, 'a') }, options);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got.signal, SIGTERM) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    EXPECT_FALSE(fs::exists(file));
    // The keys ended with the stop, long before the text was typed.
    EXPECT_GE(screen.keys(), 50u);
    EXPECT_LT(screen.keys(), k_typed);
    EXPECT_LT(took, std::chrono::seconds(30));
}

// The console's tunnel is ssh -W through the loopback sshd to the screen. Once the picture is
// saved the console closes its stream; the screen keeps its end open, so the tunnel waits its
// last call for the host. The stop comes then, once the command has ended.
TEST_F(ConsoleStops, AStopWhileTheTunnelTakesItsLeaveEndsTheTunnelsSshFirst)
{
    add_over_ssh("kvm");
    if (IsSkipped() || HasFatalFailure())
        return;
    CliOptions options = over_ssh;
    const auto file = home.folder() / "shot.png";
    options.interrupt_signal = SIGTERM;
    // The answer goes out as the command ends, and the console's stream has ended at the screen
    // before; the end of the run then waits for the tunnel. The signal comes on the look after
    // the one that saw both, when the command has long ended.
    bool seen = false;
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    options.interrupt_when = [&](const CliRun& so_far) {
        const bool ended = so_far.out.starts_with("Saved ") && screen.clients_gone() >= 1;
        if (!std::exchange(seen, ended) || !ended)
            return false;
        stopped_at = std::chrono::steady_clock::now();
        return true;
    };
    const auto got = home.run({ "screenshot", "kvm", "web", file.string() }, options);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(got.signal, SIGTERM) << got.err;
    // The stop ends the tunnel at once, not at the end of its last call.
    ASSERT_TRUE(stopped_at);
    EXPECT_LT(ended - *stopped_at, std::chrono::milliseconds(2500));
    EXPECT_TRUE(got.out.starts_with("Saved " + file.string())) << got.out;
    EXPECT_EQ(got.err, "");
    expect_tunnel_gone();
    // The shared connection's master ended with the session, and took its socket along.
    EXPECT_EQ(sockets_under(home.folder()), std::vector<std::string> {});
}

// A stop while the console types, with the screen keeping its end open after the console has
// gone: the tunnel is not given its last call for the host but ended at once, and the program
// ends by the signal soon after the stop.
TEST_F(ConsoleStops, AStopWhileTypingEndsTheTunnelAtOnceThoughTheHostKeepsItsEndOpen)
{
    add_over_ssh("kvmw", { "--writable" });
    if (IsSkipped() || HasFatalFailure())
        return;
    const auto file = home.folder() / "shot.png";
    CliOptions options = over_ssh;
    options.interrupt_signal = SIGTERM;
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    options.interrupt_when = [&](const CliRun&) {
        if (screen.keys() < 50)
            return false;
        stopped_at = std::chrono::steady_clock::now();
        return true;
    };
    const auto got
        = home.run({ "screenshot", "kvmw", "web", file.string(), "--type", std::string(3000, 'a') }, options);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(got.signal, SIGTERM) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(stopped_at);
    EXPECT_LT(ended - *stopped_at, std::chrono::milliseconds(2500));
    expect_tunnel_gone();
    EXPECT_EQ(sockets_under(home.folder()), std::vector<std::string> {});
}

} // namespace
} // namespace stallwick::cli::testing
