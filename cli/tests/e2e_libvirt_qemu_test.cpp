// A saved libvirt connection to a real QEMU daemon, end to end: `screenshot` of a running
// guest saves the guest's own screen (its firmware's text), on this computer and over the
// loopback sshd; `copy-to` copies a stopped guest from the demo lab to the daemon, where the
// copy starts, and back again.

#include "cli/tests/e2e_run.hpp"
#include "platform/text.hpp"
#include "remote/tests/login_sshd.hpp"
#include "testing/libvirtd_peer.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <set>
#include <thread>

namespace stallwick::cli::testing {
namespace {

namespace fs = std::filesystem;
using stallwick::remote::testing::LoginSshd;
using stallwick::testing::LibvirtdPeer;

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t colours = 0;
};

std::optional<Picture> read_picture(const fs::path& file)
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str()))
        return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return std::nullopt;
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4)
        colours.insert(std::uint32_t { pixels[i] } << 16 | std::uint32_t { pixels[i + 1] } << 8 | pixels[i + 2]);
    return Picture { image.width, image.height, colours.size() };
}

class QemuConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = LibvirtdPeer::why_unavailable())
            GTEST_SKIP() << *why;
        auto started = LibvirtdPeer::start();
        ASSERT_TRUE(started) << started.error();
        daemon = std::move(*started);
        auto uuid = daemon->define_tiny_guest("sw-shot");
        ASSERT_TRUE(uuid) << uuid.error();
        ASSERT_TRUE(daemon->virsh({ "start", "sw-shot" })) << daemon->log_text();
    }

    CliRun cli(std::vector<std::string> args, CliOptions options = {}) const
    {
        options.environment.emplace("USER", "tester");
        return home.run(args, options);
    }

    // Screenshots until one shows more than a blank screen: the guest's firmware writes its
    // text a moment after the start, and the command saves whatever it sees first.
    void expect_firmware_text(const std::string& connection, const CliOptions& options = {}) const
    {
        const auto shot = home.folder() / "shot.png";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        std::optional<Picture> picture;
        CliRun run;
        do {
            run = cli({ "screenshot", connection, "sw-shot", shot.string() }, options);
            ASSERT_EQ(run.status, 0) << run.err;
            picture = read_picture(shot);
            ASSERT_TRUE(picture) << "not a PNG";
        } while (picture->colours < 2 && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(run.out,
            fmt::format(
                "Saved {} ({} x {}).\nKeys: sent by their place on the keyboard (the guest's layout decides).\n",
                shot.string(), picture->width, picture->height));
        EXPECT_GE(picture->width, 640u);
        EXPECT_GE(picture->height, 400u);
        EXPECT_GE(picture->colours, 2u) << "the screen stayed blank";
    }

    CliHome home;
    std::unique_ptr<LibvirtdPeer> daemon;
};

TEST_F(QemuConnection, ScreenshotOfTheRunningGuestOnThisComputer)
{
    ASSERT_EQ(cli({ "connections", "add", "kvm", "--provider", "libvirt", "--host", "localhost", "--uri",
                      LibvirtdPeer::uri() })
                  .status,
        0);
    expect_firmware_text("kvm");
}

TEST_F(QemuConnection, ScreenshotOfTheRunningGuestThroughTheSshTunnel)
{
    if (auto why = LoginSshd::why_unavailable())
        GTEST_SKIP() << *why;
    auto sshd = LoginSshd::start();
    ASSERT_TRUE(sshd) << sshd.error();
    auto fingerprint = (*sshd)->host_key_fingerprint();
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    CliOptions signed_in;
    signed_in.environment["STALLWICK_SSH"] = (*sshd)->ssh_with_key().string();
    ASSERT_EQ(cli({ "connections", "add", "kvm", "--provider", "libvirt", "--host", "127.0.0.1", "--port",
                      std::to_string((*sshd)->port()), "--user", "root", "--fingerprint", *fingerprint, "--uri",
                      LibvirtdPeer::uri() })
                  .status,
        0);
    expect_firmware_text("kvm", signed_in);
}

// The demo's stopped database goes to the daemon: its disk image is sent into a pool and
// becomes the disk of a new guest, which starts. That guest, stopped again, comes back to
// the demo lab, its raw disk turned into qcow2 by qemu-img on the way. Nothing passed
// through stays in the pool.
TEST_F(QemuConnection, CopyToTheDaemonAndBack)
{
    home.add_demo_connections();
    ASSERT_EQ(cli({ "connections", "add", "kvm", "--provider", "libvirt", "--host", "localhost", "--uri",
                      LibvirtdPeer::uri(), "--writable" })
                  .status,
        0);
    auto pool = daemon->make_pool("swcopies");
    ASSERT_TRUE(pool) << pool.error();
    const auto files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(*pool))
            names.push_back(entry.path().filename().string());
        return names;
    };

    // qemu-img, watched on its way: it keeps a line of each command it ran.
    const auto tools = home.folder() / "tools";
    fs::create_directories(tools);
    const auto qemu_img = stallwick::testing::program_on_path("qemu-img");
    ASSERT_TRUE(qemu_img);
    ASSERT_TRUE(stallwick::testing::write_file(tools / "qemu-img",
        fmt::format(
            "#!/bin/sh\necho \"$@\" >> '{}'\nexec '{}' \"$@\"\n", (tools / "ran").string(), qemu_img->string())));
    fs::permissions(tools / "qemu-img", fs::perms::owner_all);
    CliOptions watched;
    watched.environment["PATH"] = tools.string() + ":" + std::getenv("PATH");

    // The demo's disk is plain bytes: it reaches the pool turned into qcow2, as any raw disk does.
    const auto there
        = cli({ "copy-to", "lab", "database", "kvm", "--name", "sw-copied", "--store", "swcopies" }, watched);
    ASSERT_EQ(there.status, 0) << there.err;
    EXPECT_TRUE(there.out.starts_with("Made guest ")) << there.out;
    EXPECT_NE(there.out.find(" on kvm. The original on lab is as it was."), std::string::npos) << there.out;
    EXPECT_NE(read_file(tools / "ran").find("convert -f raw -O qcow2 "), std::string::npos) << read_file(tools / "ran");
    EXPECT_EQ(files(), std::vector<std::string> { "sw-copied.qcow2" });
    EXPECT_TRUE(read_file(*pool / "sw-copied.qcow2").starts_with("QFI\xfb"));

    const auto started = cli({ "power", "kvm", "sw-copied", "start" });
    ASSERT_EQ(started.status, 0) << started.err;
    auto state = daemon->virsh({ "domstate", "sw-copied" });
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(std::string(stallwick::text::trim_ascii_space(*state)), "running");
    ASSERT_EQ(cli({ "power", "kvm", "sw-copied", "stop", "--yes" }).status, 0);

    // Back again: the qcow2 disk is taken as it is.
    fs::remove(tools / "ran");
    const auto back = cli(
        { "copy-to", "kvm", "sw-copied", "lab", "--name", "back", "--store", "local", "--node", "alpha" }, watched);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_NE(back.out.find(" on lab. The original on kvm is as it was."), std::string::npos) << back.out;
    EXPECT_FALSE(fs::exists(tools / "ran")) << read_file(tools / "ran");
    EXPECT_EQ(files(), std::vector<std::string> { "sw-copied.qcow2" });
}

// A copy over ssh whose link breaks while its disk is being sent: the message names the
// unfinished volume left on the pool (libvirt cannot be asked to remove it then), and the next
// copy removes it and saves its disk under the same name, not "-1" beside it. The first
// sending is held after its first bytes until the test has cut every ssh session; from then
// until the retry no ssh line connects, as with the link still down.
TEST_F(QemuConnection, ACopyCutOffWhileSendingNamesWhatItLeftAndTheRetryTakesItsName)
{
    if (auto why = LoginSshd::why_unavailable())
        GTEST_SKIP() << *why;
    auto sshd = LoginSshd::start();
    ASSERT_TRUE(sshd) << sshd.error();
    auto fingerprint = (*sshd)->host_key_fingerprint();
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    auto pool = daemon->make_pool("swcut");
    ASSERT_TRUE(pool) << pool.error();
    home.add_demo_connections();

    const auto cut = home.folder() / "cut";
    const auto sending = home.folder() / "sending";
    const auto gate = home.folder() / "ssh-gate";
    ASSERT_TRUE(stallwick::testing::write_file(gate,
        fmt::format("#!/bin/sh\n"
                    "if [ -e '{0}' ]; then echo 'ssh: connect to host 127.0.0.1 port {1}: Connection refused' >&2; "
                    "exit 255; fi\n"
                    "case \"$*\" in *vol-upload*)\n"
                    "  if [ ! -e '{2}' ]; then\n"
                    "    : > '{2}'\n"
                    "    {{ head -c 65536; while [ ! -e '{0}' ]; do sleep 0.05; done; }} | '{3}' \"$@\"\n"
                    "    exit $?\n"
                    "  fi ;;\n"
                    "esac\n"
                    "exec '{3}' \"$@\"\n",
            cut.string(), (*sshd)->port(), sending.string(), (*sshd)->ssh_with_key().string())));
    fs::permissions(gate, fs::perms::owner_all);
    CliOptions options;
    options.environment["STALLWICK_SSH"] = gate.string();
    options.time_limit = std::chrono::seconds(300);
    ASSERT_EQ(cli({ "connections", "add", "kvm", "--provider", "libvirt", "--host", "127.0.0.1", "--port",
                      std::to_string((*sshd)->port()), "--user", "root", "--fingerprint", *fingerprint, "--uri",
                      LibvirtdPeer::uri(), "--writable" },
                  options)
                  .status,
        0);
    const auto files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(*pool))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> copy_args { "copy-to", "lab", "database", "kvm", "--name", "swin", "--store",
        "swcut" };

    CliRun first;
    std::thread copying([&] { first = cli(copy_args, options); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(sending) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool sent = fs::exists(sending);
    ASSERT_TRUE(stallwick::testing::write_file(cut, ""));
    const int ended = (*sshd)->cut_sessions();
    copying.join();
    ASSERT_TRUE(sent) << first.err;
    EXPECT_GT(ended, 0);
    EXPECT_EQ(first.status, 1) << first.out;
    EXPECT_NE(first.err.find("Left on the host, as libvirt could not be asked to remove it: the unfinished copy "
                             "swin.qcow2 on the pool swcut, with its mark swin.qcow2.part"),
        std::string::npos)
        << first.err;
    EXPECT_NE(first.err.find("virsh vol-delete --pool swcut swin.qcow2"), std::string::npos) << first.err;
    EXPECT_EQ(files(), (std::vector<std::string> { "swin.qcow2", "swin.qcow2.part" }));

    // The link is back: the retry removes the unfinished copy and takes its name.
    fs::remove(cut);
    const auto again = cli(copy_args, options);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find(" on kvm. The original on lab is as it was."), std::string::npos) << again.out;
    EXPECT_EQ(files(), std::vector<std::string> { "swin.qcow2" });
    EXPECT_TRUE(read_file(*pool / "swin.qcow2").starts_with("QFI\xfb"));
}

} // namespace
} // namespace stallwick::cli::testing
