// Every change of a Proxmox VE connection end to end, against the local HTTPS
// stand-in: the form each change sends (checked field by field by the
// stand-in, with the ticket and its CSRF token), the server's task followed
// to its end, the report in table and JSON form and the audit lines. Also a
// CD image of 64 MiB uploaded in bounded memory.

#include "cli/tests/e2e_run.hpp"
#include "proxmox/tests/fake_api_server.hpp"
#include "proxmox/tests/fake_change_routes.hpp"
#include "proxmox/tests/fixture_files.hpp"
#include "proxmox/tests/tls_peers.hpp"
#include "testing/secret_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

namespace stallwick::cli::testing {
namespace {

namespace peers = stallwick::proxmox::test_peers;
using stallwick::proxmox::testing::ExpectedChange;
using stallwick::proxmox::testing::ExpectedUpload;
using stallwick::proxmox::testing::fake_upid;
using stallwick::proxmox::testing::FakeApiOptions;
using stallwick::proxmox::testing::FakeApiServer;
using stallwick::proxmox::testing::FakeChangeRoutes;
using stallwick::proxmox::testing::FakeTask;
using stallwick::proxmox::testing::Fields;

// Targets are written without any API prefix. The first test cuts the node name out of them by
// position, so they have to start with "/nodes/" and a four-letter node.
const std::string k_vm = "/nodes/pve1/qemu/100";

// Each test gets a new object of this class, and with it its own home folder, keyring, expected
// changes, server and task numbers. Only the certificate is shared by the suite. A test first
// registers what the server has to receive, then runs the program, then asks m_routes what came.
class PveChangeCommands : public ::testing::Test {
protected:
    // The certificate is made once and lives until the suite is torn down, so each test's server
    // presents the same one. Whether making it worked is checked in SetUp.
    static void SetUpTestSuite() { s_made = std::make_unique<peers::LoopbackCertificate>(); }
    static void TearDownTestSuite() { s_made.reset(); }

    // The order matters: the keyring has to run before options_with is called, since that reads
    // its bus address, and the server has to listen before the connection is saved, since its port
    // goes into the command.
    void SetUp() override
    {
        // A skip or a failed assertion in SetUp keeps the test body from running, so the bodies
        // can use m_keyring and m_server without checking them.
        if (auto why = stallwick::testing::SecretServicePeer::why_unavailable())
            GTEST_SKIP() << *why;
        // The certificate is dereferenced below for the server and for the fingerprint, so a
        // failure to make it has to end the setup here.
        ASSERT_TRUE(s_made->certificate) << s_made->certificate.error();
        auto keyring = stallwick::testing::SecretServicePeer::start();
        ASSERT_TRUE(keyring) << keyring.error();
        m_keyring = std::move(*keyring);
        FakeApiOptions options;
        options.fixtures = stallwick::proxmox::testing::three_host_cluster();
        // Adds a backup list for the store "local" on pve1 to the cluster's fixtures. The key is
        // the method, a space and the target with its query.
        options.fixtures["GET /nodes/pve1/storage/local/content?content=backup"] = "c3_content_pve1_local_backup.json";
        // The server and the test hold the same routes object, so changes a test registers after
        // the server has started are still known to it.
        options.routes = m_routes;
        auto server = FakeApiServer::start(*s_made->certificate, options);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        // The connection is saved through the program itself, with the password as its input. The
        // later commands find it by the name "pve". The fingerprint is that of the suite's
        // certificate, and --writable is what the expected "(changes allowed)" answers to.
        expect_run(m_home,
            { { "connections", "add", "pve", "--provider", "proxmox", "--host", "127.0.0.1", "--port",
                  std::to_string(m_server->port()), "--user", "root@pam", "--fingerprint",
                  s_made->certificate->fingerprint, "--writable" },
                0, "Saved \"pve\" (changes allowed).\n", "" },
            options_with("pw\n"));
    }

    // Points the program at the test's own secret service instead of the session bus of whoever
    // runs the tests. Each run of the program needs these options, also when it takes no input.
    CliOptions options_with(std::optional<std::string> input = std::nullopt) const
    {
        CliOptions options;
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = m_keyring->bus_address();
        options.input = std::move(input);
        return options;
    }

    // A change answered with a task that runs for one poll, then ends as given.
    std::string with_task(ExpectedChange change, const std::string& node, const std::string& kind,
        std::optional<std::string> failure = std::nullopt)
    {
        // The counter goes up before it is used, so two tasks of the same node and kind still get
        // different ids: the first call in a test passes "1", the second "2".
        const std::string upid = fake_upid(node, kind, std::to_string(++m_tasks));
        change.data = upid;
        // The change has to carry the task id before it is moved away here. The same id goes to
        // add_task, which ties the answer to the change to the task that is followed afterwards.
        m_routes->expect(std::move(change));
        // The 1 is the number of polls that find the task running. The next poll sees its end,
        // which is why the tests expect two polls for such a task.
        m_routes->add_task({ node, upid, 1, std::move(failure) });
        return upid;
    }

    // Looks both ways: at what the server objected to and at what was registered but never
    // arrived. The lists are compared with empty ones instead of being tested for emptiness, so a
    // failure prints their entries.
    void expect_all_changes_came()
    {
        EXPECT_EQ(m_routes->problems(), std::vector<std::string> {});
        EXPECT_EQ(m_routes->missing(), std::vector<std::string> {});
    }

    static inline std::unique_ptr<peers::LoopbackCertificate> s_made;
    // Members are destroyed in reverse order, so the server goes first, while the routes, the
    // keyring and the home folder still exist.
    CliHome m_home;
    std::unique_ptr<stallwick::testing::SecretServicePeer> m_keyring;
    std::shared_ptr<FakeChangeRoutes> m_routes = std::make_shared<FakeChangeRoutes>();
    std::unique_ptr<FakeApiServer> m_server;
    // Counts the tasks of one test; the tests that build their task by hand take their number from
    // it too.
    int m_tasks = 0;
};

// The null is the data the server answers with, as for a change that is finished without a task. A
// change that starts a task gets its id put there afterwards, by with_task or by the test itself.
ExpectedChange post(std::string target, Fields fields = {})
{
    return { "POST", std::move(target), std::move(fields), nullptr };
}
ExpectedChange put(std::string target, Fields fields = {})
{
    return { "PUT", std::move(target), std::move(fields), nullptr };
}
// Takes no fields, so the deletions in these tests are expected to come with an empty form.
ExpectedChange del(std::string target)
{
    return { "DELETE", std::move(target), {}, nullptr };
}

// Each row is registered, run as a separate call of the program and checked before the next one
// starts. The audit log is read once after all rows, so its counts cover the whole table.
TEST_F(PveChangeCommands, EveryChangeSendsItsFormAndIsFollowedToItsEnd)
{
    struct Case {
        std::vector<std::string> args;
        ExpectedChange change;
        // Says how the server answers: with a task that has to be followed to its end, or with
        // null data, after which there is nothing to poll.
        enum { task, no_task } answer;
        std::string out;
        // Rows that leave this out run without input.
        std::string input = "";
    };
    // The last line of a report on an existing guest tells the state read back after the change.
    // The fixtures do not follow the changes, so it says running whatever was done. Rows that make
    // a new guest or act on a backup expect no such line.
    const std::string web_running = "pve1/vm/100 is now running.\n";
    // The rows pin how arguments become form values. Memory is sent in MiB, so 2G becomes 2048. A
    // new disk is sent in GiB, so 8G becomes "local-lvm:8", while growing to 64G sends 64 * 1024 =
    // "65536M". The boot list "net0,scsi0" becomes "order=net0;scsi0". A new guest without --id
    // gets 102. In backup notes the backslash is doubled and "{{" is split into "{ {", so that the
    // server takes the text literally and does not fill in a guest name. "100" and "web" name the
    // same guest.
    const Case cases[] = {
        { { "power", "pve", "100", "start" }, post(k_vm + "/status/start"), Case::task,
            "start on pve1/vm/100: done\n" + web_running },
        { { "power", "pve", "web", "reset", "--yes" }, post(k_vm + "/status/reset"), Case::task,
            "reset on pve1/vm/100: done\n" + web_running },
        { { "snapshots", "pve", "100", "create", "s1", "--memory", "--description", "before" },
            post(k_vm + "/snapshot", { { "snapname", "s1" }, { "description", "before" }, { "vmstate", "1" } }),
            Case::task, "snapshot create s1 on pve1/vm/100: done\n" + web_running },
        { { "snapshots", "pve", "100", "delete", "before-upgrade", "--yes" }, del(k_vm + "/snapshot/before-upgrade"),
            Case::task, "snapshot delete before-upgrade on pve1/vm/100: done\n" + web_running },
        { { "snapshots", "pve", "web", "rollback", "before-upgrade", "--yes" },
            post(k_vm + "/snapshot/before-upgrade/rollback"), Case::task,
            "snapshot rollback before-upgrade on pve1/vm/100: done\n" + web_running },
        { { "edit", "pve", "100", "--cpus", "4", "--memory", "2G", "--autostart", "off" },
            put(k_vm + "/config", { { "cores", "4" }, { "sockets", "1" }, { "memory", "2048" }, { "onboot", "0" } }),
            Case::no_task,
            "change settings: 4 cpus, memory 2.0 GiB, start with host off on pve1/vm/100: done\n" + web_running },
        { { "edit", "pve", "100", "--boot", "net0,scsi0" }, put(k_vm + "/config", { { "boot", "order=net0;scsi0" } }),
            Case::task, "change settings: start from net0, scsi0 on pve1/vm/100: done\n" + web_running },
        { { "clone", "pve", "100", "--name", "copy" },
            post(k_vm + "/clone", { { "newid", "102" }, { "name", "copy" }, { "full", "1" } }), Case::task,
            "clone as copy on pve1/vm/100: done\n" + web_running },
        { { "template", "pve", "100", "--yes" }, post(k_vm + "/template"), Case::no_task,
            "turn into a template on pve1/vm/100: done\n" + web_running },
        { { "cards", "pve", "100", "add", "--network", "vmbr1" },
            post(k_vm + "/config", { { "net1", "virtio,bridge=vmbr1" } }), Case::no_task,
            "add a network card on vmbr1 on pve1/vm/100: done\n" + web_running },
        { { "cards", "pve", "100", "remove", "net0", "--yes" }, post(k_vm + "/config", { { "delete", "net0" } }),
            Case::no_task, "remove network card net0 on pve1/vm/100: done\n" + web_running },
        { { "disks", "pve", "100", "add", "--store", "local-lvm", "--size", "8G" },
            post(k_vm + "/config", { { "scsi1", "local-lvm:8" } }), Case::task,
            "add a 8.0 GiB disk on local-lvm on pve1/vm/100: done\n" + web_running },
        { { "disks", "pve", "100", "grow", "scsi0", "--to", "64G" },
            put(k_vm + "/resize", { { "disk", "scsi0" }, { "size", "65536M" } }), Case::task,
            "grow disk scsi0 to 64.0 GiB on pve1/vm/100: done\n" + web_running },
        { { "disks", "pve", "100", "remove", "scsi0", "--yes" }, post(k_vm + "/config", { { "delete", "scsi0" } }),
            Case::no_task, "take disk scsi0 off, keeping what is on it on pve1/vm/100: done\n" + web_running },
        { { "disks", "pve", "100", "remove", "scsi0", "--delete", "--yes" },
            put(k_vm + "/unlink", { { "idlist", "scsi0" }, { "force", "1" } }), Case::task,
            "remove disk scsi0 and delete what is on it on pve1/vm/100: done\n" + web_running },
        { { "cd", "pve", "100", "insert", "local:iso/debian-12.iso" },
            put(k_vm + "/config", { { "ide2", "local:iso/debian-12.iso,media=cdrom" } }), Case::no_task,
            "put CD local:iso/debian-12.iso in on pve1/vm/100: done\n" + web_running },
        { { "cd", "pve", "100", "eject" }, put(k_vm + "/config", { { "ide2", "none,media=cdrom" } }), Case::no_task,
            "take the CD out on pve1/vm/100: done\n" + web_running },
        { { "create", "pve", "vm", "--name", "new1", "--disk", "8G", "--store", "local-lvm", "--node", "pve1", "--iso",
              "local:iso/debian-12.iso", "--network", "vmbr0", "--start" },
            post("/nodes/pve1/qemu",
                { { "vmid", "102" }, { "name", "new1" }, { "sockets", "1" }, { "cores", "1" },
                    { "cpu", "x86-64-v2-AES" }, { "memory", "1024" }, { "ostype", "l26" },
                    { "scsihw", "virtio-scsi-single" }, { "scsi0", "local-lvm:8" },
                    { "ide2", "local:iso/debian-12.iso,media=cdrom" }, { "net0", "virtio,bridge=vmbr0" },
                    { "boot", "order=scsi0;ide2;net0" }, { "start", "1" } }),
            Case::task,
            "create vm (1 cpus, 1.0 GiB memory, 8.0 GiB disk on local-lvm) (new guest new1 on pve1): done\n" },
        { { "create", "pve", "ct", "--name", "ct1", "--disk", "8G", "--store", "local-lvm", "--node", "pve2",
              "--memory", "256M", "--template", "local:vztmpl/alpine-3.19.tar.xz", "--id", "250" },
            post("/nodes/pve2/lxc",
                { { "vmid", "250" }, { "hostname", "ct1" }, { "ostemplate", "local:vztmpl/alpine-3.19.tar.xz" },
                    { "cores", "1" }, { "memory", "256" }, { "swap", "256" }, { "rootfs", "local-lvm:8" },
                    { "unprivileged", "1" }, { "password", "root pw&=" } }),
            Case::task,
            "create container (1 cpus, 256.0 MiB memory, 8.0 GiB disk on local-lvm) (new guest ct1 on pve2): done\n",
            "root pw&=\n" },
        { { "backups", "pve", "create", "100", "--to", "local", "--notes", "a\\b {{guestname}}" },
            post("/nodes/pve1/vzdump",
                { { "vmid", "100" }, { "storage", "local" }, { "mode", "snapshot" }, { "compress", "zstd" },
                    { "notes-template", "a\\\\b { {guestname}}" } }),
            Case::task, "backup to local (snapshot) on pve1/vm/100: done\n" + web_running },
        { { "backups", "pve", "protect", "local:backup/vzdump-lxc-200-2023_11_14-22_16_40.tar.zst" },
            put("/nodes/pve1/storage/local/content/local%3Abackup%2Fvzdump-lxc-200-2023_11_14-22_16_40.tar.zst",
                { { "protected", "1" } }),
            Case::no_task,
            "backup protect (backup local:backup/vzdump-lxc-200-2023_11_14-22_16_40.tar.zst in local): done\n" },
        { { "backups", "pve", "delete", "local:backup/vzdump-lxc-200-2023_11_14-22_16_40.tar.zst", "--yes" },
            del("/nodes/pve1/storage/local/content/local%3Abackup%2Fvzdump-lxc-200-2023_11_14-22_16_40.tar.zst"),
            Case::task,
            "backup delete (backup local:backup/vzdump-lxc-200-2023_11_14-22_16_40.tar.zst in local): done\n" },
        { { "backups", "pve", "restore", "local:backup/vzdump-lxc-200-2023_11_14-22_16_40.tar.zst", "--node", "pve2",
              "--as", "260" },
            post("/nodes/pve2/lxc",
                { { "vmid", "260" }, { "unique", "1" },
                    { "ostemplate", "local:backup/vzdump-lxc-200-2023_11_14-22_16_40.tar.zst" }, { "restore", "1" } }),
            Case::task,
            "restore of backup local:backup/vzdump-lxc-200-2023_11_14-22_16_40.tar.zst in local (new guest 260 on "
            "pve2): done\n" },
        { { "backups", "pve", "restore", "local:backup/vzdump-qemu-100-2023_11_14-22_15_00.vma.zst" },
            post("/nodes/pve1/qemu",
                { { "vmid", "102" }, { "unique", "1" },
                    { "archive", "local:backup/vzdump-qemu-100-2023_11_14-22_15_00.vma.zst" } }),
            Case::task,
            "restore of backup local:backup/vzdump-qemu-100-2023_11_14-22_15_00.vma.zst in local (new guest 102 on "
            "pve1): done\n" },
    };
    // The rows share one server and one home, yet do not build on each other: the clone, the new
    // machine and the restored one all get id 102, because the fixtures never learn of the guests
    // made before.
    for (const auto& c : cases) {
        // Names the command in each failure below, which would otherwise only point into the loop.
        SCOPED_TRACE(joined(c.args));
        const auto& change = c.change;
        // "/nodes/" is seven characters long and the node names here have four, so
        // "/nodes/pve2/lxc" gives "pve2". A row with a longer node name would be cut short.
        const std::string node = change.target.substr(7, 4);
        std::optional<std::string> upid;
        // The change has to be registered before the program runs, because the server checks the
        // request as it comes in.
        if (c.answer == Case::task)
            upid = with_task(change, node, "change");
        else
            m_routes->expect(change);
        // Only the new container's row has input, its root password. The space, "&" and "=" in it
        // have to survive the encoding of the form, and the newline that ends the input must not
        // reach the password field.
        expect_run(
            m_home, { c.args, 0, c.out, "" }, options_with(c.input.empty() ? std::nullopt : std::optional(c.input)));
        if (upid) {
            EXPECT_EQ(m_routes->polls(*upid), 2) << "the task was asked about once while running, once at its end";
        }
        // Checked inside the loop, so that a wrong or absent request is reported with the command
        // that caused it and not after later rows have run.
        expect_all_changes_came();
    }

    // Every change left two audit lines, asked and ok.
    const auto log = read_file(m_home.data_dir() / "audit.log");
    // Both counts have to equal the number of rows exactly, so neither the "connections add" of
    // SetUp nor a read may leave a line with one of these outcomes.
    std::size_t asked = 0;
    std::size_t ok = 0;
    // The search goes on one character after the start of the last match; without that step it
    // would find the same line forever.
    for (std::size_t at = 0; (at = log.find("\"outcome\":\"asked\"", at)) != std::string::npos; ++at)
        ++asked;
    for (std::size_t at = 0; (at = log.find("\"outcome\":\"ok\"", at)) != std::string::npos; ++at)
        ++ok;
    EXPECT_EQ(asked, std::size(cases)) << log;
    EXPECT_EQ(ok, std::size(cases)) << log;
    // The log is searched as text, so this also fixes the order of the three fields and that they
    // stand next to each other.
    EXPECT_NE(log.find("\"connection\":\"pve\",\"target\":\"pve1/vm/100\",\"operation\":\"start\""), std::string::npos)
        << log;
}

TEST_F(PveChangeCommands, JsonReportsHoldTheFollowedTask)
{
    // The guest is called by its name "web" below, while the change has to go to id 100.
    const std::string upid = with_task(post(k_vm + "/status/shutdown"), "pve1", "qmshutdown");
    const auto run = m_home.run({ "-o", "json", "power", "pve", "web", "shutdown" }, options_with());
    ASSERT_EQ(run.status, 0) << run.err;
    // Parsing fails on anything besides one JSON document, so this also shows that no table lines
    // are mixed into the output.
    const auto answer = nlohmann::json::parse(run.out);
    EXPECT_EQ(answer["task"]["id"], upid);
    EXPECT_EQ(answer["task"]["node"], "pve1");
    EXPECT_EQ(answer["task"]["state"]["state"], "ok");
    // The name given on the command line comes back as node, kind and id, with the id as a string.
    EXPECT_EQ(answer["guest"]["guest"], nlohmann::json::parse(R"({"node": "pve1", "kind": "vm", "id": "100"})"));

    // A change the server finishes without a task reports the runner's own record.
    m_routes->expect(post(k_vm + "/config", { { "delete", "net0" } }));
    const auto card = m_home.run({ "-o", "json", "cards", "pve", "100", "remove", "net0", "--yes" }, options_with());
    ASSERT_EQ(card.status, 0) << card.err;
    const auto record = nlohmann::json::parse(card.out);
    EXPECT_EQ(record["task"]["id"], "");
    EXPECT_EQ(record["task"]["state"]["state"], "ok");
    expect_all_changes_came();
}

TEST_F(PveChangeCommands, AFailedTaskAndTheRefusalsBeforeAnyChange)
{
    // The task ends with this message instead of success. It has to turn up in four places: the
    // report, the error output, the audit line and, as status 1, the exit status.
    with_task(post(k_vm + "/status/stop"), "pve1", "qmstop", "command 'qm stop' failed");
    const auto failed = m_home.run({ "power", "pve", "100", "stop", "--yes" }, options_with());
    EXPECT_EQ(failed.status, 1);
    // The guest is read again after a failed change too, so the report still ends with its state.
    EXPECT_EQ(failed.out, "stop on pve1/vm/100: failed: command 'qm stop' failed\npve1/vm/100 is now running.\n");
    EXPECT_EQ(failed.err, "stallwick-cli: the server refused: command 'qm stop' failed\n");
    const auto log = read_file(m_home.data_dir() / "audit.log");
    EXPECT_NE(log.find("\"outcome\":\"failed: command 'qm stop' failed\""), std::string::npos) << log;

    // Each is refused from what was read, and nothing is changed.
    const Expected refusals[] = {
        { { "power", "pve", "dns", "reset", "--yes" }, 1, "",
            "stallwick-cli: reset of a container is not supported on this connection\n" },
        { { "disks", "pve", "100", "move", "scsi0", "--to", "local" }, 1, "",
            "stallwick-cli: storage \"local\" does not take virtual machine disks\n" },
        { { "disks", "pve", "100", "grow", "scsi0", "--to", "32G" }, 1, "",
            "stallwick-cli: scsi0 is 32.0 GiB already; a disk can only be made bigger\n" },
        { { "disks", "pve", "100", "remove", "ide2", "--yes" }, 1, "",
            "stallwick-cli: the server refused: ide2 is the CD drive, not a disk\n" },
        { { "cards", "pve", "100", "add", "--network", "vmbr9" }, 1, "",
            "stallwick-cli: not found: bridge \"vmbr9\" on pve1\n" },
        { { "edit", "pve", "100", "--boot", "scsi0,floppy" }, 1, "",
            "stallwick-cli: the guest has no device called \"floppy\" to start from\n" },
        { { "media", "pve", "--add", (m_home.folder() / "debian-12.iso").string(), "--store", "local", "--node",
              "pve1" },
            1, "", "stallwick-cli: the server refused: debian-12.iso is already on local\n" },
        { { "backups", "pve", "verify", "local:backup/vzdump-lxc-200-2023_11_14-22_16_40.tar.zst" }, 1, "",
            "stallwick-cli: checking a backup from Proxmox VE (connect to the Backup Server itself to check it) is not "
            "supported on this connection\n" },
    };
    // The program gets a real file to add, so the refusal comes from the name being on the store
    // already and not from a file that cannot be read. The temporary stream is closed at the end
    // of this statement, before the program runs.
    std::ofstream(m_home.folder() / "debian-12.iso") << "already there";
    // No change is registered for these commands. The disk is refused at 32G because it has
    // exactly that size: growing needs a size above the present one, not an equal one.
    for (const auto& c : refusals)
        expect_run(m_home, c, options_with());
    expect_all_changes_came();
}

// A disk moves to another store of its host that takes disks, as the storage list read
// at that moment says; to a file-based store it goes as qcow2. Table and JSON alike
// follow the server's task to its end.
TEST_F(PveChangeCommands, ADiskMovesToAnotherStoreOfItsHost)
{
    // Adds a store "fast" to the fixture's list. Its content includes "images", which is what lets
    // it take disks, and its type "dir" makes it file-based. Its sizes are in bytes: 100 GiB in
    // all, 1 GiB used.
    auto storages = stallwick::proxmox::testing::fixture_data("c3_resources_storage.json");
    storages.push_back({ { "type", "storage" }, { "storage", "fast" }, { "node", "pve1" }, { "status", "available" },
        { "plugintype", "dir" }, { "content", "images,iso" }, { "shared", 0 }, { "maxdisk", 107374182400 },
        { "disk", 1073741824 } });
    // Registers the two requests of one move, the reading of the store list and the change itself.
    // It is called before each run, since each run has to send both.
    const auto expect_move = [&] {
        // The list is registered as an expected request, so a run that decided from something
        // other than a new reading of it would leave this one missing.
        m_routes->expect({ "GET", "/cluster/resources?type=storage", {}, storages });
        return with_task(post(k_vm + "/move_disk",
                             { { "disk", "scsi0" }, { "storage", "fast" }, { "delete", "1" }, { "format", "qcow2" } }),
            "pve1", "qmmove");
    };

    // The two calls get different task ids, so the polls of each run can be counted separately.
    const std::string first = expect_move();
    expect_run(m_home,
        { { "disks", "pve", "100", "move", "scsi0", "--to", "fast" }, 0,
            "move disk scsi0 to fast on pve1/vm/100: done\npve1/vm/100 is now running.\n", "" },
        options_with());
    EXPECT_EQ(m_routes->polls(first), 2);
    expect_all_changes_came();

    const std::string second = expect_move();
    // The same move again, this time with the guest given by name; the form has to be the same as
    // for "100".
    const auto run
        = m_home.run({ "-o", "json", "disks", "pve", "web", "move", "scsi0", "--to", "fast" }, options_with());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto answer = nlohmann::json::parse(run.out);
    EXPECT_EQ(answer["task"]["id"], second);
    EXPECT_EQ(answer["task"]["state"]["state"], "ok");
    EXPECT_EQ(m_routes->polls(second), 2);
    expect_all_changes_came();

    const auto log = read_file(m_home.data_dir() / "audit.log");
    std::size_t moves = 0;
    for (std::size_t at = 0;
         (at = log.find("\"operation\":\"move disk scsi0 to fast\",\"outcome\":\"ok\"", at)) != std::string::npos; ++at)
        ++moves;
    // One line for the table run and one for the JSON run: the output form makes no difference to
    // the audit.
    EXPECT_EQ(moves, 2u) << log;
}

// The file goes out in pieces as it is read, so sending 64 MiB takes about
// as much memory as sending a few bytes.
TEST_F(PveChangeCommands, ACdImageOf64MiBIsUploadedInBoundedMemory)
{
    const auto small = m_home.folder() / "small.iso";
    const auto big = m_home.folder() / "big.iso";
    std::ofstream(small, std::ios::binary) << "a few bytes";
    {
        // The stream lives in its own block, so the file is written out completely and closed
        // before it is uploaded.
        std::ofstream out(big, std::ios::binary);
        // 1 << 20 bytes are 1 MiB; written 64 times, they make a file of 67108864 bytes without
        // holding it in the test's memory.
        std::string piece(1 << 20, '\0');
        for (int mib = 0; mib < 64; ++mib) {
            // Each piece is shifted by its number, so no two are alike: piece 0 starts with the
            // bytes 0, 31, 62 and piece 1 with 1, 32, 63. Pieces lost, repeated or swapped on the
            // way would therefore change the content.
            for (std::size_t i = 0; i < piece.size(); ++i)
                piece[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(mib)) & 0xff);
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
    }
    // Filled in the order of the loop: index 0 is the small file, index 1 the big one. The
    // comparison at the end relies on that order.
    long peak[2] = {};
    int n = 0;
    for (const auto& file : { small, big }) {
        const std::string name = file.filename().string();
        // The file name serves as the distinguishing part of the id here, so the two uploads get
        // different tasks without the counter.
        const std::string upid = fake_upid("pve1", "imgcopy", name);
        m_routes->expect_upload({ "/nodes/pve1/storage/local/upload", { { "content", "iso" } }, name, file, upid });
        m_routes->add_task({ "pve1", upid, 1, std::nullopt });
        // Options already set in the environment are kept and the new one is appended after a
        // colon, so other sanitizer settings of the test run still apply to the program.
        auto options = options_with();
        // Under AddressSanitizer freed memory is held back for a while to catch
        // late uses; without that hold the peak is what is really in use.
        if (const char* asan = std::getenv("ASAN_OPTIONS"))
            options.environment["ASAN_OPTIONS"] = std::string(asan) + ":quarantine_size_mb=0";
        else
            options.environment["ASAN_OPTIONS"] = "quarantine_size_mb=0";
        const auto run
            = m_home.run({ "media", "pve", "--add", file.string(), "--store", "local", "--node", "pve1" }, options);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "add CD image " + name + " (storage local on pve1): done\n");
        EXPECT_EQ(m_routes->polls(upid), 2);
        peak[n++] = run.peak_resident_kib;
    }
    const auto uploads = m_routes->uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_TRUE(uploads[0].matched) << uploads[0].problem;
    EXPECT_TRUE(uploads[1].matched) << uploads[1].problem;
    // The request also carries the form field and the separators of its parts, so more bytes
    // arrive than the 67108864 of the file alone.
    EXPECT_GT(uploads[1].received, 64u << 20);
    // The small run shows what the program needs anyway, and subtracting it leaves what the size
    // of the file adds. The limit is 16 MiB, in KiB like the peaks; holding the whole image in
    // memory would add about 64 MiB.
    EXPECT_LT(peak[1] - peak[0], 16 * 1024) << "small: " << peak[0] << " KiB, 64 MiB: " << peak[1] << " KiB";
    expect_all_changes_came();
}

// Once the server took a change, a status read that fails (an error page, a broken answer) says
// that the change was sent and may still be running, with its task, as the audit does.
TEST_F(PveChangeCommands, AChangeWhoseTaskCannotBeReadMayStillBeRunning)
{
    // Built by hand because with_task has no way to give a task a broken status answer.
    const std::string upid = fake_upid("pve1", "qmstart", std::to_string(++m_tasks));
    ExpectedChange start = post(k_vm + "/status/start");
    start.data = upid;
    m_routes->expect(start);
    // The change itself is accepted and answered with the task id; it is the question about the
    // task that gets status 500 and an HTML page instead of JSON.
    m_routes->add_task({ "pve1", upid, 1, std::nullopt,
        stallwick::proxmox::testing::FakeAnswer { 500, "<html><body>Internal Server Error</body></html>" } });
    const auto cut = m_home.run({ "power", "pve", "100", "start" }, options_with());
    EXPECT_EQ(cut.status, 1) << cut.err;
    // Only this ending is fixed. What comes before it depends on how the failed read is worded, so
    // the test checks the beginning and the end separately.
    const std::string sent = "; the change was sent and may still be running (task " + upid + ")";
    EXPECT_TRUE(cut.err.starts_with("stallwick-cli: ")) << cut.err;
    EXPECT_TRUE(cut.err.ends_with(sent + "\n")) << cut.err;
    // "stallwick-cli: " is 15 characters long and the newline at the end is one more, so 16 less
    // than the whole length leaves just the message.
    const std::string told = cut.err.substr(15, cut.err.size() - 16);
    const auto log = read_file(m_home.data_dir() / "audit.log");
    // The audit line has to hold the same message the user saw, word for word, and calls the
    // outcome unknown instead of failed.
    EXPECT_NE(log.find("\"operation\":\"start\",\"outcome\":\"outcome unknown: " + told + "\""), std::string::npos)
        << log;
    expect_all_changes_came();
}

// A first stop while the change's task runs on the server ends the wait at once: the program
// says that the change was sent and may still be made, names its task, and audits so.
TEST_F(PveChangeCommands, AStopWhileTheTaskRunsSaysTheChangeMayStillBeMade)
{
    const std::string upid = fake_upid("pve1", "qmstart", std::to_string(++m_tasks));
    ExpectedChange start = post(k_vm + "/status/start");
    start.data = upid;
    m_routes->expect(start);
    // 1 << 20 is 1048576 polls of a running task, far more than this test waits for, so only the
    // stop can end the wait.
    m_routes->add_task({ "pve1", upid, 1 << 20, std::nullopt });
    CliOptions options = options_with();
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    // Holds the stop back until the task has been polled twice. By then the server has taken the
    // change and the program is waiting, which is the state this test is about.
    options.interrupt_when = [&](const CliRun&) {
        if (m_routes->polls(upid) < 2)
            return false;
        // Taken just before the stop is asked for, so the time measured below contains the whole
        // reaction of the program.
        stopped_at = std::chrono::steady_clock::now();
        return true;
    };
    const auto stopped = m_home.run({ "power", "pve", "100", "start" }, options);
    const auto ended_at = std::chrono::steady_clock::now();
    // Has to come before the time is dereferenced below; it is empty if the program ended before
    // the second poll.
    ASSERT_TRUE(stopped_at) << "the task was never followed: " << stopped.err;
    // The program has to end by the signal itself and not with an ordinary exit status, so that
    // its caller can tell that it was interrupted.
    EXPECT_EQ(stopped.signal, SIGINT) << stopped.err;
    // Without the stop the wait goes on for the change's whole time limit.
    EXPECT_LT(ended_at - *stopped_at, std::chrono::seconds(5));
    // The same sentence is expected on the error output and in the audit line, so a change of its
    // wording has to reach both.
    const std::string told = "stopped while waiting for start on pve1/vm/100; the change was sent and may still be "
                             "made on the host (task "
        + upid + ")";
    EXPECT_EQ(stopped.err, "stallwick-cli: " + told + "\n");
    const auto log = read_file(m_home.data_dir() / "audit.log");
    EXPECT_NE(log.find("\"operation\":\"start\",\"outcome\":\"outcome unknown: " + told + "\""), std::string::npos)
        << log;
}

} // namespace
} // namespace stallwick::cli::testing
