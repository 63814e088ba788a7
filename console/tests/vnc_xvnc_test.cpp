// The VNC client against a real Xvnc on loopback, started by the test: the
// picture matches what the X server drew, an area copied on it is followed
// through CopyRect, a resize is followed, and VNC
// authentication takes the right password and refuses a wrong one.

#include "console/tests/console_test_support.hpp"
#include "console/vnc_client.hpp"
#include "testing/peer_process.hpp"
#include "testing/x_display.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <thread>

// Last: Xlib's macros (None, Bool, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>

namespace {

using namespace stallwick::console;
using namespace stallwick::console::testing;
namespace peers = stallwick::testing;

// An X client of the test's own on a display, drawing on its root window.
class RootPainter {
public:
    explicit RootPainter(const std::string& display)
        : m_display(XOpenDisplay(display.c_str()))
    {
        if (m_display == nullptr)
            return;
        m_root = DefaultRootWindow(m_display);
        m_gc = XCreateGC(m_display, m_root, 0, nullptr);
        XSetSubwindowMode(m_display, m_gc, IncludeInferiors);
    }
    RootPainter(const RootPainter&) = delete;
    RootPainter& operator=(const RootPainter&) = delete;
    ~RootPainter()
    {
        if (m_display == nullptr)
            return;
        XFreeGC(m_display, m_gc);
        XCloseDisplay(m_display);
    }

    bool is_open() const { return m_display != nullptr; }

    // Each call waits until the X server has done it.
    bool fill(int x, int y, unsigned width, unsigned height, std::array<std::uint8_t, 3> rgb)
    {
        XColor colour {};
        colour.red = static_cast<unsigned short>(rgb[0] * 257);
        colour.green = static_cast<unsigned short>(rgb[1] * 257);
        colour.blue = static_cast<unsigned short>(rgb[2] * 257);
        colour.flags = DoRed | DoGreen | DoBlue;
        if (XAllocColor(m_display, DefaultColormap(m_display, DefaultScreen(m_display)), &colour) == 0)
            return false;
        XSetForeground(m_display, m_gc, colour.pixel);
        XFillRectangle(m_display, m_root, m_gc, x, y, width, height);
        XSync(m_display, False);
        return true;
    }
    void copy(int from_x, int from_y, unsigned width, unsigned height, int to_x, int to_y)
    {
        XCopyArea(m_display, m_root, m_root, m_gc, from_x, from_y, width, height, to_x, to_y);
        XSync(m_display, False);
    }

private:
    Display* m_display;
    Window m_root = 0;
    GC m_gc = nullptr;
};

// Real VNC servers on loopback, each on a port of its own and on the display its X server
// chose (testing/x_display.hpp). Their X servers do not reset when the last X client leaves
// (-noreset): a reset drops the clients that connect meanwhile (x11vnc right after the
// readiness probe, the test's own drawing).
class VncPeers : public ::testing::Test {
protected:
    // Starts Xvnc with the given security arguments; false (after a failure
    // has been recorded) when it does not come up.
    bool start(std::vector<std::string> security)
    {
        m_port = peers::free_loopback_port();
        std::vector<std::string> argv { "Xvnc", "-displayfd", "1", "-noreset", "-geometry", "320x240", "-depth", "24",
            "-rfbport", std::to_string(m_port), "-localhost", "-nolisten", "tcp" };
        argv.insert(argv.end(), security.begin(), security.end());
        return start_peer(argv, "xvnc.log") && take_display() && wait_for_port();
    }

    // Starts Xvfb and x11vnc on it, speaking the given RFB version.
    bool start_x11vnc(std::string_view version)
    {
        m_port = peers::free_loopback_port();
        if (!start_peer(
                { "Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "320x240x24", "-nolisten", "tcp" }, "xvfb.log")
            || !take_display())
            return false;
        const auto until = std::chrono::steady_clock::now() + k_patience;
        while (!peers::run_program({ "xdpyinfo", "-display", display() })) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "Xvfb did not come up: " << m_peers.back()->log_text();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return start_peer({ "x11vnc", "-display", display(), "-rfbport", std::to_string(m_port), "-localhost", "-nopw",
                              "-forever", "-shared", "-rfbversion", std::string(version), "-quiet" },
                   "x11vnc.log")
            && wait_for_port();
    }

    // Each peer writes a log of its own, even when a test starts the same program twice.
    bool start_peer(const std::vector<std::string>& argv, std::string_view log)
    {
        const auto file = m_scratch.path() / fmt::format("{}-{}", ++m_started, log);
        auto peer = peers::PeerProcess::start(argv, { file, std::nullopt });
        if (!peer) {
            ADD_FAILURE() << peer.error();
            return false;
        }
        m_peers.push_back(std::move(*peer));
        return true;
    }

    // The display the X server just started chose.
    bool take_display()
    {
        auto number = peers::display_chosen_by(*m_peers.back());
        if (!number) {
            ADD_FAILURE() << number.error();
            return false;
        }
        m_display = *number;
        return true;
    }

    bool wait_for_port()
    {
        auto ready = m_peers.back()->wait_until_listening(m_port);
        if (!ready)
            ADD_FAILURE() << ready.error();
        return ready.has_value();
    }

    void TearDown() override
    {
        // The VNC server before the X server it shows.
        while (!m_peers.empty())
            m_peers.pop_back();
    }

    std::string display() const { return fmt::format(":{}", m_display); }

    ConsoleHandle open(std::optional<std::string> password, VncOptions options = {})
    {
        auto stream = stallwick::platform::TcpStream::connect({ stallwick::platform::k_loopback, m_port });
        EXPECT_TRUE(stream) << stream.error().message();
        ConsoleEvents events;
        events.sink = m_events;
        return open_vnc_console(
            std::move(*stream), std::move(password), ViewMode::interactive, events, std::move(options));
    }

    // Copies frames until the pixel at (x, y) has the colour and the picture
    // the size; false when that does not happen within the patience.
    bool wait_for_picture(ConsoleHandle& handle, std::uint16_t width, std::uint16_t height, std::uint16_t x,
        std::uint16_t y, std::array<std::uint8_t, 3> colour)
    {
        const auto until = std::chrono::steady_clock::now() + k_patience;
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

    void skip_without(std::initializer_list<const char*> programs)
    {
        for (const char* program : programs)
            if (!peers::program_on_path(program))
                GTEST_SKIP() << program << " is not installed (scripts/install-deps installs the VNC test peers)";
    }

    peers::ScratchFolder m_scratch { "stallwick-xvnc" };
    int m_display = -1;
    std::uint16_t m_port = 0;
    int m_started = 0; // peers started so far, for their log names
    std::vector<std::unique_ptr<peers::PeerProcess>> m_peers;
    std::shared_ptr<EventQueue> m_events = std::make_shared<EventQueue>();
    Bytes m_picture;
};

class Xvnc : public VncPeers {
protected:
    void SetUp() override { skip_without({ "Xvnc", "xsetroot", "xrandr", "vncpasswd", "xev" }); }
};

class X11vnc : public VncPeers {
protected:
    void SetUp() override { skip_without({ "Xvfb", "x11vnc", "xdpyinfo", "xsetroot", "xdotool" }); }
};

TEST_F(Xvnc, ShowsWhatTheServerDrewAndFollowsAResize)
{
    ASSERT_TRUE(start({ "-SecurityTypes", "None" }));
    ConsoleHandle handle = open(std::nullopt);
    auto opened = m_events->next(k_patience);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(std::holds_alternative<ConsoleOpened>(*opened)) << debug_text(*opened);
    EXPECT_EQ(std::get<ConsoleOpened>(*opened).width, 320);
    EXPECT_EQ(std::get<ConsoleOpened>(*opened).height, 240);

    auto drawn = peers::run_program({ "xsetroot", "-display", display(), "-solid", "#3366cc" });
    ASSERT_TRUE(drawn) << drawn.error();
    EXPECT_TRUE(wait_for_picture(handle, 320, 240, 10, 10, { 0x33, 0x66, 0xcc })) << handle.end_text().value_or("");
    EXPECT_TRUE(wait_for_picture(handle, 320, 240, 319, 239, { 0x33, 0x66, 0xcc }));

    auto resized = peers::run_program({ "xrandr", "-display", display(), "-s", "640x480" });
    ASSERT_TRUE(resized) << resized.error();
    auto redrawn = peers::run_program({ "xsetroot", "-display", display(), "-solid", "#20c040" });
    ASSERT_TRUE(redrawn) << redrawn.error();
    EXPECT_TRUE(wait_for_picture(handle, 640, 480, 639, 479, { 0x20, 0xc0, 0x40 })) << handle.end_text().value_or("");

    handle.close();
    auto rest = events_until_closed(*m_events);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), ConsoleEvent(ConsoleClosed { "closed" }));
    EXPECT_TRUE(console_threads_end());
}

// Asked for one encoding at a time, the server draws with each of them.
TEST_F(Xvnc, ShowsThePictureInEachEncodingItOffers)
{
    ASSERT_TRUE(start({ "-SecurityTypes", "None" }));
    struct Case {
        const char* name;
        std::int32_t encoding;
        const char* colour;
        std::array<std::uint8_t, 3> rgb;
    };
    const Case cases[] = {
        { "ZRLE", k_encoding_zrle, "#3366cc", { 0x33, 0x66, 0xcc } },
        { "Hextile", k_encoding_hextile, "#c03010", { 0xc0, 0x30, 0x10 } },
        { "RRE", k_encoding_rre, "#10a050", { 0x10, 0xa0, 0x50 } },
        { "Raw", k_encoding_raw, "#f0e0d0", { 0xf0, 0xe0, 0xd0 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VncOptions options;
        options.encodings = { c.encoding };
        ConsoleHandle handle = open(std::nullopt, options);
        auto opened = m_events->next(k_patience);
        ASSERT_TRUE(opened);
        ASSERT_TRUE(std::holds_alternative<ConsoleOpened>(*opened)) << debug_text(*opened);
        auto drawn = peers::run_program({ "xsetroot", "-display", display(), "-solid", c.colour });
        ASSERT_TRUE(drawn) << drawn.error();
        EXPECT_TRUE(wait_for_picture(handle, 320, 240, 0, 0, c.rgb)) << handle.end_text().value_or("");
        EXPECT_TRUE(wait_for_picture(handle, 320, 240, 319, 239, c.rgb)) << handle.end_text().value_or("");
        EXPECT_TRUE(wait_for_picture(handle, 320, 240, 160, 120, c.rgb)) << handle.end_text().value_or("");
        handle.close();
        EXPECT_EQ(events_until_closed(*m_events).back(), ConsoleEvent(ConsoleClosed { "closed" }));
    }
    EXPECT_TRUE(console_threads_end());
}

// An area copied on the X server arrives as a CopyRect rectangle, and the
// client moves its own pixels to match.
TEST_F(Xvnc, FollowsAnAreaCopiedOnTheServerWithCopyRect)
{
    ASSERT_TRUE(start({ "-SecurityTypes", "None" }));
    VncOptions options;
    options.rect_counts = std::make_shared<VncRectCounts>();
    ASSERT_TRUE(std::ranges::find(options.encodings, k_encoding_copy_rect) != options.encodings.end());
    ConsoleHandle handle = open(std::nullopt, options);
    auto opened = m_events->next(k_patience);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(std::holds_alternative<ConsoleOpened>(*opened)) << debug_text(*opened);

    // A 64 x 32 pattern at (16, 16) on grey: red on the left, green above
    // blue on the right, so a copy from the wrong place or of the wrong size
    // shows.
    using Rgb = std::array<std::uint8_t, 3>;
    constexpr Rgb grey { 0x40, 0x40, 0x40 }, red { 0xc0, 0x30, 0x10 }, green { 0x10, 0xa0, 0x50 },
        blue { 0x20, 0x40, 0xe0 };
    constexpr int from_x = 16, from_y = 16, width = 64, height = 32, to_x = 200, to_y = 150;
    const auto pattern = [&](int x, int y) { return x < width / 2 ? red : y < height / 2 ? green : blue; };
    RootPainter painter(display());
    ASSERT_TRUE(painter.is_open());
    ASSERT_TRUE(painter.fill(0, 0, 320, 240, grey));
    ASSERT_TRUE(painter.fill(from_x, from_y, width / 2, height, red));
    ASSERT_TRUE(painter.fill(from_x + width / 2, from_y, width / 2, height / 2, green));
    ASSERT_TRUE(painter.fill(from_x + width / 2, from_y + height / 2, width / 2, height / 2, blue));
    ASSERT_TRUE(wait_for_picture(handle, 320, 240, to_x, to_y, grey)) << handle.end_text().value_or("");
    ASSERT_TRUE(wait_for_picture(handle, 320, 240, from_x + width - 1, from_y + height - 1, blue));
    ASSERT_TRUE(wait_for_picture(handle, 320, 240, from_x + width - 1, from_y, green));
    ASSERT_TRUE(wait_for_picture(handle, 320, 240, from_x, from_y, red));
    const std::uint64_t copies_before = options.rect_counts->copy_rect;

    const auto pixel = [&](int x, int y) {
        const std::size_t at = (std::size_t(y) * 320 + std::size_t(x)) * 4;
        return Rgb { m_picture[at], m_picture[at + 1], m_picture[at + 2] };
    };
    // The pixels that differ from the expected picture around the copy's place.
    const auto wrong_pixels = [&] {
        std::vector<std::string> wrong;
        for (int y = to_y - 1; y <= to_y + height; ++y)
            for (int x = to_x - 1; x <= to_x + width; ++x) {
                const bool inside = x >= to_x && x < to_x + width && y >= to_y && y < to_y + height;
                const Rgb want = inside ? pattern(x - to_x, y - to_y) : grey;
                if (pixel(x, y) != want)
                    wrong.push_back(fmt::format("({}, {})", x, y));
            }
        return wrong;
    };
    painter.copy(from_x, from_y, width, height, to_x, to_y);
    const auto until = std::chrono::steady_clock::now() + k_patience;
    while (std::chrono::steady_clock::now() < until && !handle.end_text()) {
        handle.copy_frame(m_picture, 320, 240);
        if (options.rect_counts->copy_rect > copies_before && wrong_pixels().empty())
            break;
        m_events->next(std::chrono::milliseconds(50));
    }
    handle.copy_frame(m_picture, 320, 240);
    EXPECT_GT(options.rect_counts->copy_rect, copies_before) << handle.end_text().value_or("");
    const auto wrong = wrong_pixels();
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " pixels wrong, the first " << wrong.front();
    // The source stays as it was.
    EXPECT_EQ(pixel(from_x, from_y), red);
    EXPECT_EQ(pixel(from_x + width - 1, from_y + height - 1), blue);

    handle.close();
    EXPECT_EQ(events_until_closed(*m_events).back(), ConsoleEvent(ConsoleClosed { "closed" }));
    EXPECT_TRUE(console_threads_end());
}

TEST_F(Xvnc, SignsInWithTheVncPasswordAndRefusesAWrongOne)
{
    const auto file = m_scratch.path() / "passwd";
    // vncpasswd reads the password on its input; the test's helper gives none, so a shell pipes it.
    auto made = peers::run_program({ "sh", "-c", fmt::format("echo secret12 | vncpasswd -f > '{}'", file.string()) });
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(start({ "-SecurityTypes", "VncAuth", "-PasswordFile", file.string() }));

    {
        ConsoleHandle handle = open("secret12");
        auto opened = m_events->next(k_patience);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(std::holds_alternative<ConsoleOpened>(*opened)) << debug_text(*opened);
    }
    events_until_closed(*m_events);

    ConsoleHandle wrong = open("wrong-one");
    auto events = events_until_closed(*m_events);
    ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(texts_of(events));
    EXPECT_EQ(debug_text(events[0]), "closed: The VNC password was not accepted (Authentication failure).");
    EXPECT_TRUE(console_threads_end());
}

TEST_F(Xvnc, TypedKeysAndClicksReachTheXServer)
{
    if (!peers::program_on_path("xdotool"))
        GTEST_SKIP() << "xdotool is not installed";
    ASSERT_TRUE(start({ "-SecurityTypes", "None" }));
    // xev on the root window prints each key and button event it is sent.
    ASSERT_TRUE(start_peer(
        { "env", fmt::format("DISPLAY={}", display()), "xev", "-root", "-event", "keyboard", "-event", "button" },
        "xev.log"));
    // xev says nothing when it starts; a key pressed through XTEST shows once it listens.
    const auto xev_listens = [&] {
        peers::run_program({ "env", fmt::format("DISPLAY={}", display()), "xdotool", "key", "shift" });
        return m_peers.back()->log_text().find("Shift_L") != std::string::npos;
    };
    const auto listening_by = std::chrono::steady_clock::now() + k_patience;
    while (!xev_listens() && std::chrono::steady_clock::now() < listening_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(m_peers.back()->log_text().find("Shift_L"), std::string::npos) << "xev did not start listening";
    ConsoleHandle handle = open(std::nullopt);
    auto opened = m_events->next(k_patience);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(std::holds_alternative<ConsoleOpened>(*opened)) << debug_text(*opened);

    EXPECT_TRUE(handle.type_text("Ab"));
    EXPECT_TRUE(handle.key(0xFF0D, true));
    EXPECT_TRUE(handle.key(0xFF0D, false));
    EXPECT_TRUE(handle.pointer(30, 40));
    EXPECT_TRUE(handle.button(2, true));
    EXPECT_TRUE(handle.button(2, false));
    const std::vector<std::string> wanted { "(keysym 0x41, A)", "(keysym 0x62, b)", "(keysym 0xff0d, Return)",
        "ButtonPress event", "button 3" };
    const auto all_seen = [&] {
        const std::string log = m_peers.back()->log_text();
        return std::ranges::all_of(wanted, [&](const std::string& w) { return log.find(w) != std::string::npos; });
    };
    const auto until = std::chrono::steady_clock::now() + k_patience;
    while (!all_seen() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(all_seen()) << m_peers.back()->log_text();
    handle.close();
    events_until_closed(*m_events);
    EXPECT_TRUE(console_threads_end());
}

TEST_F(Xvnc, ClipboardTextCrossesBothWays)
{
    if (!peers::program_on_path("xclip"))
        GTEST_SKIP() << "xclip is not installed";
    ASSERT_TRUE(start({ "-SecurityTypes", "None" }));
    ConsoleHandle handle = open(std::nullopt);
    auto opened = m_events->next(k_patience);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(std::holds_alternative<ConsoleOpened>(*opened)) << debug_text(*opened);

    // To the guest: the X clipboard then holds the text.
    EXPECT_TRUE(handle.send_clipboard("to the guest"));
    std::string pasted;
    auto until = std::chrono::steady_clock::now() + k_patience;
    while (pasted != "to the guest" && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto got = peers::run_program({ "xclip", "-o", "-selection", "clipboard", "-display", display() });
        pasted = got.value_or("");
    }
    EXPECT_EQ(pasted, "to the guest");

    // From the guest: xclip, in the foreground, owns the clipboard until it is stopped.
    const auto text_file = m_scratch.path() / "copied.txt";
    {
        std::ofstream out(text_file);
        out << "from the guest";
    }
    ASSERT_TRUE(
        start_peer({ "xclip", "-i", "-quiet", "-selection", "clipboard", "-display", display(), text_file.string() },
            "xclip.log"));
    std::optional<std::string> clipboard;
    until = std::chrono::steady_clock::now() + k_patience;
    while (!clipboard && std::chrono::steady_clock::now() < until) {
        auto event = m_events->next(std::chrono::milliseconds(100));
        if (event && std::holds_alternative<ClipboardText>(*event))
            clipboard = std::get<ClipboardText>(*event).text;
    }
    EXPECT_EQ(clipboard, "from the guest");
    handle.close();
    events_until_closed(*m_events);
    EXPECT_TRUE(console_threads_end());
}

// x11vnc speaks the old versions: the picture arrives and the pointer moves
// the X server's own pointer.
TEST_F(X11vnc, ShowsThePictureAndMovesThePointerWithRfb33And37)
{
    for (std::string_view version : { "3.3", "3.7" }) {
        SCOPED_TRACE(version);
        ASSERT_TRUE(start_x11vnc(version));
        auto drawn = peers::run_program({ "xsetroot", "-display", display(), "-solid", "#c08010" });
        ASSERT_TRUE(drawn) << drawn.error();
        ConsoleHandle handle = open(std::nullopt);
        auto opened = m_events->next(k_patience);
        ASSERT_TRUE(opened);
        ASSERT_TRUE(std::holds_alternative<ConsoleOpened>(*opened)) << debug_text(*opened);
        EXPECT_TRUE(wait_for_picture(handle, 320, 240, 5, 200, { 0xc0, 0x80, 0x10 })) << handle.end_text().value_or("");

        EXPECT_TRUE(handle.pointer(100, 50));
        std::string where;
        const auto until = std::chrono::steady_clock::now() + k_patience;
        while (std::chrono::steady_clock::now() < until) {
            auto location
                = peers::run_program({ "env", fmt::format("DISPLAY={}", display()), "xdotool", "getmouselocation" });
            ASSERT_TRUE(location) << location.error();
            where = *location;
            if (where.starts_with("x:100 y:50 "))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(where.starts_with("x:100 y:50 ")) << where;
        handle.close();
        events_until_closed(*m_events);
        EXPECT_TRUE(console_threads_end());
        TearDown();
    }
}

} // namespace
