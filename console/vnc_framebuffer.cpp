#include "console/vnc_framebuffer.hpp"

#include <fmt/format.h>

namespace stallwick::console {

VncResult<void> VncFramebuffer::set_size(std::uint32_t width, std::uint32_t height)
{
    const auto in_range = [](std::uint32_t side) { return side >= 1 && side <= k_max_desktop_side; };
    if (!in_range(width) || !in_range(height))
        return std::unexpected(VncError::other(
            fmt::format("The VNC server gave a desktop size this program cannot show ({} x {}).", width, height)));
    m_width = static_cast<std::uint16_t>(width);
    m_height = static_cast<std::uint16_t>(height);
    m_pixels.assign(std::size_t { width } * height * 4, 0);
    for (std::size_t i = 3; i < m_pixels.size(); i += 4)
        m_pixels[i] = 255;
    return {};
}

bool VncFramebuffer::contains(const VncRect& rect) const
{
    return std::uint32_t { rect.x } + rect.w <= m_width && std::uint32_t { rect.y } + rect.h <= m_height;
}

void VncFramebuffer::fill(const VncRect& rect, Rgb colour)
{
    for (std::uint32_t row = 0; row < rect.h; ++row) {
        std::uint8_t* p = at(rect.x, rect.y + row);
        for (std::uint32_t column = 0; column < rect.w; ++column, p += 4) {
            p[0] = colour.r;
            p[1] = colour.g;
            p[2] = colour.b;
            p[3] = 255;
        }
    }
}

Rgb VncFramebuffer::pixel(std::uint32_t x, std::uint32_t y) const
{
    const std::uint8_t* p = m_pixels.data() + (std::size_t { y } * m_width + x) * 4;
    return { p[0], p[1], p[2] };
}

VncError rectangle_outside_desktop()
{
    return VncError::other("The VNC server sent a rectangle outside the desktop.");
}

} // namespace stallwick::console
