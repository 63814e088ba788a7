// `screenshot` of a Hyper-V guest's RDP console end to end: a Hyper-V connection to the
// stand-in host (a loopback sshd), whose console tunnel reaches the host's port 2179, where
// freerdp-shadow-cli shows an X server. The port is fixed, so the test runs alone.

#include "cli/tests/e2e_run.hpp"
#include "cli/tests/png_file.hpp"
#include "hyperv/tests/standin_host.hpp"
#include "testing/rdp_hyperv_adapter.hpp"
#include "testing/rdp_shadow_peer.hpp"
#include "testing/test_certificate.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <thread>

namespace stallwick::cli::testing {
namespace {

namespace fs = std::filesystem;

// Moves the calling thread (and what it starts from here on) into a network namespace of its
// own with its loopback up, so that the fixed console port is this test's alone however many
// other tests run on the computer. False when that is not allowed here (not root).
bool on_a_loopback_of_its_own()
{
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq loopback {};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &loopback) == 0;
    loopback.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0;
    ::close(fd);
    return up;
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
    CliOptions logged = options;
    loader_log_on(logged, home.folder() / "loader");
    const auto shot = home.run({ "-o", "json", "screenshot", "hv", "web", file.string() }, logged);
    ASSERT_EQ(shot.status, 0) << shot.err << (*rdp)->log_text();
    // The RDP console opened the module beside the program, and FreeRDP with it.
    const auto log = loader_log(home.folder() / "loader");
    const auto beside = fs::path(STALLWICK_CLI_PATH).parent_path() / "stallwick-rdp.so";
    EXPECT_NE(log.find("file=" + beside.string()), std::string::npos) << log;
    EXPECT_NE(log.find("libfreerdp2.so"), std::string::npos) << log;
    EXPECT_NE(shot.out.find("\"keys_by_place\": true"), std::string::npos) << shot.out;
    auto png = read_png(file);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 1024u);
    EXPECT_EQ(png->height, 768u);
    EXPECT_EQ(png->at(300, 200), (Rgba { 0x33, 0x66, 0xcc, 255 }));
    EXPECT_EQ(png->at(1023, 767), (Rgba { 0x33, 0x66, 0xcc, 255 }));

    // A copy of the program without the module beside it (and none installed) says so.
    const auto alone = home.folder() / "alone";
    fs::create_directories(alone);
    std::error_code linked;
    fs::create_hard_link(STALLWICK_CLI_PATH, alone / "stallwick-cli", linked);
    if (linked)
        fs::copy_file(STALLWICK_CLI_PATH, alone / "stallwick-cli");
    CliOptions moved = options;
    moved.program = alone / "stallwick-cli";
    const auto missing = home.run({ "screenshot", "hv", "web", (home.folder() / "none.png").string() }, moved);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("the console could not be opened: the RDP console module is not installed: no "
                               "stallwick-rdp.so in "
                  + alone.string() + " or "),
        std::string::npos)
        << missing.err;
    EXPECT_FALSE(fs::exists(home.folder() / "none.png"));
}

// Screenshot after screenshot through the tunnel of the stand-in host to a console service
// of the Hyper-V kind (the adapter in front of freerdp-shadow-cli) that hangs up on the
// client's goodbye, as a host does: every console still takes its whole leave. The MCS
// Disconnect Provider Ultimatum is the last data the client sends inside TLS, and TLS ends
// with the client's close_notify alert. Before, the alert often came after the host had hung
// up, when ssh takes nothing more from the tunnel, and was lost.
TEST(HyperVScreenshot, EveryConsoleTakesItsLeaveOfTheHostThroughTheTunnel)
{
    using stallwick::hyperv::testing::StandinHost;
    using stallwick::testing::RdpHyperVAdapter;
    using stallwick::testing::RdpShadowPeer;
    if (auto why = StandinHost::why_unavailable())
        GTEST_SKIP() << *why;
    if (auto why = RdpShadowPeer::why_unavailable())
        GTEST_SKIP() << *why;
    if (!on_a_loopback_of_its_own()) {
        ASSERT_FALSE(stallwick::testing::accepts_connections(2179)) << "127.0.0.1:2179 is taken on this computer";
    }
    auto host = StandinHost::start();
    ASSERT_TRUE(host) << host.error();
    auto rdp = RdpShadowPeer::start({ RdpShadowPeer::XServer::xvfb, 0, "tester", "Passw0rd!" });
    ASSERT_TRUE(rdp) << rdp.error();
    // The shadow server writes its certificate and key when it first starts.
    const auto written = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (
        !(fs::exists((*rdp)->certificate()) && fs::exists((*rdp)->key())) && std::chrono::steady_clock::now() < written)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto service = RdpHyperVAdapter::start(
        (*rdp)->port(), (*rdp)->certificate(), (*rdp)->key(), RdpHyperVAdapter::Behaviour::hang_up_on_goodbye, 2179);
    ASSERT_TRUE(service) << service.error();
    auto key = (*host)->host_key_fingerprint();
    ASSERT_TRUE(key) << key.error();

    CliHome home;
    CliOptions options;
    options.environment = { { "STALLWICK_SSH", (*host)->ssh_wrapper().string() },
        { "STALLWICK_SECRET_HV_CONSOLE", R"({"user":"tester","password":"Passw0rd!"})" } };
    const auto added = home.run({ "connections", "add", "hv", "--provider", "hyperv", "--host", "127.0.0.1", "--port",
                                    std::to_string((*host)->port()), "--user", "root", "--fingerprint", *key },
        options);
    ASSERT_EQ(added.status, 0) << added.err;

    constexpr std::size_t k_sessions = 16;
    const RdpHyperVAdapter::Bytes ultimatum { 0x03, 0x00, 0x00, 0x09, 0x02, 0xF0, 0x80, 0x21, 0x80 };
    const auto file = (home.folder() / "hv.png").string();
    std::size_t without_goodbye = 0;
    std::string endings;
    std::size_t next = 0; // the adapter's next connection
    for (std::size_t i = 0; i < k_sessions; ++i) {
        const auto shot = home.run({ "screenshot", "hv", "web", file }, options);
        ASSERT_EQ(shot.status, 0) << "session " << i << ": " << shot.err << (*rdp)->log_text();
        // The program has ended; its connection ends at the service right after. A connection
        // that signed nothing in (another program's knock on the port) is passed over.
        auto seen = (*service)->connection(next++, std::chrono::seconds(30));
        while (seen && seen->x224_request.empty())
            seen = (*service)->connection(next++, std::chrono::seconds(30));
        ASSERT_TRUE(seen) << "session " << i << " did not end at the console service";
        if (!seen->close_notify || seen->last_client_record != ultimatum) {
            ++without_goodbye;
            endings += fmt::format(
                "\n  session {}: {}, the last record of {} bytes", i, seen->note, seen->last_client_record.size());
        }
    }
    EXPECT_EQ(without_goodbye, 0u) << "sessions that ended without the client's goodbye:" << endings;
}

// A stop while the console waits for a host that signed it in and then reads and answers
// nothing more, keeping its end open after the console's has gone: the console's tunnel is
// ended at once rather than given its last call for the host, and the program ends by the
// signal soon after, without a word.
TEST(HyperVScreenshot, AStopWhileTheHostKeepsItsEndOpenAndReadsNothingEndsTheRunSoon)
{
    using stallwick::hyperv::testing::StandinHost;
    using stallwick::testing::RdpHyperVAdapter;
    using stallwick::testing::RdpShadowPeer;
    if (auto why = StandinHost::why_unavailable())
        GTEST_SKIP() << *why;
    if (auto why = RdpShadowPeer::why_unavailable())
        GTEST_SKIP() << *why;
    if (!on_a_loopback_of_its_own()) {
        ASSERT_FALSE(stallwick::testing::accepts_connections(2179)) << "127.0.0.1:2179 is taken on this computer";
    }
    auto host = StandinHost::start();
    ASSERT_TRUE(host) << host.error();
    auto rdp = RdpShadowPeer::start({ RdpShadowPeer::XServer::xvfb, 0, "tester", "Passw0rd!" });
    ASSERT_TRUE(rdp) << rdp.error();
    const auto written = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (
        !(fs::exists((*rdp)->certificate()) && fs::exists((*rdp)->key())) && std::chrono::steady_clock::now() < written)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto service = RdpHyperVAdapter::start(
        (*rdp)->port(), (*rdp)->certificate(), (*rdp)->key(), RdpHyperVAdapter::Behaviour::deaf_after_sign_in, 2179);
    ASSERT_TRUE(service) << service.error();
    auto key = (*host)->host_key_fingerprint();
    ASSERT_TRUE(key) << key.error();

    CliHome home;
    CliOptions options;
    options.environment = { { "STALLWICK_SSH", (*host)->ssh_wrapper().string() },
        { "STALLWICK_SECRET_HV_CONSOLE", R"({"user":"tester","password":"Passw0rd!"})" } };
    const auto added = home.run({ "connections", "add", "hv", "--provider", "hyperv", "--host", "127.0.0.1", "--port",
                                    std::to_string((*host)->port()), "--user", "root", "--fingerprint", *key },
        options);
    ASSERT_EQ(added.status, 0) << added.err;

    const auto file = home.folder() / "hv.png";
    options.interrupt_signal = SIGTERM;
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    options.interrupt_when = [&](const CliRun&) {
        if ((*service)->signed_in() == 0)
            return false;
        stopped_at = std::chrono::steady_clock::now();
        return true;
    };
    const auto shot = home.run({ "screenshot", "hv", "web", file.string() }, options);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(shot.signal, SIGTERM) << shot.err;
    EXPECT_EQ(shot.out, "");
    EXPECT_EQ(shot.err, "");
    ASSERT_TRUE(stopped_at);
    EXPECT_LT(ended - *stopped_at, std::chrono::milliseconds(2500));
    EXPECT_FALSE(fs::exists(file));
}

// A console service that finishes TLS and then answers with what is no RDP: each of the
// three attempts ends at once as a broken stream, and the command ends right after the
// last one. Before, each attempt waited its 24 seconds for the console's first event and the
// command's end 10 more for a console thread that did not stop.
TEST(HyperVScreenshot, AConsoleServiceThatAnswersWithWhatIsNoRdpFailsAtOnce)
{
    using stallwick::hyperv::testing::StandinHost;
    using stallwick::testing::RdpHyperVAdapter;
    if (auto why = StandinHost::why_unavailable())
        GTEST_SKIP() << *why;
    ASSERT_FALSE(stallwick::testing::accepts_connections(2179)) << "127.0.0.1:2179 is taken on this computer";
    auto host = StandinHost::start();
    ASSERT_TRUE(host) << host.error();
    CliHome home;
    auto files = stallwick::testing::make_loopback_certificate(home.folder());
    ASSERT_TRUE(files) << files.error();
    auto service = RdpHyperVAdapter::start(
        0, files->certificate, files->key, RdpHyperVAdapter::Behaviour::no_rdp_after_tls, 2179);
    ASSERT_TRUE(service) << service.error();
    auto key = (*host)->host_key_fingerprint();
    ASSERT_TRUE(key) << key.error();

    CliOptions options;
    options.environment = { { "STALLWICK_SSH", (*host)->ssh_wrapper().string() },
        { "STALLWICK_SECRET_HV_CONSOLE", R"({"user":"tester","password":"Passw0rd!"})" } };
    options.time_limit = std::chrono::seconds(150);
    const auto added = home.run({ "connections", "add", "hv", "--provider", "hyperv", "--host", "127.0.0.1", "--port",
                                    std::to_string((*host)->port()), "--user", "root", "--fingerprint", *key },
        options);
    ASSERT_EQ(added.status, 0) << added.err;
    const auto started = std::chrono::steady_clock::now();
    const auto shot = home.run({ "screenshot", "hv", "web", (home.folder() / "hv.png").string() }, options);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(shot.status, 1) << shot.err;
    EXPECT_NE(shot.err.find("the console closed: the console could not be opened: the host sent a broken stream: "
                            "0x48 cannot begin a CredSSP message"),
        std::string::npos)
        << shot.err;
    // Nothing of a sign-in is left behind (the sanitizers report what is).
    EXPECT_EQ(shot.err.find("Sanitizer"), std::string::npos) << shot.err;
    // Less than one attempt's own limit for all three and the end.
    EXPECT_LT(took, std::chrono::seconds(20)) << shot.err;
    for (std::size_t attempt = 0; attempt < 3; ++attempt) {
        auto seen = (*service)->connection(attempt, std::chrono::seconds(10));
        ASSERT_TRUE(seen) << "attempt " << attempt;
        EXPECT_TRUE(seen->tls_up) << seen->note;
    }
    EXPECT_FALSE(fs::exists(home.folder() / "hv.png"));
}

} // namespace
} // namespace stallwick::cli::testing
