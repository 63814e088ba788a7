// The Hyper-V provider against the stand-in host over a loopback sshd: which script each
// operation runs with which arguments, what it makes of the answers, the guest reference
// check, the task list, power and the console tunnel to the host's port 2179.

#include "hyperv/connection.hpp"
#include "hyperv/embedded_scripts.hpp"
#include "hyperv/hyperv_provider.hpp"
#include "hyperv/tests/loop.hpp"
#include "hyperv/tests/provider_fixture.hpp"
#include "platform/text.hpp"
#include "testing/scoped_environment.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace stallwick;
using namespace stallwick::hyperv;
using namespace stallwick::provider;
using hyperv::testing::Loop;
using hyperv::testing::StandinHost;
namespace fs = std::filesystem;

namespace {

const std::string k_provider_web = "6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c";
const std::string k_provider_web_upper = "6F2A1B3C-0D4E-4F5A-8B6C-7D8E9F0A1B2C";
const std::string k_provider_db = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string k_build = "11112222-3333-4444-5555-666677778888";
const GuestRef k_provider_web_ref { "HV01", GuestKind::vm, k_provider_web };

class HyperVProviderTest : public hyperv::testing::ProviderFixture { };

} // namespace

TEST_F(HyperVProviderTest, ServerInfoChecksTheHostAndKeepsItsNameAndUser)
{
    EXPECT_EQ(ok(provider->server_info()),
        (ServerInfo { ProviderKind::hyperv, "Hyper-V (Microsoft Windows Server 2022 Standard)", "10.0.20348",
            "HV01\\admin (SSH)" }));
    // The host's name is known now: reading a guest asks no probe.
    EXPECT_EQ(ok(provider->guest(k_provider_web_ref)).name, "web");
    EXPECT_EQ(host->scripts_run(),
        (std::vector<std::string> { "host-check {}", "guests {}", R"(guests {"id":")" + k_provider_web + "\"}" }));
    const auto capabilities = loop.run(provider->capabilities());
    ASSERT_EQ(capabilities.size(), 12u);
    EXPECT_EQ(capabilities[1], std::pair(Capability::containers, Support::unsupported()));
    EXPECT_EQ(capabilities[8], std::pair(Capability::migration, Support::notbuilt()));
    EXPECT_EQ(capabilities[9], std::pair(Capability::metrics, Support::unsupported()));
    EXPECT_EQ(capabilities[11], std::pair(Capability::hardware, Support::supported()));
}

TEST_F(HyperVProviderTest, ServerInfoRefusesAHostWithoutHyperV)
{
    auto check = [&](std::string fields) {
        host->answer("host-check", "SWJSON:{\"host\":\"HV01\",\"os\":\"\",\"build\":7," + fields + "}\n");
        return failure(provider->server_info());
    };
    const std::string no_module
        = "HV01 has no Hyper-V PowerShell module: Hyper-V or its management tools are not installed there";
    EXPECT_EQ(check(R"("module":false,"vmms":"Running")"), ProviderError::unreachable(no_module));
    EXPECT_EQ(check(R"("module":"true","vmms":"Running")"), ProviderError::unreachable(no_module));
    EXPECT_EQ(check(R"("vmms":"Running")"), ProviderError::unreachable(no_module));
    EXPECT_EQ(check(R"("module":true,"vmms":"Stopped")"),
        ProviderError::unreachable("Hyper-V's management service (vmms) is not running on HV01 (Stopped)"));
    EXPECT_EQ(check(R"("module":true,"vmms":"")"),
        ProviderError::unreachable("Hyper-V's management service (vmms) is not running on HV01"));
    // The access check: the guest list's own failure, as it came.
    host->answer(
        "guests", "SWERR:{\"message\":\"You do not have the required permission\",\"category\":\"\",\"id\":\"\"}\n");
    EXPECT_EQ(check(R"("module":true,"vmms":"Running","user":"")"),
        ProviderError::forbidden("You do not have the required permission. The SSH user must be in the host's "
                                 "Hyper-V Administrators group"));
    // A host without guests passes; no user name leaves the identity as construction set it.
    host->answer("guests", "SWJSON:{\"host\":\"HV01\",\"host_cpus\":4,\"guests\":[]}\n");
    host->answer("host-check", "SWJSON:{\"host\":\"HV01\",\"module\":true,\"vmms\":\"Running\"}\n");
    EXPECT_EQ(
        ok(provider->server_info()), (ServerInfo { ProviderKind::hyperv, "Hyper-V", "", "root@127.0.0.1 (SSH)" }));
    EXPECT_TRUE(ok(provider->guests()).empty());
}

TEST_F(HyperVProviderTest, EveryReadAnswersFromItsScript)
{
    const auto nodes = ok(provider->nodes());
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0], (Node { "HV01", NodeStatus::online, 16, 0.125, 42949672960, 68719476736, 86400 }));

    const auto guests = ok(provider->guests());
    ASSERT_EQ(guests.size(), 3u);
    EXPECT_EQ(guests[0].name, "Build");
    EXPECT_EQ(guests[0].state, PowerState::suspended());
    EXPECT_EQ(guests[0].lock, "Backing up");
    EXPECT_EQ(guests[2].guest, k_provider_web_ref);
    EXPECT_DOUBLE_EQ(*guests[2].cpu_usage, 0.4);

    const auto storages = ok(provider->storages());
    ASSERT_EQ(storages.size(), 2u);
    EXPECT_EQ(storages[0].name, "C:\\ProgramData\\Microsoft\\Windows\\Virtual Hard Disks");
    EXPECT_EQ(storages[0].used, 536870912000u - 214748364800u);
    EXPECT_EQ(storages[1].shared, true);
    EXPECT_EQ(ok(provider->networks()).size(), 3u);
    const auto media = ok(provider->media());
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(media[0].name, "debian-12.iso");

    // The reads of one guest send its id in lower case; the node may differ in case.
    const GuestRef upper { "hv01", GuestKind::vm, k_provider_web_upper };
    const auto snapshots = ok(provider->snapshots(upper));
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[0], (Snapshot { "before-upgrade", "clean install", 1700000000, std::nullopt, false }));
    const auto config = ok(provider->config(upper));
    EXPECT_EQ(config.guest, upper);
    ASSERT_EQ(config.settings.size(), 10u);
    EXPECT_EQ(config.settings[7], (Setting { "Disk SCSI 0:0", "D:\\VMs\\web.vhdx" }));
    EXPECT_TRUE(config.pending.empty());
    const auto hardware = ok(provider->hardware(upper));
    EXPECT_EQ(hardware.disks.size(), 2u);
    EXPECT_EQ(hardware.cards, (std::vector<GuestCard> { { "net0", "LAN", "00:15:5D:01:02:03", "synthetic" } }));
    EXPECT_EQ(hardware.boot, (std::vector<std::string> { "scsi0-0", "net0" }));

    const std::string id = R"({"id":")" + k_provider_web + "\"}";
    EXPECT_EQ(host->scripts_run(),
        (std::vector<std::string> { "host {}", "guests {}", "storages {}", "switches {}", "media {}", "probe {}",
            "checkpoints " + id, "settings " + id, "hardware " + id }));
}

// One operation that runs two scripts, the host name and then the guest's settings, with the
// host's PowerShell ending between them: the read still answers, from a new process.
TEST_F(HyperVProviderTest, AReadAnswersWhenPowerShellEndsBetweenItsTwoScripts)
{
    struct Case {
        std::string script;
        std::string cue;
    };
    const Case cases[] = { { "settings", "die" }, { "probe", "quit" } };
    const auto key = host->host_key_fingerprint();
    ASSERT_TRUE(key) << key.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script + " " + c.cue);
        // A provider of its own, so that the host name is asked again.
        auto built = hyperv_from_connection({ "127.0.0.1", "root", host->port(), *key, data.path() });
        ASSERT_TRUE(built) << built.error().text;
        provider.reset(dynamic_cast<HyperVProvider*>(built->release()));
        host->cue(c.script, c.cue);
        const auto config = ok(provider->config(k_provider_web_ref));
        EXPECT_EQ(config.settings.size(), 10u);
    }
    const std::string id = R"({"id":")" + k_provider_web + "\"}";
    EXPECT_EQ(host->log(),
        (std::vector<std::string> { "start", "probe {}", "settings " + id, "start", "settings " + id, "start",
            "probe {}", "start", "settings " + id }));
}

// A card address the host sends as 12 bytes of fewer than 12 characters is no
// address: cut in pairs of bytes, it would split a character and print as
// broken UTF-8.
TEST_F(HyperVProviderTest, ACardAddressOfTwelveBytesButFewerCharactersIsNone)
{
    host->answer("hardware",
        "SWJSON:{\"disks\":[],\"cards\":[{\"slot\":\"net0\",\"switch\":\"LAN\",\"mac\":\"00155D010\xc3\xa9"
        "2\"},{\"slot\":\"net1\",\"mac\":\"00155D01\xc3\xa9"
        "203\"}]}\n");
    const auto hardware = ok(provider->hardware(k_provider_web_ref));
    EXPECT_EQ(hardware.cards,
        (std::vector<GuestCard> { { "net0", "LAN", std::nullopt, "synthetic" },
            { "net1", std::nullopt,
                "00:15:5D:01:\xc3\xa9"
                "2:03",
                "synthetic" } }));
}

TEST_F(HyperVProviderTest, GuestReferencesAreCheckedBeforeAnythingIsSent)
{
    EXPECT_EQ(failure(provider->guest({ "HV01", GuestKind::container, k_provider_web })),
        ProviderError::invalid("\"" + k_provider_web + "\" is not a Hyper-V guest id"));
    EXPECT_EQ(failure(provider->config({ "HV01", GuestKind::vm, "100" })),
        ProviderError::invalid("\"100\" is not a Hyper-V guest id"));
    EXPECT_TRUE(host->log().empty());
    EXPECT_EQ(failure(provider->hardware({ "other", GuestKind::vm, k_provider_web })),
        ProviderError::not_found("this connection has no host called other"));
    // The host's name is asked once.
    EXPECT_EQ(failure(provider->snapshots({ "other", GuestKind::vm, k_provider_web })),
        ProviderError::not_found("this connection has no host called other"));
    EXPECT_EQ(host->scripts_run(), std::vector<std::string> { "probe {}" });
    // A guest deleted meanwhile: the script's own not-found failure.
    const std::string gone = "99999999-3333-4444-5555-666677778888";
    EXPECT_EQ(failure(provider->guest({ "HV01", GuestKind::vm, gone })),
        ProviderError::not_found("there is no guest with id " + gone + " on this host"));
    // An answer without the guest: "guest {}".
    host->answer("guests-" + k_provider_db, "SWJSON:{\"host\":\"HV01\",\"guests\":[]}\n");
    EXPECT_EQ(failure(provider->guest({ "HV01", GuestKind::vm, k_provider_db })),
        ProviderError::not_found("guest " + k_provider_db));
}

TEST_F(HyperVProviderTest, PowerActionsBecomeFinishedTasks)
{
    const std::vector<std::pair<PowerAction, std::string>> actions = { { PowerAction::start, "start" },
        { PowerAction::shutdown, "shutdown" }, { PowerAction::stop, "stop" }, { PowerAction::reboot, "reboot" },
        { PowerAction::reset, "reset" }, { PowerAction::suspend, "suspend" }, { PowerAction::resume, "resume" } };
    const GuestRef upper { "hv01", GuestKind::vm, k_provider_web_upper };
    std::vector<std::string> expected_log { "probe {}" };
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const auto handle = ok(provider->power(upper, actions[i].first));
        EXPECT_EQ(handle, (TaskHandle { "HV01", fmt::format("stallwick-{}", i + 1) }));
        expected_log.push_back(fmt::format(R"(power {{"action":"{}","id":"{}"}})", actions[i].second, k_provider_web));
    }
    EXPECT_EQ(host->scripts_run(), expected_log);
    const auto task = ok(provider->task({ "HV01", "stallwick-7" }));
    EXPECT_EQ(task.kind, "resume");
    EXPECT_EQ(task.target, k_provider_web_upper);
    EXPECT_EQ(task.user, "root@127.0.0.1 (SSH)");
    EXPECT_EQ(task.state, TaskState::ok());
    ASSERT_TRUE(task.started && task.ended);
    EXPECT_LE(*task.started, *task.ended);

    // A refusal is returned and kept as a failed task.
    host->answer("power",
        "SWERR:{\"message\":\"SW[refused] web is not answering Hyper-V's shutdown service (its integration services "
        "are missing or not running), so it cannot be asked to shut down. Use Stop to turn it off\","
        "\"category\":\"OperationStopped\",\"id\":\"x\"}\n");
    const auto refused = failure(provider->power(k_provider_web_ref, PowerAction::shutdown));
    EXPECT_EQ(refused.kind, ProviderErrorKind::refused);
    EXPECT_TRUE(refused.text.ends_with("Use Stop to turn it off")) << refused.text;
    const auto tasks = ok(provider->tasks(2));
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].id, "stallwick-8");
    EXPECT_EQ(tasks[0].state, TaskState::failed("the server refused: " + refused.text));
    EXPECT_EQ(tasks[1].id, "stallwick-7");
    EXPECT_TRUE(ok(provider->tasks(0)).empty());
    // A reference that fails its check makes no task.
    EXPECT_EQ(
        failure(provider->power({ "HV01", GuestKind::vm, "x" }, PowerAction::start)).kind, ProviderErrorKind::invalid);
    EXPECT_EQ(ok(provider->tasks(50)).size(), 8u);
}

TEST_F(HyperVProviderTest, TheTaskListKeepsTheNewest200)
{
    for (int i = 0; i < 205; ++i)
        ASSERT_TRUE(loop.run(provider->power(k_provider_web_ref, PowerAction::start)));
    const auto tasks = ok(provider->tasks(1000));
    ASSERT_EQ(tasks.size(), 200u);
    EXPECT_EQ(tasks.front().id, "stallwick-205");
    EXPECT_EQ(tasks.back().id, "stallwick-6");
    EXPECT_EQ(failure(provider->task({ "HV01", "stallwick-5" })), ProviderError::not_found("task stallwick-5"));
}

TEST_F(HyperVProviderTest, JobsRunOnSessionsOfTheirOwnAndRecordTheirEnd)
{
    const auto executor = loop.context().get_executor();
    const auto done
        = provider->start_job(executor, "backup", k_provider_web, "HV01", scripts::probe, nlohmann::json::object());
    EXPECT_EQ(done, (TaskHandle { "HV01", "stallwick-1" }));
    EXPECT_EQ(ok(provider->task(done)).state, TaskState::running());
    // The provider's own session is not held meanwhile.
    EXPECT_EQ(ok(provider->nodes()).size(), 1u);

    host->answer("host", "SWERR:{\"message\":\"SW[refused] the folder is full\",\"category\":\"\",\"id\":\"\"}\n");
    const auto refused = provider->start_job(executor, "restore", "x", "HV01", scripts::host, nlohmann::json::object());
    auto ended = [&](const TaskHandle& handle) {
        for (;;) {
            auto info = loop.run(provider->task(handle));
            if (!info || info->state != TaskState::running())
                return info;
            loop.context().run_one();
        }
    };
    auto first = ended(done);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->state, TaskState::ok());
    EXPECT_TRUE(first->ended);
    auto second = ended(refused);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->state, TaskState::failed("the folder is full"));
    const auto log = host->log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "start"), 3);
}

namespace {

// The host's console port: one connection, answered with what it sent, in capitals.
class ConsolePort {
public:
    bool listen()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(2179);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 1) != 0)
            return false;
        m_thread = std::thread([this] {
            const int peer = ::accept(m_fd, nullptr, nullptr);
            if (peer < 0)
                return;
            char bytes[5];
            std::size_t got = 0;
            while (got < sizeof bytes) {
                const auto n = ::read(peer, bytes + got, sizeof bytes - got);
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            for (auto& c : bytes)
                c = stallwick::text::ascii_to_upper(c);
            if (got == sizeof bytes)
                (void)::write(peer, bytes, sizeof bytes);
            ::close(peer);
        });
        return true;
    }
    ~ConsolePort()
    {
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    int m_fd = -1;
    std::thread m_thread;
};

} // namespace

TEST_F(HyperVProviderTest, TheConsoleIsATunnelToTheHostsPort2179)
{
    ConsolePort port;
    ASSERT_TRUE(port.listen()) << "127.0.0.1:2179 is taken on this computer";
    auto link = ok(provider->console(k_provider_web_ref));
    EXPECT_EQ(link.rdp, (RdpTarget { k_provider_web, "HV01" }));
    EXPECT_EQ(link.password, std::nullopt);
    // The tunnel copies on the provider's context: keep it running while the bytes go round.
    std::atomic<bool> done = false;
    std::string answered;
    std::thread talker([&] {
        const std::string hello = "hello";
        std::array<std::byte, 5> answer;
        if (link.stream.write_all(std::as_bytes(std::span(hello))) && link.stream.read_exact(answer))
            answered.assign(reinterpret_cast<const char*>(answer.data()), answer.size());
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        loop.context().restart();
        loop.context().run_one_for(std::chrono::milliseconds(50));
    }
    link.stream.shutdown_send();
    talker.join();
    EXPECT_EQ(answered, "HELLO");

    // Only a running or paused guest has a screen.
    EXPECT_EQ(failure(provider->console({ "HV01", GuestKind::vm, k_provider_db })),
        ProviderError::refused("db is not running, so it has no screen to show"));
    EXPECT_EQ(failure(provider->console({ "HV01", GuestKind::vm, k_build })),
        ProviderError::refused("Build is not running, so it has no screen to show"));
}
