#pragma once

// The VNC client's own picture of the remote desktop: RGBA, 4 bytes a pixel,
// rows from top to bottom without padding, alpha always 255. The decoders
// write into it; only its changed part is copied out to the console's user.

#include "console/vnc_error.hpp"

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace stallwick::console {

// The largest width and height this client shows; a server's size is checked
// against it before any picture is allocated.
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
inline constexpr std::uint32_t k_max_desktop_side = 16384;
#else
// The fuzz build's pictures stay small (at most 1 MiB), so its time goes to reading the
// server's data rather than clearing pictures.
inline constexpr std::uint32_t k_max_desktop_side = 512;
#endif

struct VncRect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t w = 0;
    std::uint16_t h = 0;
};

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

// One pixel as the framebuffer keeps it: the bytes red, green, blue, 255 in
// memory order, whatever the machine's byte order.
using Pixel = std::uint32_t;
inline Pixel pixel_of(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    const std::uint8_t bytes[4] = { r, g, b, 255 };
    Pixel pixel;
    std::memcpy(&pixel, bytes, sizeof pixel);
    return pixel;
}
inline Pixel pixel_of(Rgb colour)
{
    return pixel_of(colour.r, colour.g, colour.b);
}

class VncFramebuffer {
public:
    // Takes the new size and makes the whole picture black; a width or height
    // outside 1 to k_max_desktop_side fails with "The VNC server gave a desktop
    // size this program cannot show (W x H)." and keeps the old picture.
    VncResult<void> set_size(std::uint32_t width, std::uint32_t height);
    // Whether the picture is black as set_size left it: nothing was written into it since
    // (so blanking it at the same size has nothing to do).
    bool is_blank() const { return m_blank; }

    std::uint16_t width() const { return m_width; }
    std::uint16_t height() const { return m_height; }
    // The picture as RGBA bytes.
    std::span<const std::uint8_t> pixels() const
    {
        return { reinterpret_cast<const std::uint8_t*>(m_pixels.data()), m_pixels.size() * sizeof(Pixel) };
    }

    // Whether the rectangle lies wholly inside the picture (computed without overflow).
    bool contains(const VncRect& rect) const;
    // These write only inside a rectangle the caller has checked with contains().
    void fill(const VncRect& rect, Rgb colour) { fill(rect, pixel_of(colour)); }
    void fill(const VncRect& rect, Pixel pixel)
    {
        m_blank = false;
        for (std::uint32_t y = 0; y < rect.h; ++y) {
            Pixel* line = row(rect.x, rect.y + y);
            for (std::uint32_t x = 0; x < rect.w; ++x)
                line[x] = pixel;
        }
    }
    Rgb pixel(std::uint32_t x, std::uint32_t y) const;
    // Pixel (x, y); a row holds width() pixels.
    Pixel* row(std::uint32_t x, std::uint32_t y)
    {
        m_blank = false;
        return m_pixels.data() + std::size_t { y } * m_width + x;
    }
    // The first byte of pixel (x, y); a row holds width() * 4 bytes.
    std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return reinterpret_cast<std::uint8_t*>(row(x, y)); }

private:
    std::uint16_t m_width = 0;
    std::uint16_t m_height = 0;
    std::vector<Pixel> m_pixels;
    bool m_blank = false;
};

// The "outside the desktop" failure shared by the rectangle readers.
VncError rectangle_outside_desktop();

} // namespace stallwick::console
