// The connections command end to end: the saved connections file, the secrets kept in the
// keyring (a private Secret Service), and the fingerprints of servers about to be saved.

#include "cli/tests/e2e_run.hpp"
#include "core/connections.hpp"
#include "core/secrets.hpp"
#include "metrics/metrics_store.hpp"
#include "testing/connection_readings.hpp"
#include "testing/secret_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace stallwick::cli::testing {
namespace {

// The whole of standard error for a command that names an unsaved connection. Rows compare against
// it exactly, newline included, so a change of wording in the program has to be matched here.
const std::string k_no_connection = "stallwick-cli: there is no connection called \"nope\"\n";

// GoogleTest builds a new fixture object for each test, so each starts with its own CliHome and no
// test sees the connections another one added or removed. Commands inside one test do share that
// home, and many tests rely on what an earlier command left in it.
class ConnectionsCommand : public ::testing::Test {
protected:
    // The two demo connections are "lab", open to changes, and "ro", read-only. Tests use the
    // names directly and count the pair in their totals, so changing the demo set changes
    // expectations throughout.
    void SetUp() override { home.add_demo_connections(); }

    // Reads a connection back through the program's own JSON list, so a test sees what a user
    // would see. An unknown name gives a JSON null, which callers test with is_null() or by
    // comparing with nullptr.
    nlohmann::json saved(const std::string& name) const
    {
        const auto run = home.run({ "-o", "json", "connections", "list" });
        // EXPECT is used because ASSERT can only return from a void function. After a failed run
        // the parse below may still throw on output that is not JSON, which also fails the test.
        EXPECT_EQ(run.status, 0) << run.err;
        for (const auto& profile : nlohmann::json::parse(run.out)) {
            if (profile["name"] == name)
                return profile;
        }
        return nullptr;
    }

    // Saves a connection straight into the file, as `connections add` could not without a keyring.
    void save_profile(const std::string& name, provider::ProviderKind kind) const
    {
        core::ConnectionProfile profile;
        profile.name = name;
        profile.provider = kind;
        profile.host = "127.0.0.1";
        // Only the kinds the tests pass in matter here: Hyper-V gets port 22 and no user, Proxmox
        // gets 8006 and root@pam.
        profile.port = kind == provider::ProviderKind::hyperv ? 22 : 8006;
        profile.user = kind == provider::ProviderKind::proxmox ? "root@pam" : "";
        // Goes through the core library, so no secret is asked for or stored. The ASSERT below
        // returns from this helper only: a test goes on after a failed save, with the failure
        // already recorded.
        auto saved = core::add_profile(home.config_dir() / "connections.toml", profile, std::stop_token {});
        ASSERT_TRUE(saved) << saved.error().display_text();
    }

    // Only names the path and creates nothing. The database appears when a test records readings
    // or opens a store, and one test depends on it not existing before that.
    std::filesystem::path metrics_file() const { return home.data_dir() / "metrics.db"; }

    CliHome home;
};

TEST_F(ConnectionsCommand, ListShowsTheSavedConnectionsInFileOrder)
{
    // The columns are as wide as their longest cell, with two blanks between them. "demo:8006" is
    // 9 wide, so HOST is followed by 7 blanks; the empty user still takes the 4 of its heading,
    // which puts 2 + 4 + 2 = 8 blanks before "allowed".
    expect_run(home,
        { { "connections", "list" }, 0,
            "NAME  PROVIDER  HOST       USER  CHANGES    TRUST\n"
            "lab   mock      demo:8006        allowed    system\n"
            "ro    mock      demo:8006        read-only  system\n",
            "" });
    // JSON keeps host and port apart and writes an empty user as "" instead of leaving it out. The
    // output option is accepted after the command here and before it in saved().
    expect_run(home,
        { { "connections", "list", "-o", "json" }, 0,
            "[\n"
            "  {\n"
            "    \"name\": \"lab\",\n"
            "    \"provider\": \"mock\",\n"
            "    \"host\": \"demo\",\n"
            "    \"port\": 8006,\n"
            "    \"user\": \"\",\n"
            "    \"read_only\": false\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"ro\",\n"
            "    \"provider\": \"mock\",\n"
            "    \"host\": \"demo\",\n"
            "    \"port\": 8006,\n"
            "    \"user\": \"\",\n"
            "    \"read_only\": true\n"
            "  }\n"
            "]\n",
            "" });
}

TEST_F(ConnectionsCommand, AddSavesWhatChecksOutAndRefusesTheRest)
{
    // The rows run in order against one home: the first three save, the others must leave the file
    // as it was. Provider names are matched loosely ("hyper-v", "Mock"), and the answer stays a
    // plain sentence even with -o json.
    const Expected cases[] = {
        { { "connections", "add", "kvm1", "--provider", "libvirt", "--host", "localhost" }, 0,
            "Saved \"kvm1\" (read-only).\n", "" },
        { { "connections", "add", "hv", "--provider", "hyper-v", "--host", "hv1.example", "--writable", "-o", "json" },
            0, "Saved \"hv\" (changes allowed).\n", "" },
        { { "connections", "add", "Bad", "--provider", "Mock", "--host", "demo" }, 0, "Saved \"Bad\" (read-only).\n",
            "" },
        { { "connections", "add", "x", "--provider", "vmware", "--host", "h" }, 1, "",
            "stallwick-cli: \"vmware\" is not a provider (proxmox, pbs, libvirt, hyperv, mock)\n" },
        // Proxmox is the default kind, and it needs a user: nothing is asked without one.
        { { "connections", "add", "pve", "--host", "pve.example" }, 1, "",
            "stallwick-cli: give the user with --user (root@pam, or root@pam!tokenname for an API token)\n" },
        { { "connections", "add", "pve", "--host", "pve.example", "--user", "root@pam", "--fingerprint", "12:34" }, 1,
            "", "stallwick-cli: that is not a SHA-256 fingerprint (64 hex digits)\n" },
        { { "connections", "add", "kvm2", "--provider", "libvirt", "--host=-bad" }, 1, "",
            "stallwick-cli: \"-bad\" is not a host name or address\n" },
        { { "connections", "add", "m2", "--provider", "mock", "--host", "demo", "--uri", "qemu:///system" }, 1, "",
            "stallwick-cli: only a libvirt connection has a libvirt address\n" },
        // An existing name is refused before any secret is asked (standard input is empty here).
        { { "connections", "add", "lab", "--host", "h", "--user", "root@pam" }, 1, "",
            "stallwick-cli: a connection called \"lab\" already exists\n" },
        { { "connections", "add", "bad name", "--provider", "mock", "--host", "demo" }, 1, "",
            "stallwick-cli: a connection name is letters, digits, - and _, starting with a letter or digit\n" },
    };
    for (const auto& c : cases)
        expect_run(home, c);

    // What add fills in when options are left out: libvirt is saved with port 0 and Hyper-V with
    // 22, and a connection without a fingerprint has no such key in the JSON at all.
    const auto kvm = saved("kvm1");
    EXPECT_EQ(kvm["host"], "localhost");
    EXPECT_EQ(kvm["port"], 0);
    EXPECT_EQ(kvm["user"], "");
    EXPECT_FALSE(kvm.contains("fingerprint"));
    const auto hv = saved("hv");
    EXPECT_EQ(hv["provider"], "hyperv");
    EXPECT_EQ(hv["port"], 22);
    EXPECT_EQ(hv["read_only"], false);
    // A refused add must leave no trace. "pve" was tried twice, once without a user and once with
    // a malformed fingerprint, so neither refusal may have saved it.
    EXPECT_TRUE(saved("bad name").is_null());
    EXPECT_TRUE(saved("pve").is_null());
}

TEST_F(ConnectionsCommand, RemoveAndReadOnlyChangeTheFile)
{
    // The order of the rows is part of the test. Making "lab" read-only is what makes the stop
    // fail with status 4, opening "ro" is what lets the start through, and the last "lab" rows
    // need the removal before them.
    const Expected cases[] = {
        { { "connections", "read-only", "lab", "on" }, 0, "\"lab\" is now read-only.\n", "" },
        { { "power", "lab", "100", "stop", "--yes" }, 4, "",
            "stallwick-cli: connection \"lab\" is read-only; nothing was changed\n" },
        { { "connections", "read-only", "ro", "off", "-o", "json" }, 0, "\"ro\" is now open to changes.\n", "" },
        { { "power", "ro", "101", "start" }, 0, "start on alpha/vm/101: done\nalpha/vm/101 is now running.\n", "" },
        { { "connections", "read-only", "nope", "off" }, 1, "", k_no_connection },
        // A demo connection keeps no secret, so removing it needs no keyring.
        { { "connections", "remove", "lab" }, 0, "Removed \"lab\".\n", "" },
        { { "guests", "lab" }, 1, "", "stallwick-cli: there is no connection called \"lab\"\n" },
        { { "connections", "remove", "lab" }, 1, "", "stallwick-cli: there is no connection called \"lab\"\n" },
        { { "connections", "console-login", "nope", "--forget" }, 1, "", k_no_connection },
        { { "connections", "console-login", "ro", "--user", "admin" }, 1, "",
            "stallwick-cli: \"ro\" is not a Hyper-V connection; only those consoles sign in with an account\n" },
    };
    for (const auto& c : cases)
        expect_run(home, c);
}

TEST_F(ConnectionsCommand, RemoveWithoutAKeyringIsDoneAndSaysWhatStayedInIt)
{
    save_profile("pve1", provider::ProviderKind::proxmox);
    save_profile("hv", provider::ProviderKind::hyperv);
    // "ro" gets readings too although it is never removed: it shows at the end that a removal
    // forgets the readings of the named connection and not those of its neighbours.
    for (const char* name : { "pve1", "hv", "lab", "ro" })
        stallwick::testing::record_connection_readings(metrics_file(), name);
    struct Case {
        std::string name;
        std::string note; // the start of the one line on standard error; empty for none
    };
    const Case cases[] = {
        { "pve1",
            "stallwick-cli: the secret stored for \"pve1\" could not be removed: the Secret Service is not "
            "available: " },
        { "hv",
            "stallwick-cli: the console account kept for \"hv\" could not be removed: the Secret Service is not "
            "available: " },
        { "lab", "" }, // the demo lab keeps nothing in the keyring
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = home.run({ "connections", "remove", c.name });
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "Removed \"" + c.name + "\".\n");
        // The text after the note gives the reason the keyring is unavailable and is not pinned
        // down. For "lab" the note is empty, and every text starts with an empty one, so there the
        // line count below does the checking.
        EXPECT_TRUE(run.err.starts_with(c.note)) << run.err;
        EXPECT_EQ(std::ranges::count(run.err, '\n'), c.note.empty() ? 0 : 1) << run.err;
        // A keyring failure must not cut the removal short: the readings are forgotten and the
        // connection leaves the file in the same run that reports the secret it could not remove.
        EXPECT_EQ(
            stallwick::testing::connection_readings(metrics_file(), c.name), stallwick::testing::k_forgotten_readings);
        EXPECT_TRUE(saved(c.name).is_null());
    }
    EXPECT_FALSE(saved("ro").is_null());
    EXPECT_EQ(stallwick::testing::connection_readings(metrics_file(), "ro"), stallwick::testing::k_recorded_readings);
}

TEST_F(ConnectionsCommand, RemoveMakesNoReadingsDatabaseAndNotesOneItCannotUse)
{
    // With no database there is nothing to forget, so the removal has to succeed silently and must
    // not create an empty database on the way.
    expect_run(home, { { "connections", "remove", "lab" }, 0, "Removed \"lab\".\n", "" });
    EXPECT_FALSE(std::filesystem::exists(metrics_file()));

    {
        // Opening the store creates a real database, whose version is then raised to one the
        // program does not accept. The block ends the store's life before the program is run on
        // the same file.
        auto store = metrics::MetricsStore::open(metrics_file());
        ASSERT_TRUE(store) << store.error().display_text();
        (*store)->with_database([](metrics::Database& db) { ASSERT_TRUE(db.execute("PRAGMA user_version = 3;")); });
    }
    // Readings that cannot be forgotten are only a note on standard error: the status stays 0 and
    // the connection is gone.
    expect_run(home,
        { { "connections", "remove", "ro" }, 0, "Removed \"ro\".\n",
            "stallwick-cli: the readings and alerts of \"ro\" could not be forgotten: the record of readings was "
            "written by a newer Stallwick; this one will not touch it\n" });
    EXPECT_TRUE(saved("ro").is_null());
}

// Whether two programs really collide depends on timing, so one clean round proves little.
// Repeating the pair makes a lost change likely to show, and the final totals of the add tests are
// computed from this number.
constexpr int k_program_rounds = 20;

// Two programs changing the file at once both land, and each says what became of its own
// change: 20 rounds of two adds, 20 of two read-only flags, and one name added twice (before the
// lock, most rounds of two went wrong).
class TwoProgramsAtOnce : public ConnectionsCommand {
protected:
    // Reads the file in this process instead of starting the program again as saved() does. A file
    // that cannot be read and a name that is not in it both give nullopt, so a failed check here
    // can mean either.
    std::optional<core::ConnectionProfile> in_file(const std::string& name) const
    {
        auto found = core::find_profile(home.config_dir() / "connections.toml", name);
        return found ? std::optional(*found) : std::nullopt;
    }

    // Results keep the order of the arguments: element 0 is the run of args[0], whichever program
    // finished first. The checks below rely on that to match each answer to its own command.
    std::array<CliRun, 2> two_at_once(const std::array<std::vector<std::string>, 2>& args) const
    {
        return run_two_at_once(home, args);
    }
};

TEST_F(TwoProgramsAtOnce, TwoAddsBothLand)
{
    for (int round = 0; round < k_program_rounds; ++round) {
        SCOPED_TRACE(round);
        const std::array<std::string, 2> names = { "a" + std::to_string(round), "b" + std::to_string(round) };
        auto added = two_at_once(
            { std::vector<std::string> { "connections", "add", names[0], "--provider", "mock", "--host", "demo" },
                std::vector<std::string> { "connections", "add", names[1], "--provider", "mock", "--host", "demo" } });
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(added[i].status, 0) << added[i].err;
            EXPECT_EQ(added[i].out, "Saved \"" + names[i] + "\" (read-only).\n");
            EXPECT_TRUE(in_file(names[i])) << names[i] << " was answered as saved but is not in the file";
        }
    }
    auto listed = core::load_profiles(home.config_dir() / "connections.toml");
    ASSERT_TRUE(listed);
    // The 2 demo connections plus 2 adds in each of 20 rounds make 42. The check inside the loop
    // looks at a name just after its own round; this one also catches a later round that dropped
    // an earlier name.
    EXPECT_EQ(listed->size(), 2u + 2 * k_program_rounds);
}

TEST_F(TwoProgramsAtOnce, TwoReadOnlyFlagsBothLand)
{
    for (int round = 0; round < k_program_rounds; ++round) {
        SCOPED_TRACE(round);
        // The wanted value alternates, so from round 1 on both programs have a real change to make
        // and a lost write leaves a flag at the previous round's value. In round 0 only "lab"
        // changes, as "ro" starts read-only.
        const bool on = round % 2 == 0;
        auto flagged = two_at_once({ std::vector<std::string> { "connections", "read-only", "lab", on ? "on" : "off" },
            std::vector<std::string> { "connections", "read-only", "ro", on ? "on" : "off" } });
        const std::array<std::string, 2> names = { "lab", "ro" };
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(flagged[i].status, 0) << flagged[i].err;
            EXPECT_EQ(flagged[i].out, "\"" + names[i] + "\" is now " + (on ? "read-only" : "open to changes") + ".\n");
            // Must stop the test when the name is gone, because the next line dereferences a
            // second lookup of it.
            ASSERT_TRUE(in_file(names[i]));
            EXPECT_EQ(in_file(names[i])->read_only, on) << names[i];
        }
    }
}

// Two settings folders whose connections files are links to one file (a folder of dotfiles):
// the lock is beside the file both write, so adds through either name all land (before, the
// locks were beside the two links and about half the adds of a round were lost).
TEST_F(TwoProgramsAtOnce, AddsThroughTwoLinksToOneFileAllLand)
{
    const auto dotfiles = home.folder() / "dotfiles";
    const auto other = home.folder() / "other-config";
    std::filesystem::create_directories(dotfiles);
    std::filesystem::create_directories(other);
    std::filesystem::rename(home.config_dir() / "connections.toml", dotfiles / "connections.toml");
    // A relative target is resolved from the folder that holds the link, so this needs the
    // settings folder to sit beside "dotfiles". The other link gives the target's path from
    // home.folder(), so both ways of writing a link are covered.
    std::filesystem::create_symlink("../dotfiles/connections.toml", home.config_dir() / "connections.toml");
    std::filesystem::create_symlink(dotfiles / "connections.toml", other / "connections.toml");
    std::array<CliOptions, 2> options;
    // Only the second program is sent to the other folder; the first keeps the home's own
    // settings. Options are paired with arguments by position, so the "p" names go through one
    // link and the "q" names through the other.
    options[1].environment["STALLWICK_CONFIG_DIR"] = other.string();
    for (int round = 0; round < k_program_rounds; ++round) {
        SCOPED_TRACE(round);
        const std::array<std::string, 2> names = { "p" + std::to_string(round), "q" + std::to_string(round) };
        auto added = run_two_at_once(home,
            { std::vector<std::string> { "connections", "add", names[0], "--provider", "mock", "--host", "demo" },
                std::vector<std::string> { "connections", "add", names[1], "--provider", "mock", "--host", "demo" } },
            options);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(added[i].status, 0) << added[i].err;
            EXPECT_TRUE(in_file(names[i])) << names[i] << " was answered as saved but is not in the file";
        }
    }
    // Counted in the real file, not through a link: 2 demo connections and 40 added ones, so 42
    // whichever link an add went through.
    auto listed = core::load_profiles(dotfiles / "connections.toml");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u + 2 * k_program_rounds);
    // A save that renamed a new file over the link would leave a regular file here, and the two
    // settings folders would drift apart from then on. Both names must still be links after 40
    // saves.
    EXPECT_TRUE(std::filesystem::is_symlink(home.config_dir() / "connections.toml"));
    EXPECT_TRUE(std::filesystem::is_symlink(other / "connections.toml"));
    // The lock belongs to the file the links lead to. It is still there after the programs have
    // ended, so its presence does not mean that somebody holds it.
    EXPECT_TRUE(std::filesystem::exists(dotfiles / "connections.toml.lock"));
}

TEST_F(TwoProgramsAtOnce, OneNameAddedTwiceIsSavedOnceAndTheOtherIsTold)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Both programs use the same name but different hosts, so the host found in the file tells
        // whose add was really written.
        const std::string same = "c" + std::to_string(round);
        auto twice = two_at_once(
            { std::vector<std::string> { "connections", "add", same, "--provider", "mock", "--host", "first" },
                std::vector<std::string> { "connections", "add", same, "--provider", "mock", "--host", "second" } });
        // Exactly one of the two may succeed: a sum of 2 would mean both claimed the name, 0 that
        // neither got it. It has to be an ASSERT, as the winner's index below makes sense only
        // when there is one winner.
        ASSERT_EQ((twice[0].status == 0) + (twice[1].status == 0), 1) << twice[0].err << twice[1].err;
        // With statuses 1 and 0 the winner is 1 and the loser is 1 - 1 = 0. The file must then
        // hold the host "second".
        const int won = twice[0].status == 0 ? 0 : 1;
        EXPECT_EQ(twice[won].out, "Saved \"" + same + "\" (read-only).\n");
        EXPECT_EQ(twice[1 - won].status, 1);
        EXPECT_EQ(twice[1 - won].err, "stallwick-cli: a connection called \"" + same + "\" already exists\n");
        ASSERT_TRUE(in_file(same));
        EXPECT_EQ(in_file(same)->host, won == 0 ? "first" : "second");
    }
}

// A FIFO in place of the file is refused at once (a plain open would wait for a writer for
// ever), and so is a folder.
TEST_F(ConnectionsCommand, AFileThatIsNotARegularFileIsRefusedAtOnce)
{
    const auto path = home.config_dir() / "connections.toml";
    struct Case {
        std::string_view what;
        std::string error;
    };
    const Case cases[] = {
        { "a FIFO", "stallwick-cli: " + path.string() + " is not a regular file\n" },
        { "a folder", "stallwick-cli: " + path.string() + ": Is a directory\n" },
    };
    CliOptions options;
    // A program stuck on opening the FIFO would block the test too. The limit turns that into a
    // failed run, and the signal check below tells a program that was stopped from one that ended
    // by itself.
    options.time_limit = std::chrono::seconds(30);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears whatever stands at the path: the saved file before the first case, the FIFO
        // before the second. Both mkfifo and create_directory need the name to be free.
        std::filesystem::remove_all(path);
        if (c.what == "a FIFO")
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        else
            std::filesystem::create_directory(path);
        // Three commands that reach the file for different ends: listing it, looking up one
        // connection in it, and changing it. Each has to give the same single error and print
        // nothing on standard output.
        for (const std::vector<std::string>& args :
            { std::vector<std::string> { "connections", "list" }, std::vector<std::string> { "guests", "lab" },
                std::vector<std::string> { "connections", "add", "x", "--provider", "mock", "--host", "demo" } }) {
            SCOPED_TRACE(joined(args));
            const auto run = home.run(args, options);
            EXPECT_EQ(run.signal, 0) << "the program did not end by itself";
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, c.error);
        }
    }
}

TEST_F(ConnectionsCommand, ProxmoxSecretNeedsAKeyringToBeKept)
{
    CliOptions piped;
    // The password comes through standard input, so the run gets past the asking and fails at the
    // storing. No bus address is given, so no keyring is there to take it.
    piped.input = "pw\n";
    const auto run
        = home.run({ "connections", "add", "pbs1", "--provider", "pbs", "--host", "h", "--user", "root@pam" }, piped);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("stallwick-cli: the Secret Service is not available")) << run.err;
    EXPECT_TRUE(saved("pbs1").is_null());
}

// Without a keyring (a server, an SSH login) the secret can come from the environment: the
// connection is saved without asking or storing anything, and says so; where a secret must be
// stored and cannot be, the message names that way.
TEST_F(ConnectionsCommand, ASecretFromTheEnvironmentNeedsNoKeyring)
{
    CliOptions given;
    // The variable's name comes from the connection's: letters in upper case and the hyphen as an
    // underscore, so "pve-1" is read from STALLWICK_SECRET_PVE_1 and "pve2" below from
    // STALLWICK_SECRET_PVE2.
    given.environment["STALLWICK_SECRET_PVE_1"] = "s3cret";
    const auto run = home.run({ "connections", "add", "pve-1", "--host", "h", "--user", "root@pam!tok" }, given);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Saved \"pve-1\" (read-only).\n");
    // The notice goes to standard error, which leaves standard output the same as for an add that
    // stored its secret.
    EXPECT_EQ(run.err,
        "The secret of \"pve-1\" is read from STALLWICK_SECRET_PVE_1 each time; nothing was stored in the keyring.\n");
    EXPECT_FALSE(saved("pve-1").is_null());

    CliOptions piped;
    piped.input = "pw\n";
    const auto refused = home.run({ "connections", "add", "pve2", "--host", "h", "--user", "root@pam" }, piped);
    EXPECT_EQ(refused.status, 1);
    // Only the end is compared, because the reason before the semicolon depends on why this
    // computer has no Secret Service to offer.
    EXPECT_TRUE(refused.err.ends_with(
        "; to give the secret without a keyring, set STALLWICK_SECRET_PVE2 when you use the connection\n"))
        << refused.err;
    EXPECT_TRUE(saved("pve2").is_null());
}

// ---------------------------------------------------------------- with a keyring

class ConnectionsWithKeyring : public ConnectionsCommand {
protected:
    // Skipping or failing here keeps GoogleTest from running the test body, which matters because
    // with_keyring() dereferences the peer without a check. The demo connections are added last,
    // once a keyring is known to be there.
    void SetUp() override
    {
        if (auto why = stallwick::testing::SecretServicePeer::why_unavailable())
            GTEST_SKIP() << *why;
        auto started = stallwick::testing::SecretServicePeer::start();
        ASSERT_TRUE(started) << started.error();
        peer = std::move(*started);
        ConnectionsCommand::SetUp();
    }

    // Points one run at the private keyring. It has to be passed to each command that needs the
    // keyring: a plain home.run(), such as the one inside saved(), does not get the peer's address
    // from here.
    CliOptions with_keyring(std::optional<std::string> input = std::nullopt) const
    {
        CliOptions options;
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = peer->bus_address();
        options.input = std::move(input);
        return options;
    }

    // There are two ways to get nothing: a store that could not be read, which also fails the
    // test, and a readable store without such a key, which is the nullopt that tests expect.
    // Passwords are kept under the connection's name, console accounts under the name followed by
    // "#console".
    std::optional<std::string> kept(const std::string& key)
    {
        auto read = secrets.read_secret(key, std::stop_token {});
        EXPECT_TRUE(read) << read.error().display_text();
        return read ? *read : std::nullopt;
    }

    std::unique_ptr<stallwick::testing::SecretServicePeer> peer;
    core::CredentialStore secrets; // reads the peer's keyring, whose bus this process now names
};

TEST_F(ConnectionsWithKeyring, AddKeepsTheSecretAndRemoveForgetsIt)
{
    expect_run(home,
        { { "connections", "add", "pve1", "--host", "127.0.0.1", "--port", "1", "--user", "root@pam" }, 0,
            "Saved \"pve1\" (read-only).\n", "" },
        with_keyring("pw with blank \r\n"));
    // Only the line ending is taken off, here both \r and \n. The blank before it is part of the
    // password and must survive.
    EXPECT_EQ(kept("pve1"), "pw with blank ");
    EXPECT_EQ(saved("pve1")["port"], 1);
    expect_run(home,
        { { "connections", "add", "pbs1", "--provider", "pbs", "--host", "h", "--user", "root@pam!ci" }, 0,
            "Saved \"pbs1\" (read-only).\n", "" },
        with_keyring("token-secret\n"));
    EXPECT_EQ(kept("pbs1"), "token-secret");
    // Without --port a backup server gets 8007, while "pve1" keeps the port 1 it was given.
    EXPECT_EQ(saved("pbs1")["port"], 8007);

    // A saved name is refused before anything is asked, and its secret stays.
    expect_run(home,
        { { "connections", "add", "pve1", "--host", "h", "--user", "root@pam" }, 1, "",
            "stallwick-cli: a connection called \"pve1\" already exists\n" },
        with_keyring("other\n"));
    EXPECT_EQ(kept("pve1"), "pw with blank ");

    // Both connections get readings, and only "pve1" is removed. The checks below then show that
    // its secret and readings went while those of "pbs1" stayed.
    for (const char* name : { "pve1", "pbs1" })
        stallwick::testing::record_connection_readings(metrics_file(), name);
    expect_run(home, { { "connections", "remove", "pve1" }, 0, "Removed \"pve1\".\n", "" }, with_keyring());
    EXPECT_EQ(kept("pve1"), std::nullopt);
    EXPECT_EQ(kept("pbs1"), "token-secret");
    EXPECT_EQ(
        stallwick::testing::connection_readings(metrics_file(), "pve1"), stallwick::testing::k_forgotten_readings);
    EXPECT_EQ(stallwick::testing::connection_readings(metrics_file(), "pbs1"), stallwick::testing::k_recorded_readings);
}

TEST_F(ConnectionsWithKeyring, TerminalPromptNamesWhatIsAskedFor)
{
    struct Case {
        std::string name;
        std::string user;
        std::string prompt;
    };
    // The user decides what is asked for: "root@pam" has a password, while the "!ci" after it
    // names an API token, which has a secret instead.
    const Case cases[] = {
        { "pw1", "root@pam", "Password: " },
        { "tok1", "root@pam!ci", "API token secret: " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = with_keyring();
        options.prompt = c.prompt;
        options.typed = "typed-" + c.name + "\n";
        const auto run = home.run({ "connections", "add", c.name, "--host", "h", "--user", c.user }, options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "Saved \"" + c.name + "\" (read-only).\n");
        EXPECT_TRUE(run.terminal.starts_with(c.prompt)) << run.terminal;
        // The typed text must not be echoed: the terminal may show the prompt but nothing of the
        // secret. "typed-" opens both secrets, so finding it would mean that an echo took place.
        EXPECT_EQ(run.terminal.find("typed-"), std::string::npos) << run.terminal;
        EXPECT_EQ(kept(c.name), "typed-" + c.name);
    }
}

TEST_F(ConnectionsWithKeyring, AFailedSaveLeavesNoSecretBehind)
{
    // The name breaks the rule only the saving step checks; the secret kept for it is removed.
    expect_run(home,
        { { "connections", "add", "bad name", "--host", "h", "--user", "root@pam" }, 1, "",
            "stallwick-cli: a connection name is letters, digits, - and _, starting with a letter or digit\n" },
        with_keyring("pw\n"));
    // Looked up separately from the file because a leftover secret would be hard to get rid of:
    // `connections remove` refuses a name that is not saved.
    EXPECT_EQ(kept("bad name"), std::nullopt);
    EXPECT_TRUE(saved("bad name").is_null());
}

// One name added by two programs at once: the one that saved it keeps its secret; the
// other neither replaces nor removes it.
TEST_F(ConnectionsWithKeyring, TwoProgramsAddingOneNameAtOnceLeaveTheSavedOnesSecret)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "pve" + std::to_string(round);
        // Each program has its own host and its own secret, so the two can be matched afterwards.
        // If the second wins, the file must say h1 and the keyring "secret-two"; any mix means the
        // loser touched what the winner had saved.
        const std::array<std::string, 2> secrets_typed = { "secret-one", "secret-two" };
        const auto runs = run_two_at_once(home,
            { std::vector<std::string> { "connections", "add", name, "--host", "h0", "--user", "root@pam" },
                std::vector<std::string> { "connections", "add", name, "--host", "h1", "--user", "root@pam" } },
            { with_keyring(secrets_typed[0] + "\n"), with_keyring(secrets_typed[1] + "\n") });
        ASSERT_EQ((runs[0].status == 0) + (runs[1].status == 0), 1) << runs[0].err << runs[1].err;
        const int won = runs[0].status == 0 ? 0 : 1;
        EXPECT_EQ(runs[1 - won].err, "stallwick-cli: a connection called \"" + name + "\" already exists\n");
        EXPECT_EQ(saved(name)["host"], "h" + std::to_string(won));
        EXPECT_EQ(kept(name), secrets_typed[won]);
    }
}

TEST_F(ConnectionsWithKeyring, OpeningUsesTheStoredOrTheEnvironmentSecret)
{
    expect_run(home,
        { { "connections", "add", "pve1", "--host", "127.0.0.1", "--port", "1", "--user", "root@pam" }, 0,
            "Saved \"pve1\" (read-only).\n", "" },
        with_keyring("pw\n"));
    // Takes the secret away without the program's knowledge, which leaves a saved connection with
    // nothing stored for it. `connections remove` could not set this up, as it takes the
    // connection out too.
    ASSERT_TRUE(secrets.remove_secret("pve1", std::stop_token {}));
    expect_run(home, { { "nodes", "pve1" }, 1, "", "stallwick-cli: no password or token is stored for \"pve1\"\n" },
        with_keyring());
    // The environment's secret gets past opening: the (absent) server is asked next.
    auto options = with_keyring();
    options.environment["STALLWICK_SECRET_PVE1"] = "from-env";
    // The run still fails, since no server is expected on port 1. How it fails is left open; the
    // point is that the complaint about a missing secret is gone.
    const auto run = home.run({ "nodes", "pve1" }, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("stallwick-cli: ")) << run.err;
    EXPECT_EQ(run.err.find("no password or token"), std::string::npos) << run.err;
}

// A secret in a locked keyring is told as locked, with how to unlock it, and the way out without
// the keyring is still the environment's secret.
TEST_F(ConnectionsWithKeyring, ALockedKeyringIsToldAsLocked)
{
    expect_run(home,
        { { "connections", "add", "pve1", "--host", "127.0.0.1", "--port", "1", "--user", "root@pam" }, 0,
            "Saved \"pve1\" (read-only).\n", "" },
        with_keyring("pw\n"));
    // Locked only after the add, which needed an open keyring to store the password. The secret
    // exists from here on but cannot be read, which has to be told apart from having none.
    auto locked = peer->lock();
    ASSERT_TRUE(locked) << locked.error();
    expect_run(home,
        { { "nodes", "pve1" }, 1, "",
            "stallwick-cli: the Secret Service could not read the secret: the keyring is locked. Unlock it in the "
            "desktop's password manager (signing in to the desktop again also unlocks it), then try again\n" },
        with_keyring());
    auto options = with_keyring();
    options.environment["STALLWICK_SECRET_PVE1"] = "from-env";
    const auto run = home.run({ "nodes", "pve1" }, options);
    EXPECT_EQ(run.status, 1);
    // The run ends with status 1 either way, so the status proves nothing here. That the message
    // does not speak of a lock is what shows the environment's secret was enough.
    EXPECT_EQ(run.err.find("locked"), std::string::npos) << run.err;
}

TEST_F(ConnectionsWithKeyring, ConsoleLoginKeepsAndForgetsTheWindowsAccount)
{
    // Adding a Hyper-V connection asks for no secret, so no input is given. The console account is
    // a separate step, taken by console-login.
    expect_run(home,
        { { "connections", "add", "hv", "--provider", "hyperv", "--host", "hv1" }, 0, "Saved \"hv\" (read-only).\n",
            "" },
        with_keyring());
    expect_run(home,
        { { "connections", "console-login", "hv", "--user", "admin@corp" }, 0,
            "Kept: consoles of \"hv\" sign in as admin@corp.\n", "" },
        with_keyring("Win-pw\n"));
    // User and password are kept together as one text, which parse_console_login takes apart
    // again. The raw text is held on to so that the refusals below can be checked against it
    // unchanged.
    const auto text = kept("hv#console");
    const auto login = core::parse_console_login(text);
    ASSERT_TRUE(login) << text.value_or("(none)");
    EXPECT_EQ(login->user, "admin@corp");
    EXPECT_EQ(login->password, "Win-pw");

    // An account no console could send (more than 255 UTF-16 units of user name, domain or
    // password) is refused, and the account kept before stays.
    const struct {
        std::string user;
        std::string input;
        std::string error;
    } too_long[] = {
        { std::string(256, 'u'), "Win-pw\n", "the user name is too long for an RDP console: at most 255 characters" },
        { std::string(256, 'd') + "\\admin", "Win-pw\n",
            "the domain is too long for an RDP console: at most 255 characters" },
        { "admin@corp", std::string(300, 'p') + "\n",
            "the password is too long for an RDP console: at most 255 characters" },
    };
    // The limit of 255 is per part. The first two rows go over it by one, and in the second the
    // part before the backslash is the domain, so the short user "admin" does not save it. In the
    // third only the password, at 300, is too long.
    for (const auto& c : too_long) {
        SCOPED_TRACE(c.error);
        expect_run(home,
            { { "connections", "console-login", "hv", "--user", c.user }, 1, "", "stallwick-cli: " + c.error + "\n" },
            with_keyring(c.input));
        EXPECT_EQ(kept("hv#console"), text);
    }

    // --forget wins over --user and asks nothing.
    expect_run(home,
        { { "connections", "console-login", "hv", "--user", "x", "--forget" }, 0,
            "Forgot the console account of \"hv\".\n", "" },
        with_keyring());
    EXPECT_EQ(kept("hv#console"), std::nullopt);
    // The same command without --forget does ask, and with no input given it must fail instead of
    // keeping an account with an empty password.
    expect_run(home,
        { { "connections", "console-login", "hv", "--user", "x" }, 1, "", "stallwick-cli: nothing was entered\n" },
        with_keyring());

    // Removing the connection takes a kept console account with it.
    expect_run(home,
        { { "connections", "console-login", "hv", "--user", "admin@corp" }, 0,
            "Kept: consoles of \"hv\" sign in as admin@corp.\n", "" },
        with_keyring("Win-pw\n"));
    expect_run(home, { { "connections", "remove", "hv" }, 0, "Removed \"hv\".\n", "" }, with_keyring());
    EXPECT_EQ(kept("hv#console"), std::nullopt);
}

// ---------------------------------------------------------------- fingerprints

constexpr const char* k_ed25519_fingerprint = "SHA256:ZkAslGjFiUHdGf/WUL8rQvkib4PTvQatUV0OUQSncCA";

// A key scanner that notes its arguments and shows an RSA key, then an Ed25519 one.
std::filesystem::path fake_keyscan(const CliHome& home)
{
    const auto script = home.folder() / "keyscan";
    // "$0.args" puts the notes beside the script, one argument to a line, and ">" starts them
    // afresh on each run. The stream is a temporary, so the script is written out and closed at
    // the end of this statement, before anything tries to run it.
    std::ofstream(script)
        << "#!/bin/sh\n"
           "printf '%s\\n' \"$@\" > \"$0.args\"\n"
           "echo '# host1:22 SSH-2.0-OpenSSH_9.2'\n"
           "echo 'host1 ssh-rsa AAAAB3NzaC1yc2EAAAAAAAAAAAAAAAAAAAAAAAAAAA=='\n"
           "echo 'host1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f'\n";
    // A newly written file is not executable, and the program starts the script directly.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

TEST_F(ConnectionsCommand, FingerprintOfAnSshHostComesFromTheKeyScanner)
{
    CliOptions options;
    // This variable replaces the scanner the program would otherwise run, so no real host is
    // contacted. The RSA key comes first in the script's output, yet the Ed25519 fingerprint is
    // the one expected, so the choice cannot be by order.
    options.environment["STALLWICK_SSH_KEYSCAN"] = fake_keyscan(home).string();
    expect_run(home,
        { { "connections", "fingerprint", "host1", "--provider", "libvirt" }, 0,
            std::string(k_ed25519_fingerprint) + "\n",
            "Check this against the server itself before you trust it. On the server: ssh-keygen -lf "
            "/etc/ssh/ssh_host_ed25519_key.pub\n" },
        options);
    // The port was not given and 22 was filled in. The "--" ends the options, so whatever follows
    // it is taken as a host even if it began with a hyphen.
    EXPECT_EQ(read_file(home.folder() / "keyscan.args"), "-T\n8\n-p\n22\n--\nhost1\n");

    expect_run(home,
        { { "connections", "fingerprint", "host1", "--provider", "hyper-v", "--port", "2222" }, 0,
            std::string(k_ed25519_fingerprint) + "\n",
            "Check this against the server itself before you trust it. On the Windows host, in PowerShell: "
            "ssh-keygen -lf $env:ProgramData\\ssh\\ssh_host_ed25519_key.pub\n" },
        options);
    EXPECT_EQ(read_file(home.folder() / "keyscan.args"), "-T\n8\n-p\n2222\n--\nhost1\n");

    // With JSON the advice on standard error is left out. "kvm" is accepted as another word for
    // libvirt and gets the same port 22.
    expect_run(home,
        { { "-o", "json", "connections", "fingerprint", "host1", "--provider", "kvm" }, 0,
            "{\n  \"host\": \"host1\",\n  \"port\": 22,\n  \"sha256\": \"" + std::string(k_ed25519_fingerprint)
                + "\"\n}\n",
            "" },
        options);

    options.environment["STALLWICK_SSH_KEYSCAN"] = (home.folder() / "missing").string();
    expect_run(home,
        { { "connections", "fingerprint", "host1", "--provider", "libvirt" }, 1, "",
            "stallwick-cli: cannot reach the server: ssh-keyscan could not be run: No such file or directory\n" },
        options);
    // The kinds offered here are not those of `connections add`: mock is left out of this list.
    expect_run(home,
        { { "connections", "fingerprint", "host1", "--provider", "esx" }, 1, "",
            "stallwick-cli: \"esx\" is not a provider (proxmox, pbs, libvirt, hyperv)\n" },
        options);
}

// The port in the zeroed address is 0, which asks the system to pick a free one, and getsockname
// then tells which it was. The socket is closed before returning so that the server started next
// can bind the same number.
std::uint16_t free_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Makes a real connection and drops it at once. Any failure counts as no, not just a refusal. It
// serves both to wait for a server to come up and to find out whether a fixed port is already in
// use.
bool accepts_connections(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

TEST_F(ConnectionsCommand, FingerprintOfAnHttpsServerIsItsCertificates)
{
    const std::map<std::string, std::string> env { { "PATH", "/usr/bin:/bin" }, { "HOME", home.folder().string() } };
    const auto key = (home.folder() / "key.pem").string();
    const auto cert = (home.folder() / "cert.pem").string();
    // Makes a self-signed certificate for this run alone. "-nodes" leaves the key without a
    // passphrase, so the server below can start without anyone there to type one.
    const auto made
        = run_program({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost" },
            env);
    ASSERT_EQ(made.status, 0) << made.err;
    const auto shown = run_program({ "openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256" }, env);
    ASSERT_EQ(shown.status, 0) << shown.err;
    // openssl prints a label, an equals sign and the fingerprint. SHA-256 gives 32 bytes, so 64
    // hex digits and 31 colons make the 95 characters taken, which also drops the newline at the
    // end.
    const auto expected = shown.out.substr(shown.out.find('=') + 1, 95);

    const auto port = free_loopback_port();
    Background server({ "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key",
        key, "-www", "-quiet" });
    ASSERT_TRUE(server.started());
    // The server needs a moment before it listens. This tries up to 600 times with 50 ms between,
    // about 30 seconds, and goes on as soon as one connection succeeds.
    for (int i = 0; i < 600 && !accepts_connections(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(accepts_connections(port));

    const auto port_text = std::to_string(port);
    // With no provider given the server is taken as Proxmox. The answer must match openssl's own
    // text exactly, upper case and colons included, unlike the SHA256: form used for SSH keys.
    expect_run(home,
        { { "connections", "fingerprint", "127.0.0.1", "--port", port_text }, 0, expected + "\n",
            "Check this against the server's own screen (Proxmox: node > Certificates) before you trust it.\n" });
    expect_run(home,
        { { "connections", "fingerprint", "127.0.0.1", "--port", port_text, "--provider", "pbs", "-o", "json" }, 0,
            "{\n  \"host\": \"127.0.0.1\",\n  \"port\": " + port_text + ",\n  \"sha256\": \"" + expected + "\"\n}\n",
            "" });
}

TEST_F(ConnectionsCommand, BackupServerFingerprintIsAskedOnItsOwnPort)
{
    // The test expects a refused connection, which holds only while nothing listens on the two
    // default ports. The ports cannot be moved, since the defaults themselves are under test, so a
    // busy computer skips it.
    if (accepts_connections(8007) || accepts_connections(8006))
        GTEST_SKIP() << "something on this computer listens on port 8006 or 8007";
    expect_run(home,
        { { "connections", "fingerprint", "127.0.0.1", "--provider", "pbs" }, 1, "",
            "stallwick-cli: cannot reach the server: connecting to 127.0.0.1:8007: connection refused\n" });
    expect_run(home,
        { { "connections", "fingerprint", "127.0.0.1" }, 1, "",
            "stallwick-cli: cannot reach the server: connecting to 127.0.0.1:8006: connection refused\n" });
}

} // namespace
} // namespace stallwick::cli::testing

namespace stallwick::cli::testing {
namespace {

// While one `connections add` waits for a keyring that never answers, its connection is saved
// and the file's lock is free: another program's add meanwhile is made at once. The waiting
// one fails within the keyring's limit and takes its connection out again.
TEST_F(ConnectionsCommand, AKeyringThatNeverAnswersHoldsNoOtherChangeOfTheFile)
{
    stallwick::testing::SilentBus bus(std::chrono::seconds(25)); // the program's own limit
    CliOptions waiting;
    waiting.environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    waiting.input = "pw\n";
    // Well above the 25 seconds after which the program gives up, so that the run ends by the
    // program's own decision and its message can be checked.
    waiting.time_limit = std::chrono::seconds(120);
    // Written by the thread below and read only after join(). The flag beside it is atomic because
    // this thread reads it while the other may still be running.
    CliRun stuck;
    std::atomic<bool> first_ended = false;
    std::thread first([&] {
        stuck = home.run({ "connections", "add", "pve1", "--host", "127.0.0.1", "--user", "root@pam" }, waiting);
        first_ended = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until the first program has reached the keyring; before that, the second add would
    // prove nothing about a held lock. The deadline keeps a program that never gets there from
    // hanging the test.
    while (bus.taken() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // EXPECT, not ASSERT: returning from here would destroy a thread that has not been joined, and
    // that ends the whole test program.
    EXPECT_GE(bus.taken(), 1) << "the first program never asked the keyring";
    EXPECT_NE(saved("pve1"), nullptr) << "the connection is saved before its secret is stored";
    const auto other = home.run({ "connections", "add", "more", "--provider", "mock", "--host", "demo" });
    // Has to be read before join(), after which the flag is always true. If the second add had
    // waited for the lock until the keyring's limit ran out, the first would most likely have
    // ended by now.
    const bool other_ended_first = !first_ended;
    first.join();
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_TRUE(other_ended_first) << "the other add waited for the keyring";
    EXPECT_NE(saved("more"), nullptr);
    EXPECT_EQ(stuck.status, 1);
    EXPECT_EQ(stuck.err,
        "stallwick-cli: the Secret Service is not available: the credential store did not answer within 25 s; to "
        "give the secret without a keyring, set STALLWICK_SECRET_PVE1 when you use the connection\n");
    // The failed add takes back its own entry and nothing else: "more", which was saved while it
    // waited, must still be there.
    EXPECT_EQ(saved("pve1"), nullptr);
    EXPECT_NE(saved("more"), nullptr);
}

} // namespace
} // namespace stallwick::cli::testing
