// A saved libvirt connection end to end: the read commands answer through virsh's test
// driver on a lab file, on this computer and on a "remote" host reached over a loopback sshd
// with its key pinned on first use, in table and JSON form; a changed host key is refused.

#include "cli/tests/e2e_run.hpp"
#include "libvirt/libvirt_host.hpp"
#include "platform/file_lock.hpp"
#include "platform/text.hpp"
#include "remote/ssh_checks.hpp"
#include "remote/tests/login_sshd.hpp"
#include "testing/peer_process.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <optional>

namespace stallwick::cli::testing {
namespace {

namespace fs = std::filesystem;
using stallwick::remote::testing::LoginSshd;

const std::string k_web = "11111111-2222-3333-4444-555555555555";
const std::string k_big_web = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// Rows of cells laid out as the program's tables are: each column as wide as its widest
// cell, two blanks between columns, no blanks at the end of a line.
std::string table(const std::vector<std::vector<std::string>>& rows)
{
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0)
                line += "  ";
            line += row[i];
            line.append(widths[i] - row[i].size(), ' ');
        }
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + "\n";
    }
    return text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The value of "<key>: " in a line of virsh's output.
std::string line_value(const std::string& output, const std::string& key)
{
    const auto at = output.find(key + ": ");
    if (at == std::string::npos)
        return {};
    const auto start = at + key.size() + 2;
    return output.substr(start, output.find('\n', start) - start);
}

// What the test driver says of itself on this machine: its host name is the machine's, and
// its version the installed library's.
struct DriverFacts {
    std::string host;
    std::string version;
    std::string hypervisor;
};

// A guest as the test driver shows it: a name and a state, no figures.
std::string guest_json(const std::string& id, const std::string& name, const std::string& state)
{
    return fmt::format(R"j({{"guest": {{"node": "@HOST@", "kind": "vm", "id": "{}"}}, "name": "{}",
        "state": {{"state": "{}"}}, "is_template": false, "cpu_count": null, "cpu_usage": null,
        "mem_used": null, "mem_max": null, "disk_max": null, "net_in": null, "net_out": null,
        "disk_read": null, "disk_write": null, "uptime": null, "tags": [], "lock": null}})j",
        id, name, state);
}

struct Case {
    std::vector<std::string> args; // after the command word, the connection comes first
    std::string table;
    std::string json; // "@HOST@" stands for the host name
    // Over ssh each virsh run is a sign-in of its own; a case that reads nothing new is
    // only run on this computer.
    bool over_ssh_too = true;
};

class LibvirtConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!stallwick::testing::program_on_path("virsh"))
            GTEST_SKIP() << "virsh is not installed (package libvirt-clients)";
        // The home's folder name is made of letters and digits only, as a libvirt address must be.
        const auto lab = home.folder() / "lab.xml";
        fs::copy_file(fs::path(STALLWICK_CLI_FIXTURES) / "libvirt-lab.xml", lab);
        uri = "test://" + lab.string();
        ASSERT_TRUE(libvirt::is_hostless_uri(uri)) << uri;
        auto name = stallwick::testing::run_program({ "virsh", "-c", uri, "hostname" });
        ASSERT_TRUE(name) << name.error();
        facts.host = std::string(text::trim_ascii_space(*name));
        auto version = stallwick::testing::run_program({ "virsh", "-c", uri, "version" });
        ASSERT_TRUE(version) << version.error();
        facts.version = replaced(line_value(*version, "Using library"), "libvirt ", "");
        facts.hypervisor = line_value(*version, "Running hypervisor");
    }

    CliRun cli(std::vector<std::string> args, CliOptions options = {}) const
    {
        options.environment.emplace("USER", "tester");
        return home.run(args, options);
    }

    enum class Reach { this_computer, ssh };

    // Each case against the named connection in JSON form; on this computer also in table
    // form, which is drawn alike whichever way the host is reached.
    void expect_cases(const std::string& connection, Reach reach, const CliOptions& options = {}) const
    {
        for (const auto& c : read_cases()) {
            if (reach == Reach::ssh && !c.over_ssh_too)
                continue;
            auto args = c.args;
            args.insert(args.begin() + 1, connection);
            SCOPED_TRACE(joined(args));
            if (reach == Reach::this_computer) {
                const auto shown = cli(args, options);
                EXPECT_EQ(shown.status, 0) << shown.err;
                EXPECT_EQ(shown.out, c.table);
                EXPECT_EQ(shown.err, "");
            }

            args.insert(args.begin(), { "-o", "json" });
            const auto written = cli(args, options);
            EXPECT_EQ(written.status, 0) << written.err;
            EXPECT_EQ(written.err, "");
            const auto got = nlohmann::json::parse(written.out, nullptr, false);
            ASSERT_FALSE(got.is_discarded()) << written.out;
            EXPECT_EQ(got, nlohmann::json::parse(replaced(c.json, "@HOST@", facts.host))) << written.out;
        }
    }

    std::vector<Case> read_cases() const
    {
        const std::string& h = facts.host;
        return {
            { { "nodes" },
                table({ { "NODE", "STATUS", "CPUS", "CPU", "MEMORY", "UP" },
                    { h, "online", "4", "-", "- / 8.0 GiB", "-" } }),
                R"j([{"name": "@HOST@", "status": "online", "cpu_count": 4, "cpu_usage": null, "mem_used": null,
                    "mem_total": 8589934592, "uptime": null}])j" },
            // Capitals sort first; the test driver gives no figures beyond the state.
            { { "guests" },
                table({ { "ID", "KIND", "NAME", "NODE", "STATE", "CPUS", "CPU", "MEMORY", "DISK", "UP", "TAGS" },
                    { k_big_web, "vm", "Web", h, "stopped", "-", "-", "- / -", "-", "-", "" },
                    { k_web, "vm", "web", h, "running", "-", "-", "- / -", "-", "-", "" } }),
                "[" + guest_json(k_big_web, "Web", "stopped") + "," + guest_json(k_web, "web", "running") + "]" },
            { { "storage" },
                table({ { "STORAGE", "NODE", "TYPE", "STATE", "USED", "TOTAL", "SHARED", "HOLDS" },
                    { "images", h, "dir", "available", "0 B", "100.0 GiB", "-", "images,iso" },
                    { "iso", h, "dir", "available", "0 B", "100.0 GiB", "-", "images,iso" } }),
                R"j([{"name": "images", "node": "@HOST@", "kind": "dir", "content": ["images", "iso"], "active": true,
                     "shared": null, "total": 107374182400, "used": 0},
                    {"name": "iso", "node": "@HOST@", "kind": "dir", "content": ["images", "iso"], "active": true,
                     "shared": null, "total": 107374182400, "used": 0}])j" },
            // libvirt's own network called "user" gives way to the built-in one.
            { { "networks" },
                table({ { "NETWORK", "NODE", "KIND", "STATE", "NOTE" }, { "default", h, "network", "up", "-" },
                    { "user", h, "user", "up", "out through the host only; nothing can reach the guest" } }),
                R"j([{"name": "default", "node": "@HOST@", "kind": "network", "active": true, "note": null},
                    {"name": "user", "node": "@HOST@", "kind": "user", "active": true,
                     "note": "out through the host only; nothing can reach the guest"}])j" },
            { { "media" },
                table({ { "KIND", "NODE", "SIZE", "ID" }, { "CD image", h, "-", "/lab/iso/Debian.ISO" },
                    { "CD image", h, "-", "/lab/iso/alpine.iso" } }),
                R"j([{"kind": "iso", "node": "@HOST@", "store": "iso", "id": "/lab/iso/Debian.ISO", "name": "Debian.ISO",
                     "size": null},
                    {"kind": "iso", "node": "@HOST@", "store": "iso", "id": "/lab/iso/alpine.iso", "name": "alpine.iso",
                     "size": null}])j" },
            { { "snapshots", "web" },
                table({ { "SNAPSHOT", "TAKEN", "AFTER", "MEMORY", "DESCRIPTION" },
                    { "before-upgrade", "2023-11-14 22:13:20", "-", "yes", "clean install" },
                    { "after-upgrade", "2023-11-14 23:13:20", "before-upgrade", "no", "-" } }),
                R"j([{"name": "before-upgrade", "description": "clean install", "time": 1700000000, "parent": null,
                     "includes_memory": true},
                    {"name": "after-upgrade", "description": null, "time": 1700003600, "parent": "before-upgrade",
                     "includes_memory": false}])j" },
            { { "config", k_web },
                table({ { "SETTING", "VALUE" }, { "name", "web" }, { "uuid", k_web }, { "description", "front end" },
                    { "hypervisor", "test" }, { "memory", "1048576 KiB" }, { "memory now", "524288 KiB" },
                    { "vcpus", "2" }, { "machine", "hvm, x86_64" }, { "boot order", "hd, cdrom" },
                    { "on power off", "destroy" }, { "on reboot", "restart" }, { "on crash", "destroy" },
                    { "disk vda", "/lab/images/web.qcow2 (virtio)" },
                    { "cdrom sda", "/lab/iso/Debian.ISO (sata, read-only)" },
                    { "network card 0", "network, default, 52:54:00:aa:bb:01, virtio" },
                    { "screen", "vnc, port 5901, on 127.0.0.1" }, { "video", "cirrus" } }),
                R"j({"guest": {"node": "@HOST@", "kind": "vm", "id": "11111111-2222-3333-4444-555555555555"},
                    "settings": [["name", "web"], ["uuid", "11111111-2222-3333-4444-555555555555"],
                      ["description", "front end"], ["hypervisor", "test"], ["memory", "1048576 KiB"],
                      ["memory now", "524288 KiB"], ["vcpus", "2"], ["machine", "hvm, x86_64"],
                      ["boot order", "hd, cdrom"], ["on power off", "destroy"], ["on reboot", "restart"],
                      ["on crash", "destroy"], ["disk vda", "/lab/images/web.qcow2 (virtio)"],
                      ["cdrom sda", "/lab/iso/Debian.ISO (sata, read-only)"],
                      ["network card 0", "network, default, 52:54:00:aa:bb:01, virtio"],
                      ["screen", "vnc, port 5901, on 127.0.0.1"], ["video", "cirrus"]],
                    "pending": []})j" },
            // The disk's store comes from vol-pool; the CD drive is not asked about.
            { { "disks", "web" },
                table({ { "SLOT", "KIND", "SIZE", "HOLDS" }, { "vda", "disk", "-", "/lab/images/web.qcow2" },
                    { "sda", "CD drive", "-", "/lab/iso/Debian.ISO" } }),
                R"j({"guest": {"node": "@HOST@", "kind": "vm", "id": "11111111-2222-3333-4444-555555555555"},
                    "name": "web", "description": "front end", "cpus": 2, "memory": 536870912, "autostart": false,
                    "disks": [{"slot": "vda", "is_cd": false, "volume": "/lab/images/web.qcow2", "store": "images",
                               "size": null},
                              {"slot": "sda", "is_cd": true, "volume": "/lab/iso/Debian.ISO", "store": null,
                               "size": null}],
                    "cards": [{"slot": "52:54:00:aa:bb:01", "network": "default", "mac": "52:54:00:aa:bb:01",
                               "model": "virtio"}],
                    "cpu_type": "default", "cpu_types": ["host-passthrough", "host-model", "default"],
                    "boot": ["hd", "cdrom"], "boot_choices": ["hd", "cdrom", "network"]})j" },
            { { "cards", "web" },
                table({ { "CARD", "NETWORK", "ADDRESS", "KIND" },
                    { "52:54:00:aa:bb:01", "default", "52:54:00:aa:bb:01", "virtio" } }),
                R"j([{"slot": "52:54:00:aa:bb:01", "network": "default", "mac": "52:54:00:aa:bb:01",
                     "model": "virtio"}])j",
                false }, // the same hardware read as disks
            { { "tasks" }, "STARTED  NODE  TASK  TARGET  USER  RESULT\n(none)\n", "[]", false }, // no virsh run
        };
    }

    std::string info_table(const std::string& identity) const
    {
        return fmt::format("libvirt ({}) {}\nSigned in as: {}\nChanges: off (read-only connection)\n", facts.hypervisor,
                   facts.version, identity)
            + "CAN IT      ANSWER\n"
              "inventory   yes\n"
              "containers  not yet (Stallwick does not do this yet)\n"
              "power       yes\n"
              "snapshots   yes\n"
              "storage     yes\n"
              "tasks       yes\n"
              "console     yes\n"
              "backup      not yet (Stallwick does not do this yet)\n"
              "migration   not yet (Stallwick does not do this yet)\n"
              "metrics     no (the server has no such feature)\n"
              "create      yes\n"
              "hardware    yes\n";
    }

    void expect_info(const std::string& connection, const std::string& identity, const CliOptions& options = {}) const
    {
        expect_run_of(cli({ "info", connection }, options), { { "info", connection }, 0, info_table(identity), "" });
        const auto written = cli({ "-o", "json", "info", connection }, options);
        ASSERT_EQ(written.status, 0) << written.err;
        const auto got = nlohmann::json::parse(written.out, nullptr, false);
        ASSERT_FALSE(got.is_discarded()) << written.out;
        EXPECT_EQ(got["server"],
            (nlohmann::json { { "provider", "libvirt" }, { "product", "libvirt (" + facts.hypervisor + ")" },
                { "version", facts.version }, { "identity", identity } }));
        EXPECT_EQ(got["read_only"], true);
        EXPECT_EQ(got["capabilities"].size(), 12u);
        EXPECT_EQ(got["capabilities"][9], nlohmann::json::parse(R"j(["metrics", {"support": "unsupported"}])j"));
    }

    static void expect_run_of(const CliRun& got, const Expected& expected)
    {
        SCOPED_TRACE(joined(expected.args));
        EXPECT_EQ(got.status, expected.status) << got.err;
        EXPECT_EQ(got.out, expected.out);
        EXPECT_EQ(got.err, expected.err);
    }

    CliHome home;
    std::string uri;
    DriverFacts facts;
};

TEST_F(LibvirtConnection, OnThisComputerEveryReadAnswers)
{
    expect_run_of(cli({ "connections", "add", "kvm", "--provider", "libvirt", "--host", "localhost", "--uri", uri }),
        { { "connections", "add" }, 0, "Saved \"kvm\" (read-only).\n", "" });
    expect_info("kvm", "tester");
    expect_cases("kvm", Reach::this_computer);
    // A guest is found by its name as well, letter case counting.
    const auto by_name = cli({ "-o", "json", "config", "kvm", "Web" });
    ASSERT_EQ(by_name.status, 0) << by_name.err;
    EXPECT_EQ(nlohmann::json::parse(by_name.out)["guest"]["id"], k_big_web);
    // Nothing is pinned for a connection on this computer.
    if (fs::exists(home.data_dir())) {
        for (const auto& entry : fs::directory_iterator(home.data_dir()))
            EXPECT_FALSE(entry.path().filename().string().starts_with("ssh-host-")) << entry.path();
    }
}

TEST_F(LibvirtConnection, HistoryComesFromTheReadingsWrittenDownWhileWatching)
{
    ASSERT_EQ(
        cli({ "connections", "add", "kvm", "--provider", "libvirt", "--host", "localhost", "--uri", uri }).status, 0);
    // libvirt keeps no history: before any pass there is nothing, and no "since".
    const auto before = cli({ "history", "kvm", "host", facts.host });
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_TRUE(before.out.starts_with("This kind of server keeps no history; these are readings Stallwick wrote "
                                       "down while it was open or watching.\nTIME "))
        << before.out;

    const auto watched = cli({ "watch", "kvm", "--once" });
    ASSERT_EQ(watched.status, 0) << watched.err;
    const auto after = cli({ "history", "kvm", "host", facts.host });
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_TRUE(std::regex_search(after.out,
        std::regex("^This kind of server keeps no history; these are readings Stallwick wrote down while it was "
                   "open or watching \\(since [0-9-]{10} [0-9:]{8}\\)\\.\n")))
        << after.out;
    const auto json = nlohmann::json::parse(cli({ "-o", "json", "history", "kvm", "host", facts.host }).out);
    EXPECT_EQ(json["source"], "local");
    ASSERT_EQ(json["points"].size(), 1u);
    EXPECT_EQ(json["points"][0]["mem_total"], 8589934592LL);
}

// An ssh agent holding the sshd's user key, the way a person signs in with a key.
class KeyAgent {
public:
    static std::expected<std::unique_ptr<KeyAgent>, std::string> start(const fs::path& key)
    {
        std::unique_ptr<KeyAgent> agent(new KeyAgent());
        agent->m_socket = agent->m_folder.path() / "agent.sock";
        auto process = stallwick::testing::PeerProcess::start(
            { "ssh-agent", "-D", "-a", agent->m_socket.string() }, { .log = agent->m_folder.path() / "agent.log" });
        if (!process)
            return std::unexpected(process.error());
        agent->m_process = std::move(*process);
        // The agent prints its pid once it listens; its socket file shows a moment before that.
        auto listening = agent->m_process->wait_for_log("Agent pid", "ssh-agent", std::chrono::seconds(30));
        if (!listening)
            return std::unexpected(listening.error());
        auto added = stallwick::testing::run_program(
            { "env", "SSH_AUTH_SOCK=" + agent->m_socket.string(), "ssh-add", "-q", key.string() });
        if (!added)
            return std::unexpected(added.error());
        return agent;
    }
    const fs::path& socket() const { return m_socket; }

private:
    KeyAgent() = default;
    stallwick::testing::ScratchFolder m_folder { "stallwick-agent" };
    fs::path m_socket;
    std::unique_ptr<stallwick::testing::PeerProcess> m_process;
};

// The loopback sshd, an agent with its user key, and a connection "kvm" to it saved with the
// sshd's host-key fingerprint.
class LibvirtOverSsh : public LibvirtConnection {
protected:
    void SetUp() override
    {
        LibvirtConnection::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (auto why = LoginSshd::why_unavailable())
            GTEST_SKIP() << *why;
        for (const char* program : { "ssh-agent", "ssh-add", "ssh-keyscan" }) {
            if (!stallwick::testing::program_on_path(program))
                GTEST_SKIP() << program << " is not installed (package openssh-client)";
        }
        auto started = LoginSshd::start();
        ASSERT_TRUE(started) << started.error();
        sshd = std::move(*started);
        auto key = sshd->host_key_fingerprint();
        ASSERT_TRUE(key) << key.error();
        fingerprint = *key;
        auto started_agent = KeyAgent::start(sshd->user_key());
        ASSERT_TRUE(started_agent) << started_agent.error();
        agent = std::move(*started_agent);
        signed_in.environment["SSH_AUTH_SOCK"] = agent->socket().string();
        port = std::to_string(sshd->port());
        pinned = home.data_dir() / ("ssh-host-127.0.0.1-" + port);

        expect_run_of(cli({ "connections", "add", "kvm", "--provider", "libvirt", "--host", "127.0.0.1", "--port", port,
                          "--user", "root", "--fingerprint", fingerprint, "--uri", uri }),
            { { "connections", "add" }, 0, "Saved \"kvm\" (read-only).\n", "" });
        EXPECT_FALSE(fs::exists(pinned));
    }

    // The pinned file holds one line: the host in brackets with its port, and the key whose
    // fingerprint was saved.
    void expect_pinned() const
    {
        const auto line = read_file(pinned);
        EXPECT_TRUE(line.starts_with("[127.0.0.1]:" + port + " ssh-ed25519 ")) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
        const auto key = remote::key_fingerprint(line);
        ASSERT_TRUE(key) << line;
        EXPECT_EQ(key->fingerprint, fingerprint);
    }

    std::unique_ptr<LoginSshd> sshd;
    std::unique_ptr<KeyAgent> agent;
    std::string fingerprint;
    std::string port;
    fs::path pinned;
    CliOptions signed_in;
};

TEST_F(LibvirtOverSsh, TheKeyIsPinnedOnFirstUseAndEveryReadAnswers)
{
    // The first command pins the key that matches the saved fingerprint; virsh then runs on
    // the host.
    const auto first = cli({ "guests", "kvm" }, signed_in);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, read_cases()[1].table);
    expect_pinned();
    expect_info("kvm", "root@127.0.0.1 (SSH)", signed_in);
    expect_cases("kvm", Reach::ssh, signed_in);
}

// Another program holds the pinned file's lock while this one meets the host's key for the first
// time: a stop ends the wait for it at once, long before the lock's own ten seconds, without
// a word, and nothing is pinned.
TEST_F(LibvirtOverSsh, AStopEndsTheWaitForThePinnedFilesLock)
{
    fs::create_directories(home.data_dir());
    const auto lock_path = platform::lock_file_of(pinned);
    auto held = platform::FileLock::acquire(lock_path, platform::k_lock_patience, std::stop_token {});
    ASSERT_TRUE(held) << held.error().message();
    CliOptions options = signed_in;
    options.interrupt_signal = SIGTERM;
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    options.interrupt_when = [&](const CliRun& so_far) {
        if (!has_open(so_far.pid, lock_path))
            return false;
        stopped_at = std::chrono::steady_clock::now();
        return true;
    };
    const auto got = cli({ "guests", "kvm" }, options);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(got.signal, SIGTERM) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    ASSERT_TRUE(stopped_at);
    EXPECT_LT(ended - *stopped_at, std::chrono::seconds(3));
    EXPECT_FALSE(fs::exists(pinned));
}

// Changes over ssh reach the test driver on the host, each virsh run with a state of its own
// read from the lab file: a change succeeds, and the guest read again afterwards shows the
// lab's state. What the test driver cannot do comes back as its refusal, which shows the
// command and its document arrived whole.
TEST_F(LibvirtOverSsh, ChangesReachTheHostAndAreAudited)
{
    expect_run_of(cli({ "connections", "add", "kvmw", "--provider", "libvirt", "--host", "127.0.0.1", "--port", port,
                      "--user", "root", "--fingerprint", fingerprint, "--uri", uri, "--writable" }),
        { { "connections", "add" }, 0, "Saved \"kvmw\" (changes allowed).\n", "" });
    const auto web = fmt::format("{}/vm/{}", facts.host, k_web);
    const auto big_web = fmt::format("{}/vm/{}", facts.host, k_big_web);
    const auto done = [](const std::string& what, const std::string& target, const std::string& state) {
        return fmt::format("{} on {}: done\n{} is now {}.\n", what, target, target, state);
    };
    // Each ssh sign-in is slow on a busy machine, so a few changes stand for the rest, which
    // the QEMU daemon's test runs on this computer.
    const Expected cases[] = {
        { { "power", "kvmw", "Web", "start" }, 0, done("start", big_web, "stopped"), "" },
        { { "snapshots", "kvmw", "web", "create", "s9", "--memory", "--description", "it's mine" }, 0,
            done("snapshot create s9", web, "running"), "" },
        { { "edit", "kvmw", "Web", "--description", "a 'quoted' one; echo no" }, 0,
            done("change settings: description", big_web, "stopped"), "" },
        { { "cards", "kvmw", "web", "add", "--network", "user" }, 1, "",
            "stallwick-cli: the server refused: Failed to attach device from /dev/stdin; this function is not "
            "supported by the connection driver: virDomainAttachDeviceFlags\n" },
    };
    CliOptions slow = signed_in;
    slow.time_limit = std::chrono::seconds(600);
    for (const auto& c : cases)
        expect_run_of(cli(c.args, slow), c);

    const auto log = read_file(home.data_dir() / "audit.log");
    for (const auto* line : { "\"operation\":\"snapshot create s9\",\"outcome\":\"ok\"",
             "\"operation\":\"change settings: description\",\"outcome\":\"ok\"",
             "\"operation\":\"add a network card on user\",\"outcome\":\"failed" })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(LibvirtOverSsh, RefusedKeysAndAChangedHostKeyAreTold)
{
    const auto first = cli({ "-o", "json", "nodes", "kvm" }, signed_in);
    ASSERT_EQ(first.status, 0) << first.err;
    expect_pinned();
    const auto line = read_file(pinned);

    // Without the key in the agent the server says no.
    const auto no_key = cli({ "nodes", "kvm" });
    EXPECT_EQ(no_key.status, 1);
    EXPECT_EQ(no_key.out, "");
    EXPECT_TRUE(no_key.err.starts_with("stallwick-cli: sign-in was refused: SSH did not accept any of your keys ("))
        << no_key.err;
    EXPECT_TRUE(no_key.err.ends_with("). Stallwick signs in with your SSH key or agent, never a password: add your "
                                     "key to that server first\n"))
        << no_key.err;

    // The server comes back with another key on the same port: ssh trusts only the pinned one,
    // and every command names the new key; the pin stays as it was.
    const auto same_port = sshd->port();
    sshd.reset();
    auto started = LoginSshd::start(same_port);
    ASSERT_TRUE(started) << started.error();
    sshd = std::move(*started);
    auto changed = sshd->host_key_fingerprint();
    ASSERT_TRUE(changed);
    ASSERT_NE(*changed, fingerprint);
    const std::string changed_key = "stallwick-cli: the server's certificate is not trusted: the SSH key of 127.0.0.1 "
                                    "does not match the saved fingerprint (it now shows "
        + *changed
        + "). If the server was reinstalled, check the new fingerprint on the server and save the connection again\n";
    for (const char* command : { "guests", "nodes", "info" })
        expect_run_of(cli({ command, "kvm" }, signed_in), { { command, "kvm" }, 1, "", changed_key });
    EXPECT_EQ(read_file(pinned), line);
}

} // namespace
} // namespace stallwick::cli::testing

namespace stallwick::cli::testing {
namespace {

// A change that waits for a guest another program is changing ends by a stop at once, without
// the other program's words, and changes nothing.
TEST_F(LibvirtConnection, AStopEndsTheWaitForTheGuestsLock)
{
    expect_run_of(cli({ "connections", "add", "kvmw", "--provider", "libvirt", "--host", "localhost", "--uri", uri,
                      "--writable" }),
        { { "connections", "add" }, 0, "Saved \"kvmw\" (changes allowed).\n", "" });
    // A first change makes the guest's lock file; another program holds it from then on.
    const auto made = cli({ "edit", "kvmw", "Web", "--description", "first" });
    ASSERT_EQ(made.status, 0) << made.err;
    std::vector<platform::FileLock> held;
    std::vector<fs::path> locks;
    for (const auto& entry : fs::directory_iterator(home.data_dir() / "guest-locks")) {
        auto lock = platform::FileLock::acquire(entry.path(), platform::k_lock_patience, std::stop_token {});
        ASSERT_TRUE(lock) << lock.error().message();
        held.push_back(std::move(*lock));
        locks.push_back(entry.path());
    }
    ASSERT_FALSE(locks.empty());
    const auto waits_for_a_lock = [&](const CliRun& so_far) {
        const fs::path fds = fs::path("/proc") / std::to_string(so_far.pid) / "fd";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(fds, ec)) {
            std::error_code unread;
            const auto target = fs::read_symlink(entry.path(), unread);
            if (std::find(locks.begin(), locks.end(), target) != locks.end())
                return true;
        }
        return false;
    };
    for (const int signal : { SIGTERM, SIGHUP }) {
        SCOPED_TRACE(strsignal(signal));
        CliOptions options;
        options.interrupt_signal = signal;
        options.interrupt_when = waits_for_a_lock;
        const auto got = cli({ "edit", "kvmw", "Web", "--description", "second" }, options);
        EXPECT_EQ(got.signal, signal) << got.err;
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err.find("is being changed by another Stallwick program"), std::string::npos) << got.err;
    }
    // Only the first change was made; the stopped ones are recorded as such.
    const auto log = read_file(home.data_dir() / "audit.log");
    const auto count = [&log](const std::string& text) {
        std::size_t found = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++found;
        return found;
    };
    EXPECT_EQ(count("\"outcome\":\"ok\""), 1u) << log;
    EXPECT_EQ(count("\"outcome\":\"failed: the change of Web was stopped while it waited for another Stallwick "
                    "program's change; nothing was changed\""),
        2u)
        << log;
}

} // namespace
} // namespace stallwick::cli::testing

namespace stallwick::cli::testing {
namespace {

// A host's words in an error message reach the terminal with their control characters shown
// as escapes, as in tables: they cannot retitle the terminal, clear it or hide what came before.
TEST_F(LibvirtConnection, AHostsControlCharactersAreShownAsEscapesInMessages)
{
    expect_run_of(cli({ "connections", "add", "kvm", "--provider", "libvirt", "--host", "localhost", "--uri", uri }),
        { { "connections", "add" }, 0, "Saved \"kvm\" (read-only).\n", "" });
    const fs::path tools = home.folder() / "tools";
    fs::create_directories(tools);
    ASSERT_TRUE(stallwick::testing::write_file(tools / "virsh",
        "#!/bin/sh\nprintf 'error: failed to connect \\033]0;owned\\007\\033[2J\\rhidden\\n' >&2\nexit 1\n"));
    fs::permissions(tools / "virsh", fs::perms::owner_all);
    CliOptions options;
    options.environment["PATH"] = tools.string() + ":" + std::getenv("PATH");
    const auto got = cli({ "nodes", "kvm" }, options);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "stallwick-cli: the server refused: failed to connect \\x1b]0;owned\\x07\\x1b[2J\\rhidden\n");
}

} // namespace
} // namespace stallwick::cli::testing
