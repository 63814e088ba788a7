// A saved Hyper-V connection end to end: every read command and every power action answers
// through the stand-in PowerShell host behind a loopback sshd, in table and JSON form, with
// the host key pinned on first use and a changed host key refused.

#include "cli/tests/e2e_run.hpp"
#include "hyperv/tests/standin_fixture.hpp"
#include "hyperv/tests/standin_host.hpp"
#include "remote/ssh_checks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>

namespace stallwick::cli::testing {
namespace {

namespace fs = std::filesystem;
using stallwick::hyperv::testing::StandinHost;

// Runs the command-line program against a saved connection named hv and compares its exit status,
// both output streams and the script lines the host recorded. The fixture saves that connection
// before each test, and the tests start the program through cli(), one process per command. The
// connection begins read-only, so a test that changes something turns that off first. Answers and
// cues are set on the host before the command that is to meet them. What outlives a single command
// is the home folder, with its pinned key and audit log, and the host's growing list of scripts.
const std::string k_hyperv_web = "6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c";

// One read command with its expected output in both forms. The table is compared byte for byte,
// column spacing included; the JSON is parsed first, so key order and white space in it do not
// matter.
struct HypervCase {
    std::vector<std::string> args; // after the command word, the connection comes first
    std::string table;
    std::string json;
};

class HypervConnection : public stallwick::hyperv::testing::StandinHostTest {
protected:
    // The base set-up has to come first, because the port and the fingerprint used below come from
    // the host it provides. When the base is not ready, nothing is saved and the host is not
    // touched.
    void SetUp() override
    {
        StandinHostTest::SetUp();
        if (!is_ready())
            return;
        port = std::to_string(host->port());
        pinned = home.data_dir() / ("ssh-host-127.0.0.1-" + port);
        // Only the fingerprint is saved here, not the key. No option asks for read-only, yet the
        // reply below shows that the connection is saved that way.
        const auto saved = cli({ "connections", "add", "hv", "--provider", "hyperv", "--host", "127.0.0.1", "--port",
            port, "--user", "root", "--fingerprint", fingerprint });
        EXPECT_EQ(saved.status, 0) << saved.err;
        EXPECT_EQ(saved.out, "Saved \"hv\" (read-only).\n");
        // Saving must leave no pin file behind. Without this check, finding the file later would
        // not show that the first real connection wrote it.
        EXPECT_FALSE(fs::exists(pinned));
    }

    CliRun cli(std::vector<std::string> args) const
    {
        CliOptions options;
        options.environment.emplace("USER", "tester");
        options.environment.emplace("STALLWICK_SSH", host->ssh_wrapper().string());
        return home.run(args, options);
    }

    // Runs one case twice, first as a table and then with the JSON option, so each case leaves two
    // sets of script lines on the host. The counts at the end of the read test depend on that.
    void expect_case(const HypervCase& c) const
    {
        auto args = c.args;
        // The connection goes right after the command word: { "snapshots", "web" } becomes
        // snapshots hv web. The case must hold at least the command word, since inserting at
        // begin() + 1 of an empty list is undefined.
        args.insert(args.begin() + 1, "hv");
        SCOPED_TRACE(joined(args));
        const auto shown = cli(args);
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.out, c.table);
        EXPECT_EQ(shown.err, "");
        // The output option goes in front of the command word, giving -o json snapshots hv web.
        // The same list is reused, so this has to follow the table run.
        args.insert(args.begin(), { "-o", "json" });
        const auto written = cli(args);
        EXPECT_EQ(written.status, 0) << written.err;
        EXPECT_EQ(written.err, "");
        // With exceptions turned off, text that is not JSON gives a discarded value instead of a
        // throw, and the next check can then print what the program wrote. A failed ASSERT leaves
        // only this method, so the remaining cases still run.
        const auto got = nlohmann::json::parse(written.out, nullptr, false);
        ASSERT_FALSE(got.is_discarded()) << written.out;
        EXPECT_EQ(got, nlohmann::json::parse(c.json)) << written.out;
    }

    CliHome home;
    // Kept as text because it is used as a command argument, in the pin's file name and in the
    // expected start of the key line.
    std::string port;
    fs::path pinned;
};

TEST_F(HypervConnection, TheKeyIsPinnedOnFirstUseAndEveryReadAnswers)
{
    // The guest is named by its name; the provider sends its id. Each command is a program
    // run of its own, so the list of tasks (kept in memory) starts empty every time.
    const std::vector<HypervCase> cases = {
        { { "nodes" },
            R"t(NODE  STATUS  CPUS  CPU    MEMORY               UP
HV01  online  16    12.5%  40.0 GiB / 64.0 GiB  1d 0h
)t",
            R"j([{"cpu_count":16,"cpu_usage":0.125,"mem_total":68719476736,"mem_used":42949672960,"name":"HV01","status":"online","uptime":86400}])j" },
        { { "guests" },
            R"t(ID                                    KIND  NAME   NODE  STATE                           CPUS  CPU    MEMORY             DISK       UP     TAGS
11112222-3333-4444-5555-666677778888  vm    Build  HV01  suspended (locked: Backing up)  1     -      - / 1.0 GiB        -          -
0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d  vm    db     HV01  stopped                         4     -      - / 8.0 GiB        100.0 GiB  -
6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c  vm    web    HV01  running                         2     40.0%  2.0 GiB / 4.0 GiB  40.0 GiB   1h 0m
)t",
            R"j([{"cpu_count":1,"cpu_usage":null,"disk_max":null,"disk_read":null,"disk_write":null,"guest":{"id":"11112222-3333-4444-5555-666677778888","kind":"vm","node":"HV01"},"is_template":false,"lock":"Backing up","mem_max":1073741824,"mem_used":null,"name":"Build","net_in":null,"net_out":null,"state":{"state":"suspended"},"tags":[],"uptime":null},{"cpu_count":4,"cpu_usage":null,"disk_max":107374182400,"disk_read":null,"disk_write":null,"guest":{"id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","kind":"vm","node":"HV01"},"is_template":false,"lock":null,"mem_max":8589934592,"mem_used":null,"name":"db","net_in":null,"net_out":null,"state":{"state":"stopped"},"tags":[],"uptime":null},{"cpu_count":2,"cpu_usage":0.4,"disk_max":42949672960,"disk_read":null,"disk_write":null,"guest":{"id":"6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c","kind":"vm","node":"HV01"},"is_template":false,"lock":null,"mem_max":4294967296,"mem_used":2147483648,"name":"web","net_in":null,"net_out":null,"state":{"state":"running"},"tags":[],"uptime":3600}])j" },
        { { "storage" },
            R"t(STORAGE                                              NODE  TYPE           STATE      USED       TOTAL      SHARED  HOLDS
C:\ProgramData\Microsoft\Windows\Virtual Hard Disks  HV01  folder (ntfs)  available  300.0 GiB  500.0 GiB  no      images,iso,backup
\\nas\vms                                            HV01  folder         available  -          -          yes     images,iso,backup
)t",
            R"j([{"active":true,"content":["images","iso","backup"],"kind":"folder (ntfs)","name":"C:\\ProgramData\\Microsoft\\Windows\\Virtual Hard Disks","node":"HV01","shared":false,"total":536870912000,"used":322122547200},{"active":true,"content":["images","iso","backup"],"kind":"folder","name":"\\\\nas\\vms","node":"HV01","shared":true,"total":null,"used":null}])j" },
        { { "networks" },
            R"t(NETWORK   NODE  KIND      STATE  NOTE
LAN       HV01  external  up     joined to the host's network card Intel(R) Ethernet Connection I219-V
Lab       HV01  internal  up     the host and its guests only
Isolated  HV01  private   up     guests only, not even the host
)t",
            R"j([{"active":true,"kind":"external","name":"LAN","node":"HV01","note":"joined to the host's network card Intel(R) Ethernet Connection I219-V"},{"active":true,"kind":"internal","name":"Lab","node":"HV01","note":"the host and its guests only"},{"active":true,"kind":"private","name":"Isolated","node":"HV01","note":"guests only, not even the host"}])j" },
        { { "media" },
            R"t(KIND      NODE  SIZE       ID
CD image  HV01  628.0 MiB  D:\VMs\iso\debian-12.iso
CD image  HV01  5.0 GiB    D:\VMs\Windows.iso
)t",
            R"j([{"id":"D:\\VMs\\iso\\debian-12.iso","kind":"iso","name":"debian-12.iso","node":"HV01","size":658505728,"store":"D:\\VMs"},{"id":"D:\\VMs\\Windows.iso","kind":"iso","name":"Windows.iso","node":"HV01","size":5368709120,"store":"D:\\VMs"}])j" },
        { { "snapshots", "web" },
            R"t(SNAPSHOT        TAKEN                AFTER           MEMORY  DESCRIPTION
before-upgrade  2023-11-14 22:13:20  -               no      clean install
after-upgrade   2023-11-14 23:13:20  before-upgrade  no      -
)t",
            R"j([{"description":"clean install","includes_memory":false,"name":"before-upgrade","parent":null,"time":1700000000},{"description":null,"includes_memory":false,"name":"after-upgrade","parent":"before-upgrade","time":1700003600}])j" },
        { { "config", "web" },
            R"t(SETTING         VALUE
Name            web
VMId            6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c
Generation      2
State           Running
ProcessorCount  2
MemoryStartup   2147483648
SecureBoot      On
Disk SCSI 0:0   D:\VMs\web.vhdx
DVD SCSI 0:1
Network 0       LAN 00155D010203
)t",
            R"j({"guest":{"id":"6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c","kind":"vm","node":"HV01"},"pending":[],"settings":[["Name","web"],["VMId","6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c"],["Generation","2"],["State","Running"],["ProcessorCount","2"],["MemoryStartup","2147483648"],["SecureBoot","On"],["Disk SCSI 0:0","D:\\VMs\\web.vhdx"],["DVD SCSI 0:1",""],["Network 0","LAN 00155D010203"]]})j" },
        { { "disks", "web" },
            R"t(SLOT     KIND      SIZE      HOLDS
scsi0-0  disk      40.0 GiB  D:\VMs\web.vhdx
scsi0-1  CD drive  -         (empty)
)t",
            R"j({"autostart":true,"boot":["scsi0-0","net0"],"boot_choices":["scsi0-0","scsi0-1","net0"],"cards":[{"mac":"00:15:5D:01:02:03","model":"synthetic","network":"LAN","slot":"net0"}],"cpu_type":null,"cpu_types":[],"cpus":2,"description":"front end","disks":[{"is_cd":false,"size":42949672960,"slot":"scsi0-0","store":"D:\\VMs","volume":"D:\\VMs\\web.vhdx"},{"is_cd":true,"size":null,"slot":"scsi0-1","store":null,"volume":null}],"guest":{"id":"6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c","kind":"vm","node":"HV01"},"memory":2147483648,"name":"web"})j" },
        { { "cards", "web" },
            R"t(CARD  NETWORK  ADDRESS            KIND
net0  LAN      00:15:5D:01:02:03  synthetic
)t",
            R"j([{"mac":"00:15:5D:01:02:03","model":"synthetic","network":"LAN","slot":"net0"}])j" },
        { { "tasks" },
            R"t(STARTED  NODE  TASK  TARGET  USER  RESULT
(none)
)t",
            R"j([])j" },
        { { "info" },
            R"t(Hyper-V (Microsoft Windows Server 2022 Standard) 10.0.20348
Signed in as: HV01\admin (SSH)
Changes: off (read-only connection)
CAN IT      ANSWER
inventory   yes
containers  no (the server has no such feature)
power       yes
snapshots   yes
storage     yes
tasks       yes
console     yes
backup      yes
migration   not yet (Stallwick does not do this yet)
metrics     no (the server has no such feature)
create      yes
hardware    yes
)t",
            R"j({"capabilities":[["inventory",{"support":"supported"}],["containers",{"support":"unsupported"}],["power",{"support":"supported"}],["snapshots",{"support":"supported"}],["storage",{"support":"supported"}],["tasks",{"support":"supported"}],["console",{"support":"supported"}],["backup",{"support":"supported"}],["migration",{"support":"notbuilt"}],["metrics",{"support":"unsupported"}],["create",{"support":"supported"}],["hardware",{"support":"supported"}]],"read_only":true,"server":{"identity":"HV01\\admin (SSH)","product":"Hyper-V (Microsoft Windows Server 2022 Standard)","provider":"hyperv","version":"10.0.20348"}})j" },
    };
    for (const auto& c : cases)
        expect_case(c);

    // The pinned file holds the one key line whose fingerprint was saved.
    const auto line = read_file(pinned);
    // This is the known_hosts form of OpenSSH for a port other than 22: the address in brackets, a
    // colon and the port, then the key type and the key.
    EXPECT_TRUE(line.starts_with("[127.0.0.1]:" + port + " ssh-ed25519 ")) << line;
    // The fingerprint is worked out again from the key in the file, which ties the pinned key to
    // the one the connection was saved with.
    const auto key = remote::key_fingerprint(line);
    ASSERT_TRUE(key) << line;
    EXPECT_EQ(key->fingerprint, fingerprint);
    const std::string id = R"({"id":")" + k_hyperv_web + "\"}";
    const auto log = host->scripts_run();
    // Each case runs twice: in table and in JSON form.
    EXPECT_EQ(std::count(log.begin(), log.end(), "checkpoints " + id), 2);
    EXPECT_EQ(std::count(log.begin(), log.end(), "settings " + id), 2);
    // Two commands, disks and cards, both read the guest's hardware, and each runs in two forms: 2
    // x 2 = 4. The snapshots and config commands each have a script of their own, hence 2 for
    // those.
    EXPECT_EQ(std::count(log.begin(), log.end(), "hardware " + id), 4);
}

// Sends each action once in table form and once in JSON form, then checks the power lines on the
// host for number, order and content. The refusal comes last, because it replaces the host's
// answer to power.
TEST_F(HypervConnection, EveryPowerActionRunsOnTheHost)
{
    const auto opened = cli({ "connections", "read-only", "hv", "off" });
    ASSERT_EQ(opened.status, 0) << opened.err;
    // The first word is the action as the host gets it, which is why later checks use action[0].
    // The --yes after stop and reset is for the program alone and does not appear in the script
    // line.
    const std::vector<std::vector<std::string>> actions = { { "start" }, { "shutdown" }, { "stop", "--yes" },
        { "reboot" }, { "reset", "--yes" }, { "suspend" }, { "resume" } };
    for (const auto& action : actions) {
        std::vector<std::string> args { "power", "hv", "web" };
        args.insert(args.end(), action.begin(), action.end());
        SCOPED_TRACE(joined(args));
        const auto done = cli(args);
        EXPECT_EQ(done.status, 0) << done.err;
        // The stand-in's guest list still shows the guest running afterwards.
        const std::string guest = "HV01/vm/" + k_hyperv_web;
        EXPECT_EQ(done.out, action[0] + " on " + guest + ": done\n" + guest + " is now running.\n");
        EXPECT_EQ(done.err, "");
        args.insert(args.begin(), { "-o", "json" });
        const auto written = cli(args);
        EXPECT_EQ(written.status, 0) << written.err;
        const auto got = nlohmann::json::parse(written.out, nullptr, false);
        ASSERT_FALSE(got.is_discarded()) << written.out;
        auto task = got["task"];
        // The two times differ from run to run, so they are only checked to be numbers and then
        // taken out. What is left can be compared as a whole, and an unexpected extra field would
        // fail the test.
        EXPECT_TRUE(task["started"].is_number() && task["ended"].is_number()) << task;
        task.erase("started");
        task.erase("ended");
        // The id is stallwick-1 each time because every command is a new process with an empty
        // task list. In the fmt pattern a doubled brace prints a single one, so only the two plain
        // {} are filled in.
        EXPECT_EQ(task,
            nlohmann::json::parse(fmt::format(R"j({{"id": "stallwick-1", "kind": "{}", "node": "HV01",
                "state": {{"state": "ok"}}, "target": "{}", "user": "root@127.0.0.1 (SSH)"}})j",
                action[0], k_hyperv_web)));
        EXPECT_EQ(got["guest"]["state"]["state"], "running");
    }
    std::vector<std::string> expected;
    for (const auto& action : actions)
        expected.push_back(fmt::format(R"(power {{"action":"{}","id":"{}"}})", action[0], k_hyperv_web));
    std::vector<std::string> ran;
    for (const auto& line : host->scripts_run()) {
        if (line.starts_with("power "))
            ran.push_back(line);
    }
    // Seven actions in two forms make 14 lines. This has to be an ASSERT, since the loop below
    // would read past the end of a shorter list.
    ASSERT_EQ(ran.size(), 2 * expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(ran[2 * i], expected[i]);
        EXPECT_EQ(ran[2 * i + 1], expected[i]);
    }
    // A refusal of the host's is told as it came.
    host->answer("power", "SWERR:{\"message\":\"SW[refused] web is not running\",\"category\":\"\",\"id\":\"\"}\n");
    const auto refused = cli({ "power", "hv", "web", "shutdown" });
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    // The SWERR: prefix and the SW[refused] mark do not reach the user. The mark becomes "the
    // server refused", followed by the host's message unchanged.
    EXPECT_EQ(refused.err, "stallwick-cli: the server refused: web is not running\n");
}

// A host that writes a whole answer and its end line, then a line of its own ("Logging off.",
// a prompt) and ends, has answered: the read shows its answer, the change is done once.
TEST_F(HypervConnection, AHostThatSaysMoreAfterAWholeAnswerHasAnswered)
{
    const auto opened = cli({ "connections", "read-only", "hv", "off" });
    ASSERT_EQ(opened.status, 0) << opened.err;
    // Taken before any cue is set, as the measure for the later reads: the host's extra words must
    // not change a byte of the list.
    const auto listed = cli({ "guests", "hv" });
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::string guest = "HV01/vm/" + k_hyperv_web;
    const std::string stop = fmt::format(R"(power {{"action":"stop","id":"{}"}})", k_hyperv_web);
    for (const std::string words : { "Logging off.", "PS C:\\Users\\admin>" }) {
        SCOPED_TRACE(words);
        host->cue("guests", "leave " + words);
        const auto read = cli({ "guests", "hv" });
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_EQ(read.out, listed.out);
        EXPECT_EQ(read.err, "");

        // The script list keeps growing over both rounds, so the test compares counts instead of
        // expecting a fixed number.
        const auto before = host->scripts_run();
        host->cue("power", "leave " + words);
        const auto stopped = cli({ "power", "hv", "web", "stop", "--yes" });
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        EXPECT_EQ(stopped.out, "stop on " + guest + ": done\n" + guest + " is now running.\n");
        EXPECT_EQ(stopped.err, "");
        const auto after = host->scripts_run();
        // The count must rise by exactly one: from 0 to 1 in the first round and from 1 to 2 in
        // the second. A program that took the early end for a lost answer and sent the stop again
        // would raise it by two.
        EXPECT_EQ(std::count(after.begin(), after.end(), stop), std::count(before.begin(), before.end(), stop) + 1);
    }
}

// The power action reached the host each time; then its PowerShell was killed, its connection
// cut, or PowerShell ended with its error records. What is known is said, the host's own words
// with it, and no advice of libvirt's.
TEST_F(HypervConnection, APowerActionCutOffOnTheHostSaysItMayHaveBeenMade)
{
    const auto opened = cli({ "connections", "read-only", "hv", "off" });
    ASSERT_EQ(opened.status, 0) << opened.err;
    // Shared by two rows: whether PowerShell is killed or the connection is cut, the program sees
    // only ssh ending with code 255. In the crash row the exit code and the error records still
    // arrive, so that message can name them.
    const std::string lost = "stallwick-cli: cannot reach the server: the connection to 127.0.0.1 was lost: ssh "
                             "ended with code 255; the change may have been made\n";
    const struct {
        const char* cue;
        std::string err;
    } cases[] = {
        { "killed", lost },
        { "cut", lost },
        { "crash",
            "stallwick-cli: cannot reach the server: the Hyper-V host's PowerShell ended (exit code 1) before it "
            "answered: Start-VM : 'web' failed to start.; Synthetic SCSI Controller (Instance ID "
            "6F2A1B3C-0D4E-4F5A-8B6C-7D8E9F0A1B2C): Failed to Power on with Error 'General access denied error'; "
            "the change may have been made\n" },
    };
    const std::string start = fmt::format(R"(power {{"action":"start","id":"{}"}})", k_hyperv_web);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.cue);
        const auto before = host->scripts_run();
        host->cue("power", row.cue);
        const auto cut = cli({ "power", "hv", "web", "start" });
        EXPECT_EQ(cut.status, 1);
        EXPECT_EQ(cut.out, "");
        EXPECT_EQ(cut.err, row.err);
        const auto after = host->scripts_run();
        // A change whose outcome is unknown must not be sent again by the program, because the
        // first one may have taken effect. One more line than before proves a single try.
        EXPECT_EQ(std::count(after.begin(), after.end(), start), std::count(before.begin(), before.end(), start) + 1)
            << "not sent exactly once";
        // Audited as not known, with the same words.
        const auto audit = read_file(home.data_dir() / "audit.log");
        // Picks out the last line of the log. The search starts before the closing newline: in
        // "a\nb\n" it starts at index 2, finds the newline at 1, and the line begins at 2. With a
        // single line rfind gives npos, and adding 1 wraps to 0, the start of the text.
        const auto last = audit.substr(audit.rfind('\n', audit.size() - 2) + 1);
        const auto words = row.err.substr(std::string_view("stallwick-cli: ").size());
        // The audit entry must carry the same words as the error output, without the program's
        // name in front and without the newline at the end, which size() - 1 drops.
        EXPECT_EQ(nlohmann::json::parse(last).at("outcome"), "outcome unknown: " + words.substr(0, words.size() - 1));
    }
}

// Every Hyper-V store is a folder with a drive letter, so an extra disk's
// value holds two colons; the size is what follows the last one.
TEST_F(HypervConnection, AnExtraDiskOnAFolderOfTheHostIsMade)
{
    const auto opened = cli({ "connections", "read-only", "hv", "off" });
    ASSERT_EQ(opened.status, 0) << opened.err;
    // The guest list once the new guest is there, so its disks can be added.
    host->answer("guests",
        "SWJSON:{\"host_cpus\":16,\"host\":\"HV01\",\"guests\":[{\"state\":\"Off\",\"cpus\":1,"
        "\"name\":\"web2\",\"id\":\"9C0E7A52-1B2C-4D3E-8F40-5A6B7C8D9E0F\"}]}\n");
    const auto made = cli({ "create", "hv", "vm", "--name", "web2", "--disk", "8G", "--store", "D:\\VMs",
        "--extra-disk", "E:\\VMs:2G", "--extra-disk", "D:\\:512M" });
    EXPECT_EQ(made.status, 0) << made.err;
    std::vector<nlohmann::json> added;
    // The script name and its space take nine characters, so substr(9) leaves the JSON arguments.
    for (const auto& line : host->scripts_run()) {
        if (line.starts_with("disk-add "))
            added.push_back(nlohmann::json::parse(line.substr(9), nullptr, false));
    }
    // Only the extra disks come as disk-add lines; the 8G disk is not among them. The sizes arrive
    // in bytes: 2 x 1024^3 = 2147483648 and 512 x 1024^2 = 536870912.
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0]["store"], "E:\\VMs") << added[0];
    EXPECT_EQ(added[0]["size"], 2147483648u) << added[0];
    EXPECT_EQ(added[1]["store"], "D:\\") << added[1];
    EXPECT_EQ(added[1]["size"], 536870912u) << added[1];
}

// Names and notes are the host's to choose; a table shows their control
// characters as escapes, one row a line, while JSON keeps them exact.
TEST_F(HypervConnection, ControlCharactersOfTheHostReachNoTerminal)
{
    host->answer("guests",
        "SWJSON:{\"host_cpus\":1,\"host\":\"HV01\",\"guests\":[{\"state\":\"Off\",\"cpus\":1,"
        "\"name\":\"web\\u001b[2J\\u0007\",\"id\":\"6F2A1B3C-0D4E-4F5A-8B6C-7D8E9F0A1B2C\"}]}\n");
    host->answer("checkpoints",
        "SWJSON:{\"items\":[{\"name\":\"cp\\r1\",\"notes\":\"two\\nlines\\u009b2J\",\"time\":1700000000}]}\n");
    // Byte 0xc2 opens the UTF-8 form of U+0080 to U+00BF, which includes control characters such
    // as U+009B (c2 9b). It also opens printable signs of that range, so the check suits only
    // output without them. The cast matters where char is signed: there bytes from 0x80 up would
    // be negative and count as below 0x20.
    const auto only_line_ends = [](const std::string& text) {
        return std::none_of(text.begin(), text.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return (b < 0x20 && b != '\n') || b == 0x7f || (b == 0xc2);
        });
    };
    const auto guests = cli({ "guests", "hv" });
    EXPECT_EQ(guests.status, 0) << guests.err;
    EXPECT_TRUE(only_line_ends(guests.out)) << guests.out;
    // One line of headings and one guest make two newlines. A line break let through from a name
    // would add a third.
    EXPECT_EQ(std::count(guests.out.begin(), guests.out.end(), '\n'), 2) << guests.out;
    EXPECT_NE(guests.out.find("  web\\x1b[2J\\x07  HV01  "), std::string::npos) << guests.out;

    // The guest is given by its id, since its name now holds control characters.
    const auto snapshots = cli({ "snapshots", "hv", k_hyperv_web });
    EXPECT_EQ(snapshots.status, 0) << snapshots.err;
    // Column widths count the escaped text: cp\r1 takes five places and is padded to the eight of
    // SNAPSHOT, plus the gap of two. The answer has no parent and no memory field, and both show
    // as a dash.
    EXPECT_EQ(snapshots.out,
        "SNAPSHOT  TAKEN                AFTER  MEMORY  DESCRIPTION\n"
        "cp\\r1     2023-11-14 22:13:20  -      -       two\\nlines\\u009b2J\n");

    const auto written = cli({ "-o", "json", "guests", "hv" });
    EXPECT_EQ(written.status, 0) << written.err;
    const auto got = nlohmann::json::parse(written.out, nullptr, false);
    ASSERT_TRUE(got.is_array() && got.size() == 1) << written.out;
    EXPECT_EQ(got[0]["name"], "web\x1b[2J\a");
}

// Puts a second host with another key on the port of the first. The refusal must come before any
// script is sent, and it must leave the pin as it was.
TEST_F(HypervConnection, AChangedHostKeyIsRefused)
{
    // This first connection writes the pin file. Its content is kept to compare with after the
    // refusal.
    ASSERT_EQ(cli({ "nodes", "hv" }).status, 0);
    const auto line = read_file(pinned);
    const auto same_port = host->port();
    // The old host has to be gone before the new one starts, because both use the same port. The
    // port must stay the same, or the saved connection and its pin file would not apply to the new
    // host.
    host.reset();
    auto started = StandinHost::start(same_port);
    ASSERT_TRUE(started) << started.error();
    host = std::move(*started);
    auto changed = host->host_key_fingerprint();
    ASSERT_TRUE(changed);
    // Makes sure that the new host really has another key; with an equal one the refusal below
    // would prove nothing.
    ASSERT_NE(*changed, fingerprint);
    const auto refused = cli({ "guests", "hv" });
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
        "stallwick-cli: the server's certificate is not trusted: the SSH key of 127.0.0.1 does not match the saved "
        "fingerprint (it now shows "
            + *changed
            + "). If the server was reinstalled, check the new fingerprint on the server and save the connection "
              "again\n");
    // The refused key must not replace the pinned one, or the next command would accept it as
    // known.
    EXPECT_EQ(read_file(pinned), line);
    // This log belongs to the new host, so the nodes run at the start is not in it. Empty means
    // that the program stopped at the key check.
    EXPECT_TRUE(host->log().empty());
}

} // namespace
} // namespace stallwick::cli::testing
