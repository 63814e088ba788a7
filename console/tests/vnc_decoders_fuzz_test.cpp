// Random and mutated server data fed to every decoder for a bounded number
// of rounds: under the sanitizers no decoder may read or write out of
// bounds, and each must either succeed or fail with one of its own texts.

#include "console/tests/vnc_fixture_streams.hpp"
#include "console/vnc_decoders.hpp"
#include "console/vnc_screen.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

using namespace stallwick::console;
using Bytes = std::vector<std::uint8_t>;

const std::set<std::string> k_known_texts {
    "The VNC connection was lost: the stream ended",
    "The VNC server sent a rectangle outside the desktop.",
    "The VNC server sent a bad RRE rectangle.",
    "The VNC server sent a bad Hextile tile.",
    "The VNC server sent a ZRLE block that is too long.",
    "The VNC server sent ZRLE data that could not be unpacked.",
};

constexpr int k_rounds = 3000;

Bytes random_bytes(std::mt19937& random, std::size_t max_size)
{
    std::uniform_int_distribution<std::size_t> size(0, max_size);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out(size(random));
    for (auto& b : out)
        b = static_cast<std::uint8_t>(byte(random));
    return out;
}

// Length u32 and one zlib stream of `plain`, so the decoder gets past
// inflating and the tile reader sees the mutated bytes.
Bytes zrle_block(const Bytes& plain)
{
    Bytes packed(compressBound(static_cast<uLong>(plain.size())));
    uLongf size = packed.size();
    EXPECT_EQ(compress(packed.data(), &size, plain.data(), static_cast<uLong>(plain.size())), Z_OK);
    packed.resize(size);
    const auto n = static_cast<std::uint32_t>(packed.size());
    Bytes out { static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n) };
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

void mutate(std::mt19937& random, Bytes& data)
{
    if (data.empty())
        return;
    std::uniform_int_distribution<std::size_t> at(0, data.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> changes(1, 4);
    for (int i = changes(random); i > 0; --i)
        data[at(random)] = static_cast<std::uint8_t>(byte(random));
}

TEST(VncDecoderFuzz, RandomAndMutatedDataNeverEscapesTheFramebuffer)
{
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> side(0, 70);
    std::uniform_int_distribution<int> which(0, 4);
    // Well-formed starts to mutate: a Hextile tile with coloured
    // subrectangles and ZRLE tiles of every kind of subencoding.
    const Bytes hextile_seed { 2 | 4 | 8 | 16, 1, 2, 3, 0, 4, 5, 6, 0, 2, 9, 9, 9, 0, 0x12, 0x34, 8, 8, 8, 0, 0xF0,
        0x00 };
    const std::vector<Bytes> zrle_seeds {
        { 1, 10, 20, 30 },
        { 2, 1, 1, 1, 2, 2, 2, 0xAA, 0x55, 0xAA },
        { 128, 1, 2, 3, 255, 10, 4, 5, 6, 0 },
        { 130, 1, 1, 1, 2, 2, 2, 0x81, 20, 0x00, 0x01 },
        { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 },
    };
    VncFramebuffer framebuffer;
    ASSERT_TRUE(framebuffer.set_size(64, 48));
    ZrleDecoder zrle;
    for (int round = 0; round < k_rounds; ++round) {
        const VncRect rect { static_cast<std::uint16_t>(side(random)), static_cast<std::uint16_t>(side(random)),
            static_cast<std::uint16_t>(side(random)), static_cast<std::uint16_t>(side(random)) };
        const int kind = which(random);
        Bytes data;
        if (round % 2 == 0) {
            data = random_bytes(random, 600);
        } else if (kind == 3) {
            data = hextile_seed;
            mutate(random, data);
        } else {
            Bytes plain = zrle_seeds[static_cast<std::size_t>(round / 2) % zrle_seeds.size()];
            mutate(random, plain);
            data = zrle_block(plain);
        }
        MemoryByteSource source(data);
        VncResult<void> got;
        switch (round % 2 == 0 ? kind : (kind == 3 ? 3 : 4)) {
        case 0:
            got = decode_raw(source, framebuffer, rect);
            break;
        case 1:
            got = decode_copy_rect(source, framebuffer, rect);
            break;
        case 2:
            got = decode_rre(source, framebuffer, rect);
            break;
        case 3:
            got = decode_hextile(source, framebuffer, rect);
            break;
        default: {
            // A broken stream cannot be continued; each ZRLE round has its own.
            ZrleDecoder fresh;
            got = (round % 2 == 0 ? zrle : fresh).decode(source, framebuffer, rect);
            break;
        }
        }
        if (!got) {
            ASSERT_TRUE(k_known_texts.contains(got.error().text)) << "round " << round << ": " << got.error().text;
        }
        ASSERT_EQ(framebuffer.pixels().size(), 64u * 48 * 4);
    }
    // Whatever was drawn, alpha stays 255.
    const auto pixels = framebuffer.pixels();
    for (std::size_t i = 3; i < pixels.size(); i += 4)
        ASSERT_EQ(pixels[i], 255) << "byte " << i;
}

// The texts a whole update may fail with: the decoders' own and those of the update reader.
bool is_known_update_failure(const std::string& text)
{
    return k_known_texts.contains(text)
        || text.starts_with("The VNC server used a picture encoding that was not asked for (")
        || text.starts_with("The VNC server gave a desktop size this program cannot show (");
}

// Sets one rectangle header's size or encoding to a hostile value.
void mutate_header(std::mt19937& random, Bytes& message)
{
    if (message.size() < 16)
        return;
    const std::uint16_t hostile[] = { 0, 1, 15, 16, 17, 63, 64, 65, 1919, 1920, 1921, 16384, 32768, 65535 };
    std::uniform_int_distribution<std::size_t> pick(0, std::size(hostile) - 1);
    std::uniform_int_distribution<int> field(0, 4);
    const std::size_t at = 4 + 2 * static_cast<std::size_t>(field(random)); // x, y, w, h or the encoding's top half
    const std::uint16_t value = hostile[pick(random)];
    message[at] = static_cast<std::uint8_t>(value >> 8);
    message[at + 1] = static_cast<std::uint8_t>(value);
}

// The recorded streams of a real server, mutated (bytes changed, a header made hostile, the
// stream cut short) and read whole: every update either decodes or fails with a known text.
TEST(VncDecoderFuzz, MutatedRecordedStreamsFailCleanly)
{
    constexpr int k_stream_rounds = 24;
    std::mt19937 random(4711);
    for (const std::string name : { "zrle", "hextile" }) {
        SCOPED_TRACE(name);
        auto stream = stallwick::console::testing::recorded_stream(name);
        ASSERT_TRUE(stream);
        // The first update's message is mutated most, the rest of the stream follows unchanged.
        for (int round = 0; round < k_stream_rounds; ++round) {
            Bytes data = stream->messages;
            switch (round % 3) {
            case 0:
                for (int i = 0; i < 1 + round % 7; ++i) {
                    std::uniform_int_distribution<std::size_t> at(0, std::min<std::size_t>(data.size(), 200'000) - 1);
                    data[at(random)] = static_cast<std::uint8_t>(random());
                }
                break;
            case 1:
                mutate_header(random, data);
                break;
            default: {
                std::uniform_int_distribution<std::size_t> cut(0, data.size());
                data.resize(cut(random));
                break;
            }
            }
            VncScreen screen;
            ASSERT_TRUE(screen.framebuffer.set_size(stream->width, stream->height));
            MemoryByteSource source(data);
            for (std::uint32_t i = 0; i < stream->updates; ++i) {
                auto type = read_u8(source);
                if (!type || *type != 0)
                    break;
                auto outcome = read_framebuffer_update(source, screen);
                if (!outcome) {
                    ASSERT_TRUE(is_known_update_failure(outcome.error().text))
                        << "round " << round << ": " << outcome.error().text;
                    break;
                }
            }
            const auto pixels = screen.framebuffer.pixels();
            ASSERT_EQ(pixels.size(), std::size_t { screen.framebuffer.width() } * screen.framebuffer.height() * 4);
        }
    }
}

} // namespace
