#pragma once

// Reads back a PNG file that stallwick-cli wrote, for the screenshot tests.

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace stallwick::cli::testing {

using Rgba = std::array<std::uint8_t, 4>;

struct Png {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels; // RGBA, rows from the top
    Rgba at(std::uint32_t x, std::uint32_t y) const
    {
        const std::size_t i = (std::size_t { y } * width + x) * 4;
        return { pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3] };
    }
};

// The file as 8-bit RGBA, or a failure that says why it could not be read.
inline std::optional<Png> read_png(const std::filesystem::path& file)
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) {
        ADD_FAILURE() << "not a PNG: " << image.message;
        return std::nullopt;
    }
    // Only files written as RGBA count: a converted picture could hide a wrong format.
    EXPECT_EQ(image.format, PNG_FORMAT_RGBA);
    image.format = PNG_FORMAT_RGBA;
    Png png { image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image)) };
    if (!png_image_finish_read(&image, nullptr, png.pixels.data(), 0, nullptr)) {
        ADD_FAILURE() << "the PNG could not be read: " << image.message;
        return std::nullopt;
    }
    return png;
}

} // namespace stallwick::cli::testing
