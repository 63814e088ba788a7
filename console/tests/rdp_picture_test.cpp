// The RDP console's picture: regions FreeRDP drew cut to the picture, the server's pointer
// limited to its shape and blended in, and the changes a pointer makes.

#include "console/rdp_picture.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace stallwick::console;

TEST(RdpPicture, DrawnRegionsAreCutToTheSurface)
{
    constexpr auto big = std::numeric_limits<std::int32_t>::max();
    constexpr auto small = std::numeric_limits<std::int32_t>::min();
    struct Case {
        std::int32_t x, y, w, h;
        std::optional<ChangedRect> rect;
    };
    const Case cases[] = {
        { 10, 20, 30, 40, ChangedRect { 10, 20, 40, 60 } },
        { -5, -5, 10, 10, ChangedRect { 0, 0, 5, 5 } },
        { 90, 70, 50, 50, ChangedRect { 90, 70, 100, 80 } },
        { 100, 0, 5, 5, std::nullopt },
        { 0, 0, 0, 10, std::nullopt },
        { 5, 5, -3, 10, std::nullopt },
        // Ends past what 32 bits hold.
        { big, big, big, big, std::nullopt },
        { 1, 1, big, big, ChangedRect { 1, 1, 100, 80 } },
        { small, small, big, big, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
        EXPECT_EQ(drawn_rect(c.x, c.y, c.w, c.h, 100, 80), c.rect);
    }
    EXPECT_EQ(drawn_rect(0, 0, 70000, 70000, 70000, 70000), (ChangedRect { 0, 0, 65535, 65535 }));
}

TEST(RdpPicture, SizesAndPointerShapesThatFit)
{
    EXPECT_TRUE(rdp_size_fits(1, 1));
    EXPECT_TRUE(rdp_size_fits(8192, 8192));
    EXPECT_FALSE(rdp_size_fits(0, 600));
    EXPECT_FALSE(rdp_size_fits(8193, 600));
    EXPECT_TRUE(rdp_pointer_fits(384, 1));
    EXPECT_FALSE(rdp_pointer_fits(385, 32));
    EXPECT_FALSE(rdp_pointer_fits(32, 0));

    const std::vector<std::uint8_t> rgba(4 * 3 * 4, 7);
    const auto image = rdp_pointer_image(4, 3, 900, 1, rgba.data());
    EXPECT_EQ(image.hot_x, 4);
    EXPECT_EQ(image.hot_y, 1);
    EXPECT_EQ(image.rgba, rgba);
}

TEST(RdpPicture, ThePointerIsBlendedWhereItIsAndItsPlacesAreRedrawn)
{
    RdpPicture picture;
    resize_picture(picture, 8, 6);
    // A 2 x 2 pointer, opaque white on its left, clear on its right, hot spot at its middle.
    const std::vector<std::uint8_t> shape { 255, 255, 255, 255, 9, 9, 9, 0, 255, 255, 255, 255, 9, 9, 9, 0 };
    move_pointer(picture, 7, 5);
    EXPECT_FALSE(picture.changed); // nothing is shown yet
    set_pointer(picture, rdp_pointer_image(2, 2, 1, 1, shape.data()));
    EXPECT_EQ(picture.changed, (ChangedRect { 6, 4, 8, 6 }));
    picture.changed.reset();
    move_pointer(picture, 1, 1);
    EXPECT_EQ(picture.changed, (ChangedRect { 0, 0, 8, 6 })); // where it was and where it is
    // Past the corner: only the part inside the picture counts.
    move_pointer(picture, 70000, 70000);
    EXPECT_FALSE(pointer_rect(picture));
    move_pointer(picture, 0, 0);
    EXPECT_EQ(pointer_rect(picture), (ChangedRect { 0, 0, 1, 1 }));

    move_pointer(picture, 1, 1);
    const std::vector<std::uint8_t> drawing(8 * 6 * 4, 100);
    copy_drawing(picture, drawing.data(), 8 * 4, ChangedRect { 0, 0, 8, 6 });
    const auto at = [&](int x, int y) { return picture.rgba[(y * 8 + x) * 4]; };
    EXPECT_EQ(at(0, 0), 255); // under the opaque half
    EXPECT_EQ(at(1, 1), 100); // under the clear half
    EXPECT_EQ(at(5, 5), 100);
    for (std::size_t i = 3; i < picture.rgba.size(); i += 4)
        ASSERT_EQ(picture.rgba[i], 255);

    set_pointer(picture, std::nullopt);
    EXPECT_FALSE(pointer_rect(picture));
    resize_picture(picture, 2, 2);
    EXPECT_EQ(picture.rgba.size(), 16u);
    EXPECT_FALSE(picture.changed);
}
