// Disk copies out of and into a libvirt host: the names and references they
// make, the refusals and part files of disk_export against scripted virsh
// answers, and real copies with a QEMU daemon's storage pools, on this
// computer and over the loopback sshd, including copies that break off.

#include "libvirt/disk_copy.hpp"

#include "libvirt/libvirt_provider.hpp"
#include "libvirt/tests/scripted_virsh.hpp"
#include "platform/text.hpp"
#include "remote/host_keys.hpp"
#include "remote/ssh_sharing.hpp"
#include "remote/tests/login_sshd.hpp"
#include "remote/tests/session_cut.hpp"
#include "testing/libvirtd_peer.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <thread>

using namespace stallwick::libvirt;
using namespace stallwick::remote;
using namespace stallwick::provider;
using stallwick::libvirt::testing::ScriptedVirsh;
using stallwick::remote::testing::LoginSshd;
using stallwick::testing::LibvirtdPeer;
using stallwick::testing::read_file;
using stallwick::testing::write_file;
namespace fs = std::filesystem;

namespace {

const std::string k_copy_web = "11111111-2222-3333-4444-555555555555";
const GuestRef k_copy_web_ref { "lab", GuestKind::vm, k_copy_web };
// Answers are scripted, and runs looked up, by the whole virsh command line as one string. A
// change to the options the provider passes has to be repeated here.
const std::string k_copy_stats
    = "domstats --raw --state --cpu-total --balloon --vcpu --interface --block " + k_copy_web;
const std::string k_copy_dumpxml = "dumpxml --inactive --security-info " + k_copy_web;

// vda is a plain writable disk and sda a CD drive, so one document serves both the export that may
// go ahead and the one that finds no disk.
const std::string k_copy_domain
    = "<domain><name>web</name><devices>"
      "<disk type='file' device='disk'><source file='/pool/web.qcow2'/><target dev='vda'/></disk>"
      "<disk type='file' device='cdrom'><source file='/iso/x.iso'/><target dev='sda'/><readonly/>"
      "</disk></devices></domain>";

// The number is libvirt's domain state: 1 is running, 3 paused and 5 shut off.
std::string copy_stats_in_state(int state)
{
    return fmt::format("Domain: 'web'\n  state.state={}\n\n", state);
}

// `target_extra` lands inside the target element. A caller that needs something beside that
// element closes it, adds its part and opens a new one, so that the closing tag here still
// matches.
std::string volume_xml(const std::string& target_extra)
{
    return "<volume type='file'><name>web.qcow2</name><capacity unit='bytes'>1048576</capacity><target>" + target_extra
        + "</target></volume>";
}

// Lets a plain test body, or a thread's function, call a coroutine and get its Result back as from
// an ordinary call.
template <class T> Result<T> run_async(Async<T> work)
{
    return stallwick::testing::run(std::move(work));
}

} // namespace

// The number goes in front of the last dot, so archive.tar.gz gives archive.tar-1.gz. With
// disk.qcow2 and disk-1.qcow2 both taken, the first free number is 2.
TEST(DiskCopyNames, FreeVolumeNameSplitsAtTheLastDot)
{
    const std::vector<std::string> names { "disk.qcow2", "disk-1.qcow2", "archive.tar.gz", "image", ".hidden" };
    const std::vector<std::pair<std::string, std::string>> cases {
        { "new.qcow2", "new.qcow2" }, { "disk.qcow2", "disk-2.qcow2" }, { "archive.tar.gz", "archive.tar-1.gz" },
        { "image", "image-1" }, { ".hidden", ".hidden-1" }, // never a name that starts with '-'
    };
    for (const auto& [name, free] : cases)
        EXPECT_EQ(free_volume_name(name, names), free) << name;

    // The search ends at 999. With x.raw and x-1.raw to x-999.raw all taken there is no name to
    // give; dropping the last entry frees x-999.raw, which shows that 999 itself is still tried.
    std::vector<std::string> full { "x.raw" };
    for (int n = 1; n <= 999; ++n)
        full.push_back(fmt::format("x-{}.raw", n));
    EXPECT_EQ(free_volume_name("x.raw", full), std::nullopt);
    full.pop_back();
    EXPECT_EQ(free_volume_name("x.raw", full), "x-999.raw");
}

TEST(DiskCopyNames, ANameClaimingAFormatTheBytesAreNotInBecomesRaw)
{
    // The length of 8 is given because the bytes contain zeros, at which a string built from the
    // bare literal would end.
    const std::string qcow2 = std::string("QFI\xfb\0\0\0\3", 8);
    // A qcow2 or vmdk ending stays when the first bytes bear it out, and otherwise becomes .raw,
    // also for an empty file. The endings .raw and .img stay whatever the bytes are, and so does
    // ".qcow2", which has no name in front of its dot.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases {
        { "web.qcow2", qcow2, "web.qcow2" },
        { "web.qcow2", "a practice disk", "web.raw" },
        { "web.qcow2", "", "web.raw" },
        { "web.vmdk", "KDMV\1\0\0\0", "web.vmdk" },
        { "web.vmdk", "# Disk DescriptorFile\nversion=1", "web.vmdk" },
        { "web.vmdk", qcow2, "web.raw" },
        { "web.raw", qcow2, "web.raw" }, // never read as more than plain bytes
        { "web.img", "anything", "web.img" },
        { ".qcow2", "anything", ".qcow2" },
    };
    for (const auto& [name, bytes, made] : cases)
        EXPECT_EQ(name_for_content(name, bytes), made) << name << " " << bytes;
}

// The result is the whole attribute, quotes included, in the form a guest's XML names its disk
// file. A bare ' in the path would end the attribute early, so it is written as &apos; like the
// other four special characters.
TEST(DiskCopyNames, VolumeReferenceIsEscapedAsLibvirtWritesIt)
{
    EXPECT_EQ(volume_reference("/var/lib/libvirt/images/web.qcow2"), "file='/var/lib/libvirt/images/web.qcow2'");
    EXPECT_EQ(volume_reference("/p/a&b<c>'d\".img"), "file='/p/a&amp;b&lt;c&gt;&apos;d&quot;.img'");
}

// The shell works through redirections from left to right. 3>&1 first makes descriptor 3 a copy of
// ssh's output stream, and >/dev/null then drops what virsh prints itself. In the other order
// descriptor 3 would point at /dev/null too, and the disk's bytes would be lost.
TEST(DiskCopyNames, DownloadOverSshKeepsVirshsOwnOutputOutOfTheDisk)
{
    EXPECT_EQ(remote_download_text("qemu:///system", "/var/lib/libvirt/images/web.qcow2"),
        "LC_ALL=C virsh -c qemu:///system vol-download -- /var/lib/libvirt/images/web.qcow2 /dev/fd/3 3>&1 >/dev/null");
    // A path with a blank or a quote is put in single quotes for the remote shell. The ' inside it
    // closes the quoting, is written as \' and opens the quoting again.
    EXPECT_EQ(remote_download_text("qemu:///system", "/pool/my disk's.img"),
        "LC_ALL=C virsh -c qemu:///system vol-download -- '/pool/my disk'\\''s.img' /dev/fd/3 3>&1 >/dev/null");
}

// Runs disk_export on the local connection with scripted answers in place of virsh, so each
// refusal can be reached without a daemon.
class ScriptedExport : public ::testing::Test {
protected:
    Result<std::string> export_disk(const std::string& slot)
    {
        return run_async(m_provider.disk_export(k_copy_web_ref, slot, m_target, std::nullopt));
    }

    // The order of the members matters: both paths are built from m_folder, and m_provider takes
    // its tools from m_virsh, so those two have to be initialised first.
    stallwick::testing::ScratchFolder m_folder;
    fs::path m_target = m_folder.path() / "disk-1";
    fs::path m_part = m_folder.path() / "disk-1.part";
    ScriptedVirsh m_virsh;
    LibvirtProvider m_provider { { {}, "qemu:///system" }, "alice", m_virsh.tools() };
};

// Walks through the refusals in the order disk_export meets them. Each stage scripts just enough
// good answers to get past the one before it: the guest's state, its disks, then the volume behind
// the disk.
TEST_F(ScriptedExport, OnlyAStoppedGuestsPlainDiskInAPoolIsCopied)
{
    for (int state : { 1, 3 }) { // running, paused
        m_virsh.answer(k_copy_stats, copy_stats_in_state(state));
        auto copied = export_disk("vda");
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().kind, ProviderErrorKind::refused);
        EXPECT_EQ(copied.error().text,
            "web is not stopped; a disk is copied only while nothing is writing to it. Shut it down first");
    }
    // The state alone decided, before the guest's document was asked for.
    EXPECT_FALSE(m_virsh.ran(k_copy_dumpxml));

    m_virsh.answer(k_copy_stats, copy_stats_in_state(5));
    m_virsh.answer(k_copy_dumpxml, k_copy_domain);
    // A CD drive is reported like a slot that does not exist, though the document lists it.
    auto cd = export_disk("sda");
    ASSERT_FALSE(cd);
    EXPECT_EQ(cd.error(), ProviderError::not_found("disk \"sda\""));

    // virsh's not_found for the volume must come out as a refusal that names the slot and the
    // path, since the disk exists but no pool holds it.
    m_virsh.answer("vol-dumpxml -- /pool/web.qcow2", std::unexpected(ProviderError::not_found("no volume")));
    auto loose = export_disk("vda");
    ASSERT_FALSE(loose);
    EXPECT_EQ(loose.error(),
        ProviderError::refused(
            "disk vda (/pool/web.qcow2) is not in a libvirt storage pool, so libvirt cannot copy it out"));

    // The text closes the target element to put backingStore beside it. A volume with a backing
    // file holds just the differences from that file, so a copy of it alone would lack data.
    m_virsh.answer("vol-dumpxml -- /pool/web.qcow2",
        volume_xml(
            "<format type='qcow2'/></target><backingStore><path>/pool/base.qcow2</path></backingStore><target>"));
    auto layered = export_disk("vda");
    ASSERT_FALSE(layered);
    EXPECT_EQ(layered.error(),
        ProviderError::refused("disk vda is built on top of another disk file, and would not be whole on its own"));
    EXPECT_FALSE(fs::exists(m_target));
}

// The scripted virsh writes no file, so the test puts the part file in place before each run.
// disk_export therefore has to leave an existing part file as it is until virsh has run, or the
// second half finds other bytes under the final name.
TEST_F(ScriptedExport, TheCopyLandsUnderItsNameOnlyWhenWhole)
{
    m_virsh.answer(k_copy_stats, copy_stats_in_state(5));
    m_virsh.answer(k_copy_dumpxml, k_copy_domain);
    m_virsh.answer("vol-dumpxml -- /pool/web.qcow2", volume_xml("<path>/pool/web.qcow2</path>"));
    const std::string download = "vol-download -- /pool/web.qcow2 " + m_part.string();

    // virsh breaks off after writing part of the disk.
    ASSERT_TRUE(write_file(m_part, "half a disk"));
    // virsh's own error must reach the caller unchanged, with neither the part file nor a file
    // under the final name left behind.
    m_virsh.answer(download, std::unexpected(ProviderError::refused("stream aborted")));
    auto broken = export_disk("vda");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), ProviderError::refused("stream aborted"));
    EXPECT_FALSE(fs::exists(m_target));
    EXPECT_FALSE(fs::exists(m_part));

    // A volume without a format is raw.
    ASSERT_TRUE(write_file(m_part, "the whole disk"));
    // An empty answer counts as success: the part file is then moved to the final name with its
    // bytes unchanged.
    m_virsh.answer(download, std::string());
    auto whole = export_disk("vda");
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(*whole, "raw");
    EXPECT_EQ(read_file(m_target), "the whole disk");
    EXPECT_FALSE(fs::exists(m_part));
}

// The copy runs over the session's shared SSH connection, and the host's side of that
// connection goes while the disk is coming: ssh then ends with its own 255 and says nothing
// (a run through a shared connection is not told why it went), which is a lost connection,
// and the part file goes.
TEST_F(ScriptedExport, OverSshACopyWhoseConnectionIsCutIsALostConnection)
{
    if (auto why = LoginSshd::why_unavailable())
        GTEST_SKIP() << *why;
    auto started = LoginSshd::start();
    ASSERT_TRUE(started) << started.error();
    const auto& sshd = **started;
    m_virsh.answer(k_copy_stats, copy_stats_in_state(5));
    m_virsh.answer(k_copy_dumpxml, k_copy_domain);
    m_virsh.answer("vol-dumpxml -- /pool/web.qcow2", volume_xml("<path>/pool/web.qcow2</path>"));

    // On the host the copy sends its first bytes and then waits on a pipe nobody writes, in
    // place of virsh; everything else of the ssh line is the program's own.
    const auto never = m_folder.path() / "never";
    // Opening a pipe for reading blocks until something opens it for writing. As nothing does, the
    // script stays alive after its first bytes until it is killed.
    ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
    const auto copy_on_host = m_folder.path() / "copy-on-host";
    ASSERT_TRUE(write_file(copy_on_host,
        fmt::format("#!/bin/bash\nprintf 'the first bytes of a disk'\nread -r _ < '{}'\n", never.string())));
    fs::permissions(copy_on_host, fs::perms::owner_all);
    const auto wrapper = m_folder.path() / "ssh";
    // Stands in for ssh. The last argument is the remote command: if it contains vol-download, the
    // arguments before it are passed on as they came and the command is swapped for the script.
    // Any other call goes through unchanged. Doubled braces are fmt's way of writing single ones.
    ASSERT_TRUE(write_file(wrapper,
        fmt::format(
            "#!/bin/bash\ncase \"${{@: -1}}\" in *vol-download*) exec '{0}' \"${{@:1:$#-1}}\" '/bin/bash {1}';; "
            "esac\nexec '{0}' \"$@\"\n",
            sshd.ssh_with_key().string(), copy_on_host.string())));
    fs::permissions(wrapper, fs::perms::owner_all);
    stallwick::testing::ScopedEnvironment environment;
    environment.set("STALLWICK_SSH", wrapper.string());
    environment.unset("STALLWICK_SSH_KEYSCAN");

    LibvirtHost remote { { .host = "127.0.0.1",
                             .port = sshd.port(),
                             .user = "root",
                             .fingerprint = sshd.host_key_fingerprint().value_or(""),
                             .data_dir = m_folder.path() / "data",
                             .sharing = nullptr },
        "qemu:///system" };
    fs::create_directories(remote.data_dir);
    // Sharing needs the data folder, so that is created first. It is also set on `remote` before
    // the key is pinned and the provider is made from it, so both get the shared connection.
    remote.sharing = SshSharing::start(*remote.host, remote.data_dir);
    // Without a control path the copy would not run through a shared connection, and the test
    // would pass or fail for another reason than the one it is about.
    ASSERT_TRUE(remote.sharing->control_path()) << "no folder for the shared connection's socket";
    ASSERT_TRUE(run_async(pin_host_key(remote)));
    // The state, the guest's document and the volume's document still come from the scripted
    // answers; the download is the step that goes through the ssh wrapper.
    LibvirtProvider provider(remote, "alice", m_virsh.tools());

    std::optional<Result<std::string>> exported;
    // `exported` is written by this thread and read after join(), so it needs no lock. An early
    // return before the join would leave the jthread's destructor waiting for a copy that is still
    // held at the pipe.
    std::jthread copying(
        [&] { exported = run_async(provider.disk_export(k_copy_web_ref, "vda", m_target, std::nullopt)); });
    std::optional<pid_t> on_host;
    // One deadline covers both waits below: finding the process on the host and seeing the first
    // bytes in the part file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The text searched for is the command the wrapper sends, so the two must be changed together.
    while (!(on_host = stallwick::remote::testing::cut_session_find("/bin/bash " + copy_on_host.string()))
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The first bytes have come.
    while (
        on_host && std::chrono::steady_clock::now() < deadline && (!fs::exists(m_part) || fs::file_size(m_part) == 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto sessions = on_host ? stallwick::remote::testing::cut_session_above(*on_host) : std::vector<pid_t> {};
    if (on_host)
        ::kill(*on_host, SIGKILL);
    copying.join();
    ASSERT_TRUE(on_host) << "the copy never began on the host";
    ASSERT_FALSE(sessions.empty()) << stallwick::remote::testing::cut_session_command_line(
        stallwick::remote::testing::cut_session_parent(*on_host));

    ASSERT_TRUE(exported);
    ASSERT_FALSE(*exported);
    EXPECT_EQ(exported->error(),
        ProviderError::unreachable("the connection to 127.0.0.1 was lost: ssh ended with code 255").maybe_made())
        << exported->error().display_text();
    EXPECT_FALSE(fs::exists(m_target));
    EXPECT_FALSE(fs::exists(m_part));
}

// The names fail for a leading '-', a length of 101, a blank, emptiness and a letter outside
// ASCII. For removal, a bare file name without its folder is turned down as well.
TEST(ScriptedImport, NamesLibvirtWouldNotTakeRunNothing)
{
    ScriptedVirsh virsh;
    LibvirtProvider provider({ {}, "qemu:///system" }, "alice", virsh.tools());
    for (const std::string& name :
        std::vector<std::string> { "-x", std::string(101, 'a'), "two words.raw", "", "Ärger.raw" }) {
        auto imported = run_async(provider.disk_import("lab", "images", "/tmp/x.raw", name));
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error(), ProviderError::invalid("not a file name libvirt takes")) << name;
        auto removed = run_async(provider.import_remove("lab", "web.qcow2"));
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), ProviderError::invalid("not a disk file of this connection"));
    }
    // Both calls must refuse before the first virsh run, so that a bad name cannot reach a command
    // line.
    EXPECT_TRUE(virsh.runs().empty());
}

// import_remove reads the document of each listed guest and deletes the volume if none names it. A
// guest that vanished between the listing and the reading is passed over; one that cannot be read
// for another reason stops the removal, because it might use the file.
TEST(ScriptedImport, RemoveKeepsAVolumeAGuestNamesAndStopsOnAnUnreadableGuest)
{
    const std::string other = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    const std::string gone = "bbbbbbbb-bbbb-cccc-dddd-eeeeeeeeeeee";
    ScriptedVirsh virsh;
    // `gone` is listed before `other`, so the guest that uses the file is found just when the scan
    // carries on past the missing one.
    virsh.answer("list --all --uuid", k_copy_web + "\n" + gone + "\n" + other + "\n\n");
    virsh.answer("dumpxml --inactive " + k_copy_web, std::string("<domain><source file='/pool/other.raw'/></domain>"));
    virsh.answer("dumpxml --inactive " + gone, std::unexpected(ProviderError::not_found("domain not found")));
    virsh.answer("dumpxml --inactive " + other, std::string("<domain><source file='/pool/in use.raw'/></domain>"));
    virsh.answer("vol-delete -- /pool/free.raw", std::string("Vol /pool/free.raw deleted\n"));
    LibvirtProvider provider({ {}, "qemu:///system" }, "alice", virsh.tools());

    // Keeping a volume that is in use counts as success, so the missing vol-delete run is what
    // tells the two results apart.
    EXPECT_TRUE(run_async(provider.import_remove("lab", "/pool/in use.raw")));
    EXPECT_FALSE(virsh.ran("vol-delete -- /pool/in use.raw"));
    EXPECT_TRUE(run_async(provider.import_remove("lab", "/pool/free.raw")));
    EXPECT_TRUE(virsh.ran("vol-delete -- /pool/free.raw"));

    // This answer replaces the earlier one for `other`. The guests before it do not name
    // maybe.raw, so the timeout is what decides: the error is handed on and nothing is deleted.
    virsh.answer("dumpxml --inactive " + other, std::unexpected(ProviderError::timeout("libvirt did not answer")));
    auto unsure = run_async(provider.import_remove("lab", "/pool/maybe.raw"));
    ASSERT_FALSE(unsure);
    EXPECT_EQ(unsure.error().kind, ProviderErrorKind::timeout);
    EXPECT_FALSE(virsh.ran("vol-delete -- /pool/maybe.raw"));
}

// A QEMU daemon with a folder pool and a stopped guest on a raw volume of known bytes.
class QemuDiskCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = LibvirtdPeer::why_unavailable())
            GTEST_SKIP() << *why;
        auto started = LibvirtdPeer::start();
        ASSERT_TRUE(started) << started.error();
        m_daemon = std::move(*started);
        auto pool = m_daemon->make_pool("swcopy");
        ASSERT_TRUE(pool) << pool.error();
        m_pool = *pool;
        // 3 << 20 is 3145728 bytes, or 3 MiB.
        m_disk = bytes_of(3 << 20);
        ASSERT_TRUE(write_file(m_pool / "source.raw", m_disk));
        // The file was written straight into the pool's folder, and libvirt does not know it as a
        // volume until the pool is refreshed.
        ASSERT_TRUE(m_daemon->virsh({ "pool-refresh", "swcopy" }));
        const auto document = fmt::format(
            "<domain type='qemu'><name>sw-copy</name><memory unit='MiB'>64</memory><os><type>hvm</type></os>"
            "<devices><disk type='file' device='disk'><driver name='qemu' type='raw'/><source file='{}'/>"
            "<target dev='vda' bus='virtio'/></disk></devices></domain>",
            (m_pool / "source.raw").string());
        // define stores the guest without starting it, which leaves it in the stopped state that
        // disk_export asks for.
        ASSERT_TRUE(m_daemon->virsh_with_document({ "define", "/dev/stdin" }, document));
        auto uuid = m_daemon->virsh({ "domuuid", "sw-copy" });
        auto host = m_daemon->virsh({ "hostname" });
        ASSERT_TRUE(uuid && host);
        // virsh ends its answers with newlines, which would otherwise become part of the node name
        // and the UUID.
        m_guest = { std::string(stallwick::text::trim_ascii_space(*host)), GuestKind::vm,
            std::string(stallwick::text::trim_ascii_space(*uuid)) };
        m_environment.unset("STALLWICK_SSH_KEYSCAN");
    }

    // The pattern repeats every 253 bytes (0, 131, 9, ...), which does not divide block sizes that
    // are powers of two. Blocks of 4096 bytes start 48 places further on in the pattern each time,
    // so neighbouring blocks that changed places would show.
    static std::string bytes_of(std::size_t size)
    {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131) % 253);
        return bytes;
    }

    // The loopback sshd and a provider that reaches the daemon through it; `fail_on` names a
    // virsh subcommand whose ssh run breaks off as a cut connection would.
    std::unique_ptr<LibvirtProvider> over_ssh(const std::string& fail_on = "nothing-fails")
    {
        auto started = LoginSshd::start();
        EXPECT_TRUE(started) << started.error();
        m_sshd = std::move(*started);
        const auto wrapper = m_folder.path() / "ssh-that-breaks";
        // The wrapper looks for `fail_on` anywhere in the ssh arguments. On a match it prints
        // ssh's phrase for a closed connection and ends with 255 without running anything; other
        // commands reach the real ssh. The default word occurs in no command. A second call
        // overwrites this file and replaces m_sshd, so a provider is good until the next call.
        EXPECT_TRUE(write_file(wrapper,
            fmt::format("#!/bin/sh\ncase \"$*\" in *\"{}\"*) echo 'Connection closed by 127.0.0.1' >&2; exit 255;; "
                        "esac\nexec '{}' \"$@\"\n",
                fail_on, m_sshd->ssh_with_key().string())));
        fs::permissions(wrapper, fs::perms::owner_all);
        m_environment.set("STALLWICK_SSH", wrapper.string());
        auto fingerprint = m_sshd->host_key_fingerprint();
        return std::make_unique<LibvirtProvider>(LibvirtHost { { .host = "127.0.0.1",
                                                                   .port = m_sshd->port(),
                                                                   .user = "root",
                                                                   .fingerprint = fingerprint.value_or(""),
                                                                   .data_dir = m_folder.path() / "data" },
                                                     LibvirtdPeer::uri() },
            "alice");
    }

    std::vector<std::string> pool_files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_pool))
            names.push_back(entry.path().filename().string());
        // A directory is listed in no particular order; sorting lets two listings be compared with
        // ==.
        std::sort(names.begin(), names.end());
        return names;
    }

    void expect_exported(LibvirtProvider& provider)
    {
        const auto target = m_folder.path() / "exported";
        auto format = run_async(provider.disk_export(m_guest, "vda", target, std::nullopt));
        ASSERT_TRUE(format) << format.error().text;
        EXPECT_EQ(*format, "raw");
        const auto copied = read_file(target);
        EXPECT_EQ(copied.size(), m_disk.size());
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of disk content;
        // the size check above gives the useful number.
        EXPECT_TRUE(copied == m_disk) << "the copy differs from the disk";
        EXPECT_FALSE(fs::exists(m_folder.path() / "exported.part"));
        fs::remove(target);
    }

    void expect_imported(LibvirtProvider& provider)
    {
        ASSERT_TRUE(write_file(m_folder.path() / "image.raw", m_disk.substr(0, 1 << 20)));
        // Both files are put in the folder without a pool-refresh by the test, so libvirt has not
        // been told of them. disk_import still has to see that image.raw and image-1.raw are taken
        // and settle on image-2.raw.
        ASSERT_TRUE(write_file(m_pool / "image.raw", "taken"));
        ASSERT_TRUE(write_file(m_pool / "image-1.raw", "taken"));
        auto imported
            = run_async(provider.disk_import(m_guest.node, "swcopy", m_folder.path() / "image.raw", "image.raw"));
        ASSERT_TRUE(imported) << imported.error().text;
        EXPECT_EQ(imported->volume, (m_pool / "image-2.raw").string());
        EXPECT_FALSE(imported->task);
        EXPECT_TRUE(read_file(m_pool / "image-2.raw") == m_disk.substr(0, 1 << 20)) << "the volume differs";

        // Taken back again: no guest names it.
        auto removed = run_async(provider.import_remove(m_guest.node, imported->volume));
        ASSERT_TRUE(removed) << removed.error().text;
        EXPECT_FALSE(fs::exists(m_pool / "image-2.raw"));
        // The guest's own disk stays.
        auto kept = run_async(provider.import_remove(m_guest.node, (m_pool / "source.raw").string()));
        ASSERT_TRUE(kept) << kept.error().text;
        EXPECT_TRUE(fs::exists(m_pool / "source.raw"));
    }

    // Members are destroyed from the bottom up, so the sshd and the daemon go before the
    // environment and the scratch folder they were used with.
    stallwick::testing::ScratchFolder m_folder;
    stallwick::testing::ScopedEnvironment m_environment;
    std::unique_ptr<LibvirtdPeer> m_daemon;
    std::unique_ptr<LoginSshd> m_sshd;
    fs::path m_pool;
    std::string m_disk;
    GuestRef m_guest;
};

TEST_F(QemuDiskCopy, CopiesOutAndInOnThisComputer)
{
    LibvirtProvider provider({ {}, LibvirtdPeer::uri() }, "alice");
    expect_exported(provider);
    expect_imported(provider);
}

TEST_F(QemuDiskCopy, CopiesOutAndInOverSsh)
{
    if (auto why = LoginSshd::why_unavailable())
        GTEST_SKIP() << *why;
    auto provider = over_ssh();
    expect_exported(*provider);
    expect_imported(*provider);
}

TEST_F(QemuDiskCopy, CopiesThatBreakOffLeaveNoHalfFileAndNoStrayVolume)
{
    if (auto why = LoginSshd::why_unavailable())
        GTEST_SKIP() << *why;
    // Taken before the first attempt; each failed import has to bring the pool's folder back to
    // exactly this list.
    const auto before = pool_files();
    ASSERT_TRUE(write_file(m_folder.path() / "image.raw", m_disk));
    // The copy breaks once at the upload and once at the path query. The wrapper fails just the
    // commands that contain the step's name, so the provider can still clean up over the same
    // route.
    for (const std::string step : { "vol-upload", "vol-path" }) { // NOLINT
        auto provider = over_ssh(step);
        auto imported
            = run_async(provider->disk_import(m_guest.node, "swcopy", m_folder.path() / "image.raw", "image.raw"));
        ASSERT_FALSE(imported) << step;
        EXPECT_EQ(imported.error().kind, ProviderErrorKind::unreachable) << imported.error().text;
        EXPECT_EQ(pool_files(), before) << "after a failed " << step;
        // The folder was compared above; this asks libvirt as well, which could still list a
        // volume whose file is gone.
        auto listed = m_daemon->virsh({ "vol-list", "swcopy" });
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->find("image"), std::string::npos) << *listed;
    }

    auto provider = over_ssh("vol-download");
    const auto target = m_folder.path() / "exported";
    // An export that breaks off must not cost the user an earlier copy. The older file keeps its
    // bytes because new ones go to the part file first.
    ASSERT_TRUE(write_file(target, "an older copy"));
    auto exported = run_async(provider->disk_export(m_guest, "vda", target, std::nullopt));
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error().kind, ProviderErrorKind::unreachable) << exported.error().text;
    EXPECT_EQ(read_file(target), "an older copy");
    EXPECT_FALSE(fs::exists(m_folder.path() / "exported.part"));
}
