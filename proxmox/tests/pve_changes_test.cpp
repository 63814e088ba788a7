// The Proxmox VE provider's changes against the local HTTPS stand-in: what
// each refuses before sending anything, and the changes whose requests
// depend on what the server answered first.

#include "proxmox/fingerprint.hpp"
#include "proxmox/pve_provider.hpp"
#include "proxmox/tests/fake_api_server.hpp"
#include "proxmox/tests/fake_change_routes.hpp"

#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace stallwick::proxmox;
using namespace stallwick::proxmox::testing;
using namespace stallwick::provider;
using stallwick::testing::run;

// The two guests are on different nodes and of different kinds, so a request built for the wrong
// one has a different path.
const GuestRef k_vm { "pve1", GuestKind::vm, "100" };
const GuestRef k_ct { "pve2", GuestKind::container, "200" };

// A test first registers the requests it expects, with their answers, then calls the provider, and
// ends with expect_all_came(). The routes are shared with the server, which lets a test add more
// after the server has started.
class PveChanges : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_made = std::make_unique<test_peers::LoopbackCertificate>(); }
    static void TearDownTestSuite() { s_made.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(s_made->certificate) << s_made->certificate.error();
        FakeApiOptions options;
        // Hands over the shared pointer, not a copy of the routes, so expectations added later in
        // the test reach the running server.
        options.routes = m_routes;
        auto server = FakeApiServer::start(*s_made->certificate, options);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        // The client needs the port of the started server, so it comes second. The provider then
        // takes ownership of it.
        auto client = ProxmoxClient::create("127.0.0.1", m_server->port(), ApiToken { "ops@pve!ci=secret" },
            parse_fingerprint(s_made->certificate->fingerprint), ApiFlavour::proxmox_ve);
        ASSERT_TRUE(client) << client.error().text;
        m_provider = std::make_unique<ProxmoxVeProvider>(std::move(*client));
    }

    // A read answered once with `data`.
    void answer(std::string target, nlohmann::json data)
    {
        m_routes->expect({ "GET", std::move(target), {}, std::move(data) });
    }
    // Registers one request with the fields it must carry. `data` is null unless given, which
    // stands for a change the server completes without naming a task.
    void expect(std::string method, std::string target, Fields fields, nlohmann::json data = nullptr)
    {
        m_routes->expect({ std::move(method), std::move(target), std::move(fields), std::move(data) });
    }
    void expect_all_came()
    {
        // Compared with an empty list instead of testing empty(), so that a failure prints the
        // entries themselves.
        EXPECT_EQ(m_routes->problems(), std::vector<std::string> {});
        EXPECT_EQ(m_routes->missing(), std::vector<std::string> {});
    }

    static inline std::unique_ptr<test_peers::LoopbackCertificate> s_made;
    std::shared_ptr<FakeChangeRoutes> m_routes = std::make_shared<FakeChangeRoutes>();
    std::unique_ptr<FakeApiServer> m_server;
    std::unique_ptr<ProxmoxVeProvider> m_provider;
};

// Drops the value and keeps only the error, so calls with different result types fit the one
// function type used in the table of refusals.
template <class T> std::expected<void, ProviderError> change_outcome(const Result<T>& result)
{
    if (!result)
        return std::unexpected(result.error());
    return {};
}

// Each case breaks a rule the provider can check by itself. Where a call breaks two rules, the
// expected error also fixes which one is checked first.
TEST_F(PveChanges, RefusalsThatSendNothing)
{
    ProxmoxVeProvider& p = *m_provider;
    struct Case {
        std::string name;
        // The call is stored and made later in the loop, so that it runs under its own trace name.
        // The lambdas capture locals by reference, which works because the table is used up before
        // those locals go out of scope.
        std::function<std::expected<void, ProviderError>()> call;
        ProviderError error;
    };
    // An underscore is not accepted in a node name. This guest is used with DeleteDisks::keep,
    // which is refused as well; the same call on k_vm shows the disk refusal that the node error
    // hides here.
    const GuestRef bad_node { "pve_1", GuestKind::vm, "100" };
    const BackupRef backup { "local", "pve1", "local:backup/vzdump-qemu-100.vma.zst" };
    // The other fields set here are ordinary ones, so the storage name, which starts with a digit,
    // is what the call is refused for.
    NewGuest half;
    half.node = "pve1";
    half.name = "n1";
    half.memory = k_gib;
    half.disk_store = "9store";
    half.disk_size = 8 * k_gib;
    const Case cases[] = {
        { "reset of a container", [&] { return change_outcome(run(p.power(k_ct, PowerAction::reset))); },
            ProviderError::unsupported("reset of a container") },
        // The name rule comes before the memory rule.
        { "snapshot name",
            [&] {
                return change_outcome(run(p.snapshot_create(k_ct, { "1st", std::nullopt, true })));
            },
            ProviderError::invalid(
                "\"1st\" cannot be a snapshot name: use letters, digits, - and _, starting with a letter") },
        { "memory of a container",
            [&] {
                // The same request with a valid name gets past the name rule and reaches the
                // refusal of memory for a container.
                return change_outcome(run(p.snapshot_create(k_ct, { "s1", std::nullopt, true })));
            },
            ProviderError::unsupported("a snapshot with memory of a container") },
        { "no such snapshot", [&] { return change_outcome(run(p.snapshot_delete(k_vm, "1abc"))); },
            ProviderError::not_found("snapshot \"1abc\"") },
        { "snapshot with a slash", [&] { return change_outcome(run(p.snapshot_rollback(k_vm, "a/../b"))); },
            ProviderError::not_found("snapshot \"a/../b\"") },
        { "new guest's store", [&] { return change_outcome(run(p.guest_create(half))); },
            ProviderError::not_found("storage \"9store\"") },
        { "bad node before kept disks",
            [&] { return change_outcome(run(p.guest_delete(bad_node, DeleteDisks::keep))); },
            ProviderError::not_found("node \"pve_1\"") },
        { "kept disks", [&] { return change_outcome(run(p.guest_delete(k_vm, DeleteDisks::keep))); },
            ProviderError::unsupported("keeping the disks of a deleted guest on Proxmox (it removes a guest's own "
                                       "disks with it; detach them on the server first)") },
        { "boot order of a container",
            [&] {
                // Only the boot order is set. The message covers the kind of CPU as well, because
                // a container has neither.
                GuestEdit edit;
                edit.boot = std::vector<std::string> { "rootfs" };
                return change_outcome(run(p.guest_edit(k_ct, edit)));
            },
            ProviderError::unsupported("a kind of CPU or a start-up order for a container (it has neither)") },
        { "clone id",
            [&] {
                // "12" is a number but lies below 100, the lowest guest id.
                return change_outcome(run(p.guest_clone(k_vm, { "copy", "12" })));
            },
            ProviderError::invalid("a guest id is a number from 100 up") },
        { "half a GiB", [&] { return change_outcome(run(p.disk_add(k_vm, "local", k_gib / 2))); },
            ProviderError::invalid("Proxmox makes disks in whole GiB") },
        { "disk store", [&] { return change_outcome(run(p.disk_add(k_vm, "../x", k_gib))); },
            ProviderError::not_found("storage \"../x\"") },
        { "root disk", [&] { return change_outcome(run(p.disk_remove(k_ct, "rootfs", DeleteVolume::keep))); },
            ProviderError::refused("a container cannot be without its root disk") },
        { "disk slot", [&] { return change_outcome(run(p.disk_grow(k_vm, "mp255", k_gib))); },
            ProviderError::not_found("disk \"mp255\"") },
        { "bridge name", [&] { return change_outcome(run(p.card_add(k_vm, "vmbr0;rm"))); },
            ProviderError::invalid("\"vmbr0;rm\" is not a bridge name") },
        { "card slot", [&] { return change_outcome(run(p.card_remove(k_vm, "net32"))); },
            ProviderError::not_found("network card \"net32\"") },
        { "CD of a container", [&] { return change_outcome(run(p.media_set(k_ct, std::nullopt))); },
            ProviderError::unsupported("a CD drive on a container") },
        { "not a CD image",
            [&] { return change_outcome(run(p.media_set(k_vm, std::string("local:iso/.hidden.iso")))); },
            ProviderError::invalid("\"local:iso/.hidden.iso\" is not a CD image on this server") },
        { "upload to ..", [&] { return change_outcome(run(p.media_add("pve1", "..", "/dev/null", "a.iso"))); },
            ProviderError::invalid("not a host, storage or file name this server takes") },
        { "upload as ..", [&] { return change_outcome(run(p.media_add("pve1", "local", "/dev/null", ".."))); },
            ProviderError::invalid("not a host, storage or file name this server takes") },
        { "upload host", [&] { return change_outcome(run(p.media_add("pve.1", "local", "/dev/null", "a.iso"))); },
            ProviderError::invalid("not a host, storage or file name this server takes") },
        { "backup store",
            [&] {
                return change_outcome(run(p.backup_create(k_vm, { "a b", BackupMode::stop, {} })));
            },
            ProviderError::not_found("storage \"a b\"") },
        { "restore id",
            [&] {
                // 99 is just below the lowest allowed id, so this case pins the boundary.
                return change_outcome(run(p.backup_restore(backup, { "pve1", "99", std::nullopt })));
            },
            ProviderError::invalid("\"99\" cannot be a guest id: use a number from 100 up") },
        { "restore of another kind",
            [&] {
                // The target id 300 is valid, so the refusal has to come from the backup's name,
                // which is that of neither a virtual machine's nor a container's backup.
                return change_outcome(run(
                    p.backup_restore({ "local", "pve1", "local:backup/notes.txt" }, { "pve1", "300", std::nullopt })));
            },
            ProviderError::unsupported("restoring a backup that is not of a virtual machine or container") },
        { "verify", [&] { return change_outcome(run(p.backup_verify(backup))); },
            ProviderError::unsupported(
                "checking a backup from Proxmox VE (connect to the Backup Server itself to check it)") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the whole result, so a call that wrongly succeeds fails here just as one with a
        // different error does.
        EXPECT_EQ(c.call(), std::unexpected(c.error));
    }
    // Checked once after all the cases: none of them, nor the creation of the client in SetUp, may
    // have sent a request.
    EXPECT_EQ(m_server->seen().size(), 0u);
}

TEST_F(PveChanges, ContainerDisksTakeTheFirstFreeMountPointAndLeaveAsUnusedVolumes)
{
    // mp0, mp1 and mp3 are taken, which leaves a gap at mp2. A provider that merely counted the
    // disks or went past the highest slot would choose mp3 or mp4.
    const nlohmann::json config = { { "hostname", "dns" }, { "rootfs", "local-lvm:subvol-200-disk-0,size=8G" },
        { "mp0", "local-lvm:subvol-200-disk-1,mp=/mnt/disk1,size=8G" },
        { "mp1", "local-lvm:subvol-200-disk-2,mp=/mnt/disk2,size=8G" },
        { "mp3", "local-lvm:subvol-200-disk-4,mp=/mnt/disk4,size=8G" } };
    const std::string path = "/nodes/pve2/lxc/200/config";
    answer(path, config);
    // The size is sent as a plain number of GiB, so 4 * k_gib becomes "4". The mount path is
    // numbered one above the slot, so mp2 gets /mnt/disk3, in line with the entries already there.
    expect("PUT", path, { { "mp2", "local-lvm:4,mp=/mnt/disk3" } });
    const auto added = run(m_provider->disk_add(k_ct, "local-lvm", 4 * k_gib));
    ASSERT_TRUE(added) << added.error().text;
    // The server answered with null, so there is no task to wait for.
    EXPECT_EQ(*added, std::nullopt);

    // Taken off, then its volume is found among the unused entries and deleted.
    auto after = config;
    after.erase("mp1");
    // A volume that belongs to something else. In the sorted keys of a JSON object "unused10"
    // comes before "unused2", so taking the first unused entry would delete the wrong volume; the
    // match has to be on the volume's name.
    after["unused10"] = "other:volume";
    after["unused2"] = "local-lvm:subvol-200-disk-2";
    // Removal takes four requests in this order. The first read tells which volume mp1 holds, and
    // the change then detaches it. The second read shows under which unused entry the volume now
    // appears, and the last change deletes that entry.
    answer(path, config);
    expect("PUT", path, { { "delete", "mp1" } });
    answer(path, after);
    expect("PUT", path, { { "delete", "unused2" } });
    const auto removed = run(m_provider->disk_remove(k_ct, "mp1", DeleteVolume::remove));
    ASSERT_TRUE(removed) << removed.error().text;

    // When the server does not list the volume, nothing is deleted and it says so.
    answer(path, config);
    expect("PUT", path, { { "delete", "mp3" } });
    // The second read gives the old configuration again, with no unused entry at all. The disk has
    // been detached by then, so the error has to say both that and that the volume was not
    // deleted.
    answer(path, config);
    const auto lost = run(m_provider->disk_remove(k_ct, "mp3", DeleteVolume::remove));
    EXPECT_EQ(lost,
        std::unexpected(ProviderError::bad_answer(
            "mp3 was taken off, but the server does not list its volume as unused, so nothing was deleted")));
    expect_all_came();
}

TEST_F(PveChanges, MovesAndEditsBuildOnWhatTheServerSays)
{
    // Each value here is used by a later step: the flags after the CPU model must survive an edit,
    // scsi0 is the disk that moves, and net0 supplies the model for a new card.
    const nlohmann::json config
        = { { "name", "web" }, { "cpu", "host,flags=+aes" }, { "scsi0", "local-lvm:vm-100-disk-0,size=32G" },
              { "ide2", "none,media=cdrom" }, { "net0", "e1000=BC:24:11:AA:BB:01,bridge=vmbr0" } };
    // The two stores differ in `plugintype`, which decides whether a move asks for a format: "dir"
    // is file-based and "zfspool" is not.
    const nlohmann::json stores = nlohmann::json::array({
        { { "type", "storage" }, { "storage", "files" }, { "node", "pve1" }, { "plugintype", "dir" },
            { "content", "images,iso" }, { "status", "available" } },
        { { "type", "storage" }, { "storage", "fast" }, { "node", "pve1" }, { "plugintype", "zfspool" },
            { "content", "images" }, { "status", "available" } },
    });
    const std::string vm = "/nodes/pve1/qemu/100";
    const std::string upid = fake_upid("pve1", "qmmove", "100");

    // A file-based store gets the disk as qcow2; a block store in its own format.
    answer(vm + "/config", config);
    answer("/cluster/resources?type=storage", stores);
    // "delete" set to 1 makes it a move and not a copy, as the source volume is removed
    // afterwards. The task id in the answer becomes a handle together with the guest's node.
    expect("POST", vm + "/move_disk",
        { { "disk", "scsi0" }, { "storage", "files" }, { "delete", "1" }, { "format", "qcow2" } }, upid);
    EXPECT_EQ(
        run(m_provider->disk_move(k_vm, "scsi0", "files")), Result<MaybeTask>(MaybeTask(TaskHandle { "pve1", upid })));
    answer(vm + "/config", config);
    answer("/cluster/resources?type=storage", stores);
    // No format field this time. The null answer must give a success with an empty task, not an
    // error.
    expect("POST", vm + "/move_disk", { { "disk", "scsi0" }, { "storage", "fast" }, { "delete", "1" } });
    EXPECT_EQ(run(m_provider->disk_move(k_vm, "scsi0", "fast")), Result<MaybeTask>(MaybeTask {}));

    // The options after the CPU model stay; an empty description is deleted.
    GuestEdit edit;
    // Only the part before the first comma is replaced, so "host,flags=+aes" becomes
    // "x86-64-v3,flags=+aes". That is why the edit has to read the configuration before it writes.
    edit.cpu_type = "x86-64-v3";
    edit.description = "";
    edit.boot = std::vector<std::string> { "ide2", "scsi0" };
    answer(vm + "/config", config);
    // All three edits go out in a single request. The boot devices keep the order given and are
    // joined with semicolons after "order=".
    expect("PUT", vm + "/config",
        { { "delete", "description" }, { "cpu", "x86-64-v3,flags=+aes" }, { "boot", "order=ide2;scsi0" } });
    EXPECT_EQ(run(m_provider->guest_edit(k_vm, edit)), Result<MaybeTask>(MaybeTask {}));

    // A new card takes the model of the first card that has one.
    answer("/nodes", nlohmann::json::array({ { { "node", "pve1" }, { "status", "online" } } }));
    // The bridges are read from the server before the card is added, and vmbr1 is among them.
    answer("/nodes/pve1/network?type=any_bridge",
        nlohmann::json::array({ { { "iface", "vmbr1" }, { "type", "bridge" } } }));
    answer(vm + "/config", config);
    // net0 is taken, so the new card becomes net1. It copies the model e1000 but not the hardware
    // address, which belongs to the first card.
    expect("POST", vm + "/config", { { "net1", "e1000,bridge=vmbr1" } });
    EXPECT_EQ(run(m_provider->card_add(k_vm, "vmbr1")), Result<MaybeTask>(MaybeTask {}));

    // The answer to a power action must be a task.
    expect("POST", vm + "/status/start", {});
    EXPECT_EQ(run(m_provider->power(k_vm, PowerAction::start)),
        std::unexpected(ProviderError::bad_answer("expected a task id")));
    expect_all_came();
}

TEST_F(PveChanges, BackupsReadEachSharedStoreOnceAndReportTheRest)
{
    // Builds one storage entry as the cluster lists it, with `shared` as 1 or 0. A shared store
    // has an entry for each node that can reach it.
    const auto store = [](std::string name, std::string node, bool shared, bool active) {
        return nlohmann::json { { "type", "storage" }, { "storage", name }, { "node", node }, { "content", "backup" },
            { "shared", shared ? 1 : 0 }, { "status", active ? "available" : "unavailable" } };
    };
    // The same shared store appears on three nodes, next to an inactive local one and one that
    // holds no backups.
    const nlohmann::json stores = nlohmann::json::array({ store("nfs", "pve1", true, true),
        store("nfs", "pve2", true, true), store("nfs", "pve3", true, true), store("usb", "pve1", false, false),
        { { "type", "storage" }, { "storage", "iso" }, { "node", "pve1" }, { "content", "iso" },
            { "status", "available" } } });
    // An entry without a time has no "ctime" key at all, which is different from a time of zero.
    const auto backup = [](std::string id, std::optional<long> time) {
        nlohmann::json entry = { { "volid", id }, { "content", "backup" } };
        if (time)
            entry["ctime"] = *time;
        return entry;
    };
    answer("/cluster/resources?type=storage", stores);
    // The first node fails, so the provider has to try the next one. No route is registered for
    // pve3, because the store must not be read again once pve2 has answered.
    m_routes->expect({ "GET", "/nodes/pve1/storage/nfs/content?content=backup", {}, nullptr, 500, "gone" });
    // Listed as no time, 100, 300, so the expected order of 300, 100, no time can only come from
    // sorting. A backup without a time goes last.
    answer("/nodes/pve2/storage/nfs/content?content=backup",
        nlohmann::json::array({ backup("nfs:backup/vzdump-qemu-1.vma.zst", std::nullopt),
            backup("nfs:backup/vzdump-qemu-2.vma.zst", 100), backup("nfs:backup/vzdump-qemu-3.vma.zst", 300) }));
    const auto list = run(m_provider->backups(std::nullopt));
    ASSERT_TRUE(list) << list.error().text;
    std::vector<std::string> ids;
    for (const auto& b : list->backups)
        ids.push_back(b.backup.id);
    EXPECT_EQ(ids,
        (std::vector<std::string> { "nfs:backup/vzdump-qemu-3.vma.zst", "nfs:backup/vzdump-qemu-2.vma.zst",
            "nfs:backup/vzdump-qemu-1.vma.zst" }));
    // The shared store failed on pve1 but was read on pve2, so only the inactive one is reported.
    EXPECT_EQ(list->unread,
        (std::vector<StoreProblem> {
            { "usb", "pve1", "cannot reach the server: the storage is not available on this host" } }));

    // Registered again because each answer serves one request. The store "iso" exists, but its
    // content does not include backups, so asking for it by name is "not found" and not an empty
    // list.
    answer("/cluster/resources?type=storage", stores);
    EXPECT_EQ(run(m_provider->backups(std::string("iso"))),
        std::unexpected(ProviderError::not_found("a storage called \"iso\" that holds backups")));
    expect_all_came();
}

} // namespace
