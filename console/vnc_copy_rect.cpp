// CopyRect (encoding 1): source x u16, source y u16; the rectangle's pixels
// are the w x h pixels at that place in the current picture. Source and
// destination may overlap: when the source lies above, rows are copied from
// the bottom up so that no row is overwritten before it is copied, and each
// row is moved as one block that may overlap itself.

#include "console/vnc_decoders.hpp"
#include "provider-api/try.hpp"

#include <cstring>

namespace stallwick::console {

VncResult<void> decode_copy_rect(VncByteSource& source, VncFramebuffer& framebuffer, const VncRect& rect)
{
    if (!framebuffer.contains(rect))
        return std::unexpected(rectangle_outside_desktop());
    const auto from_x = SW_TRY(read_u16(source));
    const auto from_y = SW_TRY(read_u16(source));
    if (!framebuffer.contains({ from_x, from_y, rect.w, rect.h }))
        return std::unexpected(rectangle_outside_desktop());
    const std::size_t row_bytes = std::size_t { rect.w } * 4;
    const auto copy_row = [&](std::uint32_t row) {
        std::memmove(framebuffer.at(rect.x, rect.y + row), framebuffer.at(from_x, from_y + row), row_bytes);
    };
    if (from_y < rect.y) {
        for (std::uint32_t row = rect.h; row-- > 0;)
            copy_row(row);
    } else {
        for (std::uint32_t row = 0; row < rect.h; ++row)
            copy_row(row);
    }
    return {};
}

} // namespace stallwick::console
