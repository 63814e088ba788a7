// The libvirt provider's changes against a real QEMU daemon where libvirt's
// own behaviour decides the outcome: names beyond ASCII, a guest that is made
// but does not start, and copies that the daemon's end breaks off.

#include "libvirt/libvirt_provider.hpp"
#include "platform/text.hpp"
#include "testing/libvirtd_peer.hpp"
#include "testing/run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace stallwick::libvirt;
using namespace stallwick::provider;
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

    std::unique_ptr<LibvirtdPeer> m_daemon;
    std::string m_node;
    LibvirtProvider m_provider { { .uri = LibvirtdPeer::uri() }, "alice" };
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
