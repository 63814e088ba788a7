// A Proxmox Backup Server connection end to end against its HTTPS stand-in: saved with the
// server's fingerprint and an API token in the keyring, it lists its host, datastores, tasks
// and backups, and checks, protects and deletes a backup, in table and JSON form, each change
// in the audit log.

#include "cli/tests/e2e_run.hpp"
#include "proxmox/tests/fake_backup_server.hpp"
#include "proxmox/tests/tls_peers.hpp"
#include "testing/secret_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace stallwick::cli::testing {
namespace {

using stallwick::proxmox::testing::FakeBackupServer;

// Runs the command line against a local HTTPS server and compares exit status, standard output and
// standard error with literal text. SetUp starts a private keyring and a server for each test,
// then saves the connection "pbs" through the ordinary add command, so the later runs use what
// that command stored. The certificate is shared by the suite, while home, keyring and server
// belong to one test. The first test only reads. The second changes the server's state row by row
// and ends by comparing the audit log entry by entry.
class BackupServerCommands : public ::testing::Test {
protected:
    // Made once before the first test and only read afterwards, so sharing it cannot let one test
    // affect another. Whether it worked is looked at in SetUp, where a failure can be reported for
    // the test.
    static void SetUpTestSuite() { s_made = std::make_unique<stallwick::proxmox::test_peers::LoopbackCertificate>(); }
    static void TearDownTestSuite() { s_made.reset(); }

    // The order matters: options() dereferences m_keyring, so the keyring must run before anything
    // is saved, and the add command needs the port of a server that is already listening.
    void SetUp() override
    {
        // A skip here returns from SetUp and GoogleTest leaves out the test body, so nothing later
        // touches the null m_keyring or m_server.
        if (auto why = stallwick::testing::SecretServicePeer::why_unavailable())
            GTEST_SKIP() << *why;
        // A fatal failure in SetUp also keeps the test body from running, which is why the
        // pointers can be used below without another check.
        ASSERT_TRUE(s_made->certificate) << s_made->certificate.error();
        auto keyring = stallwick::testing::SecretServicePeer::start();
        ASSERT_TRUE(keyring) << keyring.error();
        m_keyring = std::move(*keyring);
        auto server = FakeBackupServer::start(*s_made->certificate);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        auto saving = options();
        // The token's secret goes in through standard input, not as an argument. The expected
        // output does not contain it, so an echo of it would fail the run.
        saving.input = "secret\n";
        // The fingerprint belongs to the certificate the server was started with. The changes in
        // the second test rely on --writable, which is also what "Changes: allowed" in the info
        // output reflects.
        expect_run(m_home,
            { { "connections", "add", "pbs", "--provider", "pbs", "--host", "127.0.0.1", "--port",
                  std::to_string(m_server->port()), "--user", "ops@pbs!ci", "--fingerprint",
                  s_made->certificate->fingerprint, "--writable" },
                0, "Saved \"pbs\" (changes allowed).\n", "" },
            saving);
    }

    // Every run that needs the stored token has to use these options. Call it only once m_keyring
    // is set.
    CliOptions options() const
    {
        CliOptions options;
        // Points the run at the private message bus, so it uses the test's keyring and not the one
        // of the person running the tests.
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = m_keyring->bus_address();
        return options;
    }
    CliRun run(const std::vector<std::string>& args) const { return m_home.run(args, options()); }

    static inline std::unique_ptr<stallwick::proxmox::test_peers::LoopbackCertificate> s_made;
    // Members are destroyed in reverse order, so server and keyring are gone before the home they
    // were used with.
    CliHome m_home;
    std::unique_ptr<stallwick::testing::SecretServicePeer> m_keyring;
    std::unique_ptr<FakeBackupServer> m_server;
};

// Newest first. The last part of an ID is the Unix time shown under TAKEN in UTC: 1700000000 is
// 2023-11-14 22:13:20, and 1700086400 is 86400 seconds, one day, later.
const std::string k_main_backups
    = "ID                 STORE  OF             TAKEN                SIZE     CHECKED  PROTECTED  NOTES\n"
      "vm/100/1700086400  main   vm 100         2023-11-15 22:13:20  1.0 GiB  -        yes        -\n"
      "ct/200/1700050000  main   container 200  2023-11-15 12:06:40  1.0 GiB  FAILED   no         -\n"
      "vm/100/1700000000  main   vm 100         2023-11-14 22:13:20  1.0 GiB  ok       no         -\n";

TEST_F(BackupServerCommands, ListsItsHostStoresTasksAndBackups)
{
    // Without --store the table has to be written out again, because the longer ID
    // host/files/1699990000 widens the first column. That run still prints the rows it could read,
    // yet ends with status 1 because "locked" stayed unread.
    const Expected cases[] = {
        { { "nodes", "pbs" }, 0,
            "NODE       STATUS  CPUS  CPU   MEMORY             UP\n"
            "localhost  online  4     5.0%  2.0 GiB / 8.0 GiB  2h 0m\n",
            "" },
        { { "storage", "pbs" }, 0,
            "STORAGE  NODE       TYPE       STATE          USED       TOTAL      SHARED  HOLDS\n"
            "locked   localhost  datastore  not available  -          -          -       backup\n"
            "main     localhost  datastore  available      256.0 GiB  1.0 TiB    -       backup\n"
            "offsite  localhost  datastore  available      51.2 GiB   512.0 GiB  -       backup\n",
            "" },
        { { "tasks", "pbs" }, 0,
            "STARTED              NODE       TASK                TARGET  USER        RESULT\n"
            "2023-11-16 02:00:00  localhost  garbage_collection  main    ops@pbs!ci  done\n",
            "" },
        { { "guests", "pbs" }, 0, "ID  KIND  NAME  NODE  STATE  CPUS  CPU  MEMORY  DISK  UP  TAGS\n(none)\n", "" },
        { { "backups", "pbs", "--store", "main" }, 0, k_main_backups, "" },
        // Every store the server lists, newest first; the one this login may not read is named.
        { { "backups", "pbs" }, 1,
            "ID                     STORE    OF             TAKEN                SIZE     CHECKED  PROTECTED  NOTES\n"
            "vm/100/1700086400      main     vm 100         2023-11-15 22:13:20  1.0 GiB  -        yes        -\n"
            "ct/200/1700050000      main     container 200  2023-11-15 12:06:40  1.0 GiB  FAILED   no         -\n"
            "vm/100/1700000000      main     vm 100         2023-11-14 22:13:20  1.0 GiB  ok       no         -\n"
            "host/files/1699990000  offsite  files          2023-11-14 19:26:40  1.0 GiB  -        no         -\n",
            "stallwick-cli: could not read locked: this login may not do that: permission check failed - missing "
            "Datastore.Audit on /datastore/locked\n"
            "stallwick-cli: cannot reach the server: not every place that holds backups could be read\n" },
        { { "info", "pbs" }, 0,
            "Proxmox Backup Server 3.2.7\n"
            "Signed in as: ops@pbs!ci\n"
            "Changes: allowed\n"
            "CAN IT      ANSWER\n"
            "inventory   no (the server has no such feature)\n"
            "containers  no (the server has no such feature)\n"
            "power       no (the server has no such feature)\n"
            "snapshots   no (the server has no such feature)\n"
            "storage     yes\n"
            "tasks       yes\n"
            "console     no (the server has no such feature)\n"
            "backup      yes\n"
            "migration   no (the server has no such feature)\n"
            "metrics     no (the server has no such feature)\n"
            "create      no (the server has no such feature)\n"
            "hardware    no (the server has no such feature)\n",
            "" },
    };
    for (const auto& c : cases)
        expect_run(m_home, c, options());

    // Names a store that can be read, so "unread" is an empty array and the status is 0.
    const auto json = run({ "-o", "json", "backups", "pbs", "--store", "offsite" });
    ASSERT_EQ(json.status, 0) << json.err;
    const auto listed = nlohmann::json::parse(json.out);
    EXPECT_EQ(listed["unread"], nlohmann::json::array());
    // Fatal on purpose: indexing a const JSON array past its end is undefined, so the checks below
    // need this one entry.
    ASSERT_EQ(listed["backups"].size(), 1u);
    // Compares the whole object, so an extra or missing field fails too.
    EXPECT_EQ(listed["backups"][0]["backup"],
        nlohmann::json::parse(R"({"store": "offsite", "node": null, "id": "host/files/1699990000"})"));
    EXPECT_EQ(listed["backups"][0]["format"], "pbs-host");
    EXPECT_EQ(listed["backups"][0]["protected"], false);
}

// The rows share one server and depend on their order. A new row in the middle can change what
// later rows and the audit list must say.
TEST_F(BackupServerCommands, ChecksProtectsAndDeletesABackup)
{
    // Follow vm/100/1700086400: delete is first stopped for want of --yes, then refused as
    // protected, then works after unprotect, so the last table lacks it. In the same table ct/200
    // has gone from FAILED to ok through verify, and vm/100/1700000000 is now protected.
    const Expected cases[] = {
        // The check is the server's task, followed to its end.
        { { "backups", "pbs", "verify", "ct/200/1700050000" }, 0,
            "backup verify (backup ct/200/1700050000 in main): done\n", "" },
        { { "backups", "pbs", "delete", "vm/100/1700086400" }, 3, "",
            "stallwick-cli: this needs to be confirmed first: delete backup vm/100/1700086400 in main; it cannot be "
            "brought back\nNothing was changed. Add --yes if that is what you want.\n" },
        // The server's plain-text refusal is what the user reads.
        { { "backups", "pbs", "delete", "vm/100/1700086400", "--yes" }, 1, "",
            "stallwick-cli: the server refused: cannot remove protected snapshot\n" },
        { { "backups", "pbs", "unprotect", "vm/100/1700086400" }, 0,
            "backup unprotect (backup vm/100/1700086400 in main): done\n", "" },
        { { "-o", "json", "backups", "pbs", "delete", "vm/100/1700086400", "--yes" }, 0,
            "{\n  \"guest\": null,\n  \"task\": {\n    \"ended\": null,\n    \"id\": \"\",\n    \"kind\": \"backup "
            "delete\",\n    \"node\": \"\",\n    \"started\": null,\n    \"state\": {\n      \"state\": \"ok\"\n    "
            "},\n    \"target\": \"backup vm/100/1700086400 in main\",\n    \"user\": null\n  }\n}\n",
            "" },
        { { "backups", "pbs", "protect", "vm/100/1700000000" }, 0,
            "backup protect (backup vm/100/1700000000 in main): done\n", "" },
        { { "backups", "pbs", "--store", "main" }, 0,
            "ID                 STORE  OF             TAKEN                SIZE     CHECKED  PROTECTED  NOTES\n"
            "ct/200/1700050000  main   container 200  2023-11-15 12:06:40  1.0 GiB  ok       no         -\n"
            "vm/100/1700000000  main   vm 100         2023-11-14 22:13:20  1.0 GiB  ok       yes        -\n",
            "" },
    };
    for (const auto& c : cases)
        expect_run(m_home, c, options());

    std::vector<std::string> audit;
    // The log holds one JSON document per line, so it is split by line and each is parsed alone. A
    // malformed line throws and fails the test.
    std::istringstream lines(read_file(m_home.data_dir() / "audit.log"));
    for (std::string line; std::getline(lines, line);) {
        const auto entry = nlohmann::json::parse(line);
        EXPECT_EQ(entry["connection"], "pbs");
        audit.push_back(entry["operation"].get<std::string>() + ": " + entry["outcome"].get<std::string>());
    }
    // Six commands that ask for a change give eleven entries. Each one sent to the server has
    // "asked" and then its outcome, while the delete without --yes has a single "refused" entry
    // because it was never sent. Saving the connection and listing backups add nothing.
    EXPECT_EQ(audit,
        (std::vector<std::string> { "backup verify: asked", "backup verify: ok",
            "backup delete: refused: this needs to be confirmed first: delete backup vm/100/1700086400 in main; it "
            "cannot be brought back",
            "backup delete: asked", "backup delete: failed: the server refused: cannot remove protected snapshot",
            "backup unprotect: asked", "backup unprotect: ok", "backup delete: asked", "backup delete: ok",
            "backup protect: asked", "backup protect: ok" }));
}

} // namespace
} // namespace stallwick::cli::testing
