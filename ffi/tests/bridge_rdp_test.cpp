// An RDP console signed in through the bridge: a Hyper-V connection to the
// stand-in host (a loopback sshd), whose console tunnel reaches the host's
// port 2179, where freerdp-shadow-cli shows an X server painted one colour.
// The port is fixed, so the test runs alone.

#include "ffi/tests/bridge_client.hpp"
#include "hyperv/tests/standin_fixture.hpp"
#include "testing/files.hpp"
#include "testing/peer_process.hpp"
#include "testing/rdp_shadow_peer.hpp"
#include "testing/scoped_environment.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace {

using nlohmann::json;
using stallwick::ffi::testing::BridgeClient;

class BridgeRdpConsole : public stallwick::hyperv::testing::StandinHostTest { };

json parsed(const std::optional<std::string>& answer)
{
    return answer ? json::parse(*answer, nullptr, false) : json();
}

std::string console_open(const std::string& guest, const std::string& login)
{
    return fmt::format(R"({{"op":"console_open","connection":"hv","guest":{}{}}})", guest, login);
}

TEST_F(BridgeRdpConsole, SignsInWithTheAccountItIsGivenAndRemembersIt)
{
    using stallwick::testing::RdpShadowPeer;
    if (auto why = RdpShadowPeer::why_unavailable())
        GTEST_SKIP() << *why;
    ASSERT_FALSE(stallwick::testing::accepts_connections(2179)) << "127.0.0.1:2179 is taken on this computer";
    auto rdp = RdpShadowPeer::start({ RdpShadowPeer::XServer::xvfb, 2179, "tester", "Passw0rd!" });
    ASSERT_TRUE(rdp) << rdp.error();
    auto drawn = (*rdp)->run_on_display({ "xsetroot", "-solid", "#3366cc" });
    ASSERT_TRUE(drawn) << drawn.error();

    stallwick::testing::ScopedEnvironment environment;
    environment.set("STALLWICK_SSH", host->ssh_wrapper().string());
    // The RDP server wants the usual negotiation instead of the guest's preconnection message.
    environment.set("STALLWICK_TEST_RDP_NEGOTIATION", "standard");
    stallwick::testing::ScratchFolder folder("stallwick-bridge-rdp");
    BridgeClient bridge(folder.path());
    ASSERT_NE(bridge.handle(), nullptr);

    ASSERT_EQ(
        bridge.ask(fmt::format(R"({{"op":"connection_add","profile":{{"name":"hv","provider":"hyperv",)"
                               R"("host":"127.0.0.1","port":{},"user":"root","fingerprint":"{}","read_only":false}}}})",
            host->port(), fingerprint)),
        R"({"id":1,"ok":null})");
    const json opened = parsed(bridge.ask(R"({"op":"open","connection":"hv"})"));
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    const json inventory = parsed(bridge.ask(R"({"op":"inventory","connection":"hv"})"));
    ASSERT_TRUE(inventory.contains("ok")) << inventory.dump();
    std::string web;
    for (const auto& guest : inventory["ok"]["guests"]) {
        if (guest["name"] == "web")
            web = guest["guest"].dump();
    }
    ASSERT_FALSE(web.empty()) << inventory.dump();

    // No account yet, then a wrong one: both fail, each failed open has used
    // up a console number, and the wrong account is not remembered (the last
    // open below signs in with the remembered one).
    const json none = parsed(bridge.ask(console_open(web, "")));
    EXPECT_EQ(none["error"]["kind"], "needs_login") << none.dump();
    EXPECT_EQ(none["error"]["text"], "this console needs a Windows account of the host that may use Hyper-V");
    const json refused
        = parsed(bridge.ask(console_open(web, R"(,"login":{"user":"tester","password":"wrong","remember":true})")));
    EXPECT_EQ(refused["error"]["kind"], "needs_login") << refused.dump();
    EXPECT_EQ(refused["error"]["text"], "the host did not accept that Windows account or password");
    EXPECT_FALSE(refused.contains("ok")) << refused.dump();

    // An account that no console could send is asked for again before any link is made: no
    // console number is used up, and nothing is remembered.
    const struct {
        std::string user;
        std::string password;
        std::string text;
    } too_long[] = {
        { std::string(256, 'u'), "Passw0rd!", "the user name is too long for an RDP console: at most 255 characters" },
        { std::string(256, 'd') + "\\tester", "Passw0rd!",
            "the domain is too long for an RDP console: at most 255 characters" },
        { "tester", std::string(300, 'p'), "the password is too long for an RDP console: at most 255 characters" },
    };
    for (const auto& c : too_long) {
        SCOPED_TRACE(c.text);
        const json login = { { "user", c.user }, { "password", c.password }, { "remember", true } };
        const json answer = parsed(bridge.ask(console_open(web, ",\"login\":" + login.dump())));
        EXPECT_EQ(answer["error"]["kind"], "needs_login") << answer.dump();
        EXPECT_EQ(answer["error"]["text"], c.text);
    }

    const json console
        = parsed(bridge.ask(console_open(web, R"(,"login":{"user":"tester","password":"Passw0rd!","remember":true})")));
    ASSERT_TRUE(console.contains("ok")) << console.dump() << (*rdp)->log_text();
    EXPECT_EQ(console["ok"], json::parse(R"({"console":3,"view_only":false})"));
    const std::uint64_t number = console["ok"]["console"];
    const auto open_event = bridge.wait_for_event([&](const std::string& event) {
        return event.find(fmt::format(R"("console":{},)", number)) != std::string::npos
            && event.find(R"("what":"open")") != std::string::npos;
    });
    ASSERT_TRUE(open_event) << "no open event";
    EXPECT_EQ(json::parse(*open_event),
        json::parse(R"({"console":3,"event":"console","height":768,"name":"","what":"open","width":1024})"));

    // The picture: its size first, then the whole of it into a buffer of that size.
    const FrameInfo sized = bridge_console_frame(bridge.handle(), number, nullptr, 0, 0);
    EXPECT_EQ(sized.present, 1u);
    EXPECT_EQ(sized.width, 1024u);
    EXPECT_EQ(sized.height, 768u);
    EXPECT_EQ(sized.changed, 0u);
    std::vector<unsigned char> picture(1024 * 768 * 4);
    const std::size_t middle = (200 * 1024 + 300) * 4;
    const auto is_frame = [&](const std::string& event) {
        return event.find(fmt::format(R"("console":{},)", number)) != std::string::npos
            && event.find(R"("what":"frame")") != std::string::npos;
    };
    // The painted screen may still be on its way: each "frame" event says more is there.
    FrameInfo copied = bridge_console_frame(bridge.handle(), number, picture.data(), 1024, 768);
    EXPECT_EQ(copied.changed, 1u);
    EXPECT_EQ(copied.right, 1024u);
    EXPECT_EQ(copied.bottom, 768u);
    for (int tries = 0; tries < 50 && picture[middle] != 0x33; ++tries) {
        const std::size_t seen = bridge.count_events(is_frame);
        if (!bridge.wait_for_events(is_frame, seen + 1))
            break;
        copied = bridge_console_frame(bridge.handle(), number, picture.data(), 1024, 768);
    }
    // Input goes straight to the console without JSON and never blocks.
    bridge_console_keysym(bridge.handle(), number, 0x61, 1);
    bridge_console_keysym(bridge.handle(), number, 0x61, 0);
    bridge_console_pointer(bridge.handle(), number, 70000, 10);

    EXPECT_EQ(bridge.ask(fmt::format(R"({{"op":"console_close","console":{}}})", number)), R"({"id":10,"ok":null})");
    EXPECT_TRUE(bridge.wait_for_event([&](const std::string& event) {
        return event.find(fmt::format(R"("console":{},)", number)) != std::string::npos
            && event.find(R"("what":"closed")") != std::string::npos;
    }));
    EXPECT_EQ(bridge_console_frame(bridge.handle(), number, nullptr, 0, 0).present, 0u);

    // The account was remembered: the next open needs none.
    const json again = parsed(bridge.ask(console_open(web, "")));
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(again["ok"]["console"], 4);
}

} // namespace
