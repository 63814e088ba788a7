// Talking to distant hosts: a link of 25 ms each way (a delaying forwarder of the benchmark's
// own on loopback, delay_link.hpp) in front of the tests' own peers: the loopback sshd in
// front of libvirtd, and the Proxmox stand-in API serving a cluster of four hosts. In one run
// it prints:
// - `stallwick-cli guests` on a libvirt connection over SSH against
//   `virsh -c qemu+ssh://… list --all`, both through the same link to the same libvirtd,
//   taking turns (goal: ratio of medians at most 1.5);
// - the desktop's inventory request through the bridge, the first and the last of ten after
//   "open", for the libvirt host and for the cluster, with the new SSH connections, sign-ins
//   and TLS handshakes counted at the link and the peers (goal: none after the first), and
//   the round trips each request needs, derived from the ssh runs and HTTP requests it made
//   (goal: each at most 1.5 times that many round trips at the measured round-trip time).
// Each is measured again with the link's delay off, to tell this machine's own work (ssh,
// the host's shell, virsh, libvirtd) from the link's. No figure is asserted. It needs root (sshd, libvirtd); without
// what it needs it says why and ends with status 77.
//
//   remote-links-bench --cli PATH [--quick]

#include "bench/remote-links/delay_link.hpp"
#include "bench/remote-links/exchanges.hpp"
#include "ffi/bridge.h"
#include "platform/child_process.hpp"
#include "provider-api/try.hpp"
#include "proxmox/tests/fake_api_server.hpp"
#include "proxmox/tests/fixture_files.hpp"
#include "proxmox/tests/tls_peers.hpp"
#include "remote/tests/login_sshd.hpp"
#include "testing/files.hpp"
#include "testing/libvirtd_peer.hpp"
#include "testing/run.hpp"
#include "testing/sshd_peer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace stallwick;
using bench::DelayLink;
using bench::Exchange;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto k_one_way = std::chrono::milliseconds(25);
constexpr int k_skipped = 77;
constexpr double k_goal = 1.5;
// What one ssh run costs on a shared connection: the channel's opening, then the command's
// request and its answer. A run that carries several virsh commands (one virsh reads them all,
// libvirt/virsh_batch.hpp) sends them in that one request and has them back in that one answer.
constexpr int k_round_trips_per_run = 2;
// What one request to a kept virsh costs (libvirt/virsh_shell.hpp): its lines go to the virsh
// that is already running on the host, and its answer comes back.
constexpr int k_round_trips_per_kept_request = 1;
// What a request on a new TLS connection costs before it goes: TCP's handshake and TLS 1.3's.
constexpr int k_round_trips_per_tls_connection = 2;
const std::vector<std::string> k_guest_names = { "swlink1", "swlink2", "swlink3" };
const std::vector<std::string> k_pool_names = { "swlinka", "swlinkb" };

struct Failure {
    std::string text;
    int status = 1;
};

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double seconds_of(Clock::time_point at)
{
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The first figure of /proc/loadavg: the work of this machine's processors bears on every
// figure here but the link's own delay.
std::string load_average()
{
    const std::string text = testing::read_file("/proc/loadavg");
    return text.substr(0, text.find(' '));
}

std::string goal_word(bool met)
{
    return met ? "met" : "MISSED";
}

// Answers every byte it is sent, one connection at a time, on a thread of its own.
class EchoPeer {
public:
    static std::expected<std::unique_ptr<EchoPeer>, std::string> start()
    {
        std::unique_ptr<EchoPeer> peer(new EchoPeer());
        peer->m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (peer->m_listen < 0 || ::bind(peer->m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(peer->m_listen, 4) != 0
            || ::getsockname(peer->m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return std::unexpected(std::string("the echo peer cannot listen"));
        peer->m_port = ntohs(address.sin_port);
        peer->m_thread = std::thread([raw = peer.get()] { raw->serve(); });
        return peer;
    }
    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;
    ~EchoPeer()
    {
        ::shutdown(m_listen, SHUT_RDWR); // wakes the accept
        m_thread.join();
        ::close(m_listen);
    }
    std::uint16_t port() const { return m_port; }

private:
    EchoPeer() = default;
    void serve() const
    {
        while (true) {
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            const int on = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            char buffer[256];
            ssize_t n = 0;
            while ((n = ::read(client, buffer, sizeof buffer)) > 0) {
                if (::write(client, buffer, static_cast<std::size_t>(n)) != n)
                    break;
            }
            ::close(client);
        }
    }
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

// The median time of `pings` one-byte exchanges through the link to the echo peer, after one
// that also carries the connection's own handshake.
std::expected<double, std::string> round_trip_ms(std::uint16_t link_port, int pings = 20)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(link_port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return std::unexpected(std::string("cannot reach the echo peer through the link"));
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<double> times;
    for (int i = 0; i <= pings; ++i) {
        const auto start = Clock::now();
        char byte = 'x';
        if (::write(fd, &byte, 1) != 1 || ::read(fd, &byte, 1) != 1) {
            ::close(fd);
            return std::unexpected(std::string("the echo through the link broke off"));
        }
        if (i > 0)
            times.push_back(ms_since(start));
    }
    ::close(fd);
    return median(times);
}

struct Ran {
    double ms = 0;
    int status = -1;
    std::string output;
    std::string error_output;
};

Ran run_timed(const std::string& program, std::vector<std::string> arguments)
{
    platform::ChildRequest request;
    request.program = program;
    request.arguments = std::move(arguments);
    request.time_limit = std::chrono::seconds(120);
    const auto start = Clock::now();
    auto ran = testing::run(platform::run_child(std::move(request)));
    Ran result;
    result.ms = ms_since(start);
    if (!ran) {
        result.error_output = ran.error().text;
        return result;
    }
    result.status = ran->exit_code.value_or(-1);
    result.output = std::move(ran->output);
    result.error_output = std::move(ran->error_output);
    return result;
}

std::expected<void, Failure> write_script(const fs::path& path, const std::string& text)
{
    if (auto written = testing::write_file(path, text); !written)
        return std::unexpected(Failure { written.error() });
    fs::permissions(path, fs::perms::owner_all);
    return {};
}

// The peers and the links in front of them, stopped in the reverse order of their making.
struct Peers {
    testing::ScratchFolder folder { "stallwick-remote-links" };
    std::unique_ptr<testing::LibvirtdPeer> libvirtd;
    std::unique_ptr<remote::testing::LoginSshd> sshd;
    std::unique_ptr<DelayLink> ssh_link;
    std::optional<proxmox::test_peers::TestCertificate> certificate;
    std::unique_ptr<proxmox::testing::FakeApiServer> api;
    std::unique_ptr<DelayLink> api_link;
    std::unique_ptr<EchoPeer> echo;
    std::unique_ptr<DelayLink> echo_link;
    std::string host_fingerprint; // of the sshd's key, "SHA256:..."
    fs::path known_hosts; // the sshd's key for the link's port, checked against that fingerprint
    fs::path plain_ssh; // ssh with the user key
    fs::path virsh_ssh; // the same with the known key, for virsh's remote driver
    fs::path logged_ssh; // the same as plain_ssh, noting each run in ssh_log
    fs::path ssh_log;
};

std::optional<std::string> why_unavailable()
{
    if (auto why = remote::testing::LoginSshd::why_unavailable())
        return why;
    if (auto why = testing::LibvirtdPeer::why_unavailable())
        return why;
    for (const char* program : { "ssh-keyscan", "bash" }) {
        if (!testing::program_on_path(program))
            return fmt::format("{} is not installed", program);
    }
    if (::access("/usr/bin/virt-ssh-helper", X_OK) != 0 && !testing::program_on_path("nc"))
        return std::string("virsh's remote driver finds neither virt-ssh-helper nor nc on the host side");
    return std::nullopt;
}

std::expected<void, Failure> start_libvirt_side(Peers& peers)
{
    fmt::print("Starting libvirtd (waiting for the machine's libvirtd lock if a test holds it) ...\n");
    std::fflush(stdout);
    auto libvirtd = testing::LibvirtdPeer::start();
    if (!libvirtd)
        return std::unexpected(Failure { libvirtd.error() });
    peers.libvirtd = std::move(*libvirtd);
    for (const auto& pool : k_pool_names) {
        if (auto made = peers.libvirtd->make_pool(pool); !made)
            return std::unexpected(Failure { made.error() });
    }
    for (const auto& guest : k_guest_names) {
        if (auto defined = peers.libvirtd->define_tiny_guest(guest); !defined)
            return std::unexpected(Failure { defined.error() });
    }
    auto sshd = remote::testing::LoginSshd::start();
    if (!sshd)
        return std::unexpected(Failure { sshd.error() });
    peers.sshd = std::move(*sshd);
    auto fingerprint = peers.sshd->host_key_fingerprint();
    if (!fingerprint)
        return std::unexpected(Failure { fingerprint.error() });
    peers.host_fingerprint = *fingerprint;
    auto link = DelayLink::start(peers.sshd->port(), k_one_way);
    if (!link)
        return std::unexpected(Failure { link.error() });
    peers.ssh_link = std::move(*link);

    // virsh's ssh trusts the key it is given; it is scanned through the link and checked
    // against the fingerprint the sshd's own key file gives, as Stallwick pins a host.
    const auto port = std::to_string(peers.ssh_link->port());
    auto scanned = testing::run_program({ "ssh-keyscan", "-t", "ed25519", "-p", port, "127.0.0.1" });
    if (!scanned)
        return std::unexpected(Failure { scanned.error() });
    peers.known_hosts = peers.folder.path() / "known_hosts";
    if (auto written = testing::write_file(peers.known_hosts, *scanned); !written)
        return std::unexpected(Failure { written.error() });
    auto scanned_fingerprint = testing::ssh_key_fingerprint(peers.known_hosts);
    if (!scanned_fingerprint || *scanned_fingerprint != peers.host_fingerprint)
        return std::unexpected(Failure { "the key scanned through the link is not the sshd's" });

    const std::string key = peers.sshd->user_key().string();
    peers.plain_ssh = peers.sshd->ssh_with_key();
    peers.virsh_ssh = peers.folder.path() / "ssh-for-virsh";
    SW_TRY(write_script(peers.virsh_ssh,
        fmt::format("#!/bin/sh\nexec ssh -F /dev/null -o IdentitiesOnly=yes -i '{}' -o UserKnownHostsFile='{}' "
                    "-o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes \"$@\"\n",
            key, peers.known_hosts.string())));
    peers.ssh_log = peers.folder.path() / "ssh-runs.log";
    peers.logged_ssh = peers.folder.path() / "ssh-noted";
    const auto kept_noted = peers.folder.path() / "kept-virsh-noted";
    // A kept virsh's ssh run stays open: each request on it is noted from when its first line
    // was written (the first one from when its ssh began) to when its "M done" line came back,
    // as "kept: BATCH", the first one as "kept new: BATCH".
    SW_TRY(write_script(kept_noted,
        fmt::format("#!/usr/bin/python3\n"
                    "import os, re, subprocess, sys, threading, time\n"
                    "log = '{0}'\n"
                    "spawned = float(sys.argv[1])\n"
                    "ssh = subprocess.Popen(['ssh', '-F', '/dev/null', '-o', 'IdentitiesOnly=yes', '-i', '{1}']"
                    " + sys.argv[2:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)\n"
                    "started = {{}}\n"
                    "lock = threading.Lock()\n"
                    "def lines(source, sink, seen):\n"
                    "    held = b''\n"
                    "    while True:\n"
                    "        chunk = os.read(source, 65536)\n"
                    "        if not chunk:\n"
                    "            break\n"
                    "        view = memoryview(chunk)\n"
                    "        while view:\n"
                    "            view = view[os.write(sink, view):]\n"
                    "        held += chunk\n"
                    "        *whole, held = held.split(b'\\n')\n"
                    "        for line in whole:\n"
                    "            seen(line.decode('utf-8', 'replace'), time.time())\n"
                    "def asked(line, when, state={{'marker': None, 'first': True}}):\n"
                    "    begin = re.fullmatch(r'echo --err (sw[0-9a-f]{{32}}) begin', line)\n"
                    "    if begin:\n"
                    "        state['marker'] = begin.group(1)\n"
                    "        first, state['first'] = state['first'], False\n"
                    "        with lock: started[begin.group(1)] = [spawned if first else when, '', first]\n"
                    "    elif state['marker']:\n"
                    "        with lock: started[state['marker']][1] = line\n"
                    "        state['marker'] = None\n"
                    "def answered(line, when):\n"
                    "    done = re.search(r'(sw[0-9a-f]{{32}}) done$', line)\n"
                    "    with lock: request = started.pop(done.group(1), None) if done else None\n"
                    "    if request:\n"
                    "        with open(log, 'a') as out: out.write('%.6f %.6f kept%s: %s\\n' % (request[0], when, "
                    "' new' if request[2] else '', request[1]))\n"
                    "def forward_input():\n"
                    "    try:\n"
                    "        lines(0, ssh.stdin.fileno(), asked)\n"
                    "    except OSError:\n"
                    "        pass\n"
                    "    ssh.stdin.close()\n"
                    "threading.Thread(target=forward_input, daemon=True).start()\n"
                    "lines(ssh.stdout.fileno(), 1, answered)\n"
                    "sys.exit(ssh.wait())\n",
            peers.ssh_log.string(), key)));
    SW_TRY(write_script(peers.logged_ssh,
        fmt::format("#!/bin/bash\n"
                    "# ssh with the benchmark's key, noting when each run began and ended, and its command; a\n"
                    "# kept virsh (virsh given nothing after its address) notes each of its requests instead.\n"
                    "last=${{@: -1}}\n"
                    "if [[ $last == *'virsh -c '* && ${{last#*virsh -c }} != *' '* ]]; then exec '{2}' "
                    "\"$EPOCHREALTIME\" \"$@\"; fi\n"
                    "started=$EPOCHREALTIME\n"
                    "ssh -F /dev/null -o IdentitiesOnly=yes -i '{0}' \"$@\"\n"
                    "status=$?\n"
                    "printf '%s %s %s\\n' \"$started\" \"$EPOCHREALTIME\" \"${{@: -1}}\" >>'{1}'\n"
                    "exit $status\n",
            key, peers.ssh_log.string(), kept_noted.string())));
    if (auto written = testing::write_file(peers.ssh_log, ""); !written)
        return std::unexpected(Failure { written.error() });
    return {};
}

std::expected<void, Failure> start_cluster_side(Peers& peers)
{
    auto certificate
        = proxmox::test_peers::make_certificate(peers.folder.path(), "server", "DNS:localhost,IP:127.0.0.1");
    if (!certificate)
        return std::unexpected(Failure { certificate.error() });
    peers.certificate = *certificate;
    proxmox::testing::FakeApiOptions options;
    options.fixtures = proxmox::testing::three_host_cluster();
    options.keep_alive = true;
    auto api = proxmox::testing::FakeApiServer::start(*peers.certificate, options);
    if (!api)
        return std::unexpected(Failure { api.error() });
    peers.api = std::move(*api);
    auto link = DelayLink::start(peers.api->port(), k_one_way);
    if (!link)
        return std::unexpected(Failure { link.error() });
    peers.api_link = std::move(*link);
    return {};
}

std::expected<double, Failure> measured_round_trip(const Peers& peers)
{
    auto measured = round_trip_ms(peers.echo_link->port());
    if (!measured)
        return std::unexpected(Failure { measured.error() });
    return *measured;
}

// --- stallwick-cli guests against virsh list --all ----------------------------------------

struct Side {
    std::string name;
    std::string program;
    std::vector<std::string> arguments;
    std::vector<double> ms;
    int connections = 0;
    int sign_ins = 0;
};

std::expected<void, Failure> run_side(Side& side, const Peers& peers, bool counted)
{
    const int connections = peers.ssh_link->connections();
    const int sign_ins = peers.sshd->sign_ins();
    Ran ran = run_timed(side.program, side.arguments);
    if (ran.status != 0 || ran.output.find(k_guest_names.front()) == std::string::npos)
        return std::unexpected(Failure { fmt::format(
            "{} did not list the guests (status {}): {}{}", side.name, ran.status, ran.output, ran.error_output) });
    if (!counted)
        return {};
    side.ms.push_back(ran.ms);
    side.connections += peers.ssh_link->connections() - connections;
    side.sign_ins += peers.sshd->sign_ins() - sign_ins;
    return {};
}

struct SshCosts {
    double fresh = 0; // a new connection and one command
    double shared = 0; // one command over that connection, shared
};

std::expected<SshCosts, Failure> measure_ssh_costs(const Peers& peers)
{
    const auto control = peers.folder.path() / "calibration.sock";
    const std::vector<std::string> options
        = { "-T", "-o", "BatchMode=yes", "-o", "ControlMaster=auto", "-o", "ControlPath=" + control.string(), "-o",
              "ControlPersist=30", "-p", std::to_string(peers.ssh_link->port()), "-l", "root", "--", "127.0.0.1" };
    std::vector<double> shared;
    SshCosts costs;
    for (int i = 0; i < 6; ++i) {
        auto arguments = options;
        arguments.emplace_back("true");
        const Ran ran = run_timed(peers.virsh_ssh.string(), arguments);
        if (ran.status != 0)
            return std::unexpected(Failure { "ssh through the link failed: " + ran.error_output });
        if (i == 0)
            costs.fresh = ran.ms;
        else
            shared.push_back(ran.ms);
    }
    (void)run_timed(peers.virsh_ssh.string(), { "-o", "ControlPath=" + control.string(), "-O", "exit", "127.0.0.1" });
    costs.shared = median(shared);
    return costs;
}

// One command over ssh through the link, on a new connection and then over a shared one, with
// the link's delay and without: what a run of Stallwick's costs, measured apart from it.
std::expected<void, Failure> print_ssh_costs(const Peers& peers, double rtt)
{
    const auto delayed = SW_TRY(measure_ssh_costs(peers));
    peers.ssh_link->set_one_way(std::chrono::microseconds(0));
    const auto undelayed = measure_ssh_costs(peers);
    peers.ssh_link->set_one_way(k_one_way);
    if (!undelayed)
        return std::unexpected(undelayed.error());
    fmt::print("  ssh through it, a new connection and one command: {:.0f} ms, {:.0f} ms of it the link's "
               "({:.1f} round trips)\n",
        delayed.fresh, delayed.fresh - undelayed->fresh, (delayed.fresh - undelayed->fresh) / rtt);
    fmt::print("  one command over that connection, shared: {:.0f} ms, {:.0f} ms of it the link's ({:.1f} round "
               "trips; counted as {} below: the channel's opening, then the command and its answer); the rest, "
               "{:.0f} ms, is this machine's own work (ssh starting, the host's shell)\n",
        delayed.shared, delayed.shared - undelayed->shared, (delayed.shared - undelayed->shared) / rtt,
        k_round_trips_per_run, undelayed->shared);
    return {};
}

// `runs` runs of each side, taking turns, the one that goes first changing each round.
std::expected<void, Failure> take_turns(Side& one, Side& other, const Peers& peers, int runs)
{
    for (int r = 0; r < runs; ++r) {
        Side* first = r % 2 == 0 ? &one : &other;
        Side* second = r % 2 == 0 ? &other : &one;
        SW_TRY(run_side(*first, peers, true));
        SW_TRY(run_side(*second, peers, true));
    }
    return {};
}

std::expected<void, Failure> compare_guest_lists(const Peers& peers, const fs::path& cli, int runs, double rtt)
{
    const std::string port = std::to_string(peers.ssh_link->port());
    Side stallwick { "stallwick-cli guests kvm", cli.string(), { "guests", "kvm" } };
    const std::string uri
        = fmt::format("qemu+ssh://root@127.0.0.1:{}/system?command={}&no_tty=1", port, peers.virsh_ssh.string());
    Side virsh { "virsh -c qemu+ssh://root@127.0.0.1:PORT/system list --all", "virsh", { "-c", uri, "list", "--all" } };

    // The first run of each is not counted: it pins the host's key (Stallwick) and fills the
    // caches of the file system.
    for (Side* side : { &stallwick, &virsh })
        SW_TRY(run_side(*side, peers, false));
    SW_TRY(take_turns(stallwick, virsh, peers, runs));
    // The same without the link's delay: what the two take of this machine's own work.
    Side stallwick_here { stallwick.name, stallwick.program, stallwick.arguments };
    Side virsh_here { virsh.name, virsh.program, virsh.arguments };
    peers.ssh_link->set_one_way(std::chrono::microseconds(0));
    auto undelayed = take_turns(stallwick_here, virsh_here, peers, std::max(1, runs / 2));
    peers.ssh_link->set_one_way(k_one_way);
    if (!undelayed)
        return std::unexpected(undelayed.error());

    fmt::print("\n`stallwick-cli guests` against `virsh list --all`, {} runs each taking turns, both through the "
               "link to the same libvirtd ({} guests defined):\n",
        runs, k_guest_names.size());
    const auto print_side = [&](const Side& side, const Side& here, std::string_view how) {
        const double link_part = median(side.ms) - median(here.ms);
        fmt::print("  {:<58} median {:7.1f} ms; per run {:.1f} new SSH connections, {:.1f} sign-ins\n"
                   "    {}\n    without the link's delay {:.1f} ms; the link's part {:.1f} ms ({:.1f} round trips)\n",
            side.name, median(side.ms), static_cast<double>(side.connections) / runs,
            static_cast<double>(side.sign_ins) / runs, how, median(here.ms), link_part, link_part / rtt);
    };
    print_side(stallwick, stallwick_here,
        "a libvirt connection over SSH (address qemu:///system): each read runs virsh on the host, all runs over "
        "the one SSH connection the command opens and closes");
    print_side(virsh, virsh_here,
        "virsh's remote driver: one SSH connection to virt-ssh-helper on the host, libvirt's own protocol to the "
        "daemon");
    const double ratio = median(stallwick.ms) / median(virsh.ms);
    fmt::print("  ratio of medians (stallwick-cli / virsh): {:.2f} (goal: at most {:.1f}; {})\n", ratio, k_goal,
        goal_word(ratio <= k_goal));
    return {};
}

// --- the desktop's inventory through the bridge -----------------------------------------

class Bridge {
public:
    static std::expected<std::unique_ptr<Bridge>, Failure> create(const fs::path& config, const fs::path& data)
    {
        std::unique_ptr<Bridge> bridge(new Bridge());
        bridge->m_handle = bridge_create(config.c_str(), data.c_str(), 1, on_text, bridge.get());
        if (!bridge->m_handle)
            return std::unexpected(Failure { "the bridge could not be made" });
        return bridge;
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;
    ~Bridge() { bridge_free(m_handle); }

    struct Asked {
        json answer; // {"ok": ...} or {"error": ...}
        double ms = 0;
    };
    std::expected<Asked, Failure> ask(const json& request)
    {
        const std::uint64_t id = ++m_last_id;
        const std::string text = request.dump();
        std::unique_lock lock(m_lock);
        const auto start = Clock::now();
        bridge_request(m_handle, id, text.c_str());
        if (!m_arrived.wait_for(lock, std::chrono::minutes(3), [&] { return m_answers.contains(id); }))
            return std::unexpected(Failure { "no answer to " + text });
        Asked asked { json::parse(m_answers.at(id)), ms_since(start) };
        m_answers.erase(id);
        if (asked.answer.contains("error"))
            return std::unexpected(Failure { text + " failed: " + asked.answer.at("error").dump() });
        return asked;
    }

private:
    Bridge() = default;
    // Events carry no id and are not waited for.
    static void on_text(void* context, const char* text)
    {
        auto* bridge = static_cast<Bridge*>(context);
        const auto parsed = json::parse(text, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("id"))
            return;
        const std::lock_guard lock(bridge->m_lock);
        bridge->m_answers[parsed.at("id").get<std::uint64_t>()] = text;
        bridge->m_arrived.notify_all();
    }

    BridgeHandle* m_handle = nullptr;
    std::uint64_t m_last_id = 0;
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::map<std::uint64_t, std::string> m_answers;
};

// What a host's peers have counted so far, and where its record of exchanges stands.
struct Marks {
    int connections = 0; // taken by the link
    int sign_ins = 0; // SSH sign-ins at the sshd, or tickets handed out by the API
    int tls = 0; // TLS handshakes the API completed
    std::size_t exchanges_from = 0; // byte of the ssh log, or index of the API's requests
};

// How the program reaches a host: by ssh runs over a shared connection, or by HTTP requests
// over kept TLS connections.
enum class Reach { ssh, https };

struct HostUnderTest {
    Reach reach = Reach::ssh;
    std::string connection;
    std::string title;
    std::function<Marks()> marks;
    // The exchanges made since `from`, with what each needs of the link.
    std::function<std::vector<Exchange>(const Marks& from)> exchanges_since;
    // Exchanges of a chain follow each other by at least this many seconds.
    double gap = 0;
    std::string round_trip_rule;
};

std::string_view exchange_words(Reach reach)
{
    return reach == Reach::ssh ? "ssh runs" : "HTTP requests";
}

struct Step {
    double ms = 0;
    Marks before;
    Marks after;
    std::vector<Exchange> exchanges;
    std::size_t guests = 0;
};

std::expected<Step, Failure> step(Bridge& bridge, const HostUnderTest& host, const std::string& op)
{
    Step done;
    done.before = host.marks();
    auto asked = bridge.ask({ { "op", op }, { "connection", host.connection } });
    if (!asked)
        return std::unexpected(asked.error());
    done.ms = asked->ms;
    done.after = host.marks();
    done.exchanges = host.exchanges_since(done.before);
    const json& ok = asked->answer.at("ok");
    if (ok.is_object() && ok.contains("guests"))
        done.guests = ok.at("guests").size();
    return done;
}

std::string handshakes_text(const HostUnderTest& host, const Step& step)
{
    const int connections = step.after.connections - step.before.connections;
    const int sign_ins = step.after.sign_ins - step.before.sign_ins;
    if (host.reach == Reach::ssh && connections > sign_ins)
        return fmt::format("new SSH connections {} ({} signed in, {} only asked for the host's keys)", connections,
            sign_ins, connections - sign_ins);
    if (host.reach == Reach::ssh)
        return fmt::format("new SSH connections {} (sign-ins {})", connections, sign_ins);
    return fmt::format("TLS handshakes {} (sign-ins {})", step.after.tls - step.before.tls, sign_ins);
}

int handshakes_of(const Step& step)
{
    return (step.after.connections - step.before.connections) + (step.after.tls - step.before.tls)
        + (step.after.sign_ins - step.before.sign_ins);
}

// `here_ms`: the same request without the link's delay.
void print_inventory(const HostUnderTest& host, const Step& step, int number, double rtt, double here_ms)
{
    const auto chain = bench::longest_chain(step.exchanges, host.gap);
    const double needed_ms = chain.round_trips * rtt;
    const double ratio = needed_ms > 0 ? step.ms / needed_ms : 0;
    fmt::print(
        "  inventory #{:<3} {:7.1f} ms  {}; {} guests\n", number, step.ms, handshakes_text(host, step), step.guests);
    fmt::print("      {} {}, one after another at most {}: {}\n", step.exchanges.size(), exchange_words(host.reach),
        chain.exchanges.size(), bench::chain_text(chain));
    fmt::print("      needs {} round trips ({}) = {:.1f} ms; took {:.2f} times that (goal: at most {:.1f}; {})\n",
        chain.round_trips, host.round_trip_rule, needed_ms, ratio, k_goal, goal_word(ratio <= k_goal));
    if (host.reach == Reach::ssh && !step.exchanges.empty()) {
        std::vector<double> runs;
        for (const auto& run : step.exchanges)
            runs.push_back((run.end - run.start) * 1000);
        fmt::print("      an ssh run took {:.0f} ms (median; from the start of ssh to its end), its {} round trips "
                   "{:.0f} ms\n",
            median(runs), k_round_trips_per_run, k_round_trips_per_run * rtt);
    }
    const double link_part = step.ms - here_ms;
    fmt::print("      of its time {:.1f} ms is this machine's own work (the request without the link's delay), "
               "{:.1f} ms the link's: {:.2f} times the round trips it needs\n",
        here_ms, link_part, needed_ms > 0 ? link_part / needed_ms : 0);
}

std::expected<void, Failure> run_inventories(
    Bridge& bridge, const HostUnderTest& host, DelayLink& link, int requests, double rtt)
{
    fmt::print("\n{}\n", host.title);
    auto opened = step(bridge, host, "open");
    if (!opened)
        return std::unexpected(opened.error());
    fmt::print("  open           {:7.1f} ms  {}; {} {}\n", opened->ms, handshakes_text(host, *opened),
        opened->exchanges.size(), exchange_words(host.reach));
    std::vector<Step> steps;
    for (int i = 0; i < requests; ++i) {
        auto done = step(bridge, host, "inventory");
        if (!done)
            return std::unexpected(done.error());
        steps.push_back(std::move(*done));
    }
    // The same request without the link's delay, on the same session: this machine's own
    // work in it (the first inventory's extra handshakes are not in this figure).
    link.set_one_way(std::chrono::microseconds(0));
    std::vector<double> here;
    for (int i = 0; i < 3; ++i) {
        auto done = step(bridge, host, "inventory");
        if (!done)
            break;
        here.push_back(done->ms);
    }
    link.set_one_way(k_one_way);
    if (here.empty())
        return std::unexpected(Failure { "the inventory without the link's delay failed" });
    print_inventory(host, steps.front(), 1, rtt, median(here));
    print_inventory(host, steps.back(), requests, rtt, median(here));
    std::string all;
    int later_handshakes = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        all += fmt::format(" {:.0f}", steps[i].ms);
        if (i > 0)
            later_handshakes += handshakes_of(steps[i]);
    }
    fmt::print("  all {} inventories (ms):{}\n", requests, all);
    fmt::print("  new handshakes after the first inventory: {} (goal: none; {})\n", later_handshakes,
        goal_word(later_handshakes == 0));
    return {};
}

HostUnderTest libvirt_host(const Peers& peers)
{
    HostUnderTest host;
    host.reach = Reach::ssh;
    host.connection = "kvm";
    host.title = fmt::format("The desktop's inventory of the libvirt host over SSH ({} guests, {} pools), through the "
                             "bridge:",
        k_guest_names.size(), k_pool_names.size());
    host.marks = [&peers] {
        return Marks { peers.ssh_link->connections(), peers.sshd->sign_ins(), 0,
            static_cast<std::size_t>(fs::file_size(peers.ssh_log)) };
    };
    host.exchanges_since = [&peers](const Marks& from) {
        return bench::ssh_runs(
            peers.ssh_log, from.exchanges_from, k_round_trips_per_run, k_round_trips_per_kept_request);
    };
    host.round_trip_rule = fmt::format("{} a run, from when each ssh began and ended; {} a request to a kept virsh, "
                                       "from when its lines went to when its answer came",
        k_round_trips_per_run, k_round_trips_per_kept_request);
    return host;
}

HostUnderTest cluster_host(const Peers& peers, double rtt)
{
    HostUnderTest host;
    host.reach = Reach::https;
    host.connection = "cluster";
    host.title = "The desktop's inventory of the cluster of four hosts (3 online) on the Proxmox stand-in, through "
                 "the bridge:";
    host.marks = [&peers] {
        return Marks { peers.api_link->connections(), peers.api->sign_ins(), peers.api->connections(),
            peers.api->seen().size() };
    };
    host.exchanges_since = [&peers, rtt](const Marks& from) {
        const auto seen = peers.api->seen();
        std::vector<Exchange> requests;
        std::map<int, bool> connection_used;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const bool first_on_connection = !connection_used[seen[i].connection];
            connection_used[seen[i].connection] = true;
            if (i < from.exchanges_from)
                continue;
            // The first request on a connection began with it: the client connected when the
            // link took the connection, one and a half round trips before the server did
            // (delay_link.hpp), and the handshakes went first.
            const auto& request = seen[i];
            const double start
                = first_on_connection ? seconds_of(request.opened) - 1.5 * rtt / 1000 : seconds_of(request.received);
            requests.push_back(Exchange { start, seconds_of(request.answered),
                1 + (first_on_connection ? k_round_trips_per_tls_connection : 0),
                request.method + " " + request.target.substr(std::string_view("/api2/json").size()) });
        }
        return requests;
    };
    host.gap = rtt / 2000;
    host.round_trip_rule = fmt::format("1 a request, {} more for one on a new connection: TCP's and TLS 1.3's "
                                       "handshakes; from when the server read and answered each",
        k_round_trips_per_tls_connection);
    return host;
}

std::expected<void, Failure> compare_inventories(
    Peers& peers, const fs::path& config, const fs::path& data, int requests, double rtt)
{
    auto made = Bridge::create(config, data);
    if (!made)
        return std::unexpected(made.error());
    Bridge& bridge = **made;
    const json cluster = {
        { "op", "connection_add" },
        { "profile",
            { { "name", "cluster" }, { "provider", "proxmox" }, { "host", "127.0.0.1" },
                { "port", peers.api_link->port() }, { "user", "root@pam" },
                { "fingerprint", peers.certificate->fingerprint }, { "read_only", true } } },
        { "secret", "pw" },
    };
    if (auto added = bridge.ask(cluster); !added)
        return std::unexpected(added.error());
    fmt::print("\nThe desktop's \"inventory\" request, {} one after another after \"open\" (a refresh of the whole "
               "connection: hosts, guests and storage, recorded in the readings store), for each host. New SSH "
               "connections are counted by the link, sign-ins in sshd's log, TLS handshakes and tickets by the "
               "stand-in. The round trips a request needs are those of the chain of its ssh runs or HTTP requests "
               "that went one after another with the most round trips; such a chain may join the steps of two "
               "reads that happened to follow each other, so it counts no fewer than the longest chain the code "
               "makes.\n",
        requests);
    SW_TRY(run_inventories(bridge, libvirt_host(peers), *peers.ssh_link, requests, rtt));
    SW_TRY(run_inventories(bridge, cluster_host(peers, rtt), *peers.api_link, requests, rtt));
    return {};
}

std::expected<void, Failure> run_benchmark(const fs::path& cli, bool quick)
{
    if (auto why = why_unavailable())
        return std::unexpected(Failure { *why + "; nothing measured", k_skipped });
    const int runs = quick ? 1 : 7;
    const int requests = quick ? 2 : 10;

    Peers peers;
    const fs::path config = peers.folder.path() / "config";
    const fs::path data = peers.folder.path() / "data";
    ::setenv("STALLWICK_CONFIG_DIR", config.c_str(), 1);
    ::setenv("STALLWICK_DATA_DIR", data.c_str(), 1);
    SW_TRY(start_libvirt_side(peers));
    SW_TRY(start_cluster_side(peers));
    auto echo = EchoPeer::start();
    if (!echo)
        return std::unexpected(Failure { echo.error() });
    peers.echo = std::move(*echo);
    auto echo_link = DelayLink::start(peers.echo->port(), k_one_way);
    if (!echo_link)
        return std::unexpected(Failure { echo_link.error() });
    peers.echo_link = std::move(*echo_link);

    fmt::print("Machine load (1-minute average) at the start: {} on {} processors\n", load_average(),
        std::thread::hardware_concurrency());
    const double rtt = SW_TRY(measured_round_trip(peers));
    fmt::print("\nThe link: a forwarder of the benchmark's own on 127.0.0.1 that holds each direction's data {} ms "
               "(and lets a new connection's first data through after its TCP handshake would have crossed); "
               "round trip measured through it: {:.1f} ms (median of 20 one-byte exchanges; the goals below use "
               "this figure)\n",
        k_one_way.count(), rtt);
    SW_TRY(print_ssh_costs(peers, rtt));

    // Every ssh of this part signs in with the benchmark's key and reads no configuration of
    // this computer's user.
    ::setenv("STALLWICK_SSH", peers.plain_ssh.c_str(), 1);
    const Ran added = run_timed(cli.string(),
        { "connections", "add", "kvm", "--provider", "libvirt", "--host", "127.0.0.1", "--port",
            std::to_string(peers.ssh_link->port()), "--user", "root", "--fingerprint", peers.host_fingerprint, "--uri",
            "qemu:///system" });
    if (added.status != 0)
        return std::unexpected(Failure { "saving the libvirt connection failed: " + added.error_output });
    SW_TRY(compare_guest_lists(peers, cli, runs, rtt));

    // The bridge's runs note themselves; STALLWICK_SSH is set before the bridge starts and
    // stays as it is while it runs.
    ::setenv("STALLWICK_SSH", peers.logged_ssh.c_str(), 1);
    const double rtt_again = SW_TRY(measured_round_trip(peers));
    fmt::print("\nRound trip measured through the link again: {:.1f} ms\n", rtt_again);
    SW_TRY(compare_inventories(peers, config, data, requests, rtt_again));
    fmt::print("\nMachine load (1-minute average) at the end: {}\n", load_average());
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    std::optional<fs::path> cli;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--quick")
            quick = true;
        else if (argument == "--cli" && i + 1 < argc)
            cli = argv[++i];
        else {
            fmt::print(stderr, "usage: remote-links-bench --cli PATH [--quick]\n");
            return 2;
        }
    }
    if (!cli) {
        fmt::print(stderr, "usage: remote-links-bench --cli PATH [--quick]\n");
        return 2;
    }
    auto ran = run_benchmark(fs::absolute(*cli), quick);
    if (!ran) {
        fmt::print(stderr, "remote-links: {}\n", ran.error().text);
        return ran.error().status;
    }
    return 0;
}
