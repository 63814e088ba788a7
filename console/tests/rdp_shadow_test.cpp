// The RDP client against a real RDP server on loopback, started by the test:
// freerdp-shadow-cli showing an Xvfb display, signing in with NLA against a
// SAM file. It takes the right password and refuses a wrong one with the
// refused-account text, shows what the X server drew, carries a key and a
// click to it, and follows a resize. The shadow server wants the usual X.224
// negotiation, so these tests open with RdpNegotiation::standard.

#include "console/rdp_client.hpp"
#include "console/tests/console_test_support.hpp"
#include "testing/rdp_shadow_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fmt/format.h>
#include <thread>

namespace {

using namespace stallwick::console;
using namespace stallwick::console::testing;
namespace peers = stallwick::testing;

constexpr std::string_view k_user = "tester";
constexpr std::string_view k_password = "Passw0rd!";
constexpr auto k_rdp_patience = std::chrono::seconds(30);

using XServer = peers::RdpShadowPeer::XServer;

class ShadowServer : public ::testing::Test {
protected:
    // Starts the peer on the X server; false (after a failure has been recorded) when it does not come up.
    bool start(XServer x_server = XServer::xvfb)
    {
        auto peer = peers::RdpShadowPeer::start({ x_server, 0, std::string(k_user), std::string(k_password) });
        if (!peer) {
            ADD_FAILURE() << peer.error();
            return false;
        }
        m_peer = std::move(*peer);
        m_port = m_peer->port();
        return true;
    }

    void SetUp() override
    {
        if (auto why = peers::RdpShadowPeer::why_unavailable())
            GTEST_SKIP() << *why;
        for (const char* program : { "xsetroot", "xdotool", "xev" })
            if (!peers::program_on_path(program))
                GTEST_SKIP() << program << " is not installed (scripts/install-deps installs the RDP test peers)";
    }

    std::string display() const { return m_peer->display(); }

    ConsoleHandle open(std::string user, std::string password)
    {
        auto stream = stallwick::platform::TcpStream::connect({ stallwick::platform::k_loopback, m_port });
        EXPECT_TRUE(stream) << stream.error().message();
        ConsoleEvents events;
        events.sink = m_events;
        RdpSettings settings { "127.0.0.1", "", std::move(user), std::move(password) };
        return open_rdp_console(std::move(*stream), std::move(settings), ViewMode::interactive, events,
            RdpOptions { RdpNegotiation::standard });
    }

    // The first event, which must be the opened one; fails the test otherwise.
    bool opened(ConsoleHandle& handle)
    {
        auto first = m_events->next(k_rdp_patience);
        if (!first) {
            ADD_FAILURE() << "the console did not open in time";
            return false;
        }
        if (!std::holds_alternative<ConsoleOpened>(*first)) {
            ADD_FAILURE() << debug_text(*first) << "\n" << m_peer->log_text();
            return false;
        }
        EXPECT_EQ(handle.phase().kind, ConsolePhaseKind::open);
        return true;
    }

    // Copies frames until the pixel at (x, y) has the colour and the picture
    // the size; false when that does not happen within the patience.
    bool wait_for_picture(ConsoleHandle& handle, std::uint16_t width, std::uint16_t height, std::uint16_t x,
        std::uint16_t y, std::array<std::uint8_t, 3> colour)
    {
        const auto until = std::chrono::steady_clock::now() + k_rdp_patience;
        while (std::chrono::steady_clock::now() < until) {
            FrameCopy size = handle.copy_frame({}, 0, 0);
            if (size.width == width && size.height == height) {
                if (m_picture.size() != std::size_t { width } * height * 4)
                    m_picture.assign(std::size_t { width } * height * 4, 0);
                handle.copy_frame(m_picture, width, height);
                const std::size_t at = (std::size_t { y } * width + x) * 4;
                if (m_picture[at] == colour[0] && m_picture[at + 1] == colour[1] && m_picture[at + 2] == colour[2]
                    && m_picture[at + 3] == 255)
                    return true;
            }
            if (handle.end_text())
                return false;
            m_events->next(std::chrono::milliseconds(50));
        }
        return false;
    }

    void close_and_expect_closed(ConsoleHandle& handle)
    {
        handle.close();
        auto rest = events_until_closed(*m_events);
        ASSERT_FALSE(rest.empty());
        EXPECT_EQ(rest.back(), ConsoleEvent(ConsoleClosed { "closed" }));
        EXPECT_TRUE(console_threads_end());
    }

    std::unique_ptr<peers::RdpShadowPeer> m_peer;
    std::uint16_t m_port = 0;
    std::shared_ptr<EventQueue> m_events = std::make_shared<EventQueue>();
    Bytes m_picture;
};

TEST_F(ShadowServer, SignsInAndShowsWhatTheServerDrew)
{
    ASSERT_TRUE(start());
    ConsoleHandle handle = open(std::string(k_user), std::string(k_password));
    ASSERT_TRUE(opened(handle));
    EXPECT_TRUE(handle.keys_by_place());
    auto drawn = peers::run_program({ "xsetroot", "-display", display(), "-solid", "#3366cc" });
    ASSERT_TRUE(drawn) << drawn.error();
    EXPECT_TRUE(wait_for_picture(handle, 1024, 768, 10, 10, { 0x33, 0x66, 0xcc })) << handle.end_text().value_or("");
    EXPECT_TRUE(wait_for_picture(handle, 1024, 768, 1023, 767, { 0x33, 0x66, 0xcc }));
    close_and_expect_closed(handle);
}

TEST_F(ShadowServer, RefusesAWrongPasswordWithTheAccountText)
{
    ASSERT_TRUE(start());
    ConsoleHandle handle = open(std::string(k_user), "wrong password");
    auto events = events_until_closed(*m_events);
    ASSERT_EQ(texts_of(events), std::vector<std::string> { fmt::format("closed: {}", k_rdp_account_refused) });
    EXPECT_EQ(handle.end_text(), std::string(k_rdp_account_refused));
}

TEST_F(ShadowServer, KeysAndClicksReachTheXServer)
{
    ASSERT_TRUE(start());
    // xev on the root window prints each key and button event it is sent.
    auto xev = m_peer->start_on_display({ "xev", "-root", "-event", "keyboard", "-event", "button" }, "xev.log");
    ASSERT_TRUE(xev) << xev.error();
    // xev says nothing when it starts; a key pressed through XTEST shows once it listens.
    const auto xev_listens = [&] {
        m_peer->run_on_display({ "xdotool", "key", "shift" });
        return (*xev)->log_text().find("Shift_L") != std::string::npos;
    };
    const auto listening_by = std::chrono::steady_clock::now() + k_patience;
    while (!xev_listens() && std::chrono::steady_clock::now() < listening_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE((*xev)->log_text().find("Shift_L"), std::string::npos) << "xev did not start listening";

    ConsoleHandle handle = open(std::string(k_user), std::string(k_password));
    ASSERT_TRUE(opened(handle));
    EXPECT_TRUE(handle.type_text("Ab"));
    EXPECT_TRUE(handle.key(0xFF0D, true));
    EXPECT_TRUE(handle.key(0xFF0D, false));
    EXPECT_TRUE(handle.pointer(5000, 40)); // kept inside the picture: (1023, 40)
    EXPECT_TRUE(handle.button(2, true));
    EXPECT_TRUE(handle.button(2, false));
    const std::vector<std::string> wanted { "(keysym 0x41, A)", "(keysym 0x62, b)", "(keysym 0xff0d, Return)",
        "ButtonPress event", "button 3" };
    const auto all_seen = [&] {
        const std::string log = (*xev)->log_text();
        return std::ranges::all_of(wanted, [&](const std::string& w) { return log.find(w) != std::string::npos; });
    };
    const auto until = std::chrono::steady_clock::now() + k_rdp_patience;
    while (!all_seen() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(all_seen()) << (*xev)->log_text();
    auto where = m_peer->run_on_display({ "xdotool", "getmouselocation" });
    ASSERT_TRUE(where) << where.error();
    EXPECT_NE(where->find("x:1023 y:40 "), std::string::npos) << *where;
    close_and_expect_closed(handle);
}

TEST_F(ShadowServer, FollowsAResizeOfTheDesktop)
{
    if (auto why = peers::RdpShadowPeer::why_unavailable(XServer::xvnc))
        GTEST_SKIP() << *why;
    if (!peers::program_on_path("xrandr"))
        GTEST_SKIP() << "xrandr is not installed";
    ASSERT_TRUE(start(XServer::xvnc));
    ConsoleHandle handle = open(std::string(k_user), std::string(k_password));
    ASSERT_TRUE(opened(handle));
    auto resized = peers::run_program({ "xrandr", "-display", display(), "-s", "800x600" });
    ASSERT_TRUE(resized) << resized.error();
    auto drawn = peers::run_program({ "xsetroot", "-display", display(), "-solid", "#20c040" });
    ASSERT_TRUE(drawn) << drawn.error();
    EXPECT_TRUE(wait_for_picture(handle, 800, 600, 799, 599, { 0x20, 0xc0, 0x40 }))
        << handle.end_text().value_or("") << m_peer->log_text();
    close_and_expect_closed(handle);
}

} // namespace
