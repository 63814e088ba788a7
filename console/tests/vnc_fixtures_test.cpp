// The decoders against a real server's encoder: the ZRLE and Hextile streams recorded from
// Xvnc give, update after update, exactly the pictures the server's Raw stream gave.

#include "console/tests/vnc_fixture_streams.hpp"
#include "console/vnc_screen.hpp"

#include <gtest/gtest.h>

namespace stallwick::console::testing {
namespace {

TEST(VncRecordedStreams, DecodeToThePicturesTheServerDrew)
{
    const auto digests = recorded_digests();
    for (const std::string name : { "zrle", "hextile" }) {
        SCOPED_TRACE(name);
        auto stream = recorded_stream(name);
        ASSERT_TRUE(stream);
        ASSERT_EQ(stream->updates, digests.size());
        VncScreen screen;
        ASSERT_TRUE(screen.framebuffer.set_size(stream->width, stream->height));
        MemoryByteSource source(stream->messages);
        for (std::uint32_t i = 0; i < stream->updates; ++i) {
            SCOPED_TRACE(::testing::Message() << "update " << i);
            ASSERT_EQ(read_u8(source), 0); // FramebufferUpdate
            auto outcome = read_framebuffer_update(source, screen);
            ASSERT_TRUE(outcome) << outcome.error().text;
            ASSERT_TRUE(outcome->changed);
            EXPECT_FALSE(outcome->resized);
            EXPECT_EQ(sha256_hex(screen.framebuffer.pixels()), digests[i]);
        }
        EXPECT_EQ(source.remaining(), 0u);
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
