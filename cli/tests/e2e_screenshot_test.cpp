// `screenshot` end to end on the demo lab: the PNG it writes holds the demo's picture (read
// back with libpng), typed keys change it, and each refusal has its text and status.

#include "cli/tests/e2e_run.hpp"
#include "cli/tests/png_file.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>

namespace stallwick::cli::testing {
namespace {

// The demo picture: a 40-row banner whose colour follows the number of keys pressed, over a
// gradient of (20, 40 + row * 60 / 400, 80 + column * 100 / 640).
Rgba banner(int keys)
{
    const std::array<Rgba, 4> colours { Rgba { 200, 60, 60, 255 }, Rgba { 60, 200, 60, 255 }, Rgba { 60, 60, 200, 255 },
        Rgba { 200, 200, 60, 255 } };
    return colours[static_cast<std::size_t>(keys % 4)];
}

Rgba gradient(int x, int y)
{
    return { 20, static_cast<std::uint8_t>(40 + y * 60 / 400), static_cast<std::uint8_t>(80 + x * 100 / 640), 255 };
}

class Screenshots : public ::testing::Test {
protected:
    void SetUp() override { home.add_demo_connections(); }
    std::filesystem::path shot() const { return home.folder() / "shot.png"; }
    CliHome home;
};

TEST_F(Screenshots, SavesTheDemoPictureAfterTheTypedKeys)
{
    struct Case {
        std::vector<std::string> keys;
        int key_presses; // key-down events the demo counts
    };
    const Case cases[] = {
        { {}, 0 },
        { { "--type", "ab" }, 2 },
        // Shift_L goes down for the capital, then H and i: three presses.
        { { "--type", "Hi" }, 3 },
        // Line feed is Return; the non-ASCII character is left out.
        { { "--type", "x\n\xc3\xa9" }, 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.keys));
        std::filesystem::remove(shot());
        std::vector<std::string> args { "screenshot", "lab", "web", shot().string() };
        args.insert(args.end(), c.keys.begin(), c.keys.end());

        const auto run = home.run(args);

        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "Saved " + shot().string() + " (640 x 400).\nKeys: sent as characters.\n");
        EXPECT_EQ(run.err, "");
        auto png = read_png(shot());
        ASSERT_TRUE(png);
        ASSERT_EQ(png->width, 640u);
        ASSERT_EQ(png->height, 400u);
        for (auto [x, y] : { std::pair { 0, 0 }, std::pair { 639, 39 }, std::pair { 320, 20 } })
            EXPECT_EQ(png->at(x, y), banner(c.key_presses)) << x << ", " << y;
        for (auto [x, y] : { std::pair { 0, 40 }, std::pair { 320, 200 }, std::pair { 639, 399 } })
            EXPECT_EQ(png->at(x, y), gradient(x, y)) << x << ", " << y;
    }
}

TEST_F(Screenshots, AnswersInJsonWithTheSizeAndHowKeysWereSent)
{
    const auto run = home.run({ "-o", "json", "screenshot", "lab", "web", shot().string(), "--type", "q" });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
        "{\n  \"file\": " + nlohmann::json(shot().string()).dump()
            + ",\n  \"height\": 400,\n  \"keys_by_place\": false,\n  \"width\": 640\n}\n");
    auto png = read_png(shot());
    ASSERT_TRUE(png);
    EXPECT_EQ(png->at(5, 5), banner(1));
}

// A read-only connection may look but not type; the refusal comes before any console opens.
TEST_F(Screenshots, ARefusalEndsTheCommandWithItsTextAndStatus)
{
    const std::string file = shot().string();
    const std::string missing = (home.folder() / "no-such-folder" / "shot.png").string();
    const Expected cases[] = {
        { { "screenshot", "ro", "web", file, "--type", "a" }, 4, "",
            "stallwick-cli: connection \"ro\" is read-only; nothing was changed\n" },
        { { "screenshot", "ro", "web", file, "--press", "30" }, 4, "",
            "stallwick-cli: connection \"ro\" is read-only; nothing was changed\n" },
        // The demo's server never announces keys by scan code.
        { { "screenshot", "lab", "web", file, "--press", "16,17" }, 1, "",
            "stallwick-cli: this console does not take keys by their place on the keyboard is not supported on "
            "this connection\n" },
        { { "screenshot", "lab", "web", missing }, 1, "",
            "stallwick-cli: could not write " + missing + ": No such file or directory\n" },
        { { "screenshot", "lab", "database", file }, 1, "",
            "stallwick-cli: the server refused: guest alpha/vm/101 is not running\n" },
        { { "screenshot", "lab", "nothing-here", file }, 1, "", "stallwick-cli: not found: guest nothing-here\n" },
    };
    for (const auto& c : cases) {
        std::filesystem::remove(shot());
        expect_run(home, c);
        EXPECT_FALSE(std::filesystem::exists(shot())) << joined(c.args);
    }
}

TEST_F(Screenshots, AReadOnlyConnectionStillGivesThePicture)
{
    const auto run = home.run({ "screenshot", "ro", "100", shot().string() });
    ASSERT_EQ(run.status, 0) << run.err;
    auto png = read_png(shot());
    ASSERT_TRUE(png);
    EXPECT_EQ(png->at(0, 0), banner(0));
    EXPECT_EQ(png->at(100, 300), gradient(100, 300));
}

} // namespace
} // namespace stallwick::cli::testing
