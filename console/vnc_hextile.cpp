// Hextile (encoding 5): the rectangle is cut into 16 x 16 tiles, rows of
// tiles top to bottom, each row left to right; the last column and row may
// be narrower or lower. Each tile starts with a subencoding byte:
//
//   bit 0 Raw                 tile w x h pixels (4 bytes each) follow; the
//                             other bits are ignored, colours carry over
//   bit 1 BackgroundSpecified a pixel: the new background
//   bit 2 ForegroundSpecified a pixel: the new foreground
//   bit 3 AnySubrects         a count u8, then count subrectangles
//   bit 4 SubrectsColoured    each subrectangle starts with its own pixel
//                             (which does not become the foreground)
//
// A non-Raw tile is filled with the background (black until one is given in
// this rectangle). A subrectangle is two bytes: x << 4 | y, then
// (w - 1) << 4 | (h - 1); it must lie inside its tile.

#include "console/vnc_decoders.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace stallwick::console {

namespace {

constexpr std::uint8_t k_raw = 1;
constexpr std::uint8_t k_background = 2;
constexpr std::uint8_t k_foreground = 4;
constexpr std::uint8_t k_any_subrects = 8;
constexpr std::uint8_t k_subrects_coloured = 16;

// Fills a subrectangle, 1 to 16 pixels wide: most are a few pixels, where a general fill
// costs more in setting up than in storing. Rows of four or more are stored four pixels at a
// time, the last four overlapping the ones before when the width is not a multiple of four.
void fill_small(Pixel* line, std::size_t stride, std::uint32_t w, std::uint32_t h, Pixel colour)
{
    if (w == 1) {
        for (std::uint32_t row = 0; row < h; ++row, line += stride)
            *line = colour;
        return;
    }
    if (w < 4) {
        for (std::uint32_t row = 0; row < h; ++row, line += stride) {
            line[0] = colour;
            line[1] = colour;
            line[w - 1] = colour;
        }
        return;
    }
    const Pixel four[4] = { colour, colour, colour, colour };
    for (std::uint32_t row = 0; row < h; ++row, line += stride) {
        for (std::uint32_t at = 0; at + 4 < w; at += 4)
            std::memcpy(line + at, four, sizeof four);
        std::memcpy(line + w - 4, four, sizeof four);
    }
}

// Fills the subrectangles of `block` (each 2 bytes, or 6 when coloured: a pixel first);
// false at the first that does not lie inside the tile, with those before it filled.
bool fill_subrects(VncFramebuffer& framebuffer, const VncRect& tile, std::span<const std::uint8_t> block, bool coloured,
    Pixel foreground)
{
    const std::size_t each = coloured ? 6 : 2;
    Pixel* const origin = framebuffer.row(tile.x, tile.y);
    const std::size_t stride = framebuffer.width();
    for (std::size_t at = 0; at < block.size(); at += each) {
        const Pixel colour = coloured ? pixel_of(block[at], block[at + 1], block[at + 2]) : foreground;
        const std::uint8_t place = block[at + each - 2];
        const std::uint8_t size = block[at + each - 1];
        const std::uint32_t x = place >> 4;
        const std::uint32_t y = place & 15;
        const std::uint32_t w = (size >> 4) + 1;
        const std::uint32_t h = (size & 15) + 1;
        if (x + w > tile.w || y + h > tile.h)
            return false;
        fill_small(origin + y * stride + x, stride, w, h, colour);
    }
    return true;
}

VncError bad_tile()
{
    return VncError::other("The VNC server sent a bad Hextile tile.");
}

VncResult<void> read_subrects(VncByteSource& source, VncFramebuffer& framebuffer, const VncRect& tile,
    std::uint8_t count, bool coloured, Pixel foreground)
{
    // At most 255 subrectangles of 6 bytes: read them all at once (only what is read is used).
    std::array<std::uint8_t, std::size_t { 255 } * 6> data;
    const std::size_t each = coloured ? 6 : 2;
    std::span<std::uint8_t> block(data.data(), std::size_t { count } * each);
    if (auto done = source.read(block); !done)
        return done;
    if (!fill_subrects(framebuffer, tile, block, coloured, foreground))
        return std::unexpected(bad_tile());
    return {};
}

// A Raw tile's pixels, `data` holding its rows one after the other.
void write_raw_tile(VncFramebuffer& framebuffer, const VncRect& tile, const std::uint8_t* data)
{
    const std::size_t row_bytes = std::size_t { tile.w } * 4;
    const Pixel opaque = pixel_of(0, 0, 0);
    for (std::uint32_t y = 0; y < tile.h; ++y) {
        Pixel* out = framebuffer.row(tile.x, tile.y + y);
        std::memcpy(out, data + y * row_bytes, row_bytes);
        for (std::uint32_t x = 0; x < tile.w; ++x)
            out[x] |= opaque;
    }
}

// A Raw tile, read in one piece.
VncResult<void> read_raw_tile(VncByteSource& source, VncFramebuffer& framebuffer, const VncRect& tile)
{
    std::array<std::uint8_t, std::size_t { 16 } * 16 * 4> data;
    const std::size_t row_bytes = std::size_t { tile.w } * 4;
    if (auto done = source.read(std::span(data.data(), row_bytes * tile.h)); !done)
        return done;
    write_raw_tile(framebuffer, tile, data.data());
    return {};
}

// The tile's background; a whole-width tile (nearly all of them) in rows of a fixed length.
void fill_background(VncFramebuffer& framebuffer, const VncRect& tile, Pixel background)
{
    if (tile.w != 16) {
        framebuffer.fill(tile, background);
        return;
    }
    Pixel* line = framebuffer.row(tile.x, tile.y);
    const std::size_t stride = framebuffer.width();
    for (std::uint32_t y = 0; y < tile.h; ++y, line += stride)
        std::fill_n(line, 16, background);
}

struct TileColours {
    Pixel background = pixel_of(0, 0, 0);
    Pixel foreground = pixel_of(0, 0, 0);
};

VncResult<void> decode_tile(
    VncByteSource& source, VncFramebuffer& framebuffer, const VncRect& tile, TileColours& colours)
{
    std::array<std::uint8_t, 10> head {};
    if (auto done = source.read(std::span(head).first(1)); !done)
        return done;
    const std::uint8_t subencoding = head[0];
    if (subencoding & k_raw)
        return read_raw_tile(source, framebuffer, tile);
    // The colours and the subrectangle count that follow, read in one piece.
    const std::size_t rest = (subencoding & k_background ? 4 : 0) + (subencoding & k_foreground ? 4 : 0)
        + (subencoding & k_any_subrects ? 1 : 0);
    if (auto done = source.read(std::span(head).subspan(1, rest)); !done)
        return done;
    std::size_t at = 1;
    if (subencoding & k_background) {
        colours.background = pixel_of(head[at], head[at + 1], head[at + 2]);
        at += 4;
    }
    if (subencoding & k_foreground) {
        colours.foreground = pixel_of(head[at], head[at + 1], head[at + 2]);
        at += 4;
    }
    fill_background(framebuffer, tile, colours.background);
    if (!(subencoding & k_any_subrects))
        return {};
    const bool coloured = (subencoding & k_subrects_coloured) != 0;
    return read_subrects(source, framebuffer, tile, head[at], coloured, colours.foreground);
}

// A tile decoded from bytes already received, where the whole tile is among them: most
// tiles are, and this saves copying each piece out. Nothing is written, and the colours are
// kept, unless the whole tile is there; then it is read the same way as decode_tile() reads.
struct InPlace {
    enum class Outcome { decoded, needs_more, bad_tile } outcome = Outcome::needs_more;
    std::size_t used = 0;
};

InPlace decode_tile_in_place(
    std::span<const std::uint8_t> bytes, VncFramebuffer& framebuffer, const VncRect& tile, TileColours& colours)
{
    if (bytes.empty())
        return {};
    const std::uint8_t subencoding = bytes[0];
    if (subencoding & k_raw) {
        const std::size_t need = 1 + std::size_t { tile.w } * tile.h * 4;
        if (bytes.size() < need)
            return {};
        write_raw_tile(framebuffer, tile, bytes.data() + 1);
        return { InPlace::Outcome::decoded, need };
    }
    std::size_t need = 1 + (subencoding & k_background ? 4 : 0) + (subencoding & k_foreground ? 4 : 0)
        + (subencoding & k_any_subrects ? 1 : 0);
    if (bytes.size() < need)
        return {};
    const bool coloured = (subencoding & k_subrects_coloured) != 0;
    std::size_t count = 0;
    if (subencoding & k_any_subrects) {
        count = bytes[need - 1];
        need += count * (coloured ? 6 : 2);
        if (bytes.size() < need)
            return {};
    }
    std::size_t at = 1;
    if (subencoding & k_background) {
        colours.background = pixel_of(bytes[at], bytes[at + 1], bytes[at + 2]);
        at += 4;
    }
    if (subencoding & k_foreground) {
        colours.foreground = pixel_of(bytes[at], bytes[at + 1], bytes[at + 2]);
        at += 4;
    }
    fill_background(framebuffer, tile, colours.background);
    if (!(subencoding & k_any_subrects))
        return { InPlace::Outcome::decoded, need };
    const auto block = bytes.subspan(at + 1, need - at - 1);
    if (!fill_subrects(framebuffer, tile, block, coloured, colours.foreground))
        return { InPlace::Outcome::bad_tile, need };
    return { InPlace::Outcome::decoded, need };
}

} // namespace

VncResult<void> decode_hextile(VncByteSource& source, VncFramebuffer& framebuffer, const VncRect& rect)
{
    if (!framebuffer.contains(rect))
        return std::unexpected(rectangle_outside_desktop());
    TileColours colours;
    for (std::uint32_t ty = 0; ty < rect.h; ty += 16) {
        for (std::uint32_t tx = 0; tx < rect.w; tx += 16) {
            const VncRect tile { static_cast<std::uint16_t>(rect.x + tx), static_cast<std::uint16_t>(rect.y + ty),
                static_cast<std::uint16_t>(std::min<std::uint32_t>(16, rect.w - tx)),
                static_cast<std::uint16_t>(std::min<std::uint32_t>(16, rect.h - ty)) };
            const auto in_place = decode_tile_in_place(source.buffered(), framebuffer, tile, colours);
            if (in_place.outcome != InPlace::Outcome::needs_more)
                source.consume(in_place.used);
            if (in_place.outcome == InPlace::Outcome::bad_tile)
                return std::unexpected(bad_tile());
            if (in_place.outcome == InPlace::Outcome::decoded)
                continue;
            if (auto done = decode_tile(source, framebuffer, tile, colours); !done)
                return done;
        }
    }
    return {};
}

} // namespace stallwick::console
