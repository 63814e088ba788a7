// `copy-to` between a Proxmox VE connection and the demo lab, end to end: off the
// HTTPS stand-in, whose disks are read out over a loopback sshd with a stand-in
// storage tool, into the lab; and from the lab into the stand-in, whose upload,
// new guest and removal of the passed-through image are checked as they come.
// A copy that fails half-way leaves nothing behind on this computer, and what it
// sent to the other side is removed again.

#include "cli/tests/e2e_run.hpp"
#include "proxmox/tests/fake_api_server.hpp"
#include "proxmox/tests/fake_change_routes.hpp"
#include "proxmox/tests/fixture_files.hpp"
#include "proxmox/tests/pvesm_host.hpp"
#include "proxmox/tests/tls_peers.hpp"
#include "testing/peer_process.hpp"
#include "testing/secret_service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

namespace stallwick::cli::testing {
namespace {

namespace fs = std::filesystem;
namespace peers = stallwick::proxmox::test_peers;
using stallwick::proxmox::testing::ExpectedChange;
using stallwick::proxmox::testing::fake_upid;
using stallwick::proxmox::testing::FakeApiOptions;
using stallwick::proxmox::testing::FakeApiServer;
using stallwick::proxmox::testing::FakeChangeRoutes;
using stallwick::proxmox::testing::PvesmHost;

// Two disks of guest 101 (db, stopped): 3 MiB with a run of zeros inside, and 4 KiB.
std::string patterned(std::size_t size, unsigned seed)
{
    std::string disk(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        disk[i] = static_cast<char>((i * seed) % 251 + 1);
    if (size > (2u << 20))
        std::fill(disk.begin() + (1u << 20), disk.begin() + (2u << 20), '\0');
    return disk;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return lines;
}

class PveCopies : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_made = std::make_unique<peers::LoopbackCertificate>(); }
    static void TearDownTestSuite() { s_made.reset(); }

    void SetUp() override
    {
        if (auto why = stallwick::testing::SecretServicePeer::why_unavailable())
            GTEST_SKIP() << *why;
        if (auto why = PvesmHost::why_unavailable())
            GTEST_SKIP() << *why;
        m_qemu_img = stallwick::testing::program_on_path("qemu-img");
        if (!m_qemu_img)
            GTEST_SKIP() << "qemu-img is not installed (package qemu-utils)";
        ASSERT_TRUE(s_made->certificate) << s_made->certificate.error();
        auto keyring = stallwick::testing::SecretServicePeer::start();
        ASSERT_TRUE(keyring) << keyring.error();
        m_keyring = std::move(*keyring);
        auto host = PvesmHost::start();
        ASSERT_TRUE(host) << host.error();
        m_host = std::move(*host);
        m_host->add_disk("local-lvm:vm-101-disk-0", m_disks[0]);
        m_host->add_disk("local-lvm:vm-101-disk-1", m_disks[1]);
        m_host->add_disk("local-lvm:vm-101-dropped", patterned(3u << 20, 11));

        // qemu-img, watched on its way: each command it ran, and a copy of each image it read.
        const fs::path tools = m_home.folder() / "tools";
        fs::create_directories(tools);
        ASSERT_TRUE(stallwick::testing::write_file(tools / "qemu-img",
            fmt::format("#!/bin/sh\necho \"$@\" >> '{0}/ran'\n"
                        "[ \"$1\" = convert ] && cp \"$6\" \"{0}/read-$(basename \"$6\")\"\n"
                        "exec '{1}' \"$@\"\n",
                tools.string(), m_qemu_img->string())));
        fs::permissions(tools / "qemu-img", fs::perms::owner_all);
        m_home.add_demo_connections();
    }

    // The stand-in, its guest 101 configured as `config` says.
    void start_server(const std::string& config)
    {
        FakeApiOptions options;
        options.fixtures = stallwick::proxmox::testing::three_host_cluster();
        options.fixtures["GET /nodes/pve1/qemu/101/status/current"] = "copy_vm101_status.json";
        options.fixtures["GET /nodes/pve1/qemu/101/config"] = config;
        options.fixtures["GET /nodes/pve1/qemu/101/config?current=1"] = config;
        options.fixtures["GET /nodes/pve1/qemu/101/pending"] = "empty_list.json";
        options.routes = m_routes;
        auto server = FakeApiServer::start(*s_made->certificate, options);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        expect_run(m_home,
            { { "connections", "add", "pve", "--provider", "proxmox", "--host", "127.0.0.1", "--port",
                  std::to_string(m_server->port()), "--user", "root@pam", "--fingerprint",
                  s_made->certificate->fingerprint, "--writable" },
                0, "Saved \"pve\" (changes allowed).\n", "" },
            cli_options(std::string("pw\n")));
    }

    CliOptions cli_options(std::optional<std::string> input = std::nullopt) const
    {
        CliOptions options;
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = m_keyring->bus_address();
        options.environment["STALLWICK_SSH"] = m_host->ssh_program().string();
        options.environment["PATH"] = (m_home.folder() / "tools").string() + ":" + std::getenv("PATH");
        options.input = std::move(input);
        return options;
    }

    CliRun cli(const std::vector<std::string>& args) const { return m_home.run(args, cli_options()); }

    fs::path tools() const { return m_home.folder() / "tools"; }

    // What is left in the folders copies pass through.
    std::vector<std::string> left_in_transfer() const
    {
        std::vector<std::string> left;
        const fs::path transfer = m_home.folder() / "xdg-data" / "stallwick" / "transfer";
        if (fs::exists(transfer))
            for (const auto& entry : fs::recursive_directory_iterator(transfer))
                left.push_back(entry.path().lexically_relative(transfer).string());
        return left;
    }

    // The audit lines of the copy on `connection`, outcome by outcome.
    std::vector<std::string> copy_outcomes(const std::string& connection, const std::string& operation) const
    {
        std::vector<std::string> outcomes;
        for (const auto& line : lines_of(read_file(m_home.data_dir() / "audit.log"))) {
            const auto entry = nlohmann::json::parse(line);
            if (entry["connection"] == connection && entry["operation"] == operation)
                outcomes.push_back(entry["outcome"]);
        }
        return outcomes;
    }

    std::string upload_task_of(const std::string& file_name, const fs::path& bytes)
    {
        const std::string upid = fake_upid("pve1", "imgcopy", file_name);
        m_routes->expect_upload({ "/nodes/pve1/storage/local/upload", { { "content", "import" } }, file_name, bytes,
            nlohmann::json(upid) });
        m_routes->add_task({ "pve1", upid, 1, std::nullopt });
        return upid;
    }

    // What the lab's practice disk goes up as: its plain bytes turned into qcow2, as qemu-img
    // turns every raw disk for a server that takes qcow2.
    fs::path practice_as_sent()
    {
        const fs::path raw = m_home.folder() / "practice.raw";
        const fs::path qcow2 = m_home.folder() / "practice.qcow2";
        EXPECT_TRUE(stallwick::testing::write_file(raw, "a practice disk"));
        auto converted = stallwick::testing::run_program(
            { m_qemu_img->string(), "convert", "-f", "raw", "-O", "qcow2", raw.string(), qcow2.string() });
        EXPECT_TRUE(converted) << converted.error();
        return qcow2;
    }

    static inline std::unique_ptr<peers::LoopbackCertificate> s_made;
    const std::string m_disks[2] = { patterned(3u << 20, 7), patterned(4096, 13) };
    CliHome m_home;
    std::optional<fs::path> m_qemu_img;
    std::unique_ptr<stallwick::testing::SecretServicePeer> m_keyring;
    std::unique_ptr<PvesmHost> m_host;
    std::shared_ptr<FakeChangeRoutes> m_routes = std::make_shared<FakeChangeRoutes>();
    std::unique_ptr<FakeApiServer> m_server;
};

// Both disks are read out over ssh, reach this computer byte for byte (qemu-img turns each
// raw image into qcow2 for the lab), and become the lab's new guest; the Proxmox side is
// only read.
TEST_F(PveCopies, FromProxmoxToTheLab)
{
    start_server("copy_vm101_config.json");
    const auto run = cli({ "copy-to", "pve", "db", "lab", "--name", "db-copy", "--store", "local", "--node", "alpha" });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("Made guest ")) << run.out;
    EXPECT_TRUE(run.out.ends_with(" on lab. The original on pve is as it was.\n")) << run.out;
    EXPECT_EQ(lines_of(run.err),
        (std::vector<std::string> { "Copying db: reading disk 1 of 2 from pve…",
            "Copying db: sending disk 1 of 2 to lab…", "Copying db: reading disk 2 of 2 from pve…",
            "Copying db: sending disk 2 of 2 to lab…", "Copying db: making db-copy on lab…" }));

    EXPECT_EQ(
        m_host->calls(), "export local-lvm:vm-101-disk-0 raw+size -\nexport local-lvm:vm-101-disk-1 raw+size -\n");
    EXPECT_TRUE(read_file(tools() / "read-disk-1") == m_disks[0]) << "disk 1 differs";
    EXPECT_TRUE(read_file(tools() / "read-disk-2") == m_disks[1]) << "disk 2 differs";
    EXPECT_EQ(lines_of(read_file(tools() / "ran")).size(), 2u) << read_file(tools() / "ran");

    EXPECT_EQ(copy_outcomes("lab", "copy of db from pve"), (std::vector<std::string> { "asked", "ok" }));
    EXPECT_EQ(left_in_transfer(), std::vector<std::string> {});
    EXPECT_EQ(m_routes->problems(), std::vector<std::string> {}) << "the source was changed";
}

// The second disk's connection drops half-way: the copy fails with ssh's account of it,
// no guest is made, and nothing of either disk stays on this computer.
TEST_F(PveCopies, AConnectionDroppedHalfWayLeavesNothingBehind)
{
    start_server("copy_vm101_dropped_config.json");
    const auto run = cli({ "copy-to", "pve", "db", "lab", "--name", "db-copy", "--store", "local", "--node", "alpha" });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const auto err = lines_of(run.err);
    ASSERT_EQ(err.size(), 4u) << run.err;
    EXPECT_EQ(err[2], "Copying db: reading disk 2 of 2 from pve…");
    EXPECT_TRUE(err[3].starts_with("stallwick-cli: the server refused: disk scsi1 could not be read out: ")) << err[3];

    EXPECT_EQ(
        m_host->calls(), "export local-lvm:vm-101-disk-0 raw+size -\nexport local-lvm:vm-101-dropped raw+size -\n");
    // Only the whole first disk was ever handed on.
    EXPECT_EQ(lines_of(read_file(tools() / "ran")).size(), 1u) << read_file(tools() / "ran");
    const auto outcomes = copy_outcomes("lab", "copy of db from pve");
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0], "asked");
    EXPECT_TRUE(outcomes[1].starts_with("failed: the server refused: disk scsi1 could not be read out: "))
        << outcomes[1];
    EXPECT_EQ(left_in_transfer(), std::vector<std::string> {});
}

const std::string k_image_volume = "local%3Aimport%2Fstallwick-102-1.qcow2";

// The lab's disk goes up as import content (compared byte for byte as it arrives), the new
// guest is made from it with the server's next free id, each task is followed to its end,
// and the image passed through is removed again.
TEST_F(PveCopies, FromTheLabToProxmox)
{
    start_server("copy_vm101_config.json");
    const fs::path practice = practice_as_sent();
    const std::string upload = upload_task_of("stallwick-102-1.qcow2", practice);
    const std::string create = fake_upid("pve1", "qmcreate", "102");
    m_routes->expect({ "POST", "/nodes/pve1/qemu",
        { { "vmid", "102" }, { "name", "database-copy" }, { "sockets", "1" }, { "cores", "2" },
            { "cpu", "x86-64-v2-AES" }, { "memory", "8192" }, { "ostype", "l26" }, { "scsihw", "virtio-scsi-single" },
            { "scsi0", "local-lvm:0,import-from=local:import/stallwick-102-1.qcow2" },
            { "net0", "virtio,bridge=vmbr0" }, { "boot", "order=scsi0;net0" },
            { "description", "Copied from database on lab by Stallwick." } },
        nlohmann::json(create) });
    m_routes->add_task({ "pve1", create, 2, std::nullopt });
    m_routes->expect({ "DELETE", "/nodes/pve1/storage/local/content/" + k_image_volume, {}, nullptr });

    const auto run = cli({ "copy-to", "lab", "database", "pve", "--name", "database-copy", "--store", "local-lvm",
        "--import-store", "local", "--node", "pve1", "--network", "vmbr0" });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Made guest 102 on pve. The original on lab is as it was.\n");
    EXPECT_EQ(lines_of(run.err),
        (std::vector<std::string> { "Copying database: reading disk 1 of 1 from lab…",
            "Copying database: sending disk 1 of 1 to pve…", "Copying database: making database-copy on pve…" }));
    const auto uploads = m_routes->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].matched) << uploads[0].problem;
    EXPECT_EQ(m_routes->polls(upload), 2);
    EXPECT_EQ(m_routes->polls(create), 3);
    EXPECT_EQ(m_routes->problems(), std::vector<std::string> {});
    EXPECT_EQ(m_routes->missing(), std::vector<std::string> {});

    // The copy's own lines, and those of the new guest's change on the way.
    EXPECT_EQ(copy_outcomes("pve", "copy of database from lab"), (std::vector<std::string> { "asked", "ok" }));
    const auto log = read_file(m_home.data_dir() / "audit.log");
    EXPECT_NE(log.find("\"connection\":\"pve\",\"target\":\"new guest database-copy on pve1\""), std::string::npos)
        << log;
    EXPECT_EQ(left_in_transfer(), std::vector<std::string> {});
}

// The server fails to make the guest after the image went up: the image is removed again,
// the copy reports the server's words, and nothing stays on this computer.
TEST_F(PveCopies, AGuestTheServerCannotMakeTakesItsImageAway)
{
    start_server("copy_vm101_config.json");
    const fs::path practice = practice_as_sent();
    upload_task_of("stallwick-102-1.qcow2", practice);
    const std::string create = fake_upid("pve1", "qmcreate", "102");
    m_routes->expect({ "POST", "/nodes/pve1/qemu",
        { { "vmid", "102" }, { "name", "database-copy" }, { "sockets", "1" }, { "cores", "2" },
            { "cpu", "x86-64-v2-AES" }, { "memory", "8192" }, { "ostype", "l26" }, { "scsihw", "virtio-scsi-single" },
            { "scsi0", "local-lvm:0,import-from=local:import/stallwick-102-1.qcow2" }, { "boot", "order=scsi0" },
            { "description", "Copied from database on lab by Stallwick." } },
        nlohmann::json(create) });
    m_routes->add_task({ "pve1", create, 1, "unable to create VM 102 - no space left on device" });
    const std::string removal = fake_upid("pve1", "imgdel", "102");
    m_routes->expect({ "DELETE", "/nodes/pve1/storage/local/content/" + k_image_volume, {}, nlohmann::json(removal) });
    m_routes->add_task({ "pve1", removal, 1, std::nullopt });

    const auto run = cli({ "copy-to", "lab", "database", "pve", "--name", "database-copy", "--store", "local-lvm",
        "--import-store", "local", "--node", "pve1" });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.ends_with("stallwick-cli: the other side could not make the guest: unable to create VM 102 - "
                                  "no space left on device\n"))
        << run.err;
    EXPECT_EQ(m_routes->polls(removal), 2) << "the removal was followed to its end";
    EXPECT_EQ(m_routes->problems(), std::vector<std::string> {});
    EXPECT_EQ(m_routes->missing(), std::vector<std::string> {});
    EXPECT_EQ(copy_outcomes("pve", "copy of database from lab"),
        (std::vector<std::string> { "asked",
            "failed: the other side could not make the guest: unable to create VM 102 - no space left on device" }));
    EXPECT_EQ(left_in_transfer(), std::vector<std::string> {});
}

} // namespace
} // namespace stallwick::cli::testing
