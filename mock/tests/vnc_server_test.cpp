/*
 * Drives fake_vnc_server through real sockets and compares what comes back byte for byte. Served
 * starts the server and ends it again, Connected adds the handshake, and RfbClient builds and
 * reads the messages. A send returns before the server has acted on it, so a test must call
 * expect_quiet(), or read a frame or an answer, before it looks at the counts. Counts are shared
 * between test and server through a shared_ptr, and a use count of 1 after the end shows that the
 * server let go of its share.
 */
#include "mock/vnc_server.hpp"

#include "provider-api/console_link.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <vector>

// These tests play the client: they speak raw RFB to fake_vnc_server over a
// loopback pair, with the server on a thread of its own.

namespace {

using namespace std::string_view_literals;
using stallwick::mock::Click;
using stallwick::mock::k_frame_bytes;
using stallwick::mock::k_max_cut_text;
using stallwick::mock::MockConsoleCounts;
using stallwick::mock::SharedConsoleCounts;
using stallwick::platform::TcpStream;

using Bytes = std::vector<std::uint8_t>;
using Pixel = std::array<std::uint8_t, 4>;

// Bytes in the order they travel: red, green, blue and an unused fourth. This follows from the
// shifts 0, 8 and 16 and the little-endian flag in the server's pixel format.
constexpr Pixel k_red { 200, 60, 60, 0 };
constexpr Pixel k_green { 60, 200, 60, 0 };
constexpr Pixel k_blue { 60, 60, 200, 0 };
constexpr Pixel k_yellow { 200, 200, 60, 0 };
constexpr Pixel k_white { 255, 255, 255, 0 };

// One limit for the socket calls and for the wait on the server thread.
constexpr auto k_patience = std::chrono::seconds(10);

// The values are the bytes sent in the message, so they must not be renumbered.
enum class Update : std::uint8_t { full = 0, incremental = 1 };
enum class Key : std::uint8_t { up = 0, down = 1 };

// Network order, high byte first: 0x0280 becomes 02 80. The second cast keeps the low eight bits.
void put_u16(Bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_u32(Bytes& out, std::uint32_t value)
{
    put_u16(out, static_cast<std::uint16_t>(value >> 16));
    put_u16(out, static_cast<std::uint16_t>(value));
}

// Needs four bytes from the given position and does not check for them, so callers test the size
// first. Each byte is widened before it is shifted, since a byte of 0x80 or more moved up by 24
// would not fit a signed int.
std::uint32_t get_u32(const Bytes& in, std::size_t at)
{
    return std::uint32_t { in[at] } << 24 | std::uint32_t { in[at + 1] } << 16 | std::uint32_t { in[at + 2] } << 8
        | in[at + 3];
}

// Copies by length, so zero bytes inside the text survive and no terminator is added.
Bytes bytes_of(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// Our end of the conversation. Reads give up after k_patience, so a server
// that stays silent fails the test instead of hanging it.
class RfbClient {
public:
    explicit RfbClient(TcpStream stream)
        : m_stream(std::move(stream))
    {
        // Sending gets the limit too: a server that no longer reads would otherwise block the test
        // once the buffers are full.
        timeval limit { static_cast<time_t>(k_patience.count()), 0 };
        ::setsockopt(m_stream.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(m_stream.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }

    TcpStream& stream() { return m_stream; }

    // A failure is recorded and the test goes on; nothing is thrown.
    void send(const Bytes& data)
    {
        auto sent = m_stream.write_all(std::as_bytes(std::span(data)));
        if (!sent)
            ADD_FAILURE() << "sending " << data.size() << " bytes: " << sent.error().message();
    }

    // Reads exactly this many bytes. A failed read answers an empty vector, so callers that index
    // into the result look at its size first.
    Bytes receive(std::size_t count)
    {
        Bytes data(count);
        auto got = m_stream.read_exact(std::as_writable_bytes(std::span(data)));
        if (!got) {
            ADD_FAILURE() << "receiving " << count << " bytes: " << got.error().message();
            return {};
        }
        return data;
    }

    // True when the server has closed its end: the next read finds the end of the stream.
    bool sees_end_of_stream()
    {
        // Asks for one byte, because only then does a result of 0 mean the end of the stream. A
        // timeout, a reset or a byte that does arrive all give false.
        std::array<std::byte, 1> one {};
        auto got = m_stream.read_some(one);
        return got && *got == 0;
    }

    // A one-pixel area on purpose: the server always answers the whole screen.
    void request_update(Update kind)
    {
        // Ten bytes: type 3, the incremental flag, then x, y, width and height.
        Bytes message { 3, static_cast<std::uint8_t>(kind) };
        put_u16(message, 10);
        put_u16(message, 20);
        put_u16(message, 1);
        put_u16(message, 1);
        send(message);
    }

    void key(Key direction, std::uint32_t keysym = 'a')
    {
        // The two zeros are padding between the direction and the four-byte keysym. For the
        // default letter the keysym equals its character code.
        Bytes message { 4, static_cast<std::uint8_t>(direction), 0, 0 };
        put_u32(message, keysym);
        send(message);
    }

    // Bit 0 of the mask is the left button. The mask gives the buttons held at this moment, so a
    // press shows only in comparison with the message before.
    void pointer(std::uint8_t mask, std::uint16_t x, std::uint16_t y)
    {
        Bytes message { 5, mask };
        put_u16(message, x);
        put_u16(message, y);
        send(message);
    }

    void cut_text(const Bytes& text)
    {
        // From the client this message has type 6, with three bytes of padding and then the
        // length.
        Bytes message { 6, 0, 0, 0 };
        put_u32(message, static_cast<std::uint32_t>(text.size()));
        message.insert(message.end(), text.begin(), text.end());
        send(message);
    }

    // Reads a ServerCutText and answers its text.
    Bytes receive_cut_text()
    {
        // From the server clipboard text has type 3, not 6. The fixed eight bytes are read first,
        // because the last four give the length of the text.
        Bytes head = receive(8);
        if (head.size() != 8 || head[0] != 3 || head[1] != 0 || head[2] != 0 || head[3] != 0) {
            ADD_FAILURE() << "expected a ServerCutText";
            return {};
        }
        return receive(get_u32(head, 4));
    }

    // Proves that the server has handled everything sent so far and sent
    // nothing for it: messages are handled in order, so a clipboard round
    // trip is answered before anything the server might still send.
    void expect_quiet()
    {
        // Four letters make an answer of 8 + 4 = 12 bytes. A frame sent earlier would begin with 0
        // instead of 3 and fail the comparison.
        cut_text(bytes_of("sync"));
        Bytes next = receive(12);
        EXPECT_EQ(next, (Bytes { 3, 0, 0, 0, 0, 0, 0, 4, 'S', 'Y', 'N', 'C' }))
            << "the server sent something else first";
    }

private:
    TcpStream m_stream;
};

struct Handshake {
    Bytes version;
    Bytes security_types;
    Bytes security_result;
    Bytes server_init;
};

// Plays the client's side of the handshake and keeps what the server sent.
Handshake handshake(RfbClient& client)
{
    Handshake seen;
    seen.version = client.receive(12);
    client.send(bytes_of("RFB 003.008\n"));
    // A count of one, followed by the single security type offered. The reply picks type 1, which
    // is no authentication.
    seen.security_types = client.receive(2);
    client.send({ 1 });
    seen.security_result = client.receive(4);
    client.send({ 1 }); // ClientInit, shared
    // The fixed part is 2 + 2 bytes of size, 16 of pixel format and 4 of name length. The name
    // follows, and its length is known only after this read.
    seen.server_init = client.receive(24);
    // A short read was already reported and left the vector empty, so reading the length from it
    // would run past its end.
    if (seen.server_init.size() == 24) {
        Bytes name = client.receive(get_u32(seen.server_init, 20));
        seen.server_init.insert(seen.server_init.end(), name.begin(), name.end());
    }
    return seen;
}

struct Frame {
    Bytes bytes;

    // Skips the 16 header bytes, then counts four bytes a pixel, row by row. Row 1, column 2
    // starts at 16 + 642 * 4 = 2584. Rows must be 0 to 399 and columns 0 to 639, as nothing checks
    // them.
    Pixel pixel(int row, int column) const
    {
        std::size_t at = 16 + (std::size_t(row) * 640 + column) * 4;
        return { bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3] };
    }

    int count_white() const
    {
        int white = 0;
        for (int row = 0; row < 400; ++row)
            for (int column = 0; column < 640; ++column)
                white += pixel(row, column) == k_white;
        return white;
    }
};

// An update with one rectangle at 0,0. The bytes 0x0280 and 0x0190 are 640 and 400, and the last
// four zeros select Raw encoding.
const Bytes k_frame_header { 0, 0, 0, 1, 0, 0, 0, 0, 0x02, 0x80, 0x01, 0x90, 0, 0, 0, 0 };

Frame receive_frame(RfbClient& client)
{
    Frame frame { client.receive(k_frame_bytes) };
    if (frame.bytes.size() != k_frame_bytes) {
        // The failed read is already recorded. Zeros of the full size keep pixel() within bounds,
        // so the test can go on without crashing.
        frame.bytes.assign(k_frame_bytes, 0);
        return frame;
    }
    EXPECT_EQ(Bytes(frame.bytes.begin(), frame.bytes.begin() + 16), k_frame_header);
    return frame;
}

// One connection: the server on its own thread, our client end. Ending it
// closes the client end and waits for the server to end by itself.
class Served {
public:
    // If no pair can be made, there is no client and no thread, and the destructor handles both
    // cases.
    explicit Served(std::shared_ptr<SharedConsoleCounts> counts, std::string name = "demo guest")
    {
        auto pair = stallwick::provider::loopback_pair();
        if (!pair) {
            ADD_FAILURE() << "loopback pair: " << pair.error().message();
            return;
        }
        m_client.emplace(std::move(pair->first));
        // A std::thread cannot be joined with a time limit. The future can be waited on with one,
        // so the thread announces its end through it.
        std::promise<void> ended;
        m_ended = ended.get_future();
        // Moves or copies all it needs into the thread and never captures this, so the thread may
        // outlive the object. It is mutable because the captures are moved out again and the
        // promise is set.
        m_thread = std::thread([name = std::move(name), stream = std::move(pair->second), counts = std::move(counts),
                                   stop = m_stop.get_token(), ended = std::move(ended)]() mutable {
            stallwick::mock::fake_vnc_server(std::move(name), std::move(stream), std::move(counts), std::move(stop));
            ended.set_value();
        });
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    ~Served()
    {
        // Must come before the wait: the server would otherwise sit waiting for the next message
        // while we wait for the server.
        if (m_client)
            m_client->stream().close();
        EXPECT_TRUE(wait_for_end()) << "the server did not end after the client closed";
    }

    RfbClient& client() { return *m_client; }
    void stop() { m_stop.request_stop(); }

    // Waits for the server thread to end; false when it is still running after k_patience.
    bool wait_for_end()
    {
        // Lets a test wait by itself and the destructor call this again. After a join or a detach
        // nothing is left to wait for.
        if (!m_thread.joinable())
            return true;
        if (m_ended.wait_for(k_patience) != std::future_status::ready) {
            m_thread.detach(); // it owns its stream and its share of counts; nothing of ours dangles
            return false;
        }
        // The promise is set as the last act of the thread, so this join is short. Without it,
        // destroying a joinable thread would end the process.
        m_thread.join();
        return true;
    }

private:
    std::stop_source m_stop;
    std::optional<RfbClient> m_client;
    std::future<void> m_ended;
    std::thread m_thread;
};

// A connection past the handshake.
struct Connected : Served {
    explicit Connected(std::shared_ptr<SharedConsoleCounts> counts, std::string name = "demo guest")
        : Served(std::move(counts), std::move(name))
    {
        handshake(client());
    }
};

class FakeVnc : public ::testing::Test {
protected:
    // The fixture holds one share for the whole test, so a use count of 1 means that no server
    // holds another.
    std::shared_ptr<SharedConsoleCounts> m_counts = std::make_shared<SharedConsoleCounts>();
};

TEST_F(FakeVnc, HandshakeSendsExactlyTheRfbBytes)
{
    const std::string name = "web-01 \xc2\xb7 Z\xc3\xbcrich"; // 17 bytes, 15 characters
    Served served(m_counts, name);
    Handshake seen = handshake(served.client());

    EXPECT_EQ(seen.version, bytes_of("RFB 003.008\n"));
    EXPECT_EQ(seen.security_types, (Bytes { 1, 1 }));
    EXPECT_EQ(seen.security_result, (Bytes { 0, 0, 0, 0 }));
    // The name length must be 17, since it counts bytes: two of the characters take two bytes
    // each.
    Bytes server_init { 0x02, 0x80, 0x01, 0x90, // 640 x 400
        32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, // pixel format
        0, 0, 0, // padding
        0, 0, 0, 17 }; // name length in bytes
    Bytes name_bytes = bytes_of(name);
    server_init.insert(server_init.end(), name_bytes.begin(), name_bytes.end());
    EXPECT_EQ(seen.server_init, server_init);
    // Would fail if even one more byte had followed the name.
    served.client().expect_quiet();
}

TEST_F(FakeVnc, EmptyNameIsSentWithLengthZero)
{
    Served served(m_counts, "");
    Handshake seen = handshake(served.client());
    ASSERT_EQ(seen.server_init.size(), 24u);
    // The name may be missing but its length field may not, or the client would take the next
    // message for the length.
    EXPECT_EQ(get_u32(seen.server_init, 20), 0u);
    served.client().expect_quiet();
}

TEST_F(FakeVnc, ClientLeavingDuringTheHandshakeEndsTheServer)
{
    // How many of the client's handshake messages are sent before it closes.
    for (int sent = 0; sent <= 3; ++sent) {
        SCOPED_TRACE(sent);
        Served served(m_counts);
        RfbClient& client = served.client();
        // Read in each round, because the server sends its version without waiting for anything.
        client.receive(12);
        if (sent >= 1)
            client.send(bytes_of("RFB 003.008\n"));
        if (sent >= 2) {
            client.receive(2);
            client.send({ 1 });
        }
        if (sent >= 3) {
            client.receive(4);
            client.send({ 1 });
        }
        client.stream().close();
        EXPECT_TRUE(served.wait_for_end());
    }
    // Checked after the loop, when all four servers have ended and given back their shares.
    EXPECT_EQ(m_counts.use_count(), 1);
}

TEST_F(FakeVnc, UnknownMessageTypeEndsTheConnection)
{
    // These lie between and beyond the types the other tests send, which are 0 and 2 to 6.
    for (std::uint8_t type : { 1, 7, 8, 127, 255 }) {
        // Widened to int so that the trace shows a number and not a character.
        SCOPED_TRACE(int { type });
        Connected served(m_counts);
        served.client().send({ type }); // nothing after it, so the close is a clean end of stream
        EXPECT_TRUE(served.client().sees_end_of_stream());
        EXPECT_TRUE(served.wait_for_end());
        EXPECT_EQ(m_counts.use_count(), 1) << "the server kept its share of the counts";
    }
}

TEST_F(FakeVnc, ClientStoppingMidMessageEndsTheServer)
{
    Connected served(m_counts);
    // Four of the ten bytes of an update request, so the server is left waiting for the rest.
    served.client().send({ 3, 1, 0, 0 }); // an update request cut short
    // Closes the sending half only. The server finds the end of the stream, while we can still
    // read and see it close its side.
    served.client().stream().shutdown_send();
    EXPECT_TRUE(served.client().sees_end_of_stream());
    EXPECT_TRUE(served.wait_for_end());
    EXPECT_EQ(m_counts.use_count(), 1);
}

TEST_F(FakeVnc, IncrementalRequestWaitsForAKeyPressOrANewLeftPress)
{
    Connected served(m_counts);
    RfbClient& client = served.client();

    client.request_update(Update::incremental); // the first picture counts as a change
    receive_frame(client);
    // The picture is unchanged since the last frame, so this request stays open until the key goes
    // down.
    client.request_update(Update::incremental);
    client.expect_quiet();
    client.key(Key::down);
    receive_frame(client);

    client.request_update(Update::incremental);
    // A release and a move without buttons are no change, so the open request must survive both
    // and be answered only by the left press below.
    client.key(Key::up);
    client.pointer(0, 50, 50);
    client.expect_quiet();
    client.pointer(1, 50, 50);
    receive_frame(client);

    client.request_update(Update::incremental);
    client.pointer(1, 60, 60); // held, not a new press
    client.pointer(0, 60, 60);
    client.expect_quiet();
    client.key(Key::down);
    receive_frame(client);
}

TEST_F(FakeVnc, FullRequestIsAlwaysAnsweredAtOnce)
{
    Connected served(m_counts);
    RfbClient& client = served.client();

    client.request_update(Update::full);
    receive_frame(client);
    client.request_update(Update::full);
    receive_frame(client);
    // The full request also took the change: an incremental one now waits.
    client.request_update(Update::incremental);
    client.expect_quiet();
    client.request_update(Update::full); // answers the waiting one too: only one frame
    receive_frame(client);
    // No request is open any more, so this change is only noted.
    client.key(Key::down);
    client.expect_quiet();
}

TEST_F(FakeVnc, ChangeWithoutWaitingRequestIsSentOnTheNextRequest)
{
    Connected served(m_counts);
    RfbClient& client = served.client();
    client.request_update(Update::incremental);
    receive_frame(client);

    client.key(Key::down); // nothing asked for: nothing sent
    client.expect_quiet();
    client.request_update(Update::incremental);
    receive_frame(client);
    // The frame just read used up the change, so this request has to wait.
    client.request_update(Update::incremental);
    client.expect_quiet();
}

TEST_F(FakeVnc, BannerColourFollowsKeyPressesModuloFour)
{
    Connected served(m_counts);
    RfbClient& client = served.client();
    // The index is the number of key presses so far. Four presses come round to red, and five give
    // green, as 5 modulo 4 is 1.
    const Pixel by_keys[] = { k_red, k_green, k_blue, k_yellow, k_red, k_green };
    for (std::size_t keys = 0; keys < std::size(by_keys); ++keys) {
        SCOPED_TRACE(keys);
        // The first picture is taken with no key pressed, which keeps the loop index and the key
        // count equal.
        if (keys > 0)
            client.key(Key::down, 0xff0d);
        client.request_update(Update::full);
        Frame frame = receive_frame(client);
        // The first pixel, one in the middle and the last one of the 40 banner rows.
        EXPECT_EQ(frame.pixel(0, 0), by_keys[keys]);
        EXPECT_EQ(frame.pixel(20, 320), by_keys[keys]);
        EXPECT_EQ(frame.pixel(39, 639), by_keys[keys]);
        EXPECT_EQ(frame.pixel(40, 0), (Pixel { 20, 46, 80, 0 })) << "row 40 is below the banner";
    }
}

TEST_F(FakeVnc, GradientBelowTheBanner)
{
    Connected served(m_counts);
    served.client().request_update(Update::full);
    Frame frame = receive_frame(served.client());

    struct Case {
        int row;
        int column;
        Pixel pixel;
    };
    // The values fit 40 + row * 60 / 400 for green and 80 + column * 100 / 640 for blue, cut to
    // whole numbers. Row 399 gives 59.85, cut to 59, so green is 99.
    const Case cases[] = {
        { 40, 0, { 20, 46, 80, 0 } },
        { 200, 320, { 20, 70, 130, 0 } },
        { 399, 639, { 20, 99, 179, 0 } },
        { 123, 457, { 20, 58, 151, 0 } },
        { 399, 0, { 20, 99, 80, 0 } },
        { 40, 639, { 20, 46, 179, 0 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.row << " column " << c.column);
        EXPECT_EQ(frame.pixel(c.row, c.column), c.pixel);
    }
    // Counted, so that an error in all 256000 pixels gives one failure and not as many lines.
    int nonzero_fourth = 0;
    for (int row = 0; row < 400; ++row)
        for (int column = 0; column < 640; ++column)
            nonzero_fourth += frame.pixel(row, column)[3] != 0;
    EXPECT_EQ(nonzero_fourth, 0);
    EXPECT_EQ(frame.count_white(), 0) << "no click yet";
}

TEST_F(FakeVnc, ClickDrawsAWhiteSquareCutAtTheEdges)
{
    struct Point {
        int row;
        int column;
    };
    struct Case {
        Click click;
        int white_pixels;
        std::vector<Point> white;
        std::vector<Point> not_white;
    };
    // A click is x then y, a point is row then column. The square reaches five pixels to each
    // side, 11 * 11 = 121. At the corner 0,0 only 0 to 5 remain, 6 * 6 = 36. At x 642 the columns
    // 637 to 639 remain, 3 * 11 = 33.
    const Case cases[] = {
        { { 100, 200 }, 121, { { 200, 100 }, { 195, 95 }, { 205, 105 }, { 195, 105 }, { 205, 95 } },
            { { 200, 106 }, { 200, 94 }, { 194, 100 }, { 206, 100 } } },
        { { 0, 0 }, 36, { { 0, 0 }, { 5, 5 }, { 0, 5 }, { 5, 0 } }, { { 0, 6 }, { 6, 0 }, { 6, 6 } } },
        { { 639, 399 }, 36, { { 399, 639 }, { 394, 634 } }, { { 393, 639 }, { 399, 633 } } },
        { { 320, 37 }, 121, { { 32, 315 }, { 42, 325 } }, { { 31, 320 }, { 43, 320 } } }, // across the banner's edge
        { { 642, 10 }, 33, { { 5, 637 }, { 15, 639 } }, { { 10, 636 }, { 4, 639 } } }, // centre beyond the right edge
        { { 2000, 2000 }, 0, {}, {} }, // far outside: nothing to draw
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "click at " << c.click.x << "," << c.click.y);
        // A new connection for each case, so that no button is still held and the click counts as
        // a new press.
        Connected served(m_counts);
        served.client().pointer(1, c.click.x, c.click.y);
        served.client().request_update(Update::full);
        Frame frame = receive_frame(served.client());
        EXPECT_EQ(frame.count_white(), c.white_pixels);
        for (auto p : c.white)
            EXPECT_EQ(frame.pixel(p.row, p.column), k_white) << "row " << p.row << " column " << p.column;
        for (auto p : c.not_white)
            EXPECT_NE(frame.pixel(p.row, p.column), k_white) << "row " << p.row << " column " << p.column;
    }
}

TEST_F(FakeVnc, ClickAtTheOriginWhitensTheCornerOfTheBanner)
{
    Connected served(m_counts);
    served.client().pointer(1, 0, 0);
    served.client().request_update(Update::full);
    Frame frame = receive_frame(served.client());
    // Goes one row and one column past the square, so a square of the wrong size shows on either
    // side of its edge. The banner around it is red, as no key was pressed.
    for (int row = 0; row <= 6; ++row) {
        for (int column = 0; column <= 6; ++column) {
            SCOPED_TRACE(::testing::Message() << "row " << row << " column " << column);
            EXPECT_EQ(frame.pixel(row, column), row <= 5 && column <= 5 ? k_white : k_red);
        }
    }
}

TEST_F(FakeVnc, DraggingWithTheButtonHeldKeepsTheSquareWhereItWentDown)
{
    Connected served(m_counts);
    RfbClient& client = served.client();
    client.pointer(1, 100, 100);
    client.pointer(1, 300, 300);
    client.pointer(1, 310, 310);
    client.request_update(Update::full);
    Frame frame = receive_frame(client);
    EXPECT_EQ(frame.pixel(100, 100), k_white);
    EXPECT_NE(frame.pixel(300, 300), k_white);
    EXPECT_EQ(frame.count_white(), 121);
    // All three messages count as pointer events, but the button went down only once.
    EXPECT_EQ(m_counts->read(), (MockConsoleCounts { .keys = 0, .clicks = 1, .pointer_events = 3 }));

    // Without this release the next message would be more dragging and not a new press.
    client.pointer(0, 300, 300);
    client.pointer(1, 300, 300);
    client.request_update(Update::incremental); // the new press is a change
    frame = receive_frame(client);
    EXPECT_EQ(frame.pixel(300, 300), k_white);
    // Only the latest press is drawn, so the first square has to be gone.
    EXPECT_NE(frame.pixel(100, 100), k_white);
    EXPECT_EQ(m_counts->read(), (MockConsoleCounts { .keys = 0, .clicks = 2, .pointer_events = 5 }));
}

TEST_F(FakeVnc, OnlyANewLeftPressCountsAsAClick)
{
    struct Case {
        std::vector<std::uint8_t> masks;
        std::uint32_t clicks;
    };
    // Only bit 0 going from 0 to 1 counts. In 4, 5 it rises once while another button is held. In
    // 2, 3, 1, 0 it rises at 3 and is still held at 1. The value 0xfe clears only that bit, so the
    // next 0xff is a second click.
    const Case cases[] = {
        { { 1 }, 1 },
        { { 1, 1, 1 }, 1 },
        { { 1, 0, 1 }, 2 },
        { { 4 }, 0 },
        { { 4, 5 }, 1 },
        { { 2, 3, 1, 0 }, 1 },
        { { 0, 0 }, 0 },
        { { 0xff, 0xfe, 0xff }, 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.masks));
        // Counts add up over connections that share them, so each case needs its own.
        auto counts = std::make_shared<SharedConsoleCounts>();
        Connected served(counts);
        for (auto mask : c.masks)
            served.client().pointer(mask, 10, 10);
        served.client().expect_quiet();
        EXPECT_EQ(counts->read(),
            (MockConsoleCounts {
                .keys = 0, .clicks = c.clicks, .pointer_events = static_cast<std::uint32_t>(c.masks.size()) }));
    }
}

TEST_F(FakeVnc, KeyReleasesChangeNothing)
{
    Connected served(m_counts);
    RfbClient& client = served.client();
    client.request_update(Update::incremental);
    receive_frame(client);
    // Left open on purpose: if a release counted as a change, a frame would arrive before the
    // clipboard answer.
    client.request_update(Update::incremental);
    for (int i = 0; i < 3; ++i)
        client.key(Key::up);
    client.expect_quiet();
    EXPECT_EQ(m_counts->read().keys, 0u);
    // The red banner shows that the picture agrees with the count of zero keys.
    client.request_update(Update::full);
    EXPECT_EQ(receive_frame(client).pixel(0, 0), k_red);
}

TEST_F(FakeVnc, PixelFormatAndEncodingsOfTheClientAreIgnored)
{
    Connected served(m_counts);
    RfbClient& client = served.client();
    // SetPixelFormat: 16 bits per pixel, depth 16, true colour, 5-6-5.
    client.send({ 0, 0, 0, 0, 16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0 });
    // Type 2 and one byte of padding, then the number of encodings and four bytes for each. A
    // server that skipped too few bytes would read the rest as new messages.
    Bytes encodings { 2, 0 };
    put_u16(encodings, 3);
    for (std::uint32_t encoding : { 16u, 5u, 0xffffff11u }) // ZRLE, Hextile, a pseudo-encoding
        put_u32(encodings, encoding);
    client.send(encodings);
    client.request_update(Update::full);
    Frame frame = receive_frame(client); // exactly k_frame_bytes, Raw ...
    EXPECT_EQ(frame.pixel(200, 320), (Pixel { 20, 70, 130, 0 })) << "still four bytes a pixel";
    client.expect_quiet(); // ... and nothing more
}

TEST_F(FakeVnc, ClipboardTextIsAnsweredInUpperCase)
{
    struct Case {
        std::string_view text;
        std::string_view answer;
    };
    // Empty text still gets an answer, with length 0. The last pair needs the sv suffix, because a
    // plain literal would end at its zero byte.
    const Case cases[] = {
        { "abc1", "ABC1" }, { "", "" }, { "Hello, zebra! 09", "HELLO, ZEBRA! 09" },
        { "`az{ @AZ[", "`AZ{ @AZ[" }, // the neighbours of a-z stay
        { "\xc3\xa4x\0y\xff"sv, "\xc3\xa4X\0Y\xff"sv }, // other bytes unchanged
    };
    Connected served(m_counts);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        served.client().cut_text(bytes_of(c.text));
        EXPECT_EQ(served.client().receive_cut_text(), bytes_of(c.answer));
    }
    served.client().expect_quiet();
}

TEST_F(FakeVnc, LongClipboardTextIsAnsweredUpToOneMebibyteAndTheStreamStaysInStep)
{
    // Exactly the limit, just above it and far above it. The answer must have the same length in
    // all three cases.
    for (std::size_t length :
        { std::size_t { k_max_cut_text }, std::size_t { k_max_cut_text } + 10, std::size_t { 3 } << 20 }) {
        SCOPED_TRACE(length);
        Connected served(m_counts);
        RfbClient& client = served.client();
        Bytes text(length);
        // The pattern repeats every eight bytes, so a lost or doubled byte shows up as a mismatch.
        // If the server left the surplus unread, it would take a q for a message type and close
        // the connection.
        for (std::size_t i = 0; i < length; ++i)
            text[i] = i < k_max_cut_text ? static_cast<std::uint8_t>("abcXYZ09"[i % 8]) : 'q'; // 'q' is no message type
        client.cut_text(text);
        // Sent right behind the text: its frame can only arrive if the server has skipped exactly
        // the surplus.
        client.request_update(Update::full);

        Bytes answer = client.receive_cut_text();
        ASSERT_EQ(answer.size(), k_max_cut_text);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < answer.size(); ++i)
            wrong += answer[i] != static_cast<std::uint8_t>("ABCXYZ09"[i % 8]);
        EXPECT_EQ(wrong, 0u);
        receive_frame(client);
        client.expect_quiet();
    }
}

TEST_F(FakeVnc, CountsKeyPressesClicksAndPointerEvents)
{
    Connected served(m_counts);
    RfbClient& client = served.client();
    for (int i = 0; i < 3; ++i) {
        client.key(Key::down);
        client.key(Key::up);
    }
    client.key(Key::down);
    // The masks 0, 1, 1, 0, 1 make five events and two clicks, at the second and the last. Keys
    // went down 3 + 1 = 4 times.
    client.pointer(0, 1, 1);
    client.pointer(1, 2, 2);
    client.pointer(1, 3, 3);
    client.pointer(0, 3, 3);
    client.pointer(1, 4, 4);
    client.expect_quiet();
    EXPECT_EQ(m_counts->read(), (MockConsoleCounts { .keys = 4, .clicks = 2, .pointer_events = 5 }));
}

TEST_F(FakeVnc, TwoServersSharingCountsAddTogether)
{
    Connected first(m_counts, "first");
    Connected second(m_counts, "second");
    first.client().key(Key::down);
    first.client().key(Key::down);
    second.client().key(Key::down);
    second.client().key(Key::down);
    second.client().key(Key::down);
    first.client().pointer(1, 5, 5);
    second.client().pointer(1, 6, 6);
    second.client().pointer(0, 6, 6);
    // Each server has its own thread, so both have to be waited for before the shared totals are
    // read.
    first.client().expect_quiet();
    second.client().expect_quiet();
    EXPECT_EQ(m_counts->read(), (MockConsoleCounts { .keys = 5, .clicks = 2, .pointer_events = 3 }));

    // The banner shows the shared count: 5 keys, green, on both screens.
    first.client().request_update(Update::full);
    EXPECT_EQ(receive_frame(first.client()).pixel(0, 100), k_green);
    second.client().request_update(Update::full);
    EXPECT_EQ(receive_frame(second.client()).pixel(0, 100), k_green);
}

TEST_F(FakeVnc, ServersWithTheirOwnCountsDoNotShare)
{
    auto other = std::make_shared<SharedConsoleCounts>();
    Connected first(m_counts);
    Connected second(other);
    first.client().key(Key::down);
    // The first wait makes sure that the key has been counted; only then does the zero in the
    // other counts mean something.
    first.client().expect_quiet();
    second.client().expect_quiet();
    EXPECT_EQ(m_counts->read().keys, 1u);
    EXPECT_EQ(other->read().keys, 0u);
}

TEST_F(FakeVnc, ClientVanishingMidFrameDoesNotEndTheProcess)
{
    // Passing no new action only asks for the current one. The word struct is needed because a
    // function has the same name.
    struct sigaction pipe_action { };
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe_action), 0);
    // If the signal were ignored already, a write to the closed socket could not end the process
    // and the test would pass without proof.
    ASSERT_EQ(pipe_action.sa_handler, SIG_DFL) << "SIGPIPE must still be fatal for this test to mean something";

    Connected served(m_counts);
    RfbClient& client = served.client();
    // More frames than the socket buffers hold, so the server is still
    // writing when we go.
    for (int i = 0; i < 8; ++i)
        client.request_update(Update::full);
    // Reading the start of the first frame makes sure that the server has begun to write before we
    // leave.
    client.receive(1000);
    client.stream().close(); // unread data: the server's next write fails
    EXPECT_TRUE(served.wait_for_end());
    EXPECT_EQ(m_counts.use_count(), 1);
}

TEST_F(FakeVnc, AStopEndsAServerBlockedWritingToAClientThatReadsNothing)
{
    Connected served(m_counts);
    RfbClient& client = served.client();
    // More frames than the socket buffers hold, none of them read: the server is left writing.
    for (int i = 0; i < 8; ++i)
        client.request_update(Update::full);
    client.receive(1000);
    // The client end stays open and unread, so neither a failed write nor an end of stream can end
    // the server: only the stop can.
    served.stop();
    EXPECT_TRUE(served.wait_for_end()) << "the server did not hear the stop";
    EXPECT_EQ(m_counts.use_count(), 1);
}

} // namespace
