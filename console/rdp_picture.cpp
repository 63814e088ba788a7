/*
 * Keeps the console's pixels and a note of which part is out of date. Changes to the pointer only
 * widen `changed`; the pixels follow when copy_drawing rewrites an area from the drawing and
 * blends the pointer over it. Apart from resize_picture nothing here clears `changed`, so whoever
 * publishes it has to. There is no lock, so calls that change one picture must not overlap.
 */
#include "console/rdp_picture.hpp"

#include <algorithm>
#include <cstring>

namespace stallwick::console {

namespace {

// Blends the pointer over the picture, inside `area`.
void draw_pointer(RdpPicture& picture, const ChangedRect& area)
{
    const auto covered = pointer_rect(picture);
    if (!covered)
        return;
    const PointerImage& image = *picture.pointer;
    // Either may be negative near an edge: with pointer_x 2 and hot_x 5, left is -3, and the
    // picture's column 0 shows the shape's column 3.
    const int left = picture.pointer_x - image.hot_x;
    const int top = picture.pointer_y - image.hot_y;
    for (int y = std::max(covered->y0, area.y0); y < std::min(covered->y1, area.y1); ++y) {
        for (int x = std::max(covered->x0, area.x0); x < std::min(covered->x1, area.x1); ++x) {
            const std::uint8_t* from = image.rgba.data() + ((std::size_t(y - top) * image.width) + (x - left)) * 4;
            std::uint8_t* to = picture.rgba.data() + (std::size_t(y) * picture.width + x) * 4;
            // A value of 200 with alpha 128 over 100 gives (25600 + 12700) / 255 = 150. The
            // picture's own alpha byte is left alone.
            const unsigned alpha = from[3];
            for (int c = 0; c < 3; ++c)
                to[c] = static_cast<std::uint8_t>((from[c] * alpha + to[c] * (255 - alpha)) / 255);
        }
    }
}

void mark_pointer(RdpPicture& picture)
{
    if (auto covered = pointer_rect(picture))
        add_change(picture, *covered);
}

} // namespace

bool rdp_size_fits(std::uint32_t width, std::uint32_t height)
{
    return width > 0 && height > 0 && width <= k_rdp_max_side && height <= k_rdp_max_side;
}

bool rdp_pointer_fits(std::uint32_t width, std::uint32_t height)
{
    return width > 0 && height > 0 && width <= k_rdp_max_pointer_side && height <= k_rdp_max_pointer_side;
}

// The size must have passed rdp_pointer_fits: the casts would cut a side above 65535, and the copy
// reads width * height * 4 bytes.
PointerImage rdp_pointer_image(
    std::uint32_t width, std::uint32_t height, std::uint32_t hot_x, std::uint32_t hot_y, const std::uint8_t* rgba)
{
    PointerImage image;
    image.width = static_cast<std::uint16_t>(width);
    image.height = static_cast<std::uint16_t>(height);
    image.hot_x = static_cast<std::uint16_t>(std::min(hot_x, width));
    image.hot_y = static_cast<std::uint16_t>(std::min(hot_y, height));
    image.rgba.assign(rgba, rgba + std::size_t { image.width } * image.height * 4);
    return image;
}

void resize_picture(RdpPicture& picture, std::uint16_t width, std::uint16_t height)
{
    picture.width = width;
    picture.height = height;
    picture.rgba.assign(std::size_t { width } * height * 4, 0);
    // An older rectangle was measured in the old size and could reach past the new buffer.
    picture.changed.reset();
}

void add_change(RdpPicture& picture, ChangedRect rect)
{
    if (!picture.changed) {
        picture.changed = rect;
        return;
    }
    // One bounding box is kept, so unchanged pixels in between may be included: {0, 0, 1, 1} and
    // {5, 5, 6, 6} give {0, 0, 6, 6}.
    ChangedRect& both = *picture.changed;
    both.x0 = std::min(both.x0, rect.x0);
    both.y0 = std::min(both.y0, rect.y0);
    both.x1 = std::max(both.x1, rect.x1);
    both.y1 = std::max(both.y1, rect.y1);
}

std::optional<ChangedRect> drawn_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
    std::int32_t surface_width, std::int32_t surface_height)
{
    // In 64 bits: a region's end may lie past what 32 bits hold.
    const auto clamp = [](std::int64_t value, std::int32_t limit) {
        return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, std::min<std::int32_t>(limit, 65535)));
    };
    // Each end is cut by itself: x -5 with w 20 in a surface 100 wide gives 0 to 15, while x 120
    // with w 10 gives 100 to 100, which counts as empty below.
    const ChangedRect rect { clamp(x, surface_width), clamp(y, surface_height),
        clamp(std::int64_t { x } + w, surface_width), clamp(std::int64_t { y } + h, surface_height) };
    if (rect.x0 >= rect.x1 || rect.y0 >= rect.y1)
        return std::nullopt;
    return rect;
}

std::optional<ChangedRect> pointer_rect(const RdpPicture& picture)
{
    if (!picture.pointer)
        return std::nullopt;
    const PointerImage& image = *picture.pointer;
    const int x0 = std::max(0, picture.pointer_x - image.hot_x);
    const int y0 = std::max(0, picture.pointer_y - image.hot_y);
    const int x1 = std::min<int>(picture.width, picture.pointer_x - image.hot_x + image.width);
    const int y1 = std::min<int>(picture.height, picture.pointer_y - image.hot_y + image.height);
    if (x0 >= x1 || y0 >= y1)
        return std::nullopt;
    return ChangedRect { static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0), static_cast<std::uint16_t>(x1),
        static_cast<std::uint16_t>(y1) };
}

void set_pointer(RdpPicture& picture, std::optional<PointerImage> pointer)
{
    // Marked with the old shape first and the new one after: without the first mark the old
    // pointer would stay on the picture.
    mark_pointer(picture);
    picture.pointer = std::move(pointer);
    mark_pointer(picture);
}

void move_pointer(RdpPicture& picture, std::uint32_t x, std::uint32_t y)
{
    mark_pointer(picture);
    // Limited before the cast, which would turn 65536 into 0.
    picture.pointer_x = static_cast<std::uint16_t>(std::min<std::uint32_t>(x, 65535));
    picture.pointer_y = static_cast<std::uint16_t>(std::min<std::uint32_t>(y, 65535));
    mark_pointer(picture);
}

void copy_drawing(RdpPicture& picture, const std::uint8_t* drawing, std::size_t stride, const ChangedRect& area)
{
    for (std::size_t row = area.y0; row < area.y1; ++row) {
        const std::uint8_t* from = drawing + row * stride + std::size_t { area.x0 } * 4;
        std::uint8_t* to = picture.rgba.data() + (row * picture.width + area.x0) * 4;
        const std::size_t bytes = (std::size_t { area.x1 } - area.x0) * 4;
        std::memcpy(to, from, bytes);
        for (std::size_t at = 3; at < bytes; at += 4)
            to[at] = 255;
    }
    // This comes after the rows are fresh and stays inside the area: blending over pixels that
    // already carry the pointer would make its half-transparent parts denser.
    draw_pointer(picture, area);
}

} // namespace stallwick::console
