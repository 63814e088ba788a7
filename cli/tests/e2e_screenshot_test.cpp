// `screenshot` end to end on the demo lab: the PNG it writes holds the demo's picture (read
// back with libpng), typed keys change it, and each refusal has its text and status. The same
// picture comes from a Proxmox VE guest through the console websocket of the HTTPS stand-in,
// which joins it to the demo's VNC server.

#include "cli/tests/e2e_run.hpp"
#include "cli/tests/png_file.hpp"
#include "proxmox/tests/console_endpoint.hpp"
#include "proxmox/tests/fake_api_server.hpp"
#include "proxmox/tests/fixture_files.hpp"
#include "proxmox/tests/tls_peers.hpp"
#include "testing/secret_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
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
    const std::pair<int, int> banner_points[] = { { 0, 0 }, { 639, 39 }, { 320, 20 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.keys));
        std::vector<std::string> args { "screenshot", "lab", "web", shot().string() };
        args.insert(args.end(), c.keys.begin(), c.keys.end());
        // The command waits fixed times for the screen to settle, so on a crowded machine
        // the picture can be taken before the guest repainted for the last key: the keys
        // must show within three tries.
        std::optional<Png> png;
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::filesystem::remove(shot());
            const auto run = home.run(args);
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, "Saved " + shot().string() + " (640 x 400).\nKeys: sent as characters.\n");
            EXPECT_EQ(run.err, "");
            png = read_png(shot());
            ASSERT_TRUE(png);
            ASSERT_EQ(png->width, 640u);
            ASSERT_EQ(png->height, 400u);
            if (std::ranges::all_of(banner_points,
                    [&](auto point) { return png->at(point.first, point.second) == banner(c.key_presses); }))
                break;
        }
        for (auto [x, y] : banner_points)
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
            "stallwick-cli: pressing keys by their place on the keyboard is not supported on this connection\n" },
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

// A picture larger than the file-size limit allows: the failed write is told, and the
// program does not end on the signal such a write raises.
TEST_F(Screenshots, AWritePastTheFileSizeLimitIsTold)
{
    CliOptions limited;
    limited.file_size_limit = 500;
    const auto got = home.run({ "screenshot", "lab", "web", shot().string() }, limited);
    EXPECT_EQ(got.signal, 0);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "stallwick-cli: could not write " + shot().string() + ": File too large\n");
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

TEST(ProxmoxScreenshots, ThePictureComesThroughTheConsoleWebsocket)
{
    if (auto why = stallwick::testing::SecretServicePeer::why_unavailable())
        GTEST_SKIP() << *why;
    namespace pve = stallwick::proxmox::testing;
    const stallwick::proxmox::test_peers::LoopbackCertificate made;
    ASSERT_TRUE(made.certificate) << made.certificate.error();
    auto keyring = stallwick::testing::SecretServicePeer::start();
    ASSERT_TRUE(keyring) << keyring.error();
    pve::ConsoleEndpoint endpoint;
    pve::FakeApiOptions options;
    options.fixtures = pve::three_host_cluster();
    options.take_over
        = [&endpoint](const auto& request, const auto& connection) { return endpoint.take_over(request, connection); };
    auto server = pve::FakeApiServer::start(*made.certificate, options);
    ASSERT_TRUE(server) << server.error();

    CliHome home;
    CliOptions with_keyring;
    with_keyring.environment["DBUS_SESSION_BUS_ADDRESS"] = (*keyring)->bus_address();
    auto saving = with_keyring;
    saving.input = "pw\n";
    expect_run(home,
        { { "connections", "add", "pve", "--provider", "proxmox", "--host", "127.0.0.1", "--port",
              std::to_string((*server)->port()), "--user", "root@pam", "--fingerprint", made.certificate->fingerprint },
            0, "Saved \"pve\" (read-only).\n", "" },
        saving);

    const std::filesystem::path shot = home.folder() / "pve.png";
    const auto run = home.run({ "-o", "json", "screenshot", "pve", "web", shot.string() }, with_keyring);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
        "{\n  \"file\": " + nlohmann::json(shot.string()).dump()
            + ",\n  \"height\": 400,\n  \"keys_by_place\": false,\n  \"width\": 640\n}\n");
    auto png = read_png(shot);
    ASSERT_TRUE(png);
    ASSERT_EQ(png->width, 640u);
    EXPECT_EQ(png->at(320, 20), banner(0));
    EXPECT_EQ(png->at(320, 200), gradient(320, 200));
    EXPECT_EQ(png->at(639, 399), gradient(639, 399));

    // The program ended only after its console had: the websocket was closed from this side.
    const auto seen = endpoint.wait_for_ended(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].closed_by_client);
    EXPECT_TRUE(seen[0].headers.at("cookie").starts_with("PVEAuthCookie=root%40pam%3Aticket%3A"));
    EXPECT_EQ(endpoint.grants(), 1);
}

} // namespace
} // namespace stallwick::cli::testing
