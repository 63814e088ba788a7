// The decoders against a real server's encoder: the ZRLE and Hextile streams recorded from
// Xvnc give, update after update, exactly the pictures the server's Raw stream gave.

#include "console/tests/vnc_fixture_streams.hpp"
#include "console/vnc_screen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace stallwick::console::testing {
namespace {

// Hands its bytes over as a connection does: what has arrived is buffered in pieces of a
// fixed size, so a tile may begin in one piece and end in a later one.
class PieceByteSource final : public VncByteSource {
public:
    PieceByteSource(std::span<const std::uint8_t> bytes, std::size_t piece)
        : m_bytes(bytes)
        , m_piece(piece)
    {
    }
    VncResult<void> read(std::span<std::uint8_t> into) override
    {
        if (into.size() > m_bytes.size() - m_at)
            return std::unexpected(connection_lost("the stream ended"));
        std::memcpy(into.data(), m_bytes.data() + m_at, into.size());
        m_at += into.size();
        return {};
    }
    std::span<const std::uint8_t> buffered() const override
    {
        const std::size_t in_piece = m_piece - m_at % m_piece;
        return m_bytes.subspan(m_at, std::min(in_piece, m_bytes.size() - m_at));
    }
    void consume(std::size_t count) override { m_at += count; }
    std::size_t remaining() const { return m_bytes.size() - m_at; }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_piece;
    std::size_t m_at = 0;
};

// Whole in memory, and in pieces of 1 byte (nothing is ever whole in the buffer), 7 and
// 1000 bytes (tiles cut anywhere) and 64 KiB.
TEST(VncRecordedStreams, DecodeToThePicturesTheServerDrew)
{
    const auto digests = recorded_digests();
    for (const std::string name : { "zrle", "hextile" }) {
        auto stream = recorded_stream(name);
        ASSERT_TRUE(stream);
        ASSERT_EQ(stream->updates, digests.size());
        for (const std::size_t piece :
            { std::size_t { 0 }, std::size_t { 1 }, std::size_t { 7 }, std::size_t { 1000 }, std::size_t { 65536 } }) {
            SCOPED_TRACE(::testing::Message() << name << " in pieces of " << piece);
            VncScreen screen;
            ASSERT_TRUE(screen.framebuffer.set_size(stream->width, stream->height));
            MemoryByteSource whole(stream->messages);
            PieceByteSource pieces(stream->messages, std::max<std::size_t>(piece, 1));
            VncByteSource& source = piece == 0 ? static_cast<VncByteSource&>(whole) : pieces;
            for (std::uint32_t i = 0; i < stream->updates; ++i) {
                SCOPED_TRACE(::testing::Message() << "update " << i);
                ASSERT_EQ(read_u8(source), 0); // FramebufferUpdate
                auto outcome = read_framebuffer_update(source, screen);
                ASSERT_TRUE(outcome) << outcome.error().text;
                ASSERT_TRUE(outcome->changed);
                EXPECT_FALSE(outcome->resized);
                EXPECT_EQ(sha256_hex(screen.framebuffer.pixels()), digests[i]);
            }
            EXPECT_EQ(piece == 0 ? whole.remaining() : pieces.remaining(), 0u);
        }
    }
}

// Every ZRLE rectangle continues the zlib stream of the one before: a decoder that starts
// afresh in the middle of the recording cannot unpack what follows.
TEST(VncRecordedStreams, ZrleNeedsTheStreamOfTheWholeConnection)
{
    auto stream = recorded_stream("zrle");
    ASSERT_TRUE(stream);
    VncScreen screen;
    ASSERT_TRUE(screen.framebuffer.set_size(stream->width, stream->height));
    MemoryByteSource source(stream->messages);
    ASSERT_EQ(read_u8(source), 0);
    ASSERT_TRUE(read_framebuffer_update(source, screen));
    screen.zrle = ZrleDecoder();
    ASSERT_EQ(read_u8(source), 0);
    auto second = read_framebuffer_update(source, screen);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "The VNC server sent ZRLE data that could not be unpacked.");
}

} // namespace
} // namespace stallwick::console::testing
