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

namespace stallwick::console {

namespace {

constexpr std::uint8_t k_raw = 1;
constexpr std::uint8_t k_background = 2;
constexpr std::uint8_t k_foreground = 4;
constexpr std::uint8_t k_any_subrects = 8;
constexpr std::uint8_t k_subrects_coloured = 16;

VncResult<Rgb> read_pixel(VncByteSource& source)
{
    std::array<std::uint8_t, 4> p {};
    if (auto done = source.read(p); !done)
        return std::unexpected(std::move(done).error());
    return Rgb { p[0], p[1], p[2] };
}

VncResult<void> read_subrects(
    VncByteSource& source, VncFramebuffer& framebuffer, const VncRect& tile, bool coloured, Rgb foreground)
{
    auto count = read_u8(source);
    if (!count)
        return std::unexpected(std::move(count).error());
    // At most 255 subrectangles of 6 bytes: read them all at once.
    std::array<std::uint8_t, 255 * 6> data {};
    const std::size_t each = coloured ? 6 : 2;
    std::span<std::uint8_t> block(data.data(), *count * each);
    if (auto done = source.read(block); !done)
        return done;
    for (std::size_t at = 0; at < block.size(); at += each) {
        Rgb colour = coloured ? Rgb { block[at], block[at + 1], block[at + 2] } : foreground;
        const std::uint8_t place = block[at + each - 2];
        const std::uint8_t size = block[at + each - 1];
        const std::uint32_t x = place >> 4;
        const std::uint32_t y = place & 15;
        const std::uint32_t w = (size >> 4) + 1;
        const std::uint32_t h = (size & 15) + 1;
        if (x + w > tile.w || y + h > tile.h)
            return std::unexpected(VncError::other("The VNC server sent a bad Hextile tile."));
        framebuffer.fill({ static_cast<std::uint16_t>(tile.x + x), static_cast<std::uint16_t>(tile.y + y),
                             static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h) },
            colour);
    }
    return {};
}

} // namespace

VncResult<void> decode_hextile(VncByteSource& source, VncFramebuffer& framebuffer, const VncRect& rect)
{
    if (!framebuffer.contains(rect))
        return std::unexpected(rectangle_outside_desktop());
    Rgb background;
    Rgb foreground;
    for (std::uint32_t ty = 0; ty < rect.h; ty += 16) {
        for (std::uint32_t tx = 0; tx < rect.w; tx += 16) {
            const VncRect tile { static_cast<std::uint16_t>(rect.x + tx), static_cast<std::uint16_t>(rect.y + ty),
                static_cast<std::uint16_t>(std::min<std::uint32_t>(16, rect.w - tx)),
                static_cast<std::uint16_t>(std::min<std::uint32_t>(16, rect.h - ty)) };
            auto subencoding = read_u8(source);
            if (!subencoding)
                return std::unexpected(std::move(subencoding).error());
            if (*subencoding & k_raw) {
                if (auto done = decode_raw(source, framebuffer, tile); !done)
                    return done;
                continue;
            }
            if (*subencoding & k_background) {
                auto pixel = read_pixel(source);
                if (!pixel)
                    return std::unexpected(std::move(pixel).error());
                background = *pixel;
            }
            if (*subencoding & k_foreground) {
                auto pixel = read_pixel(source);
                if (!pixel)
                    return std::unexpected(std::move(pixel).error());
                foreground = *pixel;
            }
            framebuffer.fill(tile, background);
            if (!(*subencoding & k_any_subrects))
                continue;
            const bool coloured = (*subencoding & k_subrects_coloured) != 0;
            if (auto done = read_subrects(source, framebuffer, tile, coloured, foreground); !done)
                return done;
        }
    }
    return {};
}

} // namespace stallwick::console
