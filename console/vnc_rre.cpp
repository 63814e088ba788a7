// RRE (encoding 2): count u32, background pixel (4 bytes), then count
// subrectangles of pixel (4 bytes), x, y, w, h (u16 each, relative to the
// rectangle). The background fills the whole rectangle first. The count is
// not trusted for any allocation: subrectangles are read one at a time, so a
// count larger than the data only ends in a lost connection.

#include "console/vnc_decoders.hpp"

#include <array>

namespace stallwick::console {

namespace {

Rgb rgb_of(const std::uint8_t* p)
{
    return { p[0], p[1], p[2] };
}

} // namespace

VncResult<void> decode_rre(VncByteSource& source, VncFramebuffer& framebuffer, const VncRect& rect)
{
    if (!framebuffer.contains(rect))
        return std::unexpected(rectangle_outside_desktop());
    std::array<std::uint8_t, 8> head {};
    if (auto done = source.read(head); !done)
        return done;
    const std::uint32_t count
        = std::uint32_t { head[0] } << 24 | std::uint32_t { head[1] } << 16 | std::uint32_t { head[2] } << 8 | head[3];
    framebuffer.fill(rect, rgb_of(&head[4]));
    for (std::uint32_t i = 0; i < count; ++i) {
        std::array<std::uint8_t, 12> sub {};
        if (auto done = source.read(sub); !done)
            return done;
        const auto u16_at = [&](std::size_t at) { return static_cast<std::uint16_t>(sub[at] << 8 | sub[at + 1]); };
        const std::uint32_t x = u16_at(4);
        const std::uint32_t y = u16_at(6);
        const std::uint32_t w = u16_at(8);
        const std::uint32_t h = u16_at(10);
        if (x + w > rect.w || y + h > rect.h)
            return std::unexpected(VncError::other("The VNC server sent a bad RRE rectangle."));
        framebuffer.fill({ static_cast<std::uint16_t>(rect.x + x), static_cast<std::uint16_t>(rect.y + y),
                             static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h) },
            rgb_of(sub.data()));
    }
    return {};
}

} // namespace stallwick::console
