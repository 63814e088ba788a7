// The read commands end to end on the demo lab: what each prints in table and JSON form, and
// how the shared lookups (saved connection, guest by id or name) fail.

#include "cli/tests/e2e_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace stallwick::cli::testing {
namespace {

// Runs the program's read commands against the mock cluster and compares exit status, standard
// output and standard error with exact text. googletest builds a new fixture for each test, so
// each one starts from its own home with the demo connections saved, among them the writable lab
// and the read-only ro. Two tests feed lists of Expected cases to expect_run, one for tables and
// one for failures. The JSON tests go through json_answer, which checks the run and returns the
// parsed document, except where the order of the raw text is the point. Tables are compared whole,
// so a changed demo record or column width changes these strings too.
class InventoryCommands : public ::testing::Test {
protected:
    void SetUp() override { home.add_demo_connections(); }
    CliHome home;
};

// A column is as wide as its widest cell plus two spaces: debian-template has 15 letters, so NAME
// is padded to 17. Guests that are not running show a dash for the CPU load, the used memory and
// the uptime, yet keep their memory total. Rows without tags end at the uptime, with no trailing
// spaces.
const std::string k_guest_table
    = "ID   KIND       NAME             NODE   STATE     CPUS  CPU   MEMORY               DISK      UP     TAGS\n"
      "100  vm         web              alpha  running   2     7.0%  1.6 GiB / 4.0 GiB    32.0 GiB  1d 0h  prod\n"
      "101  vm         database         alpha  stopped   2     -     - / 8.0 GiB          32.0 GiB  -\n"
      "102  vm         mail             beta   running   2     7.0%  1.6 GiB / 4.0 GiB    32.0 GiB  1d 0h\n"
      "200  container  dns              beta   running   2     7.0%  400.0 MiB / 1.0 GiB  32.0 GiB  1d 0h\n"
      "900  vm         debian-template  alpha  template  2     -     - / 2.0 GiB          32.0 GiB  -\n";

// Shared by the info cases for lab and ro: a read-only connection changes the "Changes:" line but
// not what the server is reported able to do. The twelve rows match the twelve capabilities
// counted in the JSON test of info.
const std::string k_capability_table = "CAN IT      ANSWER\n"
                                       "inventory   yes\n"
                                       "containers  yes\n"
                                       "power       yes\n"
                                       "snapshots   yes\n"
                                       "storage     yes\n"
                                       "tasks       yes\n"
                                       "console     yes\n"
                                       "backup      yes\n"
                                       "migration   no (the server has no such feature)\n"
                                       "metrics     yes\n"
                                       "create      yes\n"
                                       "hardware    yes\n";

TEST_F(InventoryCommands, TablesShowWhatTheLabHolds)
{
    // Each case holds the arguments, the exit status, standard output and standard error. Times
    // are the UTC reading of the seconds in the ids: 1796000000 is 20787 days and 3200 seconds
    // after the start of 1970, so 2026-11-30 00:53:20. An empty list still succeeds, with its
    // headings over "(none)" and columns only as wide as the headings. The large --limit is 2^64 -
    // 1, the top of an unsigned 64-bit number, and must be accepted.
    const Expected cases[] = {
        { { "guests", "lab" }, 0, k_guest_table, "" },
        { { "info", "lab" }, 0, "Mock cluster 1.0\nSigned in as: mock@local\nChanges: allowed\n" + k_capability_table,
            "" },
        { { "info", "ro" }, 0,
            "Mock cluster 1.0\nSigned in as: mock@local\nChanges: off (read-only connection)\n" + k_capability_table,
            "" },
        { { "nodes", "lab" }, 0,
            "NODE   STATUS  CPUS  CPU    MEMORY               UP\n"
            "alpha  online  8     12.0%  20.0 GiB / 64.0 GiB  11d 13h\n"
            "beta   online  8     12.0%  20.0 GiB / 64.0 GiB  11d 13h\n",
            "" },
        { { "storage", "lab" }, 0,
            "STORAGE  NODE   TYPE  STATE      USED       TOTAL      SHARED  HOLDS\n"
            "local    alpha  dir   available  120.0 GiB  500.0 GiB  no      images,iso,import\n"
            "vault    alpha  pbs   available  300.0 GiB  2.0 TiB    yes     backup\n"
            "local    beta   dir   available  120.0 GiB  500.0 GiB  no      images,iso,import\n"
            "vault    beta   pbs   available  300.0 GiB  2.0 TiB    yes     backup\n",
            "" },
        { { "networks", "lab" }, 0,
            "NETWORK  NODE   KIND    STATE  NOTE\n"
            "vmbr0    alpha  bridge  up     LAN\n"
            "vmbr1    alpha  bridge  up     guests only\n"
            "vmbr0    beta   bridge  up     LAN\n"
            "vmbr1    beta   bridge  up     guests only\n",
            "" },
        { { "media", "lab" }, 0,
            "KIND      NODE   SIZE       ID\n"
            "CD image  alpha  700.0 MiB  local:iso/debian-13.iso\n"
            "template  alpha  3.0 MiB    local:vztmpl/alpine-3.24.tar.xz\n"
            "CD image  beta   700.0 MiB  local:iso/debian-13.iso\n"
            "template  beta   3.0 MiB    local:vztmpl/alpine-3.24.tar.xz\n",
            "" },
        // --store and --node only place an added image; a listing shows every storage.
        { { "media", "lab", "--store", "local", "--node", "beta" }, 0,
            "KIND      NODE   SIZE       ID\n"
            "CD image  alpha  700.0 MiB  local:iso/debian-13.iso\n"
            "template  alpha  3.0 MiB    local:vztmpl/alpine-3.24.tar.xz\n"
            "CD image  beta   700.0 MiB  local:iso/debian-13.iso\n"
            "template  beta   3.0 MiB    local:vztmpl/alpine-3.24.tar.xz\n",
            "" },
        { { "tasks", "lab" }, 0, "STARTED  NODE  TASK  TARGET  USER  RESULT\n(none)\n", "" },
        { { "tasks", "lab", "--limit", "18446744073709551615" }, 0,
            "STARTED  NODE  TASK  TARGET  USER  RESULT\n(none)\n", "" },
        { { "config", "lab", "100" }, 0, "SETTING  VALUE\nname     web\ncores    2\nmemory   4096\n", "" },
        { { "config", "lab", "web" }, 0, "SETTING  VALUE\nname     web\ncores    2\nmemory   4096\n", "" },
        { { "snapshots", "lab", "web" }, 0,
            "SNAPSHOT        TAKEN                AFTER  MEMORY  DESCRIPTION\n"
            "before-upgrade  2026-11-30 00:53:20  -      no      taken before the upgrade\n",
            "" },
        { { "snapshots", "lab", "101" }, 0, "SNAPSHOT  TAKEN  AFTER  MEMORY  DESCRIPTION\n(none)\n", "" },
        { { "disks", "lab", "100" }, 0,
            "SLOT   KIND      SIZE      HOLDS\n"
            "ide2   CD drive  -         (empty)\n"
            "scsi0  disk      32.0 GiB  local:disk-scsi0\n",
            "" },
        { { "cards", "lab", "dns" }, 0,
            "CARD  NETWORK  ADDRESS            KIND\nnet0  vmbr0    BC:24:11:00:00:00  virtio\n", "" },
        { { "backups", "lab" }, 0,
            "ID                              STORE  OF             TAKEN                SIZE       CHECKED  PROTECTED  "
            "NOTES\n"
            "vault:backup/vm/100/1796000000  vault  vm 100         2026-11-30 00:53:20  950.0 MiB  ok       no         "
            "-\n"
            "vault:backup/ct/200/1795500000  vault  container 200  2026-11-24 06:00:00  40.0 MiB   -        no         "
            "-\n"
            "vault:backup/vm/100/1795000000  vault  vm 100         2026-11-18 11:06:40  900.0 MiB  -        yes        "
            "before "
            "the move\n",
            "" },
        { { "backups", "lab", "--guest", "100" }, 0,
            "ID                              STORE  OF      TAKEN                SIZE       CHECKED  PROTECTED  NOTES\n"
            "vault:backup/vm/100/1796000000  vault  vm 100  2026-11-30 00:53:20  950.0 MiB  ok       no         -\n"
            "vault:backup/vm/100/1795000000  vault  vm 100  2026-11-18 11:06:40  900.0 MiB  -        yes        before "
            "the "
            "move\n",
            "" },
        // The filter compares the guest id byte for byte.
        { { "backups", "lab", "--guest", "0100" }, 0, "ID  STORE  OF  TAKEN  SIZE  CHECKED  PROTECTED  NOTES\n(none)\n",
            "" },
    };
    // The cases share one home, so a command added here should leave the saved connections as it
    // found them, or later cases will see the difference.
    for (const auto& c : cases)
        expect_run(home, c);
}

// A failed lookup gives status 1 and one plain line on standard error. Asking for JSON changes
// neither: standard output stays empty, so a script never receives half a document.
TEST_F(InventoryCommands, LookupsFailWithTheirOwnLineAndNothingOnStandardOutput)
{
    // The three media cases fix the order of the checks. With connection "nope" the missing
    // connection is reported although --store is missing too; with lab the missing --store comes
    // next; with --store local given, the host is still open, because both alpha and beta have a
    // storage called local.
    const Expected cases[] = {
        { { "guests", "nope" }, 1, "", "stallwick-cli: there is no connection called \"nope\"\n" },
        // Names are compared exactly, letter case included.
        { { "guests", "Lab" }, 1, "", "stallwick-cli: there is no connection called \"Lab\"\n" },
        { { "-o", "json", "nodes", "nope" }, 1, "", "stallwick-cli: there is no connection called \"nope\"\n" },
        { { "config", "lab", "999" }, 1, "", "stallwick-cli: not found: guest 999\n" },
        // A guest name in another case is not found either.
        { { "config", "lab", "WEB" }, 1, "", "stallwick-cli: not found: guest WEB\n" },
        { { "-o", "json", "snapshots", "lab", "nobody" }, 1, "", "stallwick-cli: not found: guest nobody\n" },
        { { "disks", "lab", "999" }, 1, "", "stallwick-cli: not found: guest 999\n" },
        { { "cards", "lab", "999" }, 1, "", "stallwick-cli: not found: guest 999\n" },
        // --add is checked only once the connection is open.
        { { "media", "nope", "--add", "x.iso" }, 1, "", "stallwick-cli: there is no connection called \"nope\"\n" },
        { { "media", "lab", "--add", "x.iso" }, 1, "", "stallwick-cli: --add needs --store\n" },
        { { "media", "lab", "--add", "x.iso", "--store", "local" }, 1, "",
            "stallwick-cli: there is more than one host: say which with --node\n" },
    };
    for (const auto& c : cases)
        expect_run(home, c);
}

TEST_F(InventoryCommands, NoConnectionsFileMeansNoConnection)
{
    // SetUp has already filled the fixture's home, so a second one without saved connections is
    // needed. Using a connection then fails just like an unknown name, while listing connections
    // succeeds with an empty table or an empty JSON array.
    CliHome empty;
    expect_run(empty, { { "info", "lab" }, 1, "", "stallwick-cli: there is no connection called \"lab\"\n" });
    expect_run(empty, { { "connections", "list" }, 0, "NAME  PROVIDER  HOST  USER  CHANGES  TRUST\n(none)\n", "" });
    expect_run(empty, { { "-o", "json", "connections", "list" }, 0, "[]\n", "" });
}

// Runs a command that must succeed in JSON form and returns the parsed answer. The checks are
// EXPECT and not ASSERT because googletest's fatal checks need a function returning void, so after
// a failed check the code still goes on to the parse.
nlohmann::json json_answer(const CliHome& home, const std::vector<std::string>& args)
{
    // Adds the command to failure messages, which would otherwise point only at these shared
    // lines.
    SCOPED_TRACE(joined(args));
    const auto run = home.run(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The output must end with the closing bracket and a newline, so a stray line printed after
    // the document fails here.
    EXPECT_TRUE(run.out.ends_with("}\n") || run.out.ends_with("]\n")) << run.out;
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, and
    // the caller's own checks then fail as well.
    return nlohmann::json::parse(run.out, nullptr, false);
}

TEST_F(InventoryCommands, JsonListsHoldTheRecords)
{
    const auto guests = json_answer(home, { "-o", "json", "guests", "lab" });
    ASSERT_TRUE(guests.is_array());
    // Fatal, because reading a const JSON array beyond its end is undefined; the size must be
    // known before the records are indexed.
    ASSERT_EQ(guests.size(), 5u);
    // Braces holding only pairs that start with a string build a JSON object, here the guest's
    // full reference.
    EXPECT_EQ(guests[0]["guest"], (nlohmann::json { { "node", "alpha" }, { "kind", "vm" }, { "id", "100" } }));
    EXPECT_EQ(guests[0]["name"], "web");
    // The records come in the table's order: index 3 is dns and index 4 is debian-template.
    EXPECT_EQ(guests[3]["guest"]["kind"], "container");
    EXPECT_EQ(guests[4]["is_template"], true);

    // The format option is also accepted after the command and as --output=json; the storage call
    // below joins it as -ojson.
    const auto nodes = json_answer(home, { "nodes", "lab", "--output=json" });
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1]["name"], "beta");
    // JSON carries plain bytes where the table rounds: 64 * 1024^3 = 68719476736, shown there as
    // 64.0 GiB.
    EXPECT_EQ(nodes[1]["mem_total"], 68719476736ull);

    EXPECT_EQ(json_answer(home, { "-ojson", "storage", "lab" }).size(), 4u);
    EXPECT_EQ(json_answer(home, { "-o", "json", "networks", "lab" }).size(), 4u);
    // JSON keeps the short kind "iso" that the table words as "CD image".
    EXPECT_EQ(json_answer(home, { "-o", "json", "media", "lab" })[0]["kind"], "iso");
    EXPECT_EQ(json_answer(home, { "-o", "json", "tasks", "lab" }), nlohmann::json::array());

    const auto snapshots = json_answer(home, { "-o", "json", "snapshots", "lab", "100" });
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0]["name"], "before-upgrade");
    // Seconds since 1970, the same moment the table prints as 2026-11-30 00:53:20.
    EXPECT_EQ(snapshots[0]["time"], 1796000000);

    const auto config = json_answer(home, { "-o", "json", "config", "lab", "web" });
    EXPECT_EQ(config["guest"]["id"], "100");
    // Two bare strings in braces build the array ["name", "web"], not an object, so a setting is a
    // pair in a list.
    EXPECT_EQ(config["settings"][0], (nlohmann::json { "name", "web" }));
    EXPECT_EQ(config["pending"], nlohmann::json::array());

    // disks prints the whole hardware record, cards only its cards.
    const auto hardware = json_answer(home, { "-o", "json", "disks", "lab", "dns" });
    EXPECT_EQ(hardware["guest"]["kind"], "container");
    EXPECT_EQ(hardware["disks"][0]["slot"], "rootfs");
    const auto cards = json_answer(home, { "-o", "json", "cards", "lab", "100" });
    ASSERT_TRUE(cards.is_array());
    EXPECT_EQ(cards[0]["slot"], "net0");

    const auto backups = json_answer(home, { "-o", "json", "backups", "lab", "--guest", "200" });
    // Of the three demo backups only one belongs to guest 200. The answer is an object with two
    // lists, so the records are under "backups" and not at the top.
    ASSERT_EQ(backups["backups"].size(), 1u);
    EXPECT_EQ(backups["backups"][0]["guest_id"], "200");
    EXPECT_EQ(backups["unread"], nlohmann::json::array());
}

// The order is checked in the raw text, because nlohmann::json sorts keys when it parses and would
// hide a different order.
TEST_F(InventoryCommands, InfoInJsonIsOneObjectWithItsMembersInKeyOrder)
{
    const auto run = home.run({ "info", "ro", "-o", "json" });
    ASSERT_EQ(run.status, 0) << run.err;
    // The newline and exactly two spaces match only members of the outermost object; a nested
    // member of the same name is indented further.
    const auto capabilities = run.out.find("\n  \"capabilities\"");
    const auto read_only = run.out.find("\n  \"read_only\": true");
    const auto server = run.out.find("\n  \"server\"");
    // These checks must come before the comparisons: npos is the largest size, so a missing
    // "server" would otherwise count as coming last and pass.
    ASSERT_NE(capabilities, std::string::npos) << run.out;
    ASSERT_NE(read_only, std::string::npos) << run.out;
    ASSERT_NE(server, std::string::npos) << run.out;
    EXPECT_LT(capabilities, read_only);
    EXPECT_LT(read_only, server);
    const auto answer = nlohmann::json::parse(run.out);
    EXPECT_EQ(answer["server"]["provider"], "mock");
    EXPECT_EQ(answer["server"]["identity"], "mock@local");
    EXPECT_EQ(answer["capabilities"].size(), 12u);
}

} // namespace
} // namespace stallwick::cli::testing
