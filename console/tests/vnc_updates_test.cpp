// The VNC client's screen updates against a scripted server: every encoding
// and pseudo-encoding lands in the picture the handle copies out, the next
// request follows each update, and broken updates end the console.

#include "console/tests/console_test_support.hpp"
#include "console/vnc_byte_source.hpp"
#include "console/vnc_client.hpp"
#include "console/vnc_screen.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

namespace {

using namespace stallwick::console;
using namespace stallwick::console::testing;

// What one scripted session leaves behind, filled by run_updates. The picture holds four bytes per
// pixel, row after row, for the width and height in the copy.
struct UpdateRun {
    std::vector<std::string> events;
    FrameCopy copy; // of the last picture, after the console ended
    Bytes picture;
    Bytes rest; // what the client sent after the opening
};

// The handshake up to the first update: version, security type 1 (none), its result, and the
// server's size and name. The client then sends 20 bytes of pixel format, 36 of encodings (a
// 4-byte head and eight encodings of 4 bytes) and its first 10-byte update request. These counts
// must match what the client sends: one more encoding makes 40, and a wrong count would shift what
// the later steps receive.
std::vector<ScriptStep> opening(std::uint16_t width, std::uint16_t height)
{
    return { send(bytes_of("RFB 003.008\n")), receive(12), send({ 1, 1 }), receive(1), send(u32_bytes(0)), receive(1),
        send(server_init(width, height, "x")), receive(20), receive(36), receive(10) };
}

// Plays the opening and then the messages, and lets the end of the script close the connection. A
// message that breaks the protocol shows up as the text of the last event, not as a failure here.
UpdateRun run_updates(std::uint16_t width, std::uint16_t height, std::vector<Bytes> messages)
{
    auto steps = opening(width, height);
    for (auto& m : messages)
        steps.push_back(send(std::move(m)));
    ScriptedServer server(std::move(steps));
    auto queue = std::make_shared<EventQueue>();
    ConsoleEvents events;
    events.sink = queue;
    ConsoleHandle handle = open_vnc_console(server.client_end(), std::nullopt, ViewMode::interactive, events);
    UpdateRun run;
    // The picture is copied only after the closed event and the end of the console's threads, so
    // no update can change it between the two copies below.
    run.events = texts_of(events_until_closed(*queue));
    EXPECT_TRUE(console_threads_end());
    // A copy without a buffer tells the size, which may differ from the opening's after a resize.
    // The second copy then gets a buffer of exactly that size.
    FrameCopy size = handle.copy_frame({}, 0, 0);
    run.picture.assign(std::size_t { size.width } * size.height * 4, 0);
    run.copy = handle.copy_frame(run.picture, size.width, size.height);
    run.rest = server.rest();
    return run;
}

// The head of a FramebufferUpdate: type 0, a padding byte and the number of rectangles. The caller
// must append as many rectangles as it announces here, since the client reads by that count.
Bytes update(std::uint16_t count)
{
    Bytes out { 0, 0 };
    put_u16(out, count);
    return out;
}

// The 12-byte head of a rectangle; the data of its encoding follows, if it has some.
// Pseudo-encodings are negative and travel in two's complement: -223 is sent as 0xFFFFFF21.
void put_rect(Bytes& out, std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::int32_t encoding)
{
    for (std::uint16_t v : { x, y, w, h })
        put_u16(out, v);
    put_u32(out, static_cast<std::uint32_t>(encoding));
}

// A pixel in the four-byte form used by Raw, RRE and Hextile. The last byte is unused and sent as
// 0, yet the copied picture must show 255 there, so a client that passed it through would fail the
// comparisons.
void put_px(Bytes& out, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    out.insert(out.end(), { r, g, b, 0 });
}

// The 10-byte update request for the whole desktop, from (0, 0). Without the incremental flag it
// asks for the full picture, as needed after a resize.
Bytes request(bool incremental, std::uint16_t width, std::uint16_t height)
{
    Bytes out { 3, static_cast<std::uint8_t>(incremental ? 1 : 0), 0, 0, 0, 0 };
    put_u16(out, width);
    put_u16(out, height);
    return out;
}

// The data of a ZRLE rectangle: a 32-bit length and that many zlib bytes. Each call starts and
// finishes a zlib stream of its own, while a connection's ZRLE rectangles share one, so the result
// suits only the first such rectangle of a connection.
Bytes zlib_block(const Bytes& plain)
{
    Bytes packed(compressBound(static_cast<uLong>(plain.size())));
    // Goes in as the room in the buffer and comes back as the bytes written, so the buffer is cut
    // to it afterwards.
    uLongf size = packed.size();
    EXPECT_EQ(compress(packed.data(), &size, plain.data(), static_cast<uLong>(plain.size())), Z_OK);
    packed.resize(size);
    Bytes out;
    put_u32(out, static_cast<std::uint32_t>(packed.size()));
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

// Finds a pixel by row, then column: on a picture 8 wide, (3, 1) starts at byte (8 + 3) * 4 = 44.
// The position is not checked, so the caller must have made sure of the picture's size.
std::array<std::uint8_t, 4> pixel_at(const UpdateRun& run, std::uint32_t x, std::uint32_t y)
{
    const std::size_t at = (std::size_t { y } * run.copy.width + x) * 4;
    return { run.picture[at], run.picture[at + 1], run.picture[at + 2], run.picture[at + 3] };
}

using Px = std::array<std::uint8_t, 4>;
// Also what a pixel holds that no update has drawn: the blank picture is opaque black.
constexpr Px k_black_px { 0, 0, 0, 255 };
constexpr Px k_red_px { 255, 0, 0, 255 };
constexpr Px k_green_px { 0, 255, 0, 255 };
constexpr Px k_blue_px { 0, 0, 255, 255 };
constexpr Px k_white_px { 255, 255, 255, 255 };

TEST(VncUpdates, DrawsEveryEncodingIntoThePictureTheHandleCopies)
{
    // The count must agree with the five rectangles appended below, one for each encoding.
    Bytes first = update(5);
    put_rect(first, 0, 0, 1, 1, 0); // Raw: red
    put_px(first, 255, 0, 0);
    // RRE gives the number of smaller rectangles, the background, then a colour and place for
    // each. Places count from the corner of the outer rectangle, so (1, 1) inside the one at (2,
    // 0) is (3, 1) on the desktop.
    put_rect(first, 2, 0, 2, 2, 2); // RRE: blue with a green pixel at (3, 1)
    put_u32(first, 1);
    put_px(first, 0, 0, 255);
    put_px(first, 0, 255, 0);
    for (std::uint16_t v : { 1, 1, 1, 1 })
        put_u16(first, v);
    // The data is just the source position, (0, 0). The copy is red only if rectangles are drawn
    // in the order sent, as the Raw one must already be in the picture.
    put_rect(first, 0, 3, 1, 1, 1); // CopyRect of the red pixel
    put_u16(first, 0);
    put_u16(first, 0);
    // A Hextile tile is at most 16 by 16, so this rectangle is a single tile. Its leading byte 2
    // says that only a background colour follows.
    put_rect(first, 4, 0, 2, 1, 5); // Hextile: one white tile
    first.push_back(2);
    put_px(first, 255, 255, 255);
    put_rect(first, 6, 0, 2, 1, 16); // ZRLE: one solid green tile
    // Tile type 1 is one solid colour. ZRLE leaves out the unused fourth byte of a pixel, so three
    // colour bytes follow.
    const Bytes zrle = zlib_block({ 1, 0, 255, 0 });
    first.insert(first.end(), zrle.begin(), zrle.end());
    // A second update before anyone copies: still one frame event.
    Bytes second = update(1);
    put_rect(second, 7, 3, 1, 1, 0);
    put_px(second, 0, 0, 255);

    UpdateRun run = run_updates(8, 4, { first, second });

    EXPECT_EQ(run.events,
        (std::vector<std::string> { "opened x 8x4", "frame ready", "closed: The VNC server closed the connection." }));
    // These two stop the test on a wrong size, before pixel_at could read outside the picture.
    ASSERT_EQ(run.copy.width, 8);
    ASSERT_EQ(run.copy.height, 4);
    // The drawn rectangles reach from (0, 0) to (7, 3), so the one rectangle around them is the
    // whole desktop.
    EXPECT_EQ(run.copy.changed, (ChangedRect { 0, 0, 8, 4 }));
    EXPECT_EQ(pixel_at(run, 0, 0), k_red_px);
    // No rectangle covers this pixel; it shows that the Raw rectangle did not spill over its edge.
    EXPECT_EQ(pixel_at(run, 1, 0), k_black_px);
    EXPECT_EQ(pixel_at(run, 2, 0), k_blue_px);
    EXPECT_EQ(pixel_at(run, 3, 1), k_green_px);
    EXPECT_EQ(pixel_at(run, 0, 3), k_red_px);
    EXPECT_EQ(pixel_at(run, 4, 0), k_white_px);
    EXPECT_EQ(pixel_at(run, 5, 0), k_white_px);
    EXPECT_EQ(pixel_at(run, 6, 0), k_green_px);
    EXPECT_EQ(pixel_at(run, 7, 0), k_green_px);
    EXPECT_EQ(pixel_at(run, 7, 3), k_blue_px);
    // Each update is followed by one incremental request.
    Bytes requests = request(true, 8, 4);
    const Bytes again = request(true, 8, 4);
    requests.insert(requests.end(), again.begin(), again.end());
    EXPECT_EQ(run.rest, requests);
}

// Each case sends one rectangle on an 8 x 4 desktop and checks the size kept, the request that
// follows and how the console ends. A refused size leaves the old picture in place.
TEST(VncUpdates, FollowsDesktopSizeChanges)
{
    struct Case {
        const char* name;
        Bytes rect; // one rectangle of an update
        std::uint16_t width, height; // the picture afterwards
        // Whether the next request must ask for the full picture instead of changes only. It has
        // no effect in cases that end in an error, where no request is expected.
        bool full_request;
        std::string end_text;
    };
    const std::string closed = "The VNC server closed the connection.";
    const auto rect = [](std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::int32_t encoding,
                          Bytes tail = {}) {
        Bytes out;
        put_rect(out, x, y, w, h, encoding);
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    // The layout after an ExtendedDesktopSize rectangle: the number of screens, three padding
    // bytes and 16 bytes for the one screen. Left out, the client would wait for bytes that never
    // come.
    Bytes one_screen { 1, 0, 0, 0 };
    one_screen.insert(one_screen.end(), 16, 0);
    // In ExtendedDesktopSize the y field is a status, and any but 0 here leaves the size alone. At
    // an unchanged size it goes on with incremental requests, while DesktopSize asks for the full
    // picture. An empty rectangle passes even with encoding 7, which was not asked for, but a
    // DesktopSize of 0 x 0 does not. The rectangle beyond the edge (7 + 2 = 9 on a width of 8)
    // carries no pixels, so it must be refused before its data is read.
    const Case cases[] = {
        { "DesktopSize", rect(0, 0, 4, 2, -223), 4, 2, true, closed },
        { "DesktopSize of the same size", rect(0, 0, 8, 4, -223), 8, 4, true, closed },
        { "ExtendedDesktopSize, status 0", rect(1, 0, 6, 3, -308, one_screen), 6, 3, true, closed },
        { "ExtendedDesktopSize, status 1", rect(1, 1, 6, 3, -308, one_screen), 8, 4, false, closed },
        { "ExtendedDesktopSize, same size", rect(0, 0, 8, 4, -308, one_screen), 8, 4, false, closed },
        { "QEMU extended key event", rect(0, 0, 0, 0, -258), 8, 4, false, closed },
        { "zero width, not asked for", rect(0, 0, 0, 4, 7), 8, 4, false, closed },
        { "DesktopSize of 0 x 0", rect(0, 0, 0, 0, -223), 8, 4, false,
            "The VNC server gave a desktop size this program cannot show (0 x 0)." },
        { "DesktopSize too wide", rect(0, 0, 16385, 768, -223), 8, 4, false,
            "The VNC server gave a desktop size this program cannot show (16385 x 768)." },
        { "encoding -239", rect(0, 0, 1, 1, -239), 8, 4, false,
            "The VNC server used a picture encoding that was not asked for (-239)." },
        { "exactly to the edge", rect(7, 3, 1, 1, 0, { 9, 9, 9, 9 }), 8, 4, false, closed },
        { "one pixel beyond the edge", rect(7, 3, 2, 1, 0), 8, 4, false,
            "The VNC server sent a rectangle outside the desktop." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes message = update(1);
        message.insert(message.end(), c.rect.begin(), c.rect.end());
        UpdateRun run = run_updates(8, 4, { message });
        ASSERT_FALSE(run.events.empty());
        EXPECT_EQ(run.events.back(), "closed: " + c.end_text);
        EXPECT_EQ(run.copy.width, c.width);
        EXPECT_EQ(run.copy.height, c.height);
        // After a normal end the client has sent exactly one request, already for the new size.
        // After an error it sends nothing more.
        if (c.end_text == closed)
            EXPECT_EQ(run.rest, request(!c.full_request, c.width, c.height));
        else
            EXPECT_TRUE(run.rest.empty());
    }
}

// The limit counts pixels written, blanking included, so a short message cannot demand endless
// work. Both pairs of cases stand just on either side of 256 pixels.
TEST(VncUpdates, OneUpdateRedrawsThePictureAtMostEightTimesOver)
{
    const std::string closed = "closed: The VNC server closed the connection.";
    const std::string too_much
        = "closed: The VNC server sent an update that redraws the picture more than 8 times over.";
    // Rectangles of one update on an 8 x 4 desktop (32 pixels, so 256 may be drawn).
    const auto message = [](int times, auto add) {
        Bytes out = update(0);
        std::uint16_t count = 0;
        for (int i = 0; i < times; ++i)
            count += add(out);
        out[2] = static_cast<std::uint8_t>(count >> 8);
        out[3] = static_cast<std::uint8_t>(count & 0xFF);
        return out;
    };
    // Copies the picture onto itself: 32 pixels for 16 bytes sent. Eight copies make 256 and pass;
    // nine make 288.
    const auto copy_whole = [](Bytes& out) {
        put_rect(out, 0, 0, 8, 4, 1);
        put_u16(out, 0);
        put_u16(out, 0);
        return 1;
    };
    // One pixel drawn, then the picture blanked again at its size.
    const auto draw_and_blank = [](Bytes& out) {
        put_rect(out, 0, 0, 1, 1, 0);
        out.insert(out.end(), { 9, 9, 9, 0 });
        put_rect(out, 0, 0, 8, 4, -223);
        return 2;
    };
    struct Case {
        const char* name;
        Bytes update;
        std::string end;
    };
    const Case cases[] = {
        { "eight whole copies", message(8, copy_whole), closed },
        { "nine whole copies", message(9, copy_whole), too_much },
        { "seven pixels each blanked again", message(7, draw_and_blank), closed },
        { "eight pixels each blanked again", message(8, draw_and_blank), too_much },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateRun run = run_updates(8, 4, { c.update });
        ASSERT_FALSE(run.events.empty());
        EXPECT_EQ(run.events.back(), c.end);
    }
}

// Calls the update reader directly, without a server or a handle, to see the resized and changed
// results that the client acts on.
TEST(VncUpdates, WhatWasDrawnBeforeAResizeInTheSameUpdateIsNotReportedChanged)
{
    // A 4 x 2 picture drawn at the far corner of 8 x 4, then DesktopSize to 2 x 2: the
    // changed part is what lies in the new picture only (here none).
    for (const std::int32_t resize : { -223, -308 }) {
        SCOPED_TRACE(resize);
        VncScreen screen;
        ASSERT_TRUE(screen.framebuffer.set_size(8, 4));
        Bytes message { 0, 0, 2 }; // after the message type: padding and the count
        put_rect(message, 4, 2, 4, 2, 0);
        // Pixel data for 4 x 2 pixels of four bytes, each byte 7.
        message.insert(message.end(), 4 * 2 * 4, 7);
        put_rect(message, 0, 0, 2, 2, resize);
        // ExtendedDesktopSize carries a list of screens, here one, in 4 + 16 bytes; DesktopSize
        // has no data. The x and y of 0 in its head mean that the resize succeeded.
        if (resize == -308)
            message.insert(message.end(), { 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 });
        MemoryByteSource source(message);
        auto outcome = read_framebuffer_update(source, screen);
        ASSERT_TRUE(outcome) << outcome.error().text;
        EXPECT_TRUE(outcome->resized);
        // The drawing covered x from 4 and y from 2 on, all outside the new 2 x 2 picture.
        // Reporting it would name a part that no longer exists.
        EXPECT_FALSE(outcome->changed);
        EXPECT_EQ(screen.framebuffer.width(), 2);
    }
}

// The normal end also shows that these rectangles do not count towards the limit of eight redraws;
// otherwise the ninth would end the console.
TEST(VncUpdates, DesktopSizesThatChangeNothingCostNothing)
{
    // The most rectangles one update holds, each of the size the desktop already has: the
    // picture is blanked once (it already is), not 65535 times over 16 MiB.
    Bytes message = update(65535);
    for (int i = 0; i < 65535; ++i)
        put_rect(message, 0, 0, 2048, 2048, -223);
    UpdateRun run = run_updates(2048, 2048, { message });
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back(), "closed: The VNC server closed the connection.");
    EXPECT_EQ(run.copy.width, 2048);
    // However many size rectangles an update holds, one full request follows the update as a
    // whole.
    EXPECT_EQ(run.rest, request(false, 2048, 2048));
}

// The request is what keeps the updates coming: a client that skipped it after an update without
// rectangles would wait for good.
TEST(VncUpdates, AnEmptyUpdateStillAsksForTheNextAndRaisesTheFlag)
{
    UpdateRun run = run_updates(8, 4, { update(0) });
    EXPECT_EQ(run.events,
        (std::vector<std::string> { "opened x 8x4", "frame ready", "closed: The VNC server closed the connection." }));
    EXPECT_EQ(run.rest, request(true, 8, 4));
}

} // namespace

namespace {

// The owner's input reaches the server as VNC messages, in the order queued.
TEST(VncConsoleInput, SendsKeysPointerWheelClipboardAndTypedText)
{
    // The pointer (5000, 5000) is held to the last pixel of the 8 x 4 desktop, (7, 3). The second
    // byte is the button mask: 2 is the middle button, and 10 adds wheel up (8) to it.
    const Bytes at_corner_up { 5, 0, 0, 7, 0, 3 };
    const Bytes at_corner_middle { 5, 2, 0, 7, 0, 3 };
    const Bytes wheel_up_middle { 5, 10, 0, 7, 0, 3 };
    const std::vector<Bytes> expected {
        { 4, 1, 0, 0, 0, 0, 0, 0x41 }, // key
        { 4, 1, 0, 0, 0, 0, 0, 0x61 }, // scan-code key without QEMU keys: a plain key
        at_corner_up, // pointer (5000, 5000) on 8 x 4
        at_corner_middle, // middle button down; button 7 sends nothing
        wheel_up_middle,
        at_corner_middle, // one wheel step up, middle still held
        at_corner_up, // middle button up
        { 6, 0, 0, 0, 0, 0, 0, 3, 0x61, 0x3F, 0x62 }, // clipboard "a€b"
        { 4, 1, 0, 0, 0, 0, 0xFF, 0xE1 },
        { 4, 1, 0, 0, 0, 0, 0, 0x41 }, // typed "A"
        { 4, 0, 0, 0, 0, 0, 0, 0x41 },
        { 4, 0, 0, 0, 0, 0, 0xFF, 0xE1 },
    };
    // One receive step per message, each of that message's exact length, so the server's record
    // can be compared entry by entry.
    auto steps = opening(8, 4);
    for (const auto& piece : expected)
        steps.push_back(receive(piece.size()));
    ScriptedServer server(std::move(steps));
    auto queue = std::make_shared<EventQueue>();
    ConsoleEvents events;
    events.sink = queue;
    ConsoleHandle handle = open_vnc_console(server.client_end(), std::nullopt, ViewMode::interactive, events);
    // The opened event gives the desktop size, which the pointer position is later held to.
    ASSERT_EQ(queue->next(k_patience), ConsoleEvent(ConsoleOpened { "x", 8, 4 }));

    EXPECT_TRUE(handle.key(0x41, true));
    EXPECT_TRUE(handle.key_scancode(0x61, 0x1E, true));
    EXPECT_TRUE(handle.pointer(5000, 5000));
    EXPECT_TRUE(handle.button(1, true));
    // Input that has nothing to send, such as this button or the wheel turn of 0 steps below, is
    // still accepted with true. False is for a console that takes no input.
    EXPECT_TRUE(handle.button(7, true));
    EXPECT_TRUE(handle.wheel(true, 1));
    EXPECT_TRUE(handle.wheel(false, 0));
    EXPECT_TRUE(handle.button(1, false));
    EXPECT_TRUE(handle.send_clipboard("a\xE2\x82\xAC"
                                      "b"));
    // The accented letter has no place in typed text and is dropped, so only the four messages for
    // a shifted A are expected.
    EXPECT_TRUE(handle.type_text("A\xC3\xA9"));

    auto rest = texts_of(events_until_closed(*queue));
    EXPECT_EQ(rest.back(), "closed: The VNC server closed the connection.");
    EXPECT_TRUE(console_threads_end());
    auto received = server.received();
    // The record starts with the client's side of the opening, so only its tail is compared.
    ASSERT_GE(received.size(), expected.size());
    EXPECT_EQ(
        std::vector<Bytes>(received.end() - static_cast<std::ptrdiff_t>(expected.size()), received.end()), expected);
    EXPECT_FALSE(handle.keys_by_place());
    EXPECT_FALSE(handle.key(0x41, true)); // after the end
}

// An empty rectangle of encoding -258 is the server's word that it takes scan codes. From then on
// key_scancode sends the 12-byte message instead of the 8-byte one.
TEST(VncConsoleInput, SendsScanCodesOnceTheServerAnnouncesQemuKeys)
{
    Bytes announce = update(1);
    put_rect(announce, 0, 0, 0, 0, -258);
    auto steps = opening(8, 4);
    steps.push_back(send(announce));
    // This step must come before the key steps: the client answers the announcement with a
    // request, whose 10 bytes would otherwise be taken for the start of a key message.
    steps.push_back(receive(10)); // the next request
    steps.push_back(receive(12));
    steps.push_back(receive(8));
    ScriptedServer server(std::move(steps));
    auto queue = std::make_shared<EventQueue>();
    ConsoleEvents events;
    events.sink = queue;
    ConsoleHandle handle = open_vnc_console(server.client_end(), std::nullopt, ViewMode::interactive, events);
    ASSERT_EQ(queue->next(k_patience), ConsoleEvent(ConsoleOpened { "x", 8, 4 }));
    // Raised once the update is handled, though it drew nothing. Waiting for it makes sure that
    // the announcement has been read before the keys are sent.
    ASSERT_EQ(queue->next(k_patience), ConsoleEvent(FrameReady {}));
    EXPECT_TRUE(handle.keys_by_place());
    EXPECT_TRUE(handle.key_scancode(0x61, 0x9C, false));
    EXPECT_TRUE(handle.key_scancode(0x62, 0, true)); // no scan code: a plain key
    events_until_closed(*queue);
    EXPECT_TRUE(console_threads_end());
    auto received = server.received();
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received[received.size() - 2], (Bytes { 255, 0, 0, 0, 0, 0, 0, 0x61, 0, 0, 0, 0x9C }));
    EXPECT_EQ(received.back(), (Bytes { 4, 1, 0, 0, 0, 0, 0, 0x62 }));
}

TEST(VncConsoleInput, AViewOnlyConsoleDropsInputButCloses)
{
    auto steps = opening(8, 4);
    // Waits for a byte that a view-only client must not send. Without this step the script would
    // end and the server, not the handle, would close the connection.
    steps.push_back(receive(1)); // held open until the console closes
    ScriptedServer server(std::move(steps));
    auto queue = std::make_shared<EventQueue>();
    ConsoleEvents events;
    events.sink = queue;
    ConsoleHandle handle = open_vnc_console(server.client_end(), std::nullopt, ViewMode::view_only, events);
    ASSERT_EQ(queue->next(k_patience), ConsoleEvent(ConsoleOpened { "x", 8, 4 }));
    EXPECT_FALSE(handle.key(0x41, true));
    EXPECT_FALSE(handle.key_scancode(0x41, 0x1E, true));
    EXPECT_FALSE(handle.pointer(1, 1));
    EXPECT_FALSE(handle.button(0, true));
    EXPECT_FALSE(handle.wheel(true, 3));
    EXPECT_FALSE(handle.type_text("abc"));
    EXPECT_FALSE(handle.send_clipboard("abc"));
    handle.close();
    auto rest = texts_of(events_until_closed(*queue));
    EXPECT_EQ(rest.back(), "closed: closed");
    EXPECT_TRUE(console_threads_end());
    auto received = server.received();
    ASSERT_FALSE(received.empty());
    // The last receive step ended with no bytes at all, so none of the calls above left a message
    // on the connection.
    EXPECT_EQ(received.back(), Bytes {}); // nothing reached the guest before it closed
    EXPECT_TRUE(server.rest().empty());
}

} // namespace
