// Raw (encoding 0): h rows of w pixels, 4 bytes each (red, green, blue,
// unused), top row first. Each row is read straight into the framebuffer
// and its fourth bytes are then set to 255.

#include "console/vnc_decoders.hpp"

namespace stallwick::console {

VncResult<void> decode_raw(VncByteSource& source, VncFramebuffer& framebuffer, const VncRect& rect)
{
    if (!framebuffer.contains(rect))
        return std::unexpected(rectangle_outside_desktop());
    const std::size_t row_bytes = std::size_t { rect.w } * 4;
    const Pixel opaque = pixel_of(0, 0, 0); // only the alpha byte set
    for (std::uint32_t row = 0; row < rect.h; ++row) {
        if (auto done = source.read(std::span(framebuffer.at(rect.x, rect.y + row), row_bytes)); !done)
            return done;
        Pixel* line = framebuffer.row(rect.x, rect.y + row);
        for (std::size_t i = 0; i < rect.w; ++i)
            line[i] |= opaque;
    }
    return {};
}

} // namespace stallwick::console
