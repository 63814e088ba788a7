// Disk copies out of a Proxmox VE guest: the command's pieces, and whole
// copies over a loopback sshd whose PATH holds a stand-in for the host's
// storage tool, a connection dropped half-way among them. Imports go by
// upload to the HTTPS stand-in.

#include "proxmox/disk_copy.hpp"
#include "proxmox/fingerprint.hpp"
#include "proxmox/pve_provider.hpp"
#include "proxmox/tests/fake_api_server.hpp"
#include "proxmox/tests/fake_change_routes.hpp"
#include "proxmox/tests/pvesm_host.hpp"

#include "platform/child_registry.hpp"
#include "testing/files.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace stallwick::proxmox;
using namespace stallwick::proxmox::testing;
using namespace stallwick::provider;
namespace fs = std::filesystem;
using stallwick::testing::run;

TEST(DiskCopyPieces, HostCommandAndReason)
{
    // The brackets belong to the URL's form of an IPv6 address only, so they come off here, and
    // the port and path are dropped for every form.
    EXPECT_EQ(client_host("https://[fe80::1]:8006/api2/json"), "fe80::1");
    EXPECT_EQ(client_host("https://pve1:8006/api2/json"), "pve1");
    EXPECT_EQ(client_host("https://10.0.0.5:8006/api2/json"), "10.0.0.5");

    EXPECT_TRUE(is_exportable_volume("local-lvm:vm-100-disk-0"));
    EXPECT_TRUE(is_exportable_volume("nfs:100/vm-100-disk-0.qcow2"));
    // The volume name ends up inside a shell command on the host, so a space, a quote or a
    // semicolon is refused, as is a leading '-', which a tool could read as an option.
    for (const char* bad : { "local:vm 100", "local:vm'100", "local:a;b", "-local:a", "nocolon", "" })
        EXPECT_FALSE(is_exportable_volume(bad)) << bad;
    // Two characters and 199 more make 201, which is over the accepted length although each
    // character is allowed.
    EXPECT_FALSE(is_exportable_volume("a:" + std::string(199, 'b')));
    EXPECT_TRUE(is_ssh_user_name("admin.ops-1_x"));
    EXPECT_FALSE(is_ssh_user_name("ad min"));
    EXPECT_FALSE(is_ssh_user_name("a@b"));

    EXPECT_EQ(export_command("local:vm-1", "root"), "pvesm export 'local:vm-1' raw+size -");
    // Any user but root needs sudo; its -n makes it fail rather than ask for a password, which
    // nobody could type during a copy.
    EXPECT_EQ(export_command("local:vm-1", "admin"), "sudo -n pvesm export 'local:vm-1' raw+size -");

    // Lines of blanks alone are passed over, and the carriage return goes while the space before
    // it stays.
    EXPECT_EQ(first_error_line("\n  \r\nHost key verification failed. \r\nmore\n"), "Host key verification failed. ");
    EXPECT_EQ(first_error_line(" \n\t\n"), "");
    EXPECT_EQ(first_error_line(std::string(1000, 'x')), std::string(300, 'x'));
    // The cut never splits a UTF-8 character: 299 letters and a two-byte character make 301 bytes,
    // all kept, and only the 'z' is dropped.
    EXPECT_EQ(first_error_line(std::string(299, 'x') + "\xc3\xa9z"), std::string(299, 'x') + "\xc3\xa9");
}

// 3 MiB: a pattern, a MiB of zeros, the pattern again, and zeros at the end.
std::string three_mib_disk()
{
    // Starts as zeros throughout, so the second MiB, which the loop never touches, stays a long
    // run of zeros in the middle of the disk.
    std::string disk(3u << 20, '\0');
    for (std::size_t i = 0; i < (1u << 20); ++i) {
        // The + 1 keeps the values between 1 and 251, so the patterns hold no zero byte of their
        // own. The factors 7 and 13 make the two stretches differ (byte 1 is 8 in one, 14 in the
        // other), so data written at the wrong offset shows up.
        disk[i] = static_cast<char>(i * 7 % 251 + 1);
        disk[(2u << 20) + i] = static_cast<char>(i * 13 % 251 + 1);
    }
    // With zeros last, a copy that skips zeros must still give the file its full length.
    std::fill(disk.end() - 8192, disk.end(), '\0');
    return disk;
}

// The guest most copies are taken from; its status and config are answered by the fixtures set in
// SetUp.
const GuestRef k_stopped { "pve1", GuestKind::vm, "100" };

class DiskCopyOut : public ::testing::Test {
protected:
    // One certificate serves the whole suite: every SetUp starts a new server with it and has its
    // client accept that certificate's fingerprint.
    static void SetUpTestSuite() { s_made = std::make_unique<test_peers::LoopbackCertificate>(); }
    static void TearDownTestSuite() { s_made.reset(); }

    void SetUp() override
    {
        // A skip here returns from SetUp and keeps the test body from running, so the pointers
        // below are never used while null.
        if (auto why = PvesmHost::why_unavailable())
            GTEST_SKIP() << *why;
        ASSERT_TRUE(s_made->certificate) << s_made->certificate.error();
        auto host = PvesmHost::start();
        ASSERT_TRUE(host) << host.error();
        m_host = std::move(*host);
        m_disk = three_mib_disk();
        m_host->add_disk("local-lvm:vm-100-disk-0", m_disk);
        m_host->add_disk("local-lvm:vm-100-disk-1", std::string(4096, '\0'));
        // The stream announces 4096 bytes and carries 4000, so the shortfall can only be noticed
        // when the stream ends.
        m_host->add_stream("local-lvm:vm-100-short", raw_size_stream(std::string(4000, 'a'), 4096));
        // Announces 1 GiB, which is enough to have the part file made and the copy kept busy until
        // something stops it.
        m_host->add_stream("local-lvm:vm-100-endless", raw_size_stream("", 1u << 30));
        m_host->add_disk("local-lvm:vm-100-dropped", m_disk);
        // The variable is looked up again for later copies: a test below changes it after the
        // provider is built and the next copy follows it.
        m_environment.set("STALLWICK_SSH", m_host->ssh_program().string());

        FakeApiOptions options;
        // Guest 101 has a status but no config listed, as its refusal rests on the status alone.
        options.fixtures = { { "GET /nodes/pve1/qemu/100/status/current", "console_status_stopped.json" },
            { "GET /nodes/pve1/qemu/100/config", "disk_copy_config.json" },
            { "GET /nodes/pve1/qemu/101/status/current", "console_status_paused.json" } };
        auto server = FakeApiServer::start(*s_made->certificate, options);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        auto client = ProxmoxClient::create("127.0.0.1", m_server->port(), ApiToken { "ops@pve!ci=secret" },
            parse_fingerprint(s_made->certificate->fingerprint), ApiFlavour::proxmox_ve);
        ASSERT_TRUE(client) << client.error().text;
        m_provider = std::make_unique<ProxmoxVeProvider>(std::move(*client));
    }

    static std::string read(const fs::path& file) { return stallwick::testing::read_file(file); }
    std::string calls() const { return m_host->calls(); }
    // SetUp does not make the "out" folder. Tests that expect a copy to get going create it first,
    // and one relies on its absence to make the local file fail.
    fs::path target() const { return m_folder.path() / "out" / "disk.raw"; }

    static inline std::unique_ptr<test_peers::LoopbackCertificate> s_made;
    // Members are destroyed from the last to the first, so the provider goes before the server and
    // host it talks to, and the folder goes after all of them.
    stallwick::testing::ScratchFolder m_folder { "stallwick-disk-copy" };
    stallwick::testing::ScopedEnvironment m_environment;
    std::string m_disk;
    std::unique_ptr<PvesmHost> m_host;
    std::unique_ptr<FakeApiServer> m_server;
    std::unique_ptr<ProxmoxVeProvider> m_provider;
};

TEST_F(DiskCopyOut, WholeDisksArriveUnderTheirNameOnly)
{
    fs::create_directory(m_folder.path() / "out");
    auto copied = run(m_provider->disk_export(k_stopped, "scsi0", target(), std::nullopt));
    ASSERT_TRUE(copied) << copied.error().text;
    EXPECT_EQ(*copied, "raw");
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 3 MiB strings.
    EXPECT_TRUE(read(target()) == m_disk);
    EXPECT_FALSE(fs::exists(target().string() + ".part"));
    // The record is compared whole, so a second export or any other call to the tool would fail
    // here.
    EXPECT_EQ(calls(), "export local-lvm:vm-100-disk-0 raw+size -\n");

    // Zeros only: nothing written but the length. A user of blanks signs in as root.
    copied = run(m_provider->disk_export(k_stopped, "scsi1", target(), std::string("  ")));
    ASSERT_TRUE(copied) << copied.error().text;
    // The target still held the 3 MiB of the first copy, so 4096 also shows that an existing file
    // is replaced and not written over in place.
    EXPECT_EQ(fs::file_size(target()), 4096u);
    EXPECT_EQ(read(target()), std::string(4096, '\0'));
}

TEST_F(DiskCopyOut, FailedCopiesLeaveNoFile)
{
    fs::create_directory(m_folder.path() / "out");
    // The advice that follows the host's or ssh's own reason. It names the address the API client
    // was given, with root because no user was passed.
    const std::string hint = "The disks of a Proxmox guest are read over SSH as root@127.0.0.1. Check that `ssh "
                             "root@127.0.0.1` works from this computer without asking for a password";
    struct Case {
        std::string slot;
        std::optional<std::string> user;
        ProviderError error;
    };
    const Case cases[] = {
        { "scsi2", std::nullopt, ProviderError::bad_answer("the disk is 4096 bytes but 4000 arrived") },
        { "scsi4", std::nullopt,
            ProviderError::refused(
                "disk scsi4 could not be read out: storage 'local-lvm' has no volume 'vm-100-missing'. " + hint) },
        // Refused before anything is started.
        { "ide2", std::nullopt, ProviderError::not_found("disk \"ide2\"") },
        { "virtio0", std::nullopt,
            ProviderError::invalid("not a disk or a sign-in name that can be put in a command") },
        { "scsi0", std::string("ad min"),
            ProviderError::invalid("not a disk or a sign-in name that can be put in a command") },
    };
    // All cases share one folder, so a leftover disk.raw or disk.raw.part from any of them fails
    // the check at the end of its round.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        const auto copied = run(m_provider->disk_export(k_stopped, c.slot, target(), c.user));
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), c.error);
        EXPECT_TRUE(fs::is_empty(m_folder.path() / "out"));
    }
    // Of the five cases only scsi2 and scsi4 reached the host, in the table's order; the other
    // three were turned down before ssh had anything to run.
    EXPECT_EQ(calls(), "export local-lvm:vm-100-short raw+size -\nexport local-lvm:vm-100-missing raw+size -\n");

    // ssh refuses the sign-in: its own first line is the reason, and the hint speaks of sudo.
    const auto refused = run(m_provider->disk_export(k_stopped, "scsi0", target(), std::string(" admin ")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProviderErrorKind::refused);
    // Only the start and the end of the text are fixed, because the list of sign-in methods in the
    // middle is sshd's to word. The blanks around " admin " are gone from the address.
    EXPECT_TRUE(
        refused.error().text.starts_with("disk scsi0 could not be read out: admin@127.0.0.1: Permission denied"))
        << refused.error().text;
    EXPECT_TRUE(refused.error().text.ends_with(
        "Check that `ssh admin@127.0.0.1` works from this computer without asking for a password, and that this user "
        "may use sudo without one"))
        << refused.error().text;

    // Paused counts as not stopped: the guest could be resumed and write while its disk is being
    // read.
    const GuestRef paused { "pve1", GuestKind::vm, "101" };
    EXPECT_EQ(run(m_provider->disk_export(paused, "scsi0", target(), std::nullopt)).error(),
        ProviderError::refused(
            "the guest is not stopped; a disk is copied only while nothing is writing to it. Shut it down first"));
    EXPECT_EQ(
        run(m_provider->disk_export({ "pve1", GuestKind::container, "100" }, "rootfs", target(), std::nullopt)).error(),
        ProviderError::unsupported("copying a container's disk out"));
    EXPECT_TRUE(fs::is_empty(m_folder.path() / "out"));
}

// The connection drops after a third of the disk: ssh's own words are the reason.
TEST_F(DiskCopyOut, ADroppedConnectionLeavesNoFile)
{
    fs::create_directory(m_folder.path() / "out");
    // Bytes have already arrived by the time this copy fails, unlike a refused sign-in, so the
    // empty folder below shows that a partly filled file is removed too.
    const auto copied = run(m_provider->disk_export(k_stopped, "scsi3", target(), std::nullopt));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, ProviderErrorKind::refused);
    EXPECT_TRUE(copied.error().text.starts_with("disk scsi3 could not be read out: ")) << copied.error().text;
    EXPECT_TRUE(fs::is_empty(m_folder.path() / "out"));
}

// A file that cannot be made stops the copy at once: ssh is killed rather than waited for,
// though the host would send zeros for ever.
TEST_F(DiskCopyOut, ALocalFileErrorKillsSsh)
{
    // The "out" folder does not exist, so opening the part file fails. The error names that file
    // and the system's reason, without the SSH advice, and the missing folder is not created.
    const auto copied = run(m_provider->disk_export(k_stopped, "scsi5", target(), std::nullopt));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), ProviderError::invalid(target().string() + ".part: No such file or directory"));
    EXPECT_FALSE(fs::exists(m_folder.path() / "out"));

    // A program that cannot be started gives unreachable, whereas an ssh that ran and failed gives
    // refused.
    m_environment.set("STALLWICK_SSH", (m_folder.path() / "no-such-ssh").string());
    fs::create_directory(m_folder.path() / "out");
    const auto missing = run(m_provider->disk_export(k_stopped, "scsi0", target(), std::nullopt));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
        ProviderError::unreachable((m_folder.path() / "no-such-ssh").string()
            + " could not be run on this computer: No such file or directory"));
}

// The end of a second stop kills every child the program started: the copy's ssh too, so the
// copy ends at once (the host would send zeros for ever) and leaves no part file.
TEST_F(DiskCopyOut, TheKillOfEveryChildEndsACopyInFlight)
{
    fs::create_directory(m_folder.path() / "out");
    // Runs on a thread of its own, because run() returns only once the copy is over and this
    // thread has to do the kill meanwhile.
    auto copying = std::async(
        std::launch::async, [&] { return run(m_provider->disk_export(k_stopped, "scsi5", target(), std::nullopt)); });
    const fs::path part = target().string() + ".part";
    // The host's side runs once its stand-in has written its call, and the part file is made
    // once the disk's size has come.
    const auto going = [&] { return calls().find("vm-100-endless") != std::string::npos && fs::exists(part); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!going() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Asks once more, since the loop also ends when its 60 seconds are up.
    ASSERT_TRUE(going()) << "the copy never got going";
    stallwick::platform::kill_every_child(stallwick::platform::SpawnAfter::allowed);
    // A bounded wait, so that get() is reached only with a result ready.
    ASSERT_EQ(copying.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "ssh outlived the kill";
    const auto copied = copying.get();
    ASSERT_FALSE(copied);
    // An ssh that was killed is reported with the same kind as a dropped connection.
    EXPECT_EQ(copied.error().kind, ProviderErrorKind::refused) << copied.error().text;
    EXPECT_FALSE(fs::exists(part));
    // The ended ssh must also have left the registry of children, not merely have stopped running.
    EXPECT_EQ(stallwick::platform::live_children(), 0u);
}

} // namespace

namespace {

// An image taken in by upload as import content, and removed again.
TEST(DiskImport, UploadsAsImportContentAndRemovesAgain)
{
    const test_peers::LoopbackCertificate made;
    ASSERT_TRUE(made.certificate) << made.certificate.error();
    const fs::path image = made.folder.path() / "disk.qcow2";
    {
        // The inner block closes the stream, which writes out its buffer, before the upload reads
        // the file.
        std::ofstream out(image, std::ios::binary);
        // As 31 is odd, every 256 steps go through all byte values, zero and line ends among them,
        // so an upload that treats the image as text would change it.
        for (int i = 0; i < 100000; ++i)
            out.put(static_cast<char>(i * 31 % 256));
    }
    auto routes = std::make_shared<FakeChangeRoutes>();
    // The task ids are made up front, so that the id the server answers with can be compared with
    // the one the provider returns.
    const std::string upload_task = fake_upid("pve1", "imgcopy", "");
    routes->expect_upload({ "/nodes/pve1/storage/local/upload", { { "content", "import" } }, "disk.qcow2", image,
        nlohmann::json(upload_task) });
    const std::string remove_task = fake_upid("pve1", "imgdel", "");
    // The volume id local:import/disk.qcow2 is one segment of the path, so its ':' and '/' must
    // arrive as %3A and %2F; a bare '/' would split it in two.
    routes->expect(
        { "DELETE", "/nodes/pve1/storage/local/content/local%3Aimport%2Fdisk.qcow2", {}, nlohmann::json(remove_task) });
    FakeApiOptions options;
    // The server shares the routes with the test, which reads from them afterwards what was
    // uploaded and what went wrong.
    options.routes = routes;
    auto server = FakeApiServer::start(*made.certificate, options);
    ASSERT_TRUE(server) << server.error();
    auto client = ProxmoxClient::create("127.0.0.1", (*server)->port(), ApiToken { "ops@pve!ci=secret" },
        parse_fingerprint(made.certificate->fingerprint), ApiFlavour::proxmox_ve);
    ASSERT_TRUE(client) << client.error().text;
    ProxmoxVeProvider provider(std::move(*client));

    const auto imported = run(provider.disk_import("pve1", "local", image, "disk.qcow2"));
    ASSERT_TRUE(imported) << imported.error().text;
    // The provider gives back the storage's id for the new image, built as storage, ":import/" and
    // file name, which is the form import_remove takes.
    EXPECT_EQ(*imported, (ImportedDisk { "local:import/disk.qcow2", TaskHandle { "pve1", upload_task } }));
    // Fatal, because the next line reads the first upload.
    ASSERT_EQ(routes->uploads().size(), 1u);
    EXPECT_TRUE(routes->uploads()[0].matched) << routes->uploads()[0].problem;

    const auto removed = run(provider.import_remove("pve1", "local:import/disk.qcow2"));
    ASSERT_TRUE(removed) << removed.error().text;
    EXPECT_EQ(*removed, (MaybeTask { TaskHandle { "pve1", remove_task } }));
    EXPECT_TRUE(routes->problems().empty());
    EXPECT_TRUE(routes->missing().empty());

    // Names the server would not take are refused before anything is sent.
    const std::size_t sent = (*server)->seen().size();
    // Each call has one thing wrong: the .iso ending, the underscore in the host name, and a
    // volume under images/ instead of import/, which keeps the removal away from guests' disks.
    EXPECT_EQ(run(provider.disk_import("pve1", "local", image, "disk.iso")).error(),
        ProviderError::invalid("not a host, storage or disk image name this server takes"));
    EXPECT_EQ(run(provider.disk_import("pve_1", "local", image, "disk.raw")).error(),
        ProviderError::invalid("not a host, storage or disk image name this server takes"));
    EXPECT_EQ(run(provider.import_remove("pve1", "local:images/disk.qcow2")).error(),
        ProviderError::invalid("not a disk image to import on this server"));
    EXPECT_EQ((*server)->seen().size(), sent);
}

} // namespace
