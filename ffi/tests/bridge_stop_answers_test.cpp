// bridge_cancel of a sign-in, a change and a console's opening, each stopped while its server
// holds a request unanswered: the answer says how it was stopped (and, for the change, that it
// was sent), never that the server could not be reached.

#include "ffi/bridge.h"
#include "ffi/tests/bridge_client.hpp"
#include "hyperv/tests/standin_fixture.hpp"
#include "proxmox/tests/console_endpoint.hpp"
#include "proxmox/tests/fake_api_server.hpp"
#include "proxmox/tests/fixture_files.hpp"
#include "proxmox/tests/tls_peers.hpp"
#include "testing/files.hpp"
#include "testing/scoped_environment.hpp"
#include "testing/sshd_peer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace stallwick {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using proxmox::testing::FakeApiServer;
using proxmox::testing::FakeBehaviour;
using proxmox::testing::SeenRequest;

constexpr const char* k_guest = R"({"node":"pve1","kind":"vm","id":"100"})";

class BridgeStopAnswers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_made = std::make_unique<proxmox::test_peers::LoopbackCertificate>(); }
    static void TearDownTestSuite() { s_made.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(s_made->certificate) << s_made->certificate.error();
        proxmox::testing::FakeApiOptions options;
        options.fixtures = proxmox::testing::three_host_cluster();
        options.take_over = [endpoint = m_console.get()](const auto& request, const auto& connection) {
            return endpoint->take_over(request, connection);
        };
        auto server = FakeApiServer::start(*s_made->certificate, options);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        m_bridge = std::make_unique<ffi::testing::BridgeClient>(m_folder.path());
        const json add = { { "op", "connection_add" },
            { "profile",
                { { "name", "pve" }, { "provider", "proxmox" }, { "host", "127.0.0.1" }, { "port", m_server->port() },
                    { "user", "root@pam" }, { "fingerprint", s_made->certificate->fingerprint },
                    { "read_only", false } } },
            { "secret", "pw" } };
        const auto added = json::parse(m_bridge->ask(add.dump()).value_or("null"));
        ASSERT_TRUE(added.contains("ok")) << added.dump();
    }

    void TearDown() override
    {
        m_bridge.reset();
        m_console->release();
    }

    void open() const
    {
        const auto opened = json::parse(m_bridge->ask(R"({"op":"open","connection":"pve"})").value_or("null"));
        ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    }

    // Sends the request to a server that holds what it is sent (or, as `normal`, only a
    // console's websocket), stops it once the server has `method target`, and gives the error
    // of its answer.
    json stopped_error(const std::string& request, const std::string& method, const std::string& target,
        FakeBehaviour holding = FakeBehaviour::slow) const
    {
        m_server->set_behaviour(holding);
        const auto id = m_bridge->send(request);
        const auto held = [&] {
            const auto seen = m_server->seen();
            return std::ranges::any_of(seen, [&](const SeenRequest& r) {
                return r.method == method && r.target.starts_with("/api2/json" + target);
            });
        };
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!held() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(held()) << method << " " << target << " never reached the server";
        bridge_cancel(m_bridge->handle(), id);
        const auto answer = m_bridge->wait(id, 60s);
        if (!answer)
            return "no answer";
        const auto parsed = json::parse(*answer);
        EXPECT_EQ(parsed.value("id", std::uint64_t { 0 }), id) << *answer;
        return parsed.value("error", json("no error: " + *answer));
    }

    static std::unique_ptr<proxmox::test_peers::LoopbackCertificate> s_made;
    stallwick::testing::ScratchFolder m_folder { "stallwick-bridge-stop" };
    // Reads a console's websocket handshake and never answers it.
    std::unique_ptr<proxmox::testing::ConsoleEndpoint> m_console
        = std::make_unique<proxmox::testing::ConsoleEndpoint>(proxmox::testing::ConsoleEndpointMode::silent_handshake);
    std::unique_ptr<FakeApiServer> m_server;
    std::unique_ptr<ffi::testing::BridgeClient> m_bridge;
};

std::unique_ptr<proxmox::test_peers::LoopbackCertificate> BridgeStopAnswers::s_made;

TEST_F(BridgeStopAnswers, AStoppedSignInSaysItWasStopped)
{
    const auto error = stopped_error(R"({"op":"open","connection":"pve"})", "POST", "/access/ticket");
    EXPECT_EQ(error, json({ { "kind", "invalid" }, { "text", "stopped while signing in to the server" } }));
}

TEST_F(BridgeStopAnswers, AStoppedChangeSaysItWasSentAndMayStillBeMade)
{
    open();
    const auto error = stopped_error(
        fmt::format(R"({{"op":"apply","connection":"pve","change":"power","action":"start","guest":{}}})", k_guest),
        "POST", "/nodes/pve1/qemu/100/status/start");
    EXPECT_EQ(error,
        json({ { "kind", "invalid" },
            { "text",
                "stopped while waiting for the server's answer; the change was sent and may still be made on the "
                "host" } }));
}

TEST_F(BridgeStopAnswers, AStoppedConsoleOpeningSaysItWasStopped)
{
    open();
    const auto error = stopped_error(fmt::format(R"({{"op":"console_open","connection":"pve","guest":{}}})", k_guest),
        "GET", "/nodes/pve1/qemu/100/status/current");
    EXPECT_EQ(error, json({ { "kind", "invalid" }, { "text", "stopped while waiting for the server's answer" } }));
}

// Stopped later, while the console's own connection waits for its websocket handshake.
TEST_F(BridgeStopAnswers, AConsoleStoppedInItsHandshakeSaysItWasStopped)
{
    open();
    const auto error = stopped_error(fmt::format(R"({{"op":"console_open","connection":"pve","guest":{}}})", k_guest),
        "GET", "/nodes/pve1/qemu/100/vncwebsocket", FakeBehaviour::normal);
    EXPECT_EQ(error, json({ { "kind", "config" }, { "text", "the request was stopped" } }));
}

// The same on the stand-in Hyper-V host, whose PowerShell takes a script and never answers.
class BridgeStopAnswersOnHyperV : public hyperv::testing::StandinHostTest {
protected:
    void SetUp() override
    {
        StandinHostTest::SetUp();
        if (!is_ready())
            return;
        m_environment.set("STALLWICK_SSH", host->ssh_wrapper().string());
        m_bridge = std::make_unique<ffi::testing::BridgeClient>(m_folder.path());
        const auto added = m_bridge->ask(
            fmt::format(R"({{"op":"connection_add","profile":{{"name":"hv","provider":"hyperv",)"
                        R"("host":"127.0.0.1","port":{},"user":"root","fingerprint":"{}","read_only":false}}}})",
                host->port(), fingerprint));
        ASSERT_EQ(added, R"({"id":1,"ok":null})");
    }

    void TearDown() override { m_bridge.reset(); }

    void open() const
    {
        const auto opened = json::parse(m_bridge->ask(R"({"op":"open","connection":"hv"})").value_or("null"));
        ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    }

    // Sends the request, its `script` held by the host, stops it once the host has the script,
    // and gives the error of its answer.
    json stopped_error(const std::string& request, const std::string& script) const
    {
        const auto runs = [&] {
            return std::ranges::count_if(
                host->scripts_run(), [&](const std::string& line) { return line.starts_with(script + " "); });
        };
        const auto before = runs();
        host->cue(script, "hang");
        const auto id = m_bridge->send(request);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (runs() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_GT(runs(), before) << script << " never reached the host";
        bridge_cancel(m_bridge->handle(), id);
        const auto answer = m_bridge->wait(id, 60s);
        if (!answer)
            return "no answer";
        return json::parse(*answer).value("error", json("no error: " + *answer));
    }

    // The guest "web" as the bridge names it.
    std::string web() const
    {
        const auto inventory = json::parse(m_bridge->ask(R"({"op":"inventory","connection":"hv"})").value_or("null"));
        for (const auto& guest : inventory["ok"]["guests"]) {
            if (guest["name"] == "web")
                return guest["guest"].dump();
        }
        ADD_FAILURE() << "no guest web: " << inventory.dump();
        return "null";
    }

    stallwick::testing::ScopedEnvironment m_environment;
    stallwick::testing::ScratchFolder m_folder { "stallwick-bridge-stop-hv" };
    std::unique_ptr<ffi::testing::BridgeClient> m_bridge;
};

const json k_waiting_for_host
    = { { "kind", "invalid" }, { "text", "stopped while waiting for the Hyper-V host's answer" } };

TEST_F(BridgeStopAnswersOnHyperV, AStoppedSignInSaysItWasStopped)
{
    EXPECT_EQ(stopped_error(R"({"op":"open","connection":"hv"})", "host-check"), k_waiting_for_host);
}

TEST_F(BridgeStopAnswersOnHyperV, AStoppedChangeSaysItWasSentAndMayStillBeMade)
{
    open();
    const auto guest = web();
    const auto error = stopped_error(
        fmt::format(R"({{"op":"apply","connection":"hv","change":"power","action":"start","guest":{}}})", guest),
        "power");
    EXPECT_EQ(error,
        json({ { "kind", "invalid" },
            { "text",
                "stopped while waiting for the Hyper-V host's answer; the change was sent and may still be made on "
                "the host" } }));
}

TEST_F(BridgeStopAnswersOnHyperV, AStoppedConsoleOpeningSaysItWasStopped)
{
    open();
    const auto guest = web();
    const auto error
        = stopped_error(fmt::format(R"({{"op":"console_open","connection":"hv","guest":{},)"
                                    R"("login":{{"user":"tester","password":"Passw0rd!","remember":false}}}})",
                            guest),
            "guests");
    EXPECT_EQ(error, k_waiting_for_host);
}

// A libvirt connection whose ssh never gets through: the sign-in stopped while it waits
// says so.
TEST(BridgeStopAnswersOnLibvirt, AStoppedSignInOverASlowSshSaysItWasStopped)
{
    using stallwick::testing::SshdPeer;
    if (auto why = SshdPeer::why_unavailable())
        GTEST_SKIP() << *why;
    // A real sshd shows its key to the check before the sign-in; the sign-in's ssh never gets there.
    auto sshd = SshdPeer::start({ "ed25519" });
    ASSERT_TRUE(sshd) << sshd.error();
    const auto fingerprint = (*sshd)->host_key_fingerprint("ed25519");
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    stallwick::testing::ScratchFolder folder("stallwick-bridge-stop-kvm");
    // The ssh says it started, then waits until it is killed.
    const auto started = folder.path() / "ssh-started";
    const auto ssh = folder.path() / "ssh";
    ASSERT_TRUE(
        stallwick::testing::write_file(ssh, fmt::format("#!/bin/sh\n: > '{}'\nexec sleep 3600\n", started.string())));
    std::filesystem::permissions(ssh, std::filesystem::perms::owner_all);
    stallwick::testing::ScopedEnvironment environment;
    environment.set("STALLWICK_SSH", ssh.string());
    ffi::testing::BridgeClient bridge(folder.path());
    const json add = { { "op", "connection_add" },
        { "profile",
            { { "name", "kvm" }, { "provider", "libvirt" }, { "host", "127.0.0.1" }, { "port", (*sshd)->port() },
                { "user", "root" }, { "fingerprint", *fingerprint }, { "uri", "qemu:///system" },
                { "read_only", false } } } };
    const auto added = json::parse(bridge.ask(add.dump()).value_or("null"));
    ASSERT_TRUE(added.contains("ok")) << added.dump();

    const auto id = bridge.send(R"({"op":"open","connection":"kvm"})");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(std::filesystem::exists(started)) << "ssh never ran: " << bridge.wait(id, 1s).value_or("");
    bridge_cancel(bridge.handle(), id);
    const auto answer = bridge.wait(id, 60s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(*answer).value("error", json()),
        json({ { "kind", "config" }, { "text", "the request was stopped" } }));
}

} // namespace
} // namespace stallwick
