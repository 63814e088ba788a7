// Our documents against the real QEMU daemon: a new guest's domain and each
// edit of it are accepted by "virsh define", and the new guest starts with its
// VNC screen on loopback.

#include "libvirt/domain_xml.hpp"
#include "libvirt/virsh_runner.hpp"
#include "libvirt/virsh_shell.hpp"
#include "testing/libvirtd_peer.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <iostream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

using namespace stallwick::libvirt;
using namespace stallwick::remote;
using stallwick::testing::LibvirtdPeer;

namespace {

// Removes blanks and newlines from the end only. If there is nothing else in the text, the search
// gives npos, and npos + 1 wraps to 0, so the whole text is erased.
std::string trimmed(std::string text)
{
    text.erase(text.find_last_not_of(" \n") + 1);
    return text;
}

// The first bytes a VNC server sends on the guest's screen port.
std::string vnc_greeting(std::uint16_t port)
{
    // The calls below block, so the context never has to be run.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code failed;
    // The error code form does not throw. A failure comes back as its message in place of the
    // greeting, so the caller's comparison fails instead of the test being torn down.
    socket.connect({ boost::asio::ip::make_address("127.0.0.1"), port }, failed);
    if (failed)
        return failed.message();
    // The RFB protocol opens with a version line of exactly 12 bytes, such as "RFB 003.008" and a
    // newline. The read waits until all 12 have arrived, or fails.
    std::string greeting(12, '\0');
    boost::asio::read(socket, boost::asio::buffer(greeting), failed);
    return failed ? failed.message() : greeting;
}

// Gives each test a daemon of its own. A skip or a failed assertion in SetUp keeps the test body
// from running, so the tests can use the daemon pointer without checking it.
class QemuDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = LibvirtdPeer::why_unavailable())
            GTEST_SKIP() << *why;
        auto started = LibvirtdPeer::start();
        ASSERT_TRUE(started) << started.error();
        daemon = std::move(*started);
    }

    // Unwraps an answer that should have succeeded. A failure is recorded but does not stop the
    // test, which goes on with an empty string; use ASSERT_TRUE where later steps cannot do
    // without the result. The message after << is evaluated only on failure, so error() is not
    // called on a good answer.
    std::string must(std::expected<std::string, std::string> answer)
    {
        EXPECT_TRUE(answer) << answer.error();
        return answer ? *answer : std::string();
    }

    std::unique_ptr<LibvirtdPeer> daemon;
};

} // namespace

TEST_F(QemuDaemon, DefinesAndStartsTheNewGuestAndTakesEveryEdit)
{
    auto pool = daemon->make_pool("swdefine");
    ASSERT_TRUE(pool) << pool.error();
    // The guest is really started later, so its disk has to exist.
    must(daemon->virsh({ "vol-create-as", "swdefine", "first.qcow2", "64M", "--format", "qcow2" }));
    const auto disk = trimmed(must(daemon->virsh({ "vol-path", "--pool", "swdefine", "first.qcow2" })));
    // Taken from what this daemon reports, so the new guest's type is one that the machine running
    // the test offers.
    const auto type = domain_type_from_capabilities(must(daemon->virsh({ "capabilities" })));

    stallwick::provider::NewGuest request;
    request.name = "sw-first";
    // The & and the angle brackets have to be escaped in the document, or define would refuse it.
    request.description = "made by a test & kept <short>";
    request.cpus = 1;
    request.memory = 64ull << 20;
    const auto xml = new_guest_xml(
        request, { .main_disk = disk, .cd_image = std::nullopt }, { .kind = GuestNetwork::Kind::user }, type);
    ASSERT_TRUE(daemon->virsh_with_document({ "define", "/dev/stdin" }, xml)) << xml;
    ASSERT_TRUE(daemon->virsh({ "start", "sw-first" })) << daemon->log_text();
    const auto display = trimmed(must(daemon->virsh({ "domdisplay", "sw-first" })));
    ASSERT_TRUE(display.starts_with("vnc://127.0.0.1:")) << display;
    // The number after the colon is a display, counted from port 5900: display 1 is port 5901. The
    // prefix checked above is 16 characters long, so substr(16) starts at that number.
    const auto port = static_cast<std::uint16_t>(5900 + std::stoi(display.substr(16)));
    EXPECT_EQ(vnc_greeting(port).substr(0, 4), "RFB ");
    // Stops the guest but keeps its definition, which the steps below dump and edit.
    must(daemon->virsh({ "destroy", "sw-first" }));

    // Each edit of what libvirt made of it is taken back by define.
    const auto saved = must(daemon->virsh({ "dumpxml", "--inactive", "--security-info", "sw-first" }));
    // Each edit is made on the result of the one before, not on the saved text. The last document
    // therefore has the CPU mode set and taken back as well as the new boot order.
    auto with_cpu = set_cpu_mode(saved, "host-model");
    ASSERT_TRUE(with_cpu);
    auto without_cpu = set_cpu_mode(*with_cpu, "default");
    ASSERT_TRUE(without_cpu);
    auto booting = set_boot_order(*without_cpu, { "network", "hd", "cdrom" });
    ASSERT_TRUE(booting);
    // The order matters: the boot order edit must be defined last, because the dump that follows
    // is checked for its result and for the absence of host-model.
    for (const auto* edited : { &*with_cpu, &*without_cpu, &*booting })
        EXPECT_TRUE(daemon->virsh_with_document({ "define", "/dev/stdin" }, *edited)) << *edited;
    const auto now = must(daemon->virsh({ "dumpxml", "--inactive", "sw-first" }));
    // Matches the line breaks and the four-space indent of libvirt's own output, so the three
    // devices must stand next to each other in this order.
    EXPECT_NE(now.find("<boot dev='network'/>\n    <boot dev='hd'/>\n    <boot dev='cdrom'/>"), std::string::npos)
        << now;
    EXPECT_EQ(now.find("host-model"), std::string::npos) << now; // libvirt's default model stands

    // The other shapes of a new guest: Windows with UEFI and a TPM (swtpm runs it), and guests
    // of imported disks on each bus.
    auto windows = request;
    // Holds characters that are special in XML text and attributes, to test the escaping of the
    // name as well.
    windows.name = "sw-w&<'\"x";
    windows.os = stallwick::provider::OsFamily::windows;
    auto on_scsi = request;
    on_scsi.name = "sw-scsi";
    // These guests are defined but never started, and nothing here creates the two files under
    // /images.
    on_scsi.import_disks = { disk, "/images/b.vmdk", "/images/c.raw" };
    on_scsi.import_bus = "scsi";
    // Copied after the imported disks were set, so it has the same ones; only its name, bus and
    // firmware differ.
    auto on_virtio = on_scsi;
    on_virtio.name = "sw-virtio";
    on_virtio.import_bus = "virtio";
    on_virtio.firmware = stallwick::provider::Firmware::uefi;
    std::vector<stallwick::provider::NewGuest> shapes { on_scsi, on_virtio };
    if (stallwick::testing::program_on_path("swtpm"))
        shapes.push_back(windows);
    else
        std::cout << "[ NOTE ] swtpm is not installed (package swtpm): the Windows guest is not defined\n";
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const auto document = new_guest_xml(shape, { .main_disk = disk, .cd_image = std::nullopt },
            { .kind = GuestNetwork::Kind::user, .name = {} }, type);
        EXPECT_TRUE(daemon->virsh_with_document({ "define", "/dev/stdin" }, document)) << document;
    }

    must(daemon->virsh({ "vol-clone", "--pool", "swdefine", "first.qcow2", "second.qcow2" }));
    const auto second = trimmed(must(daemon->virsh({ "vol-path", "--pool", "swdefine", "second.qcow2" })));
    // Starts from the dump of the edited guest, so the clone is made from libvirt's form of the
    // document and not from ours. It still points to the first disk until the swap below.
    auto clone = clone_domain_xml(now, "sw-first", "sw-second");
    ASSERT_TRUE(clone);
    auto moved = swap_disk_file(*clone, disk, second);
    ASSERT_TRUE(moved);
    // The guest has one disk, so exactly one path may change.
    EXPECT_EQ(moved->replaced, 1u);
    ASSERT_TRUE(daemon->virsh_with_document({ "define", "/dev/stdin" }, moved->xml)) << moved->xml;
    const auto first_uuid = trimmed(must(daemon->virsh({ "domuuid", "sw-first" })));
    const auto second_uuid = trimmed(must(daemon->virsh({ "domuuid", "sw-second" })));
    // A UUID identifies one guest in libvirt, so the clone must not keep the one it was copied
    // with.
    EXPECT_NE(first_uuid, second_uuid);
    EXPECT_NE(must(daemon->virsh({ "dumpxml", "sw-second" })).find(second), std::string::npos);
}

// A kept virsh whose libvirtd went away and came back between two reads connects again on
// its own; the reads answer as runs of their own would, with no word of the reconnection.
TEST_F(QemuDaemon, AKeptVirshReadsOnAfterLibvirtdCameBack)
{
    const LibvirtHost remote { {}, LibvirtdPeer::uri() };
    const std::vector<std::vector<std::string>> reads = { { "list", "--all", "--name" }, { "pool-list", "--name" } };
    VirshShells shells;
    // The shells are lent to the run by pointer, so that the virsh it opens can be kept there for
    // a later run.
    const auto first
        = stallwick::testing::run(run_virsh_commands(remote, reads, std::chrono::seconds(60), VirshLocale::c, &shells));
    ASSERT_EQ(first.size(), 2u);
    ASSERT_TRUE(first[0]) << first[0].error().text;
    // Both reads went through one virsh, and it was handed back. Without this the test could pass
    // later without a kept virsh being used at all.
    ASSERT_EQ(shells.idle(), 1u);

    // Nothing is read between the stop and the new start, so the kept virsh has to deal with its
    // lost connection during the next reads.
    daemon->kill_daemon();
    ASSERT_TRUE(daemon->start_daemon_again());
    // Run without the kept shells, to give the answers that the kept virsh must match.
    const auto alone = stallwick::testing::run(run_virsh_commands(remote, reads, std::chrono::seconds(60)));
    const auto again
        = stallwick::testing::run(run_virsh_commands(remote, reads, std::chrono::seconds(60), VirshLocale::c, &shells));
    ASSERT_EQ(again.size(), 2u);
    for (std::size_t i = 0; i < again.size(); ++i) {
        ASSERT_TRUE(alone[i]) << alone[i].error().text;
        // Compares the complete answers, so a single extra line about reconnecting would make them
        // differ.
        EXPECT_EQ(again[i], alone[i]) << (again[i] ? *again[i] : again[i].error().text);
    }
}
