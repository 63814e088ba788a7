// The libvirt provider's changes against a real QEMU daemon where libvirt's
// own behaviour decides the outcome: names beyond ASCII, a guest that is made
// but does not start, and copies that the daemon's end breaks off.

#include "libvirt/libvirt_provider.hpp"
#include "platform/text.hpp"
#include "remote/tests/login_sshd.hpp"
#include "testing/libvirtd_peer.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace stallwick::libvirt;
using namespace stallwick::remote;
using namespace stallwick::provider;
using stallwick::remote::testing::LoginSshd;
using stallwick::testing::LibvirtdPeer;
namespace fs = std::filesystem;

namespace {

class QemuProvider : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = LibvirtdPeer::why_unavailable())
            GTEST_SKIP() << *why;
        auto started = LibvirtdPeer::start();
        ASSERT_TRUE(started) << started.error();
        m_daemon = std::move(*started);
        auto host = m_daemon->virsh({ "hostname" });
        ASSERT_TRUE(host) << host.error();
        m_node = std::string(stallwick::text::trim_ascii_space(*host));
    }

    GuestRef tiny_guest(const std::string& name)
    {
        auto uuid = m_daemon->define_tiny_guest(name);
        EXPECT_TRUE(uuid) << uuid.error();
        return { m_node, GuestKind::vm, uuid.value_or("") };
    }

    static std::vector<std::string> files_in(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    template <class T> static Result<T> finish(Async<T> work) { return stallwick::testing::run(std::move(work)); }

    // A change that answered a task: the task as the provider keeps it.
    TaskInfo task_of(const Result<MaybeTask>& made)
    {
        EXPECT_TRUE(made && *made) << (made ? "no task" : made.error().text);
        auto task = finish(m_provider.task(made && *made ? **made : TaskHandle {}));
        EXPECT_TRUE(task) << task.error().text;
        return task.value_or(TaskInfo {});
    }

    // The first bytes of a file, as many as there are up to `count`.
    static std::string head_of(const fs::path& file, std::size_t count)
    {
        std::ifstream in(file, std::ios::binary);
        std::string bytes(count, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(count));
        bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        return bytes;
    }

    static std::string patterned_bytes(std::size_t size)
    {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(1 + (i * 131) % 251);
        return bytes;
    }

    // Waits, within two minutes, until the file begins with `bytes`: they have reached the host.
    static bool arrived(const fs::path& file, const std::string& bytes)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (head_of(file, bytes.size()) != bytes) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // A provider that reaches the daemon through the loopback sshd, with an ssh whose upload
    // stalls after `passed` bytes until the file `go` appears; its input then ends.
    std::unique_ptr<LibvirtProvider> over_stalling_ssh(std::size_t passed, const fs::path& go)
    {
        auto started = LoginSshd::start();
        EXPECT_TRUE(started) << started.error();
        if (!started)
            return nullptr;
        m_sshd = std::move(*started);
        const auto wrapper = m_folder.path() / "ssh-that-stalls";
        EXPECT_TRUE(stallwick::testing::write_file(wrapper,
            fmt::format("#!/bin/bash\ncase \"$*\" in *vol-upload*)\n"
                        "  exec 3< <(head -c {0}; while [ ! -e '{1}' ]; do sleep 0.05; done)\n"
                        "  relay=$!\n  '{2}' \"$@\" <&3 3<&-\n  status=$?\n  kill $relay 2>/dev/null\n"
                        "  exit $status;;\nesac\nexec '{2}' \"$@\"\n",
                passed, go.string(), m_sshd->ssh_with_key().string())));
        fs::permissions(wrapper, fs::perms::owner_all);
        m_environment.set("STALLWICK_SSH", wrapper.string());
        m_environment.unset("STALLWICK_SSH_KEYSCAN");
        auto fingerprint = m_sshd->host_key_fingerprint();
        EXPECT_TRUE(fingerprint);
        return std::make_unique<LibvirtProvider>(LibvirtHost { { .host = "127.0.0.1",
                                                                   .port = m_sshd->port(),
                                                                   .user = "root",
                                                                   .fingerprint = fingerprint.value_or(""),
                                                                   .data_dir = m_folder.path() / "data" },
                                                     LibvirtdPeer::uri() },
            "alice");
    }

    stallwick::testing::ScratchFolder m_folder;
    stallwick::testing::ScopedEnvironment m_environment;
    std::unique_ptr<LoginSshd> m_sshd;
    std::unique_ptr<LibvirtdPeer> m_daemon;
    std::string m_node;
    LibvirtProvider m_provider { { {}, LibvirtdPeer::uri() }, "alice" };
};

} // namespace

// libvirt lists such names escaped under the C locale; the free name is found among the names
// as they are, for a new disk and for a moved one.
TEST_F(QemuProvider, NamesBeyondAsciiAreSeenAsTaken)
{
    auto first_pool = m_daemon->make_pool("swvolsa");
    auto second_pool = m_daemon->make_pool("swvolsb");
    ASSERT_TRUE(first_pool && second_pool);
    const auto guest = tiny_guest("sw-Ö");
    for (int n = 0; n < 2; ++n) {
        auto added = finish(m_provider.disk_add(guest, "swvolsa", 8 << 20));
        ASSERT_TRUE(added) << added.error().text;
        EXPECT_EQ(task_of(added).state, TaskState::ok()) << n;
    }
    EXPECT_EQ(files_in(*first_pool), (std::vector<std::string> { "sw-Ö-1.qcow2", "sw-Ö.qcow2" }));

    ASSERT_TRUE(m_daemon->virsh({ "vol-create-as", "swvolsb", "sw-Ö.qcow2", "1M", "--format", "qcow2" }));
    auto moved = finish(m_provider.disk_move(guest, "vda", "swvolsb"));
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_EQ(task_of(moved).state, TaskState::ok());
    EXPECT_EQ(files_in(*first_pool), std::vector<std::string> { "sw-Ö-1.qcow2" });
    EXPECT_EQ(files_in(*second_pool), (std::vector<std::string> { "sw-Ö-1.qcow2", "sw-Ö.qcow2" }));
    auto xml = m_daemon->virsh({ "dumpxml", "--inactive", guest.id });
    ASSERT_TRUE(xml);
    EXPECT_NE(xml->find((*second_pool / "sw-Ö-1.qcow2").string()), std::string::npos) << *xml;
}

// libvirt defines the guest and makes its disk, then cannot start it on a network that is not
// running: the answer says the guest was made but not started, and both stay.
TEST_F(QemuProvider, AGuestThatDoesNotStartIsToldAsMadeButNotStarted)
{
    auto pool = m_daemon->make_pool("swnostart");
    ASSERT_TRUE(pool) << pool.error();
    ASSERT_TRUE(m_daemon->virsh_with_document(
        { "net-define", "/dev/stdin" }, "<network><name>swstopped</name><bridge name='swbr9'/></network>"));
    struct NetworkGone {
        LibvirtdPeer& daemon;
        ~NetworkGone() { (void)daemon.virsh({ "net-undefine", "swstopped" }); }
    } network_gone { *m_daemon };

    NewGuest request;
    request.node = m_node;
    request.name = "sw-nostart";
    request.cpus = 1;
    request.memory = 64 << 20;
    request.disk_store = "swnostart";
    request.disk_size = 8 << 20;
    request.network = "swstopped";
    request.start = true;
    auto made = finish(m_provider.guest_create(request));
    ASSERT_FALSE(made);
    const auto& text = made.error().text;
    EXPECT_TRUE(text.starts_with("sw-nostart was made, but starting it did not happen: ")) << text;
    EXPECT_TRUE(text.ends_with(". It has not been started; finish it on its page or delete it")) << text;
    EXPECT_NE(text.find("swstopped"), std::string::npos) << text; // libvirt's own reason

    EXPECT_TRUE(m_daemon->virsh({ "domuuid", "sw-nostart" }));
    EXPECT_EQ(files_in(*pool), std::vector<std::string> { "sw-nostart.qcow2" });
    auto tasks = finish(m_provider.tasks(10));
    ASSERT_TRUE(tasks && tasks->size() == 1);
    EXPECT_EQ(tasks->front().kind, "create");
    EXPECT_EQ(tasks->front().state, TaskState::failed(made.error().display_text()));
}

// libvirt dies while a CD image goes up: what was left under the image's name is said, with how
// to remove it, and it is never listed as a CD image, nor taken again as if it were whole.
TEST_F(QemuProvider, ACdImageCutOffByADyingDaemonIsToldAndNotListed)
{
    if (auto why = LoginSshd::why_unavailable())
        GTEST_SKIP() << *why;
    auto pool = m_daemon->make_pool("swmedia");
    ASSERT_TRUE(pool) << pool.error();
    const std::string bytes = patterned_bytes(8 << 20);
    const auto image = m_folder.path() / "big.iso";
    ASSERT_TRUE(stallwick::testing::write_file(image, bytes));
    const auto go = m_folder.path() / "go";
    auto provider = over_stalling_ssh(4 << 20, go);
    ASSERT_TRUE(provider);

    std::optional<Result<MaybeTask>> added;
    std::thread adding([&] { added = finish(provider->media_add(m_node, "swmedia", image, "big.iso")); });
    const bool reached = arrived(*pool / "big.iso", bytes.substr(0, 1 << 20));
    m_daemon->kill_daemon();
    ASSERT_TRUE(stallwick::testing::write_file(go, ""));
    adding.join();
    ASSERT_TRUE(reached) << "the image's first bytes never reached the pool";
    ASSERT_TRUE(added);
    ASSERT_FALSE(*added);
    const auto& text = added->error().text;
    EXPECT_NE(text.find(". The unfinished big.iso was left on swmedia, and is not offered as a CD image; remove both "
                        "once libvirt answers again, with: virsh vol-delete --pool swmedia big.iso; virsh vol-delete "
                        "--pool swmedia big.iso.part"),
        std::string::npos)
        << text;

    ASSERT_TRUE(m_daemon->start_daemon_again());
    (void)m_daemon->virsh({ "pool-start", "swmedia" }); // when the new daemon did not keep it started
    EXPECT_EQ(files_in(*pool), (std::vector<std::string> { "big.iso", "big.iso.part" }));
    auto listed = finish(m_provider.media());
    ASSERT_TRUE(listed) << listed.error().text;
    EXPECT_TRUE(std::none_of(listed->begin(), listed->end(), [](const Media& m) { return m.name == "big.iso"; }));
    auto offered = finish(m_provider.check_cd_image((*pool / "big.iso").string()));
    EXPECT_FALSE(offered);

    LibvirtProvider local { { {}, LibvirtdPeer::uri() }, "alice" };
    auto again = finish(local.media_add(m_node, "swmedia", image, "big.iso"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
        ProviderError::refused("an unfinished copy of big.iso is on swmedia (a copy was cut off); remove both once "
                               "libvirt answers again, with: virsh vol-delete --pool swmedia big.iso; virsh "
                               "vol-delete --pool swmedia big.iso.part"));

    // Removed as advised, the image goes up whole and is listed.
    ASSERT_TRUE(m_daemon->virsh({ "vol-delete", "--pool", "swmedia", "big.iso" }));
    ASSERT_TRUE(m_daemon->virsh({ "vol-delete", "--pool", "swmedia", "big.iso.part" }));
    auto whole = finish(local.media_add(m_node, "swmedia", image, "big.iso"));
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(files_in(*pool), std::vector<std::string> { "big.iso" });
    EXPECT_TRUE(stallwick::testing::read_file(*pool / "big.iso") == bytes);
    listed = finish(local.media());
    ASSERT_TRUE(listed) << listed.error().text;
    EXPECT_TRUE(std::any_of(listed->begin(), listed->end(),
        [&](const Media& m) { return m.name == "big.iso" && m.id == (*pool / "big.iso").string(); }));
}

// libvirt dies while it copies a guest's disk for a clone: the answer names the copy that may be
// left, its pool and how to remove it, and that is what the daemon shows when it is back.
TEST_F(QemuProvider, ACloneCutOffByADyingDaemonNamesTheCopyItLeft)
{
    auto pool = m_daemon->make_pool("swclone");
    ASSERT_TRUE(pool) << pool.error();
    // Big enough that copying it takes longer than noticing that the copy began.
    ASSERT_TRUE(stallwick::testing::write_file(*pool / "sw-src.raw", patterned_bytes(256 << 20)));
    ASSERT_TRUE(m_daemon->virsh({ "pool-refresh", "swclone" }));
    const auto document
        = fmt::format("<domain type='qemu'><name>sw-src</name><memory unit='MiB'>64</memory><os><type>hvm</type></os>"
                      "<devices><disk type='file' device='disk'><driver name='qemu' type='raw'/><source file='{}'/>"
                      "<target dev='vda' bus='virtio'/></disk></devices></domain>",
            (*pool / "sw-src.raw").string());
    ASSERT_TRUE(m_daemon->virsh_with_document({ "define", "/dev/stdin" }, document));
    auto uuid = m_daemon->virsh({ "domuuid", "sw-src" });
    ASSERT_TRUE(uuid);
    const GuestRef source { m_node, GuestKind::vm, std::string(stallwick::text::trim_ascii_space(*uuid)) };

    std::optional<Result<MaybeTask>> cloned;
    std::thread cloning([&] { cloned = finish(m_provider.guest_clone(source, { .name = "sw-dst" })); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!fs::exists(*pool / "sw-dst-vda.raw") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    m_daemon->kill_daemon();
    cloning.join();
    ASSERT_TRUE(fs::exists(*pool / "sw-dst-vda.raw")) << "the copy never began";
    ASSERT_TRUE(cloned);
    ASSERT_FALSE(*cloned);
    EXPECT_NE(cloned->error().text.find(
                  ". Left on the host, as libvirt could not be asked to remove it: disk vda's copy sw-dst-vda.raw on "
                  "the pool swclone; remove it once libvirt answers again, with: virsh vol-delete --pool swclone "
                  "sw-dst-vda.raw"),
        std::string::npos)
        << cloned->error().text;

    ASSERT_TRUE(m_daemon->start_daemon_again());
    (void)m_daemon->virsh({ "pool-start", "swclone" }); // when the new daemon did not keep it started
    ASSERT_TRUE(m_daemon->virsh({ "pool-refresh", "swclone" }));
    EXPECT_FALSE(m_daemon->virsh({ "domuuid", "sw-dst" }));
    // Removed as the answer says, the clone is made on a second try.
    ASSERT_TRUE(m_daemon->virsh({ "vol-delete", "--pool", "swclone", "sw-dst-vda.raw" }));
    auto again = finish(m_provider.guest_clone(source, { .name = "sw-dst" }));
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(files_in(*pool), (std::vector<std::string> { "sw-dst-vda.raw", "sw-src.raw" }));
}
