/*
 * Sizes the desktop picture, checks rectangles against it and reads pixels back; set_size() marks
 * it blank, and the header's writing methods clear that mark.
 */
#include "console/vnc_framebuffer.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace stallwick::console {

VncResult<void> VncFramebuffer::set_size(std::uint32_t width, std::uint32_t height)
{
    const auto in_range = [](std::uint32_t side) { return side >= 1 && side <= k_max_desktop_side; };
    if (!in_range(width) || !in_range(height))
        return std::unexpected(VncError::other(
            fmt::format("The VNC server gave a desktop size this program cannot show ({} x {}).", width, height)));
    // After any write, the same size still blanks the picture again.
    if (m_blank && width == m_width && height == m_height)
        return {};
    // The range check above keeps this narrowing lossless.
    m_width = static_cast<std::uint16_t>(width);
    m_height = static_cast<std::uint16_t>(height);
    m_pixels.assign(std::size_t { width } * height, pixel_of(0, 0, 0));
    m_blank = true;
    return {};
}

bool VncFramebuffer::contains(const VncRect& rect) const
{
    // Summed in 32 bits, 65535 + 65535 is 131070 and cannot wrap; an empty rectangle on the far
    // edge counts as inside.
    return std::uint32_t { rect.x } + rect.w <= m_width && std::uint32_t { rect.y } + rect.h <= m_height;
}

Rgb VncFramebuffer::pixel(std::uint32_t x, std::uint32_t y) const
{
    // Unchecked: x and y must lie inside the picture.
    const auto* p = reinterpret_cast<const std::uint8_t*>(m_pixels.data() + std::size_t { y } * m_width + x);
    return { p[0], p[1], p[2] };
}

VncError rectangle_outside_desktop()
{
    return VncError::other("The VNC server sent a rectangle outside the desktop.");
}

} // namespace stallwick::console
