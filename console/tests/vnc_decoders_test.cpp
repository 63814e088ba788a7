// Decoder tables: small hand-made rectangles with the pixels they must give,
// and the hostile sizes, lengths and counts each decoder must refuse.

#include "console/vnc_decoders.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <zlib.h>

namespace stallwick::console {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A freshly sized framebuffer is black, so k_black in an expected picture marks a pixel the
// decoder must have left alone, unless black was also sent.
constexpr Rgb k_black { 0, 0, 0 };
constexpr Rgb k_red { 255, 0, 0 };
constexpr Rgb k_green { 0, 255, 0 };
constexpr Rgb k_blue { 0, 0, 255 };
constexpr Rgb k_white { 255, 255, 255 };

// The tests compare these with the decoder's error text character by character, so rewording a
// message in the decoders means changing it here too.
const std::string k_lost = "The VNC connection was lost: the stream ended";
const std::string k_outside = "The VNC server sent a rectangle outside the desktop.";
const std::string k_bad_rre = "The VNC server sent a bad RRE rectangle.";
const std::string k_bad_hextile = "The VNC server sent a bad Hextile tile.";
const std::string k_zrle_long = "The VNC server sent a ZRLE block that is too long.";
const std::string k_zrle_unpacked = "The VNC server sent ZRLE data that could not be unpacked.";

// A wire pixel: red, green, blue and an unused byte the decoder must not keep.
void put_pixel(Bytes& out, Rgb c)
{
    // 0x77 is chosen to differ from 255: a decoder that copied the fourth wire byte into the
    // framebuffer would leave it as alpha, and alpha_is_opaque would report it.
    out.insert(out.end(), { c.r, c.g, c.b, 0x77 });
}

// Big-endian, as the protocol sends its numbers: 0x0102 goes out as 01 then 02.
void put_wire_u16(Bytes& out, std::uint16_t v)
{
    out.insert(out.end(), { static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v) });
}

void put_wire_u32(Bytes& out, std::uint32_t v)
{
    // High half first, so the four bytes are big-endian as a whole: (64 << 20) + 1 becomes 04 00
    // 00 01. The second cast drops the upper 16 bits already written.
    put_wire_u16(out, static_cast<std::uint16_t>(v >> 16));
    put_wire_u16(out, static_cast<std::uint16_t>(v));
}

VncFramebuffer black_framebuffer(std::uint16_t w, std::uint16_t h)
{
    VncFramebuffer framebuffer;
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_TRUE(framebuffer.set_size(w, h));
    return framebuffer;
}

// Every pixel of the framebuffer, row by row, for whole-picture comparisons.
std::vector<Rgb> all_pixels(const VncFramebuffer& framebuffer)
{
    std::vector<Rgb> out;
    for (std::uint32_t y = 0; y < framebuffer.height(); ++y)
        for (std::uint32_t x = 0; x < framebuffer.width(); ++x)
            out.push_back(framebuffer.pixel(x, y));
    return out;
}

bool alpha_is_opaque(const VncFramebuffer& framebuffer)
{
    const auto pixels = framebuffer.pixels();
    // Pixels are four bytes with alpha last, so the alpha bytes sit at 3, 7, 11 and so on.
    for (std::size_t i = 3; i < pixels.size(); i += 4)
        if (pixels[i] != 255)
            return false;
    return true;
}

// Turns either outcome into one string, so a table can list "(success)" beside error texts and a
// mismatch prints the text that really came.
std::string failure_text(const VncResult<void>& result)
{
    return result ? std::string("(success)") : result.error().text;
}

TEST(VncFramebuffer, TakesSizesFromOneTo16384AndRefusesTheRest)
{
    // An empty error means the size must be accepted; otherwise it holds the exact text, which
    // repeats the refused width and height.
    struct Case {
        std::uint32_t w, h;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        { 1, 1, std::nullopt },
        { 16384, 1, std::nullopt },
        { 1, 16384, std::nullopt },
        { 0, 0, "The VNC server gave a desktop size this program cannot show (0 x 0)." },
        { 16385, 768, "The VNC server gave a desktop size this program cannot show (16385 x 768)." },
        { 800, 65535, "The VNC server gave a desktop size this program cannot show (800 x 65535)." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
        VncFramebuffer framebuffer;
        // A small picture is set first so that a refusal has something to preserve: 3 x 2 pixels,
        // 24 bytes, must still be there afterwards.
        ASSERT_TRUE(framebuffer.set_size(3, 2));
        auto got = framebuffer.set_size(c.w, c.h);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, VncErrorKind::other);
            EXPECT_EQ(got.error().text, *c.error);
            EXPECT_EQ(framebuffer.width(), 3); // the old picture stays
            EXPECT_EQ(framebuffer.pixels().size(), 3u * 2 * 4);
        } else {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(framebuffer.width(), c.w);
            EXPECT_EQ(framebuffer.height(), c.h);
            // Widened to size_t before multiplying, so the product is not worked out in 32 bits.
            EXPECT_EQ(framebuffer.pixels().size(), std::size_t { c.w } * c.h * 4);
            // The last pixel shows that the new area is cleared to its very end, not just where
            // the old 3 x 2 picture was.
            EXPECT_EQ(framebuffer.pixel(c.w - 1, c.h - 1), k_black);
            EXPECT_TRUE(alpha_is_opaque(framebuffer));
        }
    }
}

TEST(VncRaw, WritesRowsWithOpaqueAlphaAndLeavesTheRestAlone)
{
    auto framebuffer = black_framebuffer(4, 3);
    Bytes data;
    for (Rgb c : { k_red, k_green, k_blue, k_white })
        put_pixel(data, c);
    MemoryByteSource source(data);
    // The rectangle is x 2, y 1, 2 wide and 2 high, so it takes four pixels or 16 bytes: red and
    // green land in row 1, blue and white in row 2, both from column 2.
    ASSERT_TRUE(decode_raw(source, framebuffer, { 2, 1, 2, 2 }));
    EXPECT_EQ(source.remaining(), 0u);
    const std::vector<Rgb> expected {
        k_black, k_black, k_black, k_black, //
        k_black, k_black, k_red, k_green, //
        k_black, k_black, k_blue, k_white, //
    };
    EXPECT_EQ(all_pixels(framebuffer), expected);
    EXPECT_TRUE(alpha_is_opaque(framebuffer));
}

TEST(VncDecoders, RefuseRectanglesOutsideTheDesktopAndShortData)
{
    // Each decoder on a 4 x 4 picture: a rectangle reaching exactly to the
    // edge is read (then its data runs out), one pixel more is refused
    // before anything is read.
    struct Case {
        const char* name;
        VncRect rect;
        std::string error;
    };
    // On the 4 x 4 picture 2 + 2 = 4 still fits and 2 + 3 = 5 does not. In the last case 65535 +
    // 65535 does not fit in 16 bits, so the sum has to be made in a wider type.
    const Case cases[] = {
        { "to the right edge", { 2, 0, 2, 1 }, k_lost },
        { "to the bottom edge", { 0, 3, 1, 1 }, k_lost },
        { "one wider", { 2, 0, 3, 1 }, k_outside },
        { "one lower", { 0, 3, 1, 2 }, k_outside },
        { "far beyond without overflow", { 65535, 65535, 65535, 65535 }, k_outside },
    };
    // One decoder can serve all the cases, since the sources are empty and no compressed byte ever
    // reaches its stream.
    ZrleDecoder zrle;
    using Decode = VncResult<void> (*)(VncByteSource&, VncFramebuffer&, const VncRect&);
    struct Named {
        const char* name;
        Decode decode;
    };
    // Only the decoders that are plain functions fit this table. ZRLE keeps a zlib stream between
    // rectangles and is a member function, so it is called separately below.
    const Named decoders[] = { { "raw", decode_raw }, { "copyrect", decode_copy_rect }, { "rre", decode_rre },
        { "hextile", decode_hextile } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& d : decoders) {
            SCOPED_TRACE(d.name);
            auto framebuffer = black_framebuffer(4, 4);
            MemoryByteSource empty({});
            // The empty source is what proves the order of the checks: a decoder that read before
            // looking at the rectangle would report the lost connection instead of k_outside.
            EXPECT_EQ(failure_text(d.decode(empty, framebuffer, c.rect)), c.error);
        }
        auto framebuffer = black_framebuffer(4, 4);
        MemoryByteSource empty({});
        EXPECT_EQ(failure_text(zrle.decode(empty, framebuffer, c.rect)), c.error) << "zrle";
    }
}

// A picture of one column: row y has colour column[y].
VncFramebuffer column_picture(const std::vector<Rgb>& column)
{
    // Two columns wide, with only column 0 painted; column 1 stays black, which gives the sideways
    // copy a target and shows up stray writes in the others.
    auto framebuffer = black_framebuffer(2, static_cast<std::uint16_t>(column.size()));
    for (std::size_t y = 0; y < column.size(); ++y)
        framebuffer.fill({ 0, static_cast<std::uint16_t>(y), 1, 1 }, column[y]);
    return framebuffer;
}

TEST(VncCopyRect, CopiesOverlappingRegionsWithoutLosingRows)
{
    // The rectangle is the destination, from_x and from_y the top left corner of the source. Both
    // columns are listed as they must look after the copy.
    struct Case {
        const char* name;
        VncRect rect;
        std::uint16_t from_x, from_y;
        std::vector<Rgb> column0, column1;
    };
    const std::vector<Rgb> start { k_red, k_green, k_blue, k_white };
    // The vertical cases overlap and need opposite row orders. Moving down, a copy from the top
    // would overwrite row 1 before reading it and leave four red rows; moving up, a copy from the
    // bottom would smear white over all four. Column 0 must instead end as red, red, green, blue
    // and as green, blue, white, white.
    const Case cases[] = {
        { "one row down", { 0, 1, 1, 3 }, 0, 0, { k_red, k_red, k_green, k_blue },
            { k_black, k_black, k_black, k_black } },
        { "one row up", { 0, 0, 1, 3 }, 0, 1, { k_green, k_blue, k_white, k_white },
            { k_black, k_black, k_black, k_black } },
        { "sideways", { 1, 0, 1, 4 }, 0, 0, start, start },
        { "onto itself", { 0, 0, 1, 4 }, 0, 0, start, { k_black, k_black, k_black, k_black } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto framebuffer = column_picture(start);
        Bytes data;
        // A CopyRect body is just these two numbers, four bytes; the pixels come from the
        // framebuffer itself.
        put_wire_u16(data, c.from_x);
        put_wire_u16(data, c.from_y);
        MemoryByteSource source(data);
        ASSERT_TRUE(decode_copy_rect(source, framebuffer, c.rect));
        for (std::uint32_t y = 0; y < 4; ++y) {
            EXPECT_EQ(framebuffer.pixel(0, y), c.column0[y]) << "row " << y;
            EXPECT_EQ(framebuffer.pixel(1, y), c.column1[y]) << "row " << y;
        }
    }
}

TEST(VncCopyRect, RefusesASourceOutsideTheDesktop)
{
    struct Case {
        std::uint16_t from_x, from_y;
        bool accepted;
    };
    // The area copied is 2 x 1, so source (2, 3) ends exactly at the right and bottom edges. From
    // x 3 it would reach 5, and from y 4 it would reach 5. From x 65535 the end is 65537, which
    // cut to 16 bits is 1 and would wrongly look inside.
    const Case cases[] = { { 2, 3, true }, { 3, 3, false }, { 2, 4, false }, { 65535, 0, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from_x << "," << c.from_y);
        auto framebuffer = black_framebuffer(4, 4);
        Bytes data;
        put_wire_u16(data, c.from_x);
        put_wire_u16(data, c.from_y);
        MemoryByteSource source(data);
        auto got = decode_copy_rect(source, framebuffer, { 0, 0, 2, 1 });
        EXPECT_EQ(failure_text(got), c.accepted ? "(success)" : k_outside);
    }
}

// The count is passed apart from the list so that a test can announce more subrectangles than it
// sends. The body is 8 bytes, count and background, followed by 12 for each subrectangle.
Bytes rre_data(Rgb background, const std::vector<std::pair<Rgb, VncRect>>& subrects, std::uint32_t count)
{
    Bytes data;
    put_wire_u32(data, count);
    put_pixel(data, background);
    for (const auto& [colour, r] : subrects) {
        put_pixel(data, colour);
        put_wire_u16(data, r.x);
        put_wire_u16(data, r.y);
        put_wire_u16(data, r.w);
        put_wire_u16(data, r.h);
    }
    return data;
}

TEST(VncRre, FillsTheBackgroundThenEachSubrectangle)
{
    auto framebuffer = black_framebuffer(4, 3);
    // Subrectangle positions are relative to the rectangle, which starts at (1, 1): red at (0, 0)
    // 2 x 1 covers desktop pixels (1, 1) and (2, 1), and green at (1, 1) becomes (2, 2).
    const Bytes data = rre_data(k_blue, { { k_red, { 0, 0, 2, 1 } }, { k_green, { 1, 1, 1, 1 } } }, 2);
    MemoryByteSource source(data);
    ASSERT_TRUE(decode_rre(source, framebuffer, { 1, 1, 3, 2 }));
    const std::vector<Rgb> expected {
        k_black, k_black, k_black, k_black, //
        k_black, k_red, k_red, k_blue, //
        k_black, k_blue, k_green, k_blue, //
    };
    EXPECT_EQ(all_pixels(framebuffer), expected);
}

TEST(VncRre, RefusesBadSubrectanglesAndCountsWithoutData)
{
    struct Case {
        const char* name;
        VncRect sub;
        std::uint32_t count;
        std::string error;
    };
    // The limit is the 3 x 2 rectangle, not the desktop: "one too wide" ends at 1 + 3 = 4 and "one
    // too low" at 1 + 2 = 3, both still inside the 4 x 4 picture. The last case announces
    // 0xFFFFFFFF subrectangles but sends one good one, so the data must be reported as ended,
    // without trying to hold them all.
    const Case cases[] = {
        { "exactly fits", { 1, 1, 2, 1 }, 1, "(success)" },
        { "one too wide", { 1, 0, 3, 1 }, 1, k_bad_rre },
        { "one too low", { 0, 1, 1, 2 }, 1, k_bad_rre },
        { "huge width", { 0, 0, 65535, 1 }, 1, k_bad_rre },
        { "count far above the data", { 0, 0, 1, 1 }, 0xFFFFFFFF, k_lost },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto framebuffer = black_framebuffer(4, 4);
        const Bytes data = rre_data(k_blue, { { k_red, c.sub } }, c.count);
        MemoryByteSource source(data);
        EXPECT_EQ(failure_text(decode_rre(source, framebuffer, { 0, 0, 3, 2 })), c.error);
    }
}

// Tiles are 16 x 16 and come row by row, with what is left over at the right and bottom edges. A
// 17 x 17 rectangle thus gives 16 x 16, 1 x 16, 16 x 1 and 1 x 1, in that order.
TEST(VncHextile, CutsSeventeenSquareIntoFourTilesAndCarriesColours)
{
    auto framebuffer = black_framebuffer(17, 17);
    Bytes data;
    // 16 x 16: background red.
    data.push_back(2);
    // Without the subrectangle bit, 8, nothing follows the background colour and it fills the
    // tile.
    put_pixel(data, k_red);
    // 1 x 16: Raw, 16 pixels of green; the colours carry over past it.
    data.push_back(1 | 2); // the background bit beside Raw is ignored
    // Exactly 16 pixels are sent. A decoder that obeyed the background bit here would eat the
    // first as a colour, and the rest of the stream would be read four bytes out of step.
    for (int i = 0; i < 16; ++i)
        put_pixel(data, k_green);
    // 16 x 1: no colours given, so the red background carries on.
    data.push_back(0);
    // 1 x 1: new background blue.
    data.push_back(2);
    put_pixel(data, k_blue);
    MemoryByteSource source(data);
    ASSERT_TRUE(decode_hextile(source, framebuffer, { 0, 0, 17, 17 }));
    // Nothing left over means each tile took exactly its own bytes.
    EXPECT_EQ(source.remaining(), 0u);
    // The points lie on both sides of the tile borders, 15 and 16, so a tile drawn one pixel too
    // large or misplaced is noticed.
    EXPECT_EQ(framebuffer.pixel(0, 0), k_red);
    EXPECT_EQ(framebuffer.pixel(15, 15), k_red);
    EXPECT_EQ(framebuffer.pixel(16, 0), k_green);
    EXPECT_EQ(framebuffer.pixel(16, 15), k_green);
    EXPECT_EQ(framebuffer.pixel(0, 16), k_red);
    EXPECT_EQ(framebuffer.pixel(15, 16), k_red);
    EXPECT_EQ(framebuffer.pixel(16, 16), k_blue);
    EXPECT_TRUE(alpha_is_opaque(framebuffer));
}

TEST(VncHextile, DrawsSubrectanglesInForegroundOrTheirOwnColour)
{
    auto framebuffer = black_framebuffer(4, 2);
    Bytes data;
    // One tile 4 x 2: background blue, foreground green, two subrectangles.
    data.insert(data.end(), { 2 | 4 | 8 });
    put_pixel(data, k_blue);
    put_pixel(data, k_green);
    // A count, then two bytes for each subrectangle: x and y in the high and low half of the
    // first, width and height less one in the second. So 0x30, 0x00 is x 3, y 0, size 1 x 1.
    data.insert(data.end(), { 2, 0x00, 0x00, 0x30, 0x00 }); // (0,0) 1x1, (3,0) 1x1
    MemoryByteSource source(data);
    ASSERT_TRUE(decode_hextile(source, framebuffer, { 0, 0, 4, 2 }));
    EXPECT_EQ(all_pixels(framebuffer),
        (std::vector<Rgb> { k_green, k_blue, k_blue, k_green, k_blue, k_blue, k_blue, k_blue }));

    // Coloured subrectangles keep their colour to themselves: the next tile's
    // uncoloured subrectangle still uses green.
    auto wide = black_framebuffer(17, 1);
    Bytes two;
    two.insert(two.end(),
        {
            4 | 8 | 16,
        });
    // The order is fixed by the protocol: foreground, then the count, then each subrectangle with
    // its own colour before its place and size.
    put_pixel(two, k_green); // foreground
    two.push_back(1);
    put_pixel(two, k_red);
    two.insert(two.end(), { 0x00, 0x10 }); // (0,0) 2x1 red
    // Mask 8 alone brings no colours, so the foreground must come from the first tile. Had red
    // been stored as the foreground there, pixel 16 would turn red.
    two.insert(two.end(), { 8, 1, 0x00, 0x00 }); // second tile: one subrectangle, foreground
    MemoryByteSource second(two);
    ASSERT_TRUE(decode_hextile(second, wide, { 0, 0, 17, 1 }));
    EXPECT_EQ(wide.pixel(0, 0), k_red);
    EXPECT_EQ(wide.pixel(1, 0), k_red);
    EXPECT_EQ(wide.pixel(2, 0), k_black);
    EXPECT_EQ(wide.pixel(16, 0), k_green);
}

TEST(VncHextile, RefusesSubrectanglesBeyondTheirTile)
{
    struct Case {
        const char* name;
        VncRect rect;
        std::uint8_t place, size;
        std::string error;
    };
    // Sizes are stored less one, so 0xF0 with 0x10 is x 15, width 2, ending at 17 in a tile of 16,
    // while 0x00 with 0xFF is the full 16 x 16. The narrow case ends at 2 + 2 = 4 in a 3 x 3 tile;
    // it would fit the 16 x 16 framebuffer, so the bound must be the tile's real size.
    const Case cases[] = {
        { "x 15 width 1", { 0, 0, 16, 16 }, 0xF0, 0x00, "(success)" },
        { "x 15 width 2", { 0, 0, 16, 16 }, 0xF0, 0x10, k_bad_hextile },
        { "y 15 height 2", { 0, 0, 16, 16 }, 0x0F, 0x01, k_bad_hextile },
        { "full tile", { 0, 0, 16, 16 }, 0x00, 0xFF, "(success)" },
        { "beyond a narrow tile", { 0, 0, 3, 3 }, 0x20, 0x10, k_bad_hextile },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto framebuffer = black_framebuffer(16, 16);
        // Mask 8 announces subrectangles without colours of their own, and the count is 1.
        Bytes data { 8, 1, c.place, c.size };
        MemoryByteSource source(data);
        EXPECT_EQ(failure_text(decode_hextile(source, framebuffer, c.rect)), c.error);
    }
}

// The server side of one connection's zlib stream: each rectangle's data is
// flushed, so the next continues the same stream.
class Deflater {
public:
    Deflater() { deflateInit(&m_stream, Z_DEFAULT_COMPRESSION); }
    ~Deflater() { deflateEnd(&m_stream); }
    // zlib's internal state belongs to this one object and is freed in its destructor; a copy
    // would refer to the same state.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // The rectangle's bytes: length u32 and the compressed data.
    Bytes rectangle(const Bytes& plain)
    {
        // Room for data that does not compress, so that a single deflate call can take all the
        // input: 5004 bytes get 5004 + 50 + 64 = 5118.
        Bytes out(plain.size() + plain.size() / 100 + 64);
        // zlib declares next_in without const by default; deflate only reads from it.
        m_stream.next_in = const_cast<std::uint8_t*>(plain.data());
        m_stream.avail_in = static_cast<uInt>(plain.size());
        m_stream.next_out = out.data();
        m_stream.avail_out = static_cast<uInt>(out.size());
        // A sync flush writes out all pending data up to a byte boundary but keeps the stream
        // open, so the receiver can unpack this rectangle at once and the next one still builds on
        // it. Finishing the stream would break that.
        EXPECT_EQ(deflate(&m_stream, Z_SYNC_FLUSH), Z_OK);
        EXPECT_EQ(m_stream.avail_in, 0u);
        // avail_out is what deflate left unused, so the difference is the number of bytes written.
        out.resize(out.size() - m_stream.avail_out);
        Bytes framed;
        // The length counts the compressed bytes only, not its own four.
        put_wire_u32(framed, static_cast<std::uint32_t>(out.size()));
        framed.insert(framed.end(), out.begin(), out.end());
        return framed;
    }

private:
    // The braces zero the structure, which deflateInit needs: null allocator fields make zlib use
    // its own.
    z_stream m_stream {};
};

struct ZrleCase {
    const char* name;
    VncRect rect;
    Bytes tiles; // inflated
    std::vector<Rgb> expected; // row by row over the rectangle; empty when it must fail
};

// Joins parts so that a tile can be written as its subencoding byte, colours and packed data side
// by side.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ZRLE colours take three bytes here, without the fourth byte that put_pixel adds for the other
// encodings.
Bytes cp(Rgb c)
{
    return { c.r, c.g, c.b };
}

// A tile's first byte picks its form: 0 raw, 1 solid, 2 to 16 a packed palette of that size, 128
// plain runs, and from 130 palette runs with that number less 128 colours. A run is one longer
// than the sum of its length bytes, so 1 means two pixels. In palette runs the top bit of the
// index announces a length: 0x81, 1 is two pixels of colour 1, while 0x00 is a single pixel of
// colour 0.
TEST(VncZrle, DecodesEverySubencoding)
{
    // Packed indices take 1 bit for 2 colours, 2 bits for 3 or 4 and 4 bits above that, high bits
    // first, and each row starts on a new byte. With two colours 0b10111111 at width 3 gives 1, 0,
    // 1, so green, red, green, and the other five bits are padding. With three, 0b10010000 gives
    // 2, 1, 0. With five, 0x34, 0x10 gives 3, 4, 1. Index 3 in a palette of three, or 5 in one of
    // five, must be refused.
    const ZrleCase cases[] = {
        { "raw", { 0, 0, 2, 1 }, cat({ { 0 }, cp(k_red), cp(k_green) }), { k_red, k_green } },
        { "solid", { 0, 0, 2, 2 }, cat({ { 1 }, cp(k_blue) }), { k_blue, k_blue, k_blue, k_blue } },
        // 3 wide, palette of 2: one byte a row, its top three bits count.
        { "packed palette of 2", { 0, 0, 3, 2 }, cat({ { 2 }, cp(k_red), cp(k_green), { 0b10111111, 0b01000000 } }),
            { k_green, k_red, k_green, k_red, k_green, k_red } },
        { "packed palette of 3", { 0, 0, 3, 1 }, cat({ { 3 }, cp(k_red), cp(k_green), cp(k_blue), { 0b10010000 } }),
            { k_blue, k_green, k_red } },
        { "packed palette of 5", { 0, 0, 3, 1 },
            cat({ { 5 }, cp(k_red), cp(k_green), cp(k_blue), cp(k_white), cp(k_black), { 0x34, 0x10 } }),
            { k_white, k_black, k_green } },
        // Whole bytes of indices, then a part of one.
        { "packed palette of 2, 9 wide", { 0, 0, 9, 1 },
            cat({ { 2 }, cp(k_red), cp(k_green), { 0b10110001, 0b10000000 } }),
            { k_green, k_red, k_green, k_green, k_red, k_red, k_red, k_green, k_green } },
        { "packed palette of 3, 5 wide", { 0, 0, 5, 1 },
            cat({ { 3 }, cp(k_red), cp(k_green), cp(k_blue), { 0b00011000, 0b10000000 } }),
            { k_red, k_green, k_blue, k_red, k_blue } },
        { "packed palette of 5, 2 wide", { 0, 0, 2, 2 },
            cat({ { 5 }, cp(k_red), cp(k_green), cp(k_blue), cp(k_white), cp(k_black), { 0x41, 0x23 } }),
            { k_black, k_green, k_blue, k_white } },
        { "plain runs", { 0, 0, 3, 1 }, cat({ { 128 }, cp(k_red), { 1 }, cp(k_blue), { 0 } }),
            { k_red, k_red, k_blue } },
        { "palette runs", { 0, 0, 4, 1 }, cat({ { 130 }, cp(k_red), cp(k_green), { 0x81, 1, 0x00, 0x01 } }),
            { k_green, k_green, k_red, k_green } },
        { "data after the last tile is ignored", { 0, 0, 1, 1 }, cat({ { 1 }, cp(k_red), { 9, 9, 9 } }), { k_red } },
        { "u 17", { 0, 0, 1, 1 }, { 17, 0, 0, 0 }, {} },
        { "u 127", { 0, 0, 1, 1 }, { 127, 0, 0, 0 }, {} },
        { "u 129", { 0, 0, 1, 1 }, { 129, 0, 0, 0 }, {} },
        { "data ends inside a tile", { 0, 0, 2, 1 }, cat({ { 0 }, cp(k_red) }), {} },
        { "no data at all", { 0, 0, 1, 1 }, {}, {} },
        { "packed index not in palette", { 0, 0, 1, 1 }, cat({ { 3 }, cp(k_red), cp(k_green), cp(k_blue), { 0xC0 } }),
            {} },
        { "packed index not in palette, first half of a whole byte", { 0, 0, 4, 1 },
            cat({ { 3 }, cp(k_red), cp(k_green), cp(k_blue), { 0b11000000 } }), {} },
        { "packed index not in palette, second half of a whole byte", { 0, 0, 4, 1 },
            cat({ { 3 }, cp(k_red), cp(k_green), cp(k_blue), { 0b00000011 } }), {} },
        { "packed index not in a palette of 5, either half", { 0, 0, 2, 2 },
            cat({ { 5 }, cp(k_red), cp(k_green), cp(k_blue), cp(k_white), cp(k_black), { 0x01, 0x50 } }), {} },
        { "packed index not in a palette of 5, second half", { 0, 0, 2, 1 },
            cat({ { 5 }, cp(k_red), cp(k_green), cp(k_blue), cp(k_white), cp(k_black), { 0x05 } }), {} },
        { "palette run index equal to palette size", { 0, 0, 1, 1 }, cat({ { 130 }, cp(k_red), cp(k_green), { 2 } }),
            {} },
        { "plain run beyond the tile", { 0, 0, 3, 1 }, cat({ { 128 }, cp(k_red), { 3 } }), {} },
        { "palette run beyond the tile", { 0, 0, 3, 1 }, cat({ { 130 }, cp(k_red), cp(k_green), { 0x80, 3 } }), {} },
        { "endless run length", { 0, 0, 3, 1 }, cat({ { 128 }, cp(k_red), Bytes(5000, 255) }), {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both ends start anew for each case, since a refused rectangle may leave the stream in a
        // state that cannot go on.
        Deflater deflater;
        ZrleDecoder decoder;
        // 9 x 2 holds the widest and the tallest rectangle in the table.
        auto framebuffer = black_framebuffer(9, 2);
        const Bytes data = deflater.rectangle(c.tiles);
        MemoryByteSource source(data);
        auto got = decoder.decode(source, framebuffer, c.rect);
        // All bad tile data shares one text, so this shows that a case is refused but not which
        // check refused it; the case names say what is meant.
        if (c.expected.empty()) {
            EXPECT_EQ(failure_text(got), k_zrle_unpacked);
            continue;
        }
        ASSERT_TRUE(got) << got.error().text;
        std::vector<Rgb> drawn;
        for (std::uint32_t y = 0; y < c.rect.h; ++y)
            for (std::uint32_t x = 0; x < c.rect.w; ++x)
                drawn.push_back(framebuffer.pixel(c.rect.x + x, c.rect.y + y));
        EXPECT_EQ(drawn, c.expected);
        EXPECT_TRUE(alpha_is_opaque(framebuffer));
    }
}

TEST(VncZrle, WritesARunOf256AsLengthBytes255And0)
{
    Deflater deflater;
    ZrleDecoder decoder;
    auto framebuffer = black_framebuffer(16, 17);
    // The green run is 1 + 255 + 0 = 256 pixels: a byte of 255 says that another length byte
    // follows, so the 0 cannot be dropped. Red adds 1 + 15 = 16, and 272 fills 16 x 17 exactly.
    const Bytes data = deflater.rectangle(cat({ { 128 }, cp(k_green), { 255, 0 }, cp(k_red), { 15 } }));
    MemoryByteSource source(data);
    ASSERT_TRUE(decoder.decode(source, framebuffer, { 0, 0, 16, 17 }));
    // Pixel 255 is row 15, column 15, because 15 * 16 + 15 = 255; a length wrong by one would move
    // the colour change away from here.
    EXPECT_EQ(framebuffer.pixel(15, 15), k_green); // pixel 255
    EXPECT_EQ(framebuffer.pixel(0, 16), k_red); // pixel 256
    EXPECT_EQ(framebuffer.pixel(15, 16), k_red);
}

TEST(VncZrle, CutsIntoTilesOf64AndCarriesTheStreamAcrossRectangles)
{
    Deflater deflater;
    ZrleDecoder decoder;
    auto framebuffer = black_framebuffer(70, 65);
    // 64 x 65: a 64 x 64 tile and a 64 x 1 tile.
    Bytes first = deflater.rectangle(cat({ { 1 }, cp(k_red), { 1 }, cp(k_blue) }));
    // The second rectangle continues the stream; a fresh inflater could not read it.
    Bytes second = deflater.rectangle(cat({ { 1 }, cp(k_green), { 1 }, cp(k_white) }));
    // With both blocks in one source, the first decode must stop exactly at the end of its stated
    // length or the second would start at the wrong byte.
    Bytes both = cat({ first, second });
    MemoryByteSource source(both);
    ASSERT_TRUE(decoder.decode(source, framebuffer, { 0, 0, 64, 65 }));
    // 6 x 65 at x 64 gives a 6 x 64 tile and a 6 x 1 tile, so green ends in row 63 and white fills
    // row 64.
    ASSERT_TRUE(decoder.decode(source, framebuffer, { 64, 0, 6, 65 }));
    EXPECT_EQ(framebuffer.pixel(63, 63), k_red);
    EXPECT_EQ(framebuffer.pixel(0, 64), k_blue);
    EXPECT_EQ(framebuffer.pixel(63, 64), k_blue);
    EXPECT_EQ(framebuffer.pixel(69, 63), k_green);
    EXPECT_EQ(framebuffer.pixel(69, 64), k_white);

    ZrleDecoder fresh;
    MemoryByteSource again(second);
    // The zlib header went out with the first block only, so a decoder that starts here cannot
    // unpack the second.
    EXPECT_EQ(failure_text(fresh.decode(again, framebuffer, { 64, 0, 6, 65 })), k_zrle_unpacked);
}

TEST(VncZrle, RefusesHostileLengthsAndData)
{
    auto framebuffer = black_framebuffer(4, 4);
    {
        SCOPED_TRACE("length above 64 MiB, refused before any of it is read");
        Bytes data;
        // One byte above the limit, with nothing after the length. Getting k_zrle_long and not
        // k_lost shows that the limit is checked before reading on.
        put_wire_u32(data, (64u << 20) + 1);
        MemoryByteSource source(data);
        ZrleDecoder decoder;
        EXPECT_EQ(failure_text(decoder.decode(source, framebuffer, { 0, 0, 1, 1 })), k_zrle_long);
    }
    {
        SCOPED_TRACE("length of 64 MiB without the data: lost, not allocated up front");
        Bytes data;
        put_wire_u32(data, 64u << 20);
        // Exactly 64 MiB is still allowed, but only 96 bytes follow the length, so the failure
        // must be the ended stream.
        data.resize(100);
        MemoryByteSource source(data);
        ZrleDecoder decoder;
        EXPECT_EQ(failure_text(decoder.decode(source, framebuffer, { 0, 0, 1, 1 })), k_lost);
    }
    {
        SCOPED_TRACE("not zlib data");
        Bytes data;
        put_wire_u32(data, 6);
        // A zlib stream has 8 in the low half of its first byte, so this is refused at the header.
        // All six announced bytes are present, which rules out k_lost.
        data.insert(data.end(), { 1, 2, 3, 4, 5, 6 });
        MemoryByteSource source(data);
        ZrleDecoder decoder;
        EXPECT_EQ(failure_text(decoder.decode(source, framebuffer, { 0, 0, 1, 1 })), k_zrle_unpacked);
    }
    {
        SCOPED_TRACE("a small rectangle that inflates to megabytes");
        Deflater deflater;
        // The 1 x 1 rectangle needs four bytes, a solid tile, but 4 MiB of zeros follow. They
        // compress to very little, so the length check lets the block pass and only a bound on the
        // unpacked size can stop it.
        const Bytes data = deflater.rectangle(cat({ { 1 }, cp(k_red), Bytes(4u << 20, 0) }));
        MemoryByteSource source(data);
        ZrleDecoder decoder;
        EXPECT_EQ(failure_text(decoder.decode(source, framebuffer, { 0, 0, 1, 1 })), k_zrle_unpacked);
    }
    {
        SCOPED_TRACE("inflating a little more than the tiles need is fine");
        Deflater deflater;
        // Here 60,004 bytes unpack where four are needed, and that must succeed. Together with the
        // case above it fixes the range in which the decoder's allowance may lie: at least this
        // much, but below 4 MiB and four bytes.
        const Bytes data = deflater.rectangle(cat({ { 1 }, cp(k_red), Bytes(60'000, 0) }));
        MemoryByteSource source(data);
        ZrleDecoder decoder;
        EXPECT_EQ(failure_text(decoder.decode(source, framebuffer, { 0, 0, 1, 1 })), "(success)");
    }
}

} // namespace
} // namespace stallwick::console
