// The RDP client against a real RDP server on loopback, started by the test:
// freerdp-shadow-cli showing an Xvfb display, signing in with NLA against a
// SAM file. It takes the right password and refuses a wrong one with the
// refused-account text, shows what the X server drew, carries a key and a
// click to it, and follows a resize. The shadow server wants the usual X.224
// negotiation, so these tests open with RdpNegotiation::standard; the
// Hyper-V way is tested through the stand-in for a Hyper-V host's console
// service in front of it (testing/rdp_hyperv_adapter.hpp), which records
// what the client sends, byte for byte.

#include "console/rdp_client.hpp"
#include "console/tests/console_test_support.hpp"
#include "testing/rdp_hyperv_adapter.hpp"
#include "testing/rdp_shadow_peer.hpp"
#include "testing/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fmt/format.h>
#include <set>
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
    bool start(XServer x_server = XServer::xvfb, std::string password = std::string(k_password))
    {
        auto peer = peers::RdpShadowPeer::start({ x_server, 0, std::string(k_user), std::move(password) });
        if (!peer) {
            ADD_FAILURE() << peer.error();
            return false;
        }
        m_peer = std::move(*peer);
        m_port = m_peer->port();
        return true;
    }

    // Puts the stand-in for a Hyper-V host's console service in front of the started peer.
    bool start_adapter(peers::RdpHyperVAdapter::Behaviour behaviour)
    {
        // The shadow server writes its certificate and key when it first starts.
        const auto until = std::chrono::steady_clock::now() + k_rdp_patience;
        std::error_code ignored;
        while (!(std::filesystem::exists(m_peer->certificate(), ignored)
                   && std::filesystem::exists(m_peer->key(), ignored))
            && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto adapter = peers::RdpHyperVAdapter::start(m_port, m_peer->certificate(), m_peer->key(), behaviour);
        if (!adapter) {
            ADD_FAILURE() << adapter.error();
            return false;
        }
        m_adapter = std::move(*adapter);
        return true;
    }

    // A console the Hyper-V way, through the adapter.
    ConsoleHandle open_hyper_v(std::string server, std::string user, std::string password)
    {
        auto stream = stallwick::platform::TcpStream::connect({ stallwick::platform::k_loopback, m_adapter->port() });
        EXPECT_TRUE(stream) << stream.error().message();
        ConsoleEvents events;
        events.sink = m_events;
        RdpSettings settings { std::move(server), std::string(k_guest_id), std::move(user), std::move(password) };
        return open_rdp_console(std::move(*stream), std::move(settings), ViewMode::interactive, events,
            RdpOptions { RdpNegotiation::hyper_v });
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

    static constexpr std::string_view k_guest_id = "5f1c2a9e-0b7d-4c11-9a3e-7d2f6b8c1e04";

    std::unique_ptr<peers::RdpShadowPeer> m_peer;
    std::unique_ptr<peers::RdpHyperVAdapter> m_adapter; // stopped before the peer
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

// The longest password the Client Info PDU holds, 255 UTF-16 units, still signs in.
TEST_F(ShadowServer, SignsInWithTheLongestPasswordTheClientInfoHolds)
{
    const std::string longest = std::string(253, 'p') + "\xF0\x9F\x98\x80"; // U+1F600: two units
    ASSERT_TRUE(start(XServer::xvfb, longest));
    ConsoleHandle handle = open(std::string(k_user), longest);
    ASSERT_TRUE(opened(handle));
    close_and_expect_closed(handle);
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

// What the client offered in its TLS ClientHello record.
struct OfferedTls {
    std::set<std::uint16_t> versions; // of the supported_versions extension
    std::vector<std::uint16_t> suites;
    std::set<std::uint16_t> extensions;
    std::optional<std::string> server_name; // of the server_name extension
};

std::optional<OfferedTls> offered_in_client_hello(const Bytes& record)
{
    const auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(record[at] << 8 | record[at + 1]); };
    // Record header (5), handshake header (4), legacy version (2), random (32).
    std::size_t at = 5 + 4 + 2 + 32;
    if (record.size() < at + 1 || record[0] != 0x16 || record[5] != 0x01)
        return std::nullopt;
    at += 1 + record[at];
    if (record.size() < at + 2)
        return std::nullopt;
    OfferedTls offered;
    const std::size_t suites_end = at + 2 + u16(at);
    for (at += 2; at + 2 <= suites_end && at + 2 <= record.size(); at += 2)
        offered.suites.push_back(u16(at));
    at = suites_end;
    if (record.size() < at + 1)
        return std::nullopt;
    at += 1 + record[at];
    if (record.size() < at + 2)
        return std::nullopt;
    const std::size_t extensions_end = std::min(record.size(), at + 2 + u16(at));
    for (at += 2; at + 4 <= extensions_end;) {
        const std::uint16_t type = u16(at);
        const std::size_t length = u16(at + 2);
        offered.extensions.insert(type);
        if (type == 43 && length >= 1)
            for (std::size_t v = at + 5; v + 2 <= at + 4 + length && v + 2 <= record.size(); v += 2)
                offered.versions.insert(u16(v));
        // One host_name entry: list length (2), type 0 (1), name length (2), name.
        if (type == 0 && length >= 5 && at + 4 + length <= record.size() && record[at + 6] == 0) {
            const std::size_t name = u16(at + 7);
            if (9 + name <= 4 + length)
                offered.server_name = std::string(record.begin() + static_cast<std::ptrdiff_t>(at + 9),
                    record.begin() + static_cast<std::ptrdiff_t>(at + 9 + name));
        }
        at += 4 + length;
    }
    return offered;
}

// The 172 bytes of the time zone in the client's Client Info PDU, found in what it sent
// inside TLS after the X.224 exchange; none when there is no such PDU.
std::optional<Bytes> client_info_time_zone(const Bytes& stream)
{
    const auto le16 = [&](std::size_t at) { return static_cast<std::size_t>(stream[at] | stream[at + 1] << 8); };
    for (std::size_t at = 0; at + 4 <= stream.size();) {
        if (stream[at] != 0x03)
            return std::nullopt; // only slow-path PDUs come before the Client Info
        const std::size_t length = std::size_t { stream[at + 2] } << 8 | stream[at + 3];
        if (length < 4 || at + length > stream.size())
            return std::nullopt;
        // X.224 data (3), then an MCS Send Data Request: initiator, channel, priority, PER length.
        std::size_t body = at + 7;
        if (length > 15 && stream[body] == 0x64) {
            std::size_t security = body + 6;
            security += (stream[security] & 0x80) != 0 ? 2 : 1;
            if (security + 4 + 18 <= at + length && (le16(security) & 0x0040) != 0) {
                std::size_t info = security + 4;
                const std::size_t texts
                    = le16(info + 8) + le16(info + 10) + le16(info + 12) + le16(info + 14) + le16(info + 16) + 5 * 2;
                std::size_t extra = info + 18 + texts;
                extra += 2; // client address family
                if (extra + 2 > at + length)
                    return std::nullopt;
                extra += 2 + le16(extra); // client address
                if (extra + 2 > at + length)
                    return std::nullopt;
                extra += 2 + le16(extra); // client directory
                if (extra + 172 > at + length)
                    return std::nullopt;
                return Bytes(stream.begin() + static_cast<std::ptrdiff_t>(extra),
                    stream.begin() + static_cast<std::ptrdiff_t>(extra + 172));
            }
        }
        at += length;
    }
    return std::nullopt;
}

// The preconnection message (version 2) that names the guest: the id in UTF-16 with one
// closing zero unit, which cchPCB counts.
Bytes hyperv_preconnection_bytes(std::string_view ascii_id)
{
    Bytes message;
    const auto put32 = [&](std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            message.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    put32(static_cast<std::uint32_t>(20 + 2 * ascii_id.size()));
    put32(0);
    put32(2);
    put32(0);
    message.push_back(static_cast<std::uint8_t>(ascii_id.size() + 1));
    message.push_back(0);
    for (char c : ascii_id) {
        message.push_back(static_cast<std::uint8_t>(c));
        message.push_back(0);
    }
    message.push_back(0);
    message.push_back(0);
    return message;
}

using Behaviour = peers::RdpHyperVAdapter::Behaviour;

TEST_F(ShadowServer, TheHyperVWaySendsWhatAHyperVHostExpects)
{
    // A zone of this computer that would show in the Client Info if it leaked.
    peers::ScopedEnvironment environment;
    environment.set("TZ", "America/New_York");
    ASSERT_TRUE(start());
    ASSERT_TRUE(start_adapter(Behaviour::relay));
    ConsoleHandle handle = open_hyper_v("HV-LAB01", std::string(k_user), std::string(k_password));
    ASSERT_TRUE(opened(handle));
    auto drawn = peers::run_program({ "xsetroot", "-display", display(), "-solid", "#3366cc" });
    ASSERT_TRUE(drawn) << drawn.error();
    EXPECT_TRUE(wait_for_picture(handle, 1024, 768, 1023, 767, { 0x33, 0x66, 0xcc })) << handle.end_text().value_or("");
    close_and_expect_closed(handle);

    auto seen = m_adapter->connection(0, k_rdp_patience);
    ASSERT_TRUE(seen) << "the adapter saw no connection end";
    SCOPED_TRACE(seen->note);
    // The preconnection message: 20 + 2n bytes, cchPCB n + 1, one closing zero.
    EXPECT_EQ(seen->preconnection, hyperv_preconnection_bytes(k_guest_id));
    EXPECT_EQ(seen->preconnection.size(), 92u);
    // TLS at once after it: no X.224 request before the ClientHello.
    EXPECT_EQ(seen->next_byte, std::optional<std::uint8_t>(0x16));
    // TLS 1.3 and 1.2 only, and for 1.2 forward-secret AEAD suites alone.
    const auto offered = offered_in_client_hello(seen->client_hello);
    ASSERT_TRUE(offered) << "no ClientHello";
    EXPECT_EQ(offered->versions, (std::set<std::uint16_t> { 0x0304, 0x0303 }));
    const std::set<std::uint16_t> allowed { 0x1301, 0x1302, 0x1303, 0xC02B, 0xC02C, 0xCCA9, 0xC02F, 0xC030, 0xCCA8,
        0x00FF };
    for (std::uint16_t suite : offered->suites)
        EXPECT_TRUE(allowed.contains(suite)) << fmt::format("cipher suite {:#06x} is offered", suite);
    // No session ticket is asked for (nor is any session resumed).
    EXPECT_FALSE(offered->extensions.contains(35)) << "session_ticket is offered";
    // The host's name, not the adopted socket's.
    EXPECT_EQ(offered->server_name, std::optional<std::string>("HV-LAB01"));
    // The X.224 request inside TLS asks for TLS, CredSSP and CredSSP with Early User
    // Authorization: its RDP Negotiation Request ends the PDU.
    ASSERT_GE(seen->x224_request.size(), 19u) << "no X.224 request inside TLS";
    EXPECT_EQ(Bytes(seen->x224_request.end() - 8, seen->x224_request.end()),
        (Bytes { 0x01, 0x00, 0x08, 0x00, 0x0B, 0x00, 0x00, 0x00 }));
    // The Client Info carries no time zone: bias 0, empty names, nothing else of it either.
    const auto zone = client_info_time_zone(seen->client_stream);
    ASSERT_TRUE(zone) << "no Client Info PDU";
    EXPECT_EQ(*zone, Bytes(172, 0));
    // Closing takes leave of the host: the MCS Disconnect Provider Ultimatum (reason
    // rn-user-requested) is the last RDP the client sends, then TLS ends with its alert.
    EXPECT_EQ(seen->last_client_record, (Bytes { 0x03, 0x00, 0x00, 0x09, 0x02, 0xF0, 0x80, 0x21, 0x80 }));
    EXPECT_TRUE(seen->close_notify);
}

TEST_F(ShadowServer, AWrongPasswordThroughTheHyperVWayIsTheRefusal)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(start_adapter(Behaviour::relay));
    ConsoleHandle handle = open_hyper_v("localhost", std::string(k_user), "wrong password");
    auto events = events_until_closed(*m_events);

    ASSERT_EQ(texts_of(events), std::vector<std::string> { fmt::format("closed: {}", k_rdp_account_refused) });
    EXPECT_TRUE(console_threads_end());
}

TEST_F(ShadowServer, AFirstPictureThatComesLateIsTheFirstFrame)
{
    ASSERT_TRUE(start());
    auto drawn = peers::run_program({ "xsetroot", "-display", display(), "-solid", "#3366cc" });
    ASSERT_TRUE(drawn) << drawn.error();
    ASSERT_TRUE(start_adapter(Behaviour::late_picture));
    ConsoleHandle handle = open_hyper_v("localhost", std::string(k_user), std::string(k_password));
    ASSERT_TRUE(opened(handle));
    ASSERT_FALSE(m_adapter->picture_passed()) << "the host's picture came before the console opened";

    // No frame is ready before the host has drawn: the first one comes with its picture.
    std::optional<ConsoleEvent> event;
    do
        event = m_events->next(k_rdp_patience);
    while (event && !std::holds_alternative<FrameReady>(*event) && !std::holds_alternative<ConsoleClosed>(*event));
    ASSERT_TRUE(event && std::holds_alternative<FrameReady>(*event)) << (event ? debug_text(*event) : "no event");
    EXPECT_TRUE(m_adapter->picture_passed()) << "a frame was ready before the host drew";
    // What the host has not drawn yet is black; the pointer the host drew may stand in the
    // top left corner, where the owner's pointer is.
    const FrameCopy size = handle.copy_frame({}, 0, 0);
    ASSERT_EQ(size.width, 1024);
    ASSERT_EQ(size.height, 768);
    m_picture.assign(std::size_t { size.width } * size.height * 4, 0);
    handle.copy_frame(m_picture, size.width, size.height);
    std::size_t other_pixels = 0;
    for (std::size_t at = 0; at < m_picture.size(); at += 4) {
        const std::size_t x = at / 4 % size.width;
        const std::size_t y = at / 4 / size.width;
        const std::array<std::uint8_t, 4> pixel { m_picture[at], m_picture[at + 1], m_picture[at + 2],
            m_picture[at + 3] };
        const bool known = pixel == std::array<std::uint8_t, 4> { 0x33, 0x66, 0xcc, 255 }
            || pixel == std::array<std::uint8_t, 4> { 0, 0, 0, 255 };
        if (!known && (x >= 64 || y >= 64))
            ++other_pixels;
    }
    EXPECT_EQ(other_pixels, 0u);
    EXPECT_TRUE(wait_for_picture(handle, 1024, 768, 1023, 767, { 0x33, 0x66, 0xcc })) << handle.end_text().value_or("");
    close_and_expect_closed(handle);
}

TEST_F(ShadowServer, AHostThatEndsItsTlsAndKeepsItsStreamClosedTheConsole)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(start_adapter(Behaviour::relay));
    ConsoleHandle handle = open_hyper_v("localhost", std::string(k_user), std::string(k_password));
    ASSERT_TRUE(opened(handle));
    auto drawn = peers::run_program({ "xsetroot", "-display", display(), "-solid", "#3366cc" });
    ASSERT_TRUE(drawn) << drawn.error();
    ASSERT_TRUE(wait_for_picture(handle, 1024, 768, 1023, 767, { 0x33, 0x66, 0xcc })) << handle.end_text().value_or("");
    m_adapter->end_tls();
    auto rest = events_until_closed(*m_events);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(debug_text(rest.back()), "closed: the host closed the console");
    EXPECT_TRUE(console_threads_end());
    auto seen = m_adapter->connection(0, k_rdp_patience);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->note, "the adapter ended its TLS and kept its stream");
}

TEST_F(ShadowServer, AHostThatDropsTheStreamAfterTheSignInHasRefusedNothing)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(start_adapter(Behaviour::drop_after_sign_in));
    ConsoleHandle handle = open_hyper_v("localhost", std::string(k_user), std::string(k_password));
    auto events = events_until_closed(*m_events);
    ASSERT_EQ(events.size(), 1u);
    const std::string end = debug_text(events.back());
    EXPECT_EQ(end,
        "closed: the console could not be opened: The connection transport layer failed. "
        "(ERRCONNECT_CONNECT_TRANSPORT_FAILED)");
    EXPECT_TRUE(console_threads_end());
    auto seen = m_adapter->connection(0, k_rdp_patience);
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->x224_request.empty()) << seen->note;
}

} // namespace
