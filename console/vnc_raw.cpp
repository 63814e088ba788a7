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
    for (std::uint32_t row = 0; row < rect.h; ++row) {
        std::span<std::uint8_t> line(framebuffer.at(rect.x, rect.y + row), row_bytes);
        if (auto done = source.read(line); !done)
            return done;
        for (std::size_t i = 3; i < row_bytes; i += 4)
            line[i] = 255;
    }
    return {};
}

} // namespace stallwick::console
