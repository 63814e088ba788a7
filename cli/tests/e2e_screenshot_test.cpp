// `screenshot` end to end on the demo lab: the PNG it writes holds the demo's picture (read
// back with libpng), typed keys change it, and each refusal has its text and status. And on
// a Hyper-V connection to the stand-in host, whose console port 2179 is freerdp-shadow-cli:
// the RDP console's picture.

#include "cli/tests/e2e_run.hpp"
#include "hyperv/tests/standin_host.hpp"
#include "testing/rdp_shadow_peer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <array>
#include <filesystem>

namespace stallwick::cli::testing {
namespace {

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
std::optional<Png> read_png(const std::filesystem::path& file)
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

// The stand-in host's console tunnel reaches 127.0.0.1:2179, where the RDP server listens.
// That server wants the usual negotiation, which STALLWICK_TEST_RDP_NEGOTIATION selects.
TEST(HyperVScreenshot, SavesThePictureOfTheGuestsRdpConsole)
{
    using stallwick::hyperv::testing::StandinHost;
    using stallwick::testing::RdpShadowPeer;
    if (auto why = StandinHost::why_unavailable())
        GTEST_SKIP() << *why;
    if (auto why = RdpShadowPeer::why_unavailable())
        GTEST_SKIP() << *why;
    ASSERT_FALSE(stallwick::testing::accepts_connections(2179)) << "127.0.0.1:2179 is taken on this computer";
    auto host = StandinHost::start();
    ASSERT_TRUE(host) << host.error();
    auto rdp = RdpShadowPeer::start({ RdpShadowPeer::XServer::xvfb, 2179, "tester", "Passw0rd!" });
    ASSERT_TRUE(rdp) << rdp.error();
    auto drawn = (*rdp)->run_on_display({ "xsetroot", "-solid", "#3366cc" });
    ASSERT_TRUE(drawn) << drawn.error();
    auto key = (*host)->host_key_fingerprint();
    ASSERT_TRUE(key) << key.error();

    CliHome home;
    CliOptions options;
    options.environment = { { "STALLWICK_SSH", (*host)->ssh_wrapper().string() },
        { "STALLWICK_SECRET_HV_CONSOLE", R"({"user":"tester","password":"Passw0rd!"})" },
        { "STALLWICK_TEST_RDP_NEGOTIATION", "standard" } };
    options.time_limit = std::chrono::seconds(120);
    const auto added = home.run({ "connections", "add", "hv", "--provider", "hyperv", "--host", "127.0.0.1", "--port",
                                    std::to_string((*host)->port()), "--user", "root", "--fingerprint", *key },
        options);
    ASSERT_EQ(added.status, 0) << added.err;
    const auto file = home.folder() / "hv.png";
    const auto shot = home.run({ "-o", "json", "screenshot", "hv", "web", file.string() }, options);
    ASSERT_EQ(shot.status, 0) << shot.err << (*rdp)->log_text();
    EXPECT_NE(shot.out.find("\"keys_by_place\": true"), std::string::npos) << shot.out;
    auto png = read_png(file);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 1024u);
    EXPECT_EQ(png->height, 768u);
    EXPECT_EQ(png->at(300, 200), (Rgba { 0x33, 0x66, 0xcc, 255 }));
    EXPECT_EQ(png->at(1023, 767), (Rgba { 0x33, 0x66, 0xcc, 255 }));
}

} // namespace
} // namespace stallwick::cli::testing
