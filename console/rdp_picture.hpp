#pragma once

// The RDP console's picture as the owner sees it: FreeRDP's drawing copied in with alpha
// 255, the server's pointer blended over it, and the part that changed since the last
// publication. What the server says (pointer shapes and places, changed regions, desktop
// sizes) is checked here before it reaches memory. Plain values only; rdp_client.cpp feeds
// it from FreeRDP's callbacks.

#include "console/console_handle.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace stallwick::console {

// The largest desktop side the RDP console shows, and the largest pointer side it draws.
inline constexpr std::uint32_t k_rdp_max_side = 8192;
inline constexpr std::uint32_t k_rdp_max_pointer_side = 384;

// A desktop of at least 1 x 1 and at most k_rdp_max_side a side.
bool rdp_size_fits(std::uint32_t width, std::uint32_t height);
// A pointer shape of at least 1 x 1 and at most k_rdp_max_pointer_side a side; others
// are shown as no pointer.
bool rdp_pointer_fits(std::uint32_t width, std::uint32_t height);

// The server's pointer as an RGBA picture with its hot spot (inside the shape or on its
// right or bottom edge).
struct PointerImage {
    std::vector<std::uint8_t> rgba;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t hot_x = 0;
    std::uint16_t hot_y = 0;
};

// A pointer of a size that fits, its `rgba` width * height * 4 bytes; the hot spot is
// limited to the shape.
PointerImage rdp_pointer_image(
    std::uint32_t width, std::uint32_t height, std::uint32_t hot_x, std::uint32_t hot_y, const std::uint8_t* rgba);

struct RdpPicture {
    std::vector<std::uint8_t> rgba; // width * height * 4, alpha 255
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::optional<PointerImage> pointer; // none while the server hides it
    std::uint16_t pointer_x = 0; // where its hot spot is
    std::uint16_t pointer_y = 0;
    std::optional<ChangedRect> changed; // since the last publication
};

// A new size (one that fits) with a black picture and nothing changed.
void resize_picture(RdpPicture& picture, std::uint16_t width, std::uint16_t height);

// Adds a rectangle to what changed.
void add_change(RdpPicture& picture, ChangedRect rect);

// A region FreeRDP drew, at (x, y) of w x h in a surface of surface_width x surface_height,
// cut to that surface; none when nothing of it is left.
std::optional<ChangedRect> drawn_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
    std::int32_t surface_width, std::int32_t surface_height);

// The part of the picture the pointer covers, if it shows there.
std::optional<ChangedRect> pointer_rect(const RdpPicture& picture);

// Changes the pointer's look or place; the picture is to be drawn again where it was and
// where it is.
void set_pointer(RdpPicture& picture, std::optional<PointerImage> pointer);
void move_pointer(RdpPicture& picture, std::uint32_t x, std::uint32_t y);

// Copies `area` (inside the picture) from a drawing of the picture's size, `stride` bytes a
// row, with alpha 255, and blends the pointer over it there.
void copy_drawing(RdpPicture& picture, const std::uint8_t* drawing, std::size_t stride, const ChangedRect& area);

} // namespace stallwick::console
