// A Proxmox VE connection end to end: its certificate's fingerprint is asked,
// it is saved with that fingerprint and a secret in the keyring, and the read
// commands, history among them, answer from a local HTTPS stand-in of a
// three-host cluster.

#include "cli/tests/e2e_run.hpp"
#include "proxmox/tests/fake_api_server.hpp"
#include "proxmox/tests/fixture_files.hpp"
#include "proxmox/tests/tls_peers.hpp"
#include "testing/peer_process.hpp"
#include "testing/secret_service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace stallwick::cli::testing {
namespace {

namespace peers = stallwick::proxmox::test_peers;
using stallwick::proxmox::testing::FakeApiOptions;
using stallwick::proxmox::testing::FakeApiServer;

// The two certificates are made once and only read afterwards, so the whole suite shares them.
// Home, keyring and server are new for each test, which lets a test count the server's seen()
// requests from zero. A test saves a connection first, with its secret going to the keyring, and
// then runs commands that read both back.
class ProxmoxCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_folder = std::make_unique<stallwick::testing::ScratchFolder>("stallwick-e2e-pve");
        // Both certificates are valid for the same names, localhost and 127.0.0.1. A refusal in
        // the tests therefore comes from the fingerprint or the signing authority, never from a
        // host name that does not match.
        auto made = peers::make_certificate(s_folder->path(), "server", "DNS:localhost,IP:127.0.0.1");
        auto other = peers::make_certificate(s_folder->path(), "other", "DNS:localhost,IP:127.0.0.1");
        // Either both certificates are kept or neither is, so checking s_certificate in SetUp
        // covers s_other too. If both fail, the first one's error is reported.
        if (made && other) {
            s_certificate = *made;
            s_other = *other;
        } else {
            s_failure = made ? other.error() : made.error();
        }
    }
    static void TearDownTestSuite() { s_folder.reset(); }

    void SetUp() override
    {
        // Where no secret service can run, the test is skipped with the reason instead of failing.
        // A skip or a failed assertion in SetUp also keeps gtest from running the test body, so
        // the bodies may use m_keyring and m_server without checking them for null.
        if (auto why = stallwick::testing::SecretServicePeer::why_unavailable())
            GTEST_SKIP() << *why;
        ASSERT_TRUE(s_certificate) << s_failure;
        auto keyring = stallwick::testing::SecretServicePeer::start();
        ASSERT_TRUE(keyring) << keyring.error();
        m_keyring = std::move(*keyring);
        FakeApiOptions options;
        options.fixtures = stallwick::proxmox::testing::three_host_cluster();
        auto server = FakeApiServer::start(*s_certificate, options);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        // The port is known only once the server has started, and it is kept as text because it is
        // used as a command-line argument.
        m_port = std::to_string(m_server->port());
    }

    // Points the run at this test's own bus, so that secrets are stored in and read from the test
    // keyring and not the one of the desktop session. It dereferences m_keyring, so it can be
    // called only after SetUp has succeeded.
    CliOptions with_keyring(std::optional<std::string> input = std::nullopt) const
    {
        CliOptions options;
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = m_keyring->bus_address();
        options.input = std::move(input);
        return options;
    }

    // Saves the connection `name` to the stand-in, signing in as `user` with `secret`.
    void save(const std::string& name, const std::string& user, const std::string& secret,
        const std::optional<std::string>& fingerprint) const
    {
        // The secret is not among the arguments; it goes in on standard input, ended by a newline.
        std::vector<std::string> args = { "connections", "add", name, "--provider", "proxmox", "--host", "127.0.0.1",
            "--port", m_port, "--user", user };
        // Without a fingerprint the connection is saved all the same, with nothing pinned. The
        // "nopin" case depends on that.
        if (fingerprint) {
            args.push_back("--fingerprint");
            args.push_back(*fingerprint);
        }
        // Saving does not contact the server: a wrong password is saved with status 0, and the
        // request counts in the tests below include nothing for it. A wrong secret or fingerprint
        // shows only at the first read.
        expect_run(m_home, { args, 0, "Saved \"" + name + "\" (read-only).\n", "" }, with_keyring(secret + "\n"));
    }

    CliRun run(const std::vector<std::string>& args) const { return m_home.run(args, with_keyring()); }

    // These belong to the suite, not to one test: they are filled before the first test and must
    // not be changed by a test, since the later ones would see it.
    static inline std::unique_ptr<stallwick::testing::ScratchFolder> s_folder;
    static inline std::optional<peers::TestCertificate> s_certificate;
    static inline std::optional<peers::TestCertificate> s_other;
    static inline std::string s_failure;
    CliHome m_home;
    std::unique_ptr<stallwick::testing::SecretServicePeer> m_keyring;
    std::unique_ptr<FakeApiServer> m_server;
    std::string m_port;
};

// Shared by the password and the token test, since both ways of signing in must give the same
// list. A dash marks a value that is not known or does not apply, as for the guest on the offline
// pve4. A guest without tags ends its row after UP, with no padding behind it.
const std::string k_pve_guest_table
    = "ID   KIND       NAME             NODE  STATE     CPUS  CPU   MEMORY                 DISK      UP     TAGS\n"
      "100  vm         web              pve1  running   2     7.0%  1.6 GiB / 4.0 GiB      32.0 GiB  1d 0h  prod,web\n"
      "101  vm         db               pve1  stopped   4     -     - / 8.0 GiB            32.0 GiB  -\n"
      "200  container  dns              pve2  running   1     1.0%  100.0 MiB / 512.0 MiB  8.0 GiB   2h 0m\n"
      "300  vm         far              pve4  unknown   -     -     - / 1.0 GiB            -         -\n"
      "900  vm         debian-template  pve3  template  2     -     - / 2.0 GiB            10.0 GiB  -\n";

// Checks that the run succeeded silently before reading its output. These are EXPECT checks
// because ASSERT can be used only in functions returning void. With exceptions turned off, text
// that is not JSON gives a discarded value rather than a parse error thrown from here.
nlohmann::json parsed(const CliRun& run)
{
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return nlohmann::json::parse(run.out, nullptr, false);
}

TEST_F(ProxmoxCommands, FingerprintThenSaveThenEveryReadWithAPassword)
{
    // The fingerprint goes to standard output and the advice to standard error, so a script can
    // capture the fingerprint alone. No connection and no keyring is needed yet, which is why no
    // options are passed.
    expect_run(m_home,
        { { "connections", "fingerprint", "127.0.0.1", "--port", m_port }, 0, s_certificate->fingerprint + "\n",
            "Check this against the server's own screen (Proxmox: node > Certificates) before you trust it.\n" });
    // The probe asked once, without signing in.
    ASSERT_EQ(m_server->seen().size(), 1u);
    EXPECT_EQ(m_server->seen()[0].target, "/api2/json/version");
    save("pve", "root@pam", "pw", s_certificate->fingerprint);

    // The readable form of the answers, which the JSON checks below repeat with raw values. For
    // pve1 the uptime 93784 s is one day (86400 s) and 7384 s, shown as "1d 2h" with the rest
    // dropped; 34359738368 bytes divided by 2^30 is 32.0 GiB. Tasks come newest first, with times
    // in UTC: 1700000200 is 22:16:40. The info table tells a right the login lacks ("no") from
    // something the program cannot do yet ("not yet").
    const Expected tables[] = {
        { { "info", "pve" }, 0,
            "Proxmox VE 8.2.4\n"
            "Signed in as: root@pam\n"
            "Changes: off (read-only connection)\n"
            "CAN IT      ANSWER\n"
            "inventory   yes\n"
            "containers  yes\n"
            "power       yes\n"
            "snapshots   no (this login does not have VM.Snapshot)\n"
            "storage     yes\n"
            "tasks       yes\n"
            "console     yes\n"
            "backup      no (this login does not have VM.Backup)\n"
            "migration   not yet (Stallwick does not do this yet)\n"
            "metrics     yes\n"
            "create      no (this login does not have VM.Allocate)\n"
            "hardware    no (this login does not have VM.Config.Options)\n",
            "" },
        { { "nodes", "pve" }, 0,
            "NODE  STATUS   CPUS  CPU    MEMORY              UP\n"
            "pve1  online   8     12.5%  8.0 GiB / 32.0 GiB  1d 2h\n"
            "pve2  online   4     50.0%  4.0 GiB / 16.0 GiB  1h 0m\n"
            "pve3  online   4     0.0%   1.0 GiB / 16.0 GiB  1m 0s\n"
            "pve4  offline  4     -      - / 16.0 GiB        -\n",
            "" },
        // Each online host's own lists win over the cluster list; the offline
        // host's guest is what the cluster list says.
        { { "guests", "pve" }, 0, k_pve_guest_table, "" },
        { { "storage", "pve" }, 0,
            "STORAGE    NODE  TYPE     STATE          USED       TOTAL      SHARED  HOLDS\n"
            "local      pve1  dir      available      20.0 GiB   100.0 GiB  no      iso,vztmpl,backup\n"
            "local-lvm  pve1  lvmthin  available      100.0 GiB  500.0 GiB  no      images,rootdir\n"
            "nfs        pve2  nfs      available      512.0 GiB  1.0 TiB    yes     iso\n"
            "local      pve3  dir      not available  -          -          -       iso\n",
            "" },
        { { "networks", "pve" }, 0,
            "NETWORK  NODE  KIND    STATE  NOTE\n"
            "vmbr0    pve1  bridge  up     192.168.1.10/24, LAN\n"
            "vmbr1    pve1  bridge  up     guests only\n"
            "vmbr0    pve2  bridge  up     192.168.1.10/24, LAN\n"
            "vmbr1    pve2  bridge  up     guests only\n"
            "vmbr0    pve3  bridge  up     192.168.1.10/24, LAN\n"
            "vmbr1    pve3  bridge  up     guests only\n",
            "" },
        // By host, then by name byte for byte: "alpine-" comes before "alpine.".
        { { "media", "pve" }, 0,
            "KIND      NODE  SIZE       ID\n"
            "template  pve1  3.0 MiB    local:vztmpl/alpine-3.19.tar.xz\n"
            "CD image  pve1  198.0 MiB  local:iso/alpine.iso\n"
            "CD image  pve1  632.0 MiB  local:iso/debian-12.iso\n"
            "CD image  pve2  5.0 GiB    nfs:iso/windows.iso\n",
            "" },
        { { "tasks", "pve" }, 0,
            "STARTED              NODE  TASK        TARGET  USER        RESULT\n"
            "2023-11-14 22:18:20  pve3  vncproxy    900     root@pam    still running\n"
            "2023-11-14 22:16:40  pve1  qmshutdown  101     ops@pve!ci  failed: command failed\n"
            "2023-11-14 22:15:00  pve2  vzdump      200     root@pam    done\n"
            "2023-11-14 22:13:20  pve1  qmstart     100     root@pam    done\n",
            "" },
        { { "config", "pve", "web" }, 0,
            "SETTING  VALUE\n"
            "boot     order=scsi0;ide2;net0\n"
            "cores    2\n"
            "ide2     none,media=cdrom\n"
            "memory   4096\n"
            "name     web\n"
            "net0     virtio=BC:24:11:AA:BB:01,bridge=vmbr0\n"
            "onboot   1\n"
            "ostype   l26\n"
            "scsi0    local-lvm:vm-100-disk-0,size=32G\n"
            "sockets  1\n"
            "\n"
            "Waiting for the next restart:\n"
            "SETTING  NEW VALUE\n"
            "memory   8192\n"
            "net1     (to be removed)\n",
            "" },
        { { "snapshots", "pve", "100" }, 0,
            "SNAPSHOT        TAKEN                AFTER           MEMORY  DESCRIPTION\n"
            "before-upgrade  2023-11-14 22:15:00  -               yes     -\n"
            "after-upgrade   2023-11-14 22:21:40  before-upgrade  -       all well\n",
            "" },
    };
    // Each case is a separate run that finds the password in the keyring again, so each one also
    // signs in anew; the count at the end of the test builds on that.
    for (const auto& c : tables)
        expect_run(m_home, c, with_keyring());

    const auto info = parsed(run({ "-o", "json", "info", "pve" }));
    EXPECT_EQ(info["server"],
        nlohmann::json::parse(
            R"({"provider": "proxmox", "product": "Proxmox VE", "version": "8.2.4", "identity": "root@pam"})"));
    EXPECT_EQ(info["read_only"], true);
    // The capabilities are a list of pairs in the order of the table's rows, so index 3 is
    // "snapshots". The size is asserted before indexing because reading past the end of a const
    // JSON array is undefined.
    ASSERT_EQ(info["capabilities"].size(), 12u);
    EXPECT_EQ(info["capabilities"][3],
        nlohmann::json::parse(
            R"(["snapshots", {"support": "restricted", "reason": "this login does not have VM.Snapshot"}])"));

    const auto nodes = parsed(run({ "-o", "json", "nodes", "pve" }));
    ASSERT_EQ(nodes.size(), 4u);
    // The whole object is compared, so a field added, dropped or renamed in the output breaks this
    // check, while the order of the keys does not matter. Processor use is a fraction here: 0.125
    // is the table's 12.5%.
    EXPECT_EQ(
        nodes[0], nlohmann::json::parse(R"({"name": "pve1", "status": "online", "cpu_count": 8, "cpu_usage": 0.125,
            "mem_used": 8589934592, "mem_total": 34359738368, "uptime": 93784})"));
    EXPECT_EQ(nodes[3]["status"], "offline");
    // An unknown value is null and not 0, so a reader can tell an offline host from one that uses
    // no memory.
    EXPECT_EQ(nodes[3]["mem_used"], nullptr);

    const auto guests = parsed(run({ "-o", "json", "guests", "pve" }));
    ASSERT_EQ(guests.size(), 5u);
    // Memory in use is given to the byte: 1717986918 is 1.6 × 2^30 with the fraction dropped. The
    // traffic and disk rates the table has no columns for are present here as null.
    EXPECT_EQ(guests[0], nlohmann::json::parse(R"({"guest": {"node": "pve1", "kind": "vm", "id": "100"}, "name": "web",
            "state": {"state": "running"}, "is_template": false, "cpu_count": 2, "cpu_usage": 0.07,
            "mem_used": 1717986918, "mem_max": 4294967296, "disk_max": 34359738368, "net_in": null,
            "net_out": null, "disk_read": null, "disk_write": null, "uptime": 86400, "tags": ["prod", "web"],
            "lock": null})"));
    EXPECT_EQ(guests[2]["guest"], nlohmann::json::parse(R"({"node": "pve2", "kind": "container", "id": "200"})"));
    EXPECT_EQ(guests[4]["is_template"], true);

    const auto storage = parsed(run({ "-o", "json", "storage", "pve" }));
    ASSERT_EQ(storage.size(), 4u);
    // For the store that is not available, "shared" is null as well, not false: it is unknown,
    // which the table shows as a dash.
    EXPECT_EQ(storage[3], nlohmann::json::parse(R"({"name": "local", "node": "pve3", "kind": "dir", "content": ["iso"],
            "active": false, "shared": null, "total": null, "used": null})"));

    const auto networks = parsed(run({ "-o", "json", "networks", "pve" }));
    // Two bridges on each of the three online hosts make six; the offline pve4 adds none.
    ASSERT_EQ(networks.size(), 6u);
    EXPECT_EQ(networks[1],
        nlohmann::json::parse(
            R"({"name": "vmbr1", "node": "pve1", "kind": "bridge", "active": true, "note": "guests only"})"));

    const auto media = parsed(run({ "-o", "json", "media", "pve" }));
    ASSERT_EQ(media.size(), 4u);
    // Store and name are taken out of the id: in "local:vztmpl/alpine-3.19.tar.xz" the store
    // stands before the colon and the name after the slash. The size 3145728 is the table's 3.0
    // MiB.
    EXPECT_EQ(media[0], nlohmann::json::parse(R"({"kind": "template", "node": "pve1", "store": "local",
            "id": "local:vztmpl/alpine-3.19.tar.xz", "name": "alpine-3.19.tar.xz", "size": 3145728})"));

    // The limit holds for the merged list, not for each host: the two newest tasks are on pve3 and
    // pve1, and the two older ones are cut off.
    const auto tasks = parsed(run({ "-o", "json", "tasks", "pve", "--limit", "2" }));
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(
        tasks[1], nlohmann::json::parse(R"({"id": "UPID:pve1:00001A2D:0000C0E0:65000200:qmshutdown:101:ops@pve!ci:",
            "node": "pve1", "kind": "qmshutdown", "target": "101", "user": "ops@pve!ci", "started": 1700000200,
            "ended": 1700000260, "state": {"state": "failed", "detail": "command failed"}})"));

    // The guest is given by id here and by name in the table case; both must lead to the same one.
    // For the snapshots it is the other way round.
    const auto config = parsed(run({ "-o", "json", "config", "pve", "100" }));
    EXPECT_EQ(config["guest"], nlohmann::json::parse(R"({"node": "pve1", "kind": "vm", "id": "100"})"));
    EXPECT_EQ(config["settings"].size(), 10u);
    // The raw string needs its own delimiter because the text contains a closing parenthesis
    // followed by a quote, in "(to be removed)", which would end a plain raw literal there.
    EXPECT_EQ(config["pending"], nlohmann::json::parse(R"json([["memory", "8192"], ["net1", "(to be removed)"]])json"));

    const auto snapshots = parsed(run({ "-o", "json", "snapshots", "pve", "web" }));
    // A snapshot's missing description, parent or memory flag is null. The second entry names the
    // first as its parent, which the table shows in its AFTER column.
    EXPECT_EQ(snapshots, nlohmann::json::parse(R"([
            {"name": "before-upgrade", "description": null, "time": 1700000100, "parent": null,
             "includes_memory": true},
            {"name": "after-upgrade", "description": "all well", "time": 1700000500, "parent": "before-upgrade",
             "includes_memory": null}])"));

    // Every request but the sign-ins carried the ticket, and no GET a CSRF token.
    int sign_ins = 0;
    // One copy is taken so that both iterators below come from the same vector. The loop starts at
    // the second entry because the first is the fingerprint probe, checked above, which was sent
    // before any sign-in and so had no ticket.
    const auto seen = m_server->seen();
    for (const auto& request : std::vector(seen.begin() + 1, seen.end())) {
        SCOPED_TRACE(request.method + " " + request.target);
        // A sign-in is what fetches the ticket, so it cannot carry one itself; it is counted and
        // left out of the header checks.
        if (request.target == "/api2/json/access/ticket") {
            ++sign_ins;
            continue;
        }
        EXPECT_EQ(request.method, "GET");
        EXPECT_TRUE(request.headers.contains("cookie"));
        EXPECT_FALSE(request.headers.contains("csrfpreventiontoken"));
        EXPECT_FALSE(request.headers.contains("authorization"));
    }
    // Nine table runs and nine JSON runs follow the save, and each is a process of its own that
    // has to sign in: 9 + 9 = 18. A read command added to this test raises the number.
    EXPECT_GE(sign_ins, 18);
}

TEST_F(ProxmoxCommands, AnApiTokenGoesWithEveryRequestInPlaceOfATicket)
{
    // In a Proxmox user name the part after the exclamation mark names an API token, so the secret
    // saved here is the token's and not a password.
    save("ci", "ops@pve!ci", "secret", s_certificate->fingerprint);
    expect_run(m_home, { { "guests", "ci" }, 0, k_pve_guest_table, "" }, with_keyring());
    const auto info = parsed(run({ "-o", "json", "info", "ci" }));
    EXPECT_EQ(info["server"]["identity"], "ops@pve!ci");
    const auto seen = m_server->seen();
    // The exact count also shows that no sign-in took place, since a token needs no ticket. It
    // changes whenever either command asks for more or less.
    ASSERT_EQ(seen.size(), 10u); // 8 for the guests, 2 for info
    for (const auto& request : seen) {
        SCOPED_TRACE(request.method + " " + request.target);
        // Proxmox expects the token's full name and its secret joined by an equals sign after
        // "PVEAPIToken=".
        EXPECT_EQ(request.headers.at("authorization"), "PVEAPIToken=ops@pve!ci=secret");
        EXPECT_FALSE(request.headers.contains("cookie"));
    }

    // The secret in the environment takes the place of the stored one.
    auto options = with_keyring();
    // The variable's name ends in the connection's name in capitals: "ci" is looked up as CI. The
    // right secret is still in the keyring, so a refusal can only come from the variable being
    // preferred.
    options.environment["STALLWICK_SECRET_CI"] = "not-the-secret";
    const auto refused = m_home.run({ "guests", "ci" }, options);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "stallwick-cli: sign-in was refused: authentication failure\n");
    // Shows that the secret from the environment was really sent, and that the refusal was the
    // server's answer to it. The exact message checked above does not contain that secret.
    EXPECT_EQ(m_server->seen().back().headers.at("authorization"), "PVEAPIToken=ops@pve!ci=not-the-secret");
}

TEST_F(ProxmoxCommands, RefusalsSayWhatIsWrongAndNeverShowTheSecret)
{
    // Three connections to the same server, each differing in one point: a wrong password with the
    // right fingerprint, no fingerprint at all, and the fingerprint of another certificate.
    save("badpw", "root@pam", "hunter2-wrong", s_certificate->fingerprint);
    save("nopin", "root@pam", "pw", std::nullopt);
    save("oldpin", "root@pam", "pw", s_other->fingerprint);
    // Nothing listens on this port, so connecting is refused at once. The connection is added by
    // hand because save() always uses the server's own port.
    const auto closed = std::to_string(stallwick::testing::free_loopback_port());
    expect_run(m_home,
        { { "connections", "add", "gone", "--provider", "proxmox", "--host", "127.0.0.1", "--port", closed, "--user",
              "root@pam", "--fingerprint", s_certificate->fingerprint },
            0, "Saved \"gone\" (read-only).\n", "" },
        with_keyring("hunter2-gone\n"));

    // The system's authorities are one that did not sign the stand-in's certificate.
    auto options = with_keyring();
    // These two variables take the place of OpenSSL's default authorities, so the outcome does not
    // depend on what the machine trusts. "badpw" gets as far as signing in under the same
    // settings, which shows that a matching fingerprint is enough without a known authority.
    options.environment["SSL_CERT_FILE"] = s_other->certificate.string();
    options.environment["SSL_CERT_DIR"] = (s_folder->path() / "no-such-folder").string();
    // The messages are compared in full, so a secret slipping into one of them would fail the
    // case. The changed-fingerprint message shows what the server presents now, for the user to
    // compare.
    const Expected cases[] = {
        { { "nodes", "badpw" }, 1, "", "stallwick-cli: sign-in was refused: wrong user name or password\n" },
        { { "nodes", "nopin" }, 1, "",
            "stallwick-cli: the server's certificate is not trusted: it is not signed by an authority this computer "
            "trusts. Check the server's fingerprint and save it with the connection\n" },
        { { "-o", "json", "guests", "oldpin" }, 1, "",
            "stallwick-cli: the server's certificate is not trusted: certificate fingerprint changed: the server now "
            "shows "
                + s_certificate->fingerprint + "\n" },
        { { "storage", "gone" }, 1, "",
            "stallwick-cli: cannot reach the server: connecting to 127.0.0.1:" + closed + ": connection refused\n" },
    };
    for (const auto& c : cases)
        expect_run(m_home, c, options);
    // Only the wrong password reached the server, in its sign-in.
    ASSERT_EQ(m_server->seen().size(), 1u);
    EXPECT_EQ(m_server->seen()[0].target, "/api2/json/access/ticket");
}

// A Proxmox VE server keeps readings of its own; history shows those.
TEST_F(ProxmoxCommands, HistoryShowsTheReadingsTheServerKeeps)
{
    save("ci", "ops@pve!ci", "secret", s_certificate->fingerprint);
    // A host's readings leave USED and SIZE empty, and a store's fill only those two. The store
    // needs --node because both pve1 and pve3 have one called "local". Rates change unit at 1024,
    // so 1000 is still shown in B/s.
    const Expected tables[] = {
        { { "history", "ci", "host", "pve1" }, 0,
            "Kept by the server.\n"
            "TIME                 CPU    MEMORY   OF        USED  SIZE  NET IN     NET OUT  DISK READ  DISK WRITE\n"
            "2023-11-14 22:13:20  12.5%  7.5 GiB  32.0 GiB  -     -     1000 B/s   700 B/s  -          -\n"
            "2023-11-14 22:14:20  25.0%  8.0 GiB  32.0 GiB  -     -     1.2 KiB/s  800 B/s  -          -\n",
            "" },
        { { "history", "ci", "storage", "local", "--node", "pve1", "--range", "week" }, 0,
            "Kept by the server.\n"
            "TIME                 CPU  MEMORY  OF  USED      SIZE       NET IN  NET OUT  DISK READ  DISK WRITE\n"
            "2023-11-14 22:13:20  -    -       -   20.0 GiB  100.0 GiB  -       -        -          -\n",
            "" },
    };
    for (const auto& c : tables)
        expect_run(m_home, c, with_keyring());

    const auto guest = parsed(run({ "-o", "json", "history", "ci", "guest", "web", "--range", "day" }));
    EXPECT_EQ(guest["source"], "server");
    EXPECT_EQ(guest["range"], "day");
    // Readings the server left out stay null instead of becoming 0: the second point has processor
    // and memory values but no rates.
    EXPECT_EQ(guest["points"], nlohmann::json::parse(R"([
            {"time": 1700000000, "cpu": 0.07, "mem_used": 1717986918, "mem_total": 4294967296, "used": null,
             "total": null, "net_in": 10.0, "net_out": 20.0, "disk_read": 4096.0, "disk_write": 8192.0},
            {"time": 1700001800, "cpu": 1.0, "mem_used": 1800000000, "mem_total": 4294967296, "used": null,
             "total": null, "net_in": null, "net_out": null, "disk_read": null, "disk_write": null}])"));
    const auto seen = m_server->seen();
    ASSERT_FALSE(seen.empty());
    // The name "web" has been resolved to host, kind and id, which form the path: a virtual
    // machine is "qemu" in the Proxmox API. The range "day" is passed on as the timeframe. The
    // readings are asked for last, after the guest has been looked up, so the last request is the
    // one to check.
    EXPECT_EQ(seen.back().target, "/api2/json/nodes/pve1/qemu/100/rrddata?timeframe=day&cf=AVERAGE");
}

} // namespace
} // namespace stallwick::cli::testing
