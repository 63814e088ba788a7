// The change commands end to end on the demo lab: the report of each change, the three
// refusals that change nothing (confirmation, read-only, the runner's own checks), and the
// server's refusals. Every run starts from a fresh lab.

#include "cli/tests/e2e_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace stallwick::cli::testing {
namespace {

// Runs change commands on two demo connections, lab and ro, and checks what the user and the audit
// log get to see. The larger tests are tables whose rows go to expect_run for an exact comparison;
// the JSON tests call home.run and look at chosen fields. The exit status tells the outcomes
// apart: 0 for a finished change, 1 for a bad value or a refusal by the server, 3 for a missing
// confirmation and 4 for a read-only connection. Since the lab does not carry over between runs,
// rows can be reordered, but none can build on an earlier one.
class ChangeCommands : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture for each test, so the connections are added again each time.
    // The name "nope" in some rows must stay unknown here, as it shows which checks come before a
    // connection is opened.
    void SetUp() override { home.add_demo_connections(); }
    // Shared by all runs of one test. Unlike the lab, files in it stay between those runs, which
    // is how the last test can read the log of a run that has ended.
    CliHome home;
};

// The first line of output names the change and its target. The second comes from reading the
// guest again afterwards, so it shows the state the change led to and not just that the command
// ended.
TEST_F(ChangeCommands, ReportTheChangeAndTheGuestAfterIt)
{
    // Guest 100, also found as "web", begins running, and 101, also found as "database", begins
    // stopped. So start takes 101 to running while edit leaves it stopped, and a rollback takes
    // 100 from running to stopped. After a clone the second line is about the source, not the
    // copy. Create, restore and changes to a stored backup print one line, as they name no
    // existing guest. Sizes come back in binary units: 2G is printed as 2.0 GiB.
    const Expected cases[] = {
        { { "power", "lab", "100", "stop", "--yes" }, 0, "stop on alpha/vm/100: done\nalpha/vm/100 is now stopped.\n",
            "" },
        { { "power", "lab", "web", "shutdown" }, 0, "shutdown on alpha/vm/100: done\nalpha/vm/100 is now stopped.\n",
            "" },
        { { "power", "lab", "100", "suspend" }, 0, "suspend on alpha/vm/100: done\nalpha/vm/100 is now paused.\n", "" },
        { { "power", "lab", "100", "reset", "--yes" }, 0, "reset on alpha/vm/100: done\nalpha/vm/100 is now running.\n",
            "" },
        { { "power", "lab", "database", "start" }, 0, "start on alpha/vm/101: done\nalpha/vm/101 is now running.\n",
            "" },
        // A wait far past any clock's range is held to one that still is an ordinary limit.
        { { "power", "lab", "101", "start", "--wait", "18446744073709551615" }, 0,
            "start on alpha/vm/101: done\nalpha/vm/101 is now running.\n", "" },
        { { "snapshots", "lab", "web", "create", "s1", "--memory", "--description", "before" }, 0,
            "snapshot create s1 on alpha/vm/100: done\nalpha/vm/100 is now running.\n", "" },
        { { "snapshots", "lab", "web", "delete", "before-upgrade", "--yes" }, 0,
            "snapshot delete before-upgrade on alpha/vm/100: done\nalpha/vm/100 is now running.\n", "" },
        { { "snapshots", "lab", "100", "rollback", "before-upgrade", "--yes" }, 0,
            "snapshot rollback before-upgrade on alpha/vm/100: done\nalpha/vm/100 is now stopped.\n", "" },
        // The deleted guest cannot be read again: one line only.
        { { "delete", "lab", "101", "--yes" }, 0, "delete guest and its disks on alpha/vm/101: done\n", "" },
        { { "clone", "lab", "101", "--name", "copy" }, 0,
            "clone as copy on alpha/vm/101: done\nalpha/vm/101 is now stopped.\n", "" },
        { { "clone", "lab", "database", "--name", "copy", "--id", "150" }, 0,
            "clone as copy on alpha/vm/101: done\nalpha/vm/101 is now stopped.\n", "" },
        { { "template", "lab", "101", "--yes" }, 0,
            "turn into a template on alpha/vm/101: done\nalpha/vm/101 is now stopped.\n", "" },
        { { "edit", "lab", "101", "--autostart", "off" }, 0,
            "change settings: start with host off on alpha/vm/101: done\nalpha/vm/101 is now stopped.\n", "" },
        { { "edit", "lab", "101", "--memory", "2G", "--cpus", "4" }, 0,
            "change settings: 4 cpus, memory 2.0 GiB on alpha/vm/101: done\nalpha/vm/101 is now stopped.\n", "" },
        { { "edit", "lab", "101", "--boot", "net0,scsi0" }, 0,
            "change settings: start from net0, scsi0 on alpha/vm/101: done\nalpha/vm/101 is now stopped.\n", "" },
        { { "cards", "lab", "100", "add", "--network", "vmbr1" }, 0,
            "add a network card on vmbr1 on alpha/vm/100: done\nalpha/vm/100 is now running.\n", "" },
        { { "cards", "lab", "100", "remove", "net0", "--yes" }, 0,
            "remove network card net0 on alpha/vm/100: done\nalpha/vm/100 is now running.\n", "" },
        { { "disks", "lab", "100", "add", "--store", "local", "--size", "8G" }, 0,
            "add a 8.0 GiB disk on local on alpha/vm/100: done\nalpha/vm/100 is now running.\n", "" },
        { { "disks", "lab", "100", "grow", "scsi0", "--to", "64G" }, 0,
            "grow disk scsi0 to 64.0 GiB on alpha/vm/100: done\nalpha/vm/100 is now running.\n", "" },
        { { "disks", "lab", "100", "remove", "scsi0", "--yes" }, 0,
            "take disk scsi0 off, keeping what is on it on alpha/vm/100: done\nalpha/vm/100 is now running.\n", "" },
        { { "disks", "lab", "100", "remove", "scsi0", "--delete", "--yes" }, 0,
            "remove disk scsi0 and delete what is on it on alpha/vm/100: done\nalpha/vm/100 is now running.\n", "" },
        { { "cd", "lab", "100", "insert", "local:iso/debian-13.iso" }, 0,
            "put CD local:iso/debian-13.iso in on alpha/vm/100: done\nalpha/vm/100 is now running.\n", "" },
        { { "cd", "lab", "100", "eject" }, 0, "take the CD out on alpha/vm/100: done\nalpha/vm/100 is now running.\n",
            "" },
        { { "create", "lab", "vm", "--name", "new1", "--disk", "8G", "--store", "local", "--node", "alpha" }, 0,
            "create vm (1 cpus, 1.0 GiB memory, 8.0 GiB disk on local) (new guest new1 on alpha): done\n", "" },
        { { "backups", "lab", "create", "100", "--to", "vault" }, 0,
            "backup to vault (snapshot) on alpha/vm/100: done\nalpha/vm/100 is now running.\n", "" },
        { { "backups", "lab", "create", "web", "--to", "vault", "--mode", "suspend", "--yes", "--notes", "hello" }, 0,
            "backup to vault (suspend) on alpha/vm/100: done\nalpha/vm/100 is now running.\n", "" },
        { { "backups", "lab", "protect", "vault:backup/ct/200/1795500000" }, 0,
            "backup protect (backup vault:backup/ct/200/1795500000 in vault): done\n", "" },
        { { "backups", "lab", "unprotect", "vault:backup/vm/100/1795000000" }, 0,
            "backup unprotect (backup vault:backup/vm/100/1795000000 in vault): done\n", "" },
        { { "backups", "lab", "--store", "vault", "verify", "vault:backup/vm/100/1795000000" }, 0,
            "backup verify (backup vault:backup/vm/100/1795000000 in vault): done\n", "" },
        { { "backups", "lab", "delete", "vault:backup/ct/200/1795500000", "--yes" }, 0,
            "backup delete (backup vault:backup/ct/200/1795500000 in vault): done\n", "" },
        // Without --as the next free number is taken, without --node the host it was listed through.
        { { "backups", "lab", "restore", "vault:backup/ct/200/1795500000" }, 0,
            "restore of backup vault:backup/ct/200/1795500000 in vault (new guest 201 on alpha): done\n", "" },
        { { "backups", "lab", "restore", "vault:backup/vm/100/1795000000", "--as", "555", "--node", "beta", "--storage",
              "local" },
            0, "restore of backup vault:backup/vm/100/1795000000 in vault (new guest 555 on beta): done\n", "" },
    };
    // No options are passed, so these runs get nothing on standard input. A command that asks for
    // something, such as a container's password, needs a test that pipes it in.
    for (const auto& c : cases)
        expect_run(home, c);
}

// Beta is named with --node and has to appear in the report, which shows that the copy went to the
// chosen host. No --yes is needed, since adding an image is not a change that asks for
// confirmation.
TEST_F(ChangeCommands, MediaAddCopiesAFileOntoTheNamedHost)
{
    // Only the last part of this path, rescue.iso, becomes the image's name in the report; the
    // folder before it does not show.
    const auto image = home.folder() / "rescue.iso";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement. A
    // named stream could still hold the text in its buffer when the run opens the file.
    std::ofstream(image) << "not really a CD image";
    expect_run(home,
        { { "media", "lab", "--add", image.string(), "--store", "local", "--node", "beta" }, 0,
            "add CD image rescue.iso (storage local on beta): done\n", "" });
}

// Tries the password in three forms: a proper line, no input at all, and a line with nothing but
// its line break. The last two must end the same way, before anything is made.
TEST_F(ChangeCommands, ContainerAsksForItsRootPasswordOnStandardInput)
{
    CliOptions piped;
    // The line break ends the entry. The password is not in the expected output, so printing it
    // back would fail the comparison.
    piped.input = "secret-pw\n";
    // The short word "ct" is accepted as well as "container", and the report says "container" for
    // it.
    expect_run(home,
        { { "create", "lab", "ct", "--name", "ct1", "--disk", "8G", "--store", "local", "--node", "beta", "--template",
              "local:vztmpl/alpine-3.24.tar.xz" },
            0, "create container (1 cpus, 1.0 GiB memory, 8.0 GiB disk on local) (new guest ct1 on beta): done\n", "" },
        piped);
    // No input at all: nothing is made, and a bad size is looked at only after the password.
    expect_run(home,
        { { "create", "lab", "container", "--name", "ct1", "--disk", "8X", "--store", "local", "--node", "beta" }, 1,
            "", "stallwick-cli: nothing was entered\n" });
    CliOptions only_line_breaks;
    // Both characters of a Windows line break must be dropped. If only the newline were, the
    // carriage return left over would pass as a one-character password.
    only_line_breaks.input = "\r\n";
    // The size is a good one this time, so the empty password is the only thing left that can end
    // the run with status 1.
    expect_run(home,
        { { "create", "lab", "ct", "--name", "ct1", "--disk", "8G", "--store", "local", "--node", "beta" }, 1, "",
            "stallwick-cli: nothing was entered\n" },
        only_line_breaks);
}

// The report has two parts. "guest" is the guest as read after the change, with its identity in an
// inner "guest" object beside its "state"; "task" is the finished work on the server.
TEST_F(ChangeCommands, JsonReportHoldsGuestAndTask)
{
    // Here -o json stands before the command, while the delete row below has it at the end. Both
    // places have to work.
    const auto run = home.run({ "-o", "json", "power", "lab", "101", "start" });
    // Stops the test before the parse, which would throw on empty output and hide the error text
    // that explains the failure.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Looks at the raw text because parsing loses this: nlohmann::json keeps object keys sorted,
    // so neither the written order nor the two-space indent could be checked afterwards.
    EXPECT_TRUE(run.out.starts_with("{\n  \"guest\": {")) << run.out;
    const auto answer = nlohmann::json::parse(run.out);
    EXPECT_EQ(answer["guest"]["guest"]["id"], "101");
    EXPECT_EQ(answer["guest"]["state"]["state"], "running");
    EXPECT_EQ(answer["task"]["state"]["state"], "ok");
    EXPECT_EQ(answer["task"]["kind"], "start");

    // No guest to read again: a deleted one, or a change without an existing guest.
    for (const auto& args :
        { std::vector<std::string> { "delete", "lab", "101", "--yes", "-o", "json" },
            std::vector<std::string> { "-o", "json", "backups", "lab", "verify", "vault:backup/vm/100/1795000000" } }) {
        // The checks below run for more than one command, so this adds the command to a failure
        // message.
        SCOPED_TRACE(joined(args));
        const auto other = home.run(args);
        ASSERT_EQ(other.status, 0) << other.err;
        const auto document = nlohmann::json::parse(other.out);
        // The key must be present with the value null. The document is const, so operator[] cannot
        // add a missing key, and looking one up is undefined.
        EXPECT_TRUE(document["guest"].is_null());
        EXPECT_EQ(document["task"]["state"]["state"], "ok");
    }
}

// Checks the same JSON shape across many commands in one loop. Each row gives the task's kind and,
// where a guest can be read again, its id and state after the change.
TEST_F(ChangeCommands, EveryChangeCommandReportsInJson)
{
    struct Case {
        std::vector<std::string> args;
        // Compared whole with the task's "kind", which is not the wording of the table report:
        // creating a snapshot gives "snapshot", deleting one "delsnapshot" and making a backup
        // "vzdump".
        std::string task_kind;
        std::optional<std::string> guest_id; // none: "guest" is null
        // Looked at only when guest_id holds a value; rows without a guest leave it empty.
        std::string guest_state;
    };
    // For edit the kind spells out the new settings, so --cpus 3 gives "change settings: 3 cpus".
    // Deleting 101 has no guest in its report because it is gone, and create and restore have none
    // because they began without one.
    const Case cases[] = {
        { { "power", "lab", "100", "stop", "--yes" }, "stop", "100", "stopped" },
        { { "snapshots", "lab", "100", "create", "s1" }, "snapshot", "100", "running" },
        { { "snapshots", "lab", "100", "delete", "before-upgrade", "--yes" }, "delsnapshot", "100", "running" },
        { { "delete", "lab", "101", "--yes" }, "delete", std::nullopt, "" },
        { { "template", "lab", "101", "--yes" }, "template", "101", "stopped" },
        { { "edit", "lab", "101", "--cpus", "3" }, "change settings: 3 cpus", "101", "stopped" },
        { { "cards", "lab", "100", "add", "--network", "vmbr1" }, "add network card", "100", "running" },
        { { "cards", "lab", "100", "remove", "net0", "--yes" }, "remove network card", "100", "running" },
        { { "disks", "lab", "100", "add", "--store", "local", "--size", "8G" }, "add disk", "100", "running" },
        { { "disks", "lab", "100", "grow", "scsi0", "--to", "40G" }, "grow disk", "100", "running" },
        { { "disks", "lab", "100", "remove", "scsi0", "--yes" }, "remove disk", "100", "running" },
        { { "cd", "lab", "100", "eject" }, "take the CD out", "100", "running" },
        { { "create", "lab", "vm", "--name", "n1", "--disk", "8G", "--store", "local", "--node", "alpha" }, "create",
            std::nullopt, "" },
        { { "backups", "lab", "create", "100", "--to", "vault" }, "vzdump", "100", "running" },
        { { "backups", "lab", "verify", "vault:backup/ct/200/1795500000" }, "verify", std::nullopt, "" },
        { { "backups", "lab", "restore", "vault:backup/ct/200/1795500000" }, "restore", std::nullopt, "" },
        { { "backups", "lab", "unprotect", "vault:backup/ct/200/1795500000" }, "backup unprotect", std::nullopt, "" },
    };
    for (const auto& c : cases) {
        auto args = c.args;
        // Put in front of a copy, since the row itself is const. The row { power, lab, 100, stop,
        // --yes } runs as -o json power lab 100 stop --yes, and the rows stay free of the repeated
        // option.
        args.insert(args.begin(), { "-o", "json" });
        SCOPED_TRACE(joined(args));
        const auto run = home.run(args);
        // A fatal check inside the loop ends the whole test, so rows after the first failing one
        // are not run.
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // The last argument turns exceptions off. Bad output then gives a discarded value that is
        // not an object, so the next check fails with the output in its message instead of an
        // exception without it.
        const auto answer = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << run.out;
        EXPECT_EQ(answer["task"]["kind"], c.task_kind);
        EXPECT_EQ(answer["task"]["state"]["state"], "ok");
        // A row without an id demands null and does not merely skip the check, so a report that
        // begins to include a guest is noticed.
        if (c.guest_id) {
            EXPECT_EQ(answer["guest"]["guest"]["id"], *c.guest_id);
            EXPECT_EQ(answer["guest"]["state"]["state"], c.guest_state);
        } else {
            EXPECT_TRUE(answer["guest"].is_null()) << run.out;
        }
    }
}

// None of these rows has --yes. Each must print nothing on standard output and say on standard
// error exactly what would be lost. The row with -o json shows that the refusal stays plain text
// in that mode too.
TEST_F(ChangeCommands, ChangesThatNeedConfirmingAreRefusedWithStatus3)
{
    const std::string hint = "Nothing was changed. Add --yes if that is what you want.\n";
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    // The reason follows the options, not just the command: delete speaks of the disks unless
    // --keep-disks is given, and removing a disk says its content is kept unless --delete is
    // given. A backup asks only in stop and suspend mode; in the default snapshot mode it runs
    // without --yes, as the first test shows.
    const Case cases[] = {
        { { "power", "lab", "100", "stop" },
            "stop alpha/vm/100 without asking the guest to shut down; unsaved work in it is lost" },
        { { "power", "lab", "web", "reset", "-o", "json" },
            "reset alpha/vm/100 without asking the guest to shut down; unsaved work in it is lost" },
        { { "snapshots", "lab", "web", "rollback", "before-upgrade" },
            "roll alpha/vm/100 back to snapshot \"before-upgrade\"; everything it has done since then is lost" },
        { { "snapshots", "lab", "100", "delete", "before-upgrade" },
            "delete snapshot \"before-upgrade\" of alpha/vm/100; it cannot be brought back" },
        { { "delete", "lab", "101" }, "delete alpha/vm/101 and its disks for good; nothing of it can be brought back" },
        { { "delete", "lab", "101", "--keep-disks" },
            "delete alpha/vm/101 for good; its disk files are left where they are" },
        { { "template", "lab", "101" },
            "turn alpha/vm/101 into a template; it can then only be cloned, not started, and Stallwick cannot turn it "
            "back" },
        { { "cards", "lab", "100", "remove", "net0" },
            "take network card net0 out of alpha/vm/100; whatever reaches it through that card no longer can" },
        { { "disks", "lab", "100", "remove", "scsi0" },
            "take disk scsi0 off alpha/vm/100; what is on it is kept on the server, but the guest no longer has it" },
        { { "disks", "lab", "100", "remove", "scsi0", "--delete" },
            "delete disk scsi0 of alpha/vm/100 and everything on it for good; it cannot be brought back" },
        { { "backups", "lab", "create", "100", "--to", "vault", "--mode", "stop" },
            "shut alpha/vm/100 down for as long as the backup takes; it is started again afterwards" },
        { { "backups", "lab", "create", "100", "--to", "vault", "--mode", "suspend" },
            "freeze alpha/vm/100 for as long as the backup takes; it carries on afterwards" },
        { { "backups", "lab", "delete", "vault:backup/ct/200/1795500000" },
            "delete backup vault:backup/ct/200/1795500000 in vault; it cannot be brought back" },
    };
    // Puts the fixed start and the shared hint around each reason. For "delete lab 101" the text
    // is "stallwick-cli: this needs to be confirmed first: delete alpha/vm/101 and its disks for
    // good; nothing of it can be brought back", a line break, and the hint.
    for (const auto& c : cases)
        expect_run(
            home, { c.args, 3, "", "stallwick-cli: this needs to be confirmed first: " + c.reason + "\n" + hint });
}

// The first two rows differ only in --yes and both end with 4. So read-only is decided before
// confirmation is asked for, and confirming cannot get round it.
TEST_F(ChangeCommands, ReadOnlyConnectionRefusesEveryChangeWithStatus4)
{
    // One text for all rows, whatever the command, its target or the output form.
    const std::string refusal = "stallwick-cli: connection \"ro\" is read-only; nothing was changed\n";
    // The values are of a kind that lab accepts, so the connection is the only reason left for a
    // refusal. A row with a mistake in it could end with status 1 and prove nothing about
    // read-only.
    const std::vector<std::string> cases[] = {
        { "power", "ro", "100", "stop" },
        { "power", "ro", "100", "stop", "--yes" },
        { "power", "ro", "101", "start", "-o", "json" },
        { "snapshots", "ro", "100", "create", "s1" },
        { "delete", "ro", "101", "--yes" },
        { "clone", "ro", "101", "--name", "copy" },
        { "template", "ro", "101", "--yes" },
        { "edit", "ro", "101", "--cpus", "4" },
        { "cards", "ro", "100", "remove", "net0", "--yes" },
        { "disks", "ro", "100", "add", "--store", "local", "--size", "8G" },
        { "cd", "ro", "100", "eject" },
        { "create", "ro", "vm", "--name", "new1", "--disk", "8G", "--store", "local", "--node", "alpha" },
        { "backups", "ro", "create", "100", "--to", "vault" },
        { "backups", "ro", "protect", "vault:backup/ct/200/1795500000" },
    };
    for (const auto& args : cases)
        expect_run(home, { args, 4, "", refusal });
}

// Besides the messages, these rows pin down the order of the checks. Where a row has two things
// wrong, the expected text shows which is looked at first, so moving a check can change what the
// user reads.
TEST_F(ChangeCommands, RunnerRefusesValuesItReadsItselfWithStatus1)
{
    // With the unknown connection "nope", a wrong --os is reported first, and only a create with
    // good options gets as far as the missing connection. Plain sizes come later: of "lots" and
    // "8X" in one row, the memory is named. Fixed words must match in case, so "Start", "VM",
    // "Linux" and "Stop" are refused. An extra disk is split at its last colon: local:8G:x leaves
    // "x" as the size, while "fast" has no colon and gets the message about the form.
    const Expected cases[] = {
        // power reads its action before the connection is opened.
        { { "power", "nope", "100", "Start" }, 1, "",
            "stallwick-cli: \"Start\" is not start, shutdown, stop, reboot, reset, suspend or resume\n" },
        { { "power", "lab", "100", "halt" }, 1, "",
            "stallwick-cli: \"halt\" is not start, shutdown, stop, reboot, reset, suspend or resume\n" },
        { { "power", "lab", "999", "start" }, 1, "", "stallwick-cli: not found: guest 999\n" },
        { { "edit", "lab", "101" }, 1, "", "stallwick-cli: nothing to change\n" },
        { { "edit", "lab", "101", "--memory", "big" }, 1, "",
            "stallwick-cli: \"big\" is not a size: write it like 8G or 512M\n" },
        { { "disks", "lab", "100", "grow", "scsi0", "--to", "big" }, 1, "",
            "stallwick-cli: \"big\" is not a size: write it like 8G or 512M\n" },
        { { "disks", "lab", "100", "add", "--store", "local", "--size", "8 G" }, 1, "",
            "stallwick-cli: \"8 G\" is not a size: write it like 8G or 512M\n" },
        // The size is read only once the guest is found.
        { { "disks", "lab", "999", "grow", "scsi0", "--to", "big" }, 1, "", "stallwick-cli: not found: guest 999\n" },
        // create checks its own values before the connection is opened.
        { { "create", "nope", "VM", "--name", "a", "--disk", "8G", "--store", "local" }, 1, "",
            "stallwick-cli: say what to make: vm or container\n" },
        { { "create", "nope", "ct", "--name", "a", "--disk", "8G", "--store", "local", "--iso", "x" }, 1, "",
            "stallwick-cli: a container is made from --template, not --iso\n" },
        { { "create", "nope", "vm", "--name", "a", "--disk", "8G", "--store", "local", "--template", "x" }, 1, "",
            "stallwick-cli: a virtual machine starts from --iso, not --template\n" },
        { { "create", "nope", "vm", "--name", "a", "--disk", "8G", "--store", "local", "--os", "Linux" }, 1, "",
            "stallwick-cli: --os is linux, windows or other\n" },
        { { "create", "nope", "vm", "--name", "a", "--disk", "8G", "--store", "local", "--extra-disk", "local:8G",
              "--extra-disk", "fast" },
            1, "", "stallwick-cli: --extra-disk is STORE:SIZE, such as local:8G\n" },
        { { "create", "nope", "vm", "--name", "a", "--disk", "8G", "--store", "local", "--extra-disk", "local:8G:x" },
            1, "", "stallwick-cli: \"x\" is not a size: write it like 8G or 512M\n" },
        { { "create", "nope", "vm", "--name", "a", "--disk", "8G", "--store", "local" }, 1, "",
            "stallwick-cli: there is no connection called \"nope\"\n" },
        { { "create", "lab", "vm", "--name", "a", "--disk", "8G", "--store", "local" }, 1, "",
            "stallwick-cli: this connection has more than one host; name one with --node\n" },
        { { "create", "lab", "vm", "--name", "a", "--disk", "8X", "--store", "local", "--node", "alpha" }, 1, "",
            "stallwick-cli: \"8X\" is not a size: write it like 8G or 512M\n" },
        { { "create", "lab", "vm", "--name", "a", "--memory", "lots", "--disk", "8X", "--store", "local", "--node",
              "alpha" },
            1, "", "stallwick-cli: \"lots\" is not a size: write it like 8G or 512M\n" },
        { { "clone", "lab", "101", "--name", "bad_name" }, 1, "",
            "stallwick-cli: a guest name is letters, digits and -, starting and ending with a letter or digit, 63 at "
            "most\n" },
        { { "backups", "lab", "create", "100", "--to", "vault", "--mode", "Stop" }, 1, "",
            "stallwick-cli: \"Stop\" is not snapshot, suspend or stop\n" },
        // The mode is read after the guest was found.
        { { "backups", "lab", "create", "999", "--to", "vault", "--mode", "Stop" }, 1, "",
            "stallwick-cli: not found: guest 999\n" },
        { { "backups", "lab", "verify", "nope" }, 1, "", "stallwick-cli: not found: backup \"nope\"\n" },
        { { "backups", "lab", "--store", "elsewhere", "verify", "vault:backup/vm/100/1796000000" }, 1, "",
            "stallwick-cli: not found: a storage called \"elsewhere\" that holds backups\n" },
    };
    for (const auto& c : cases)
        expect_run(home, c);
}

// These commands are well formed and either carry --yes or need none, so they get past the checks
// of the two tests before this one. What stops them is the state of the lab.
TEST_F(ChangeCommands, ServerRefusalsEndWithStatus1)
{
    // "resume" is a valid action, but 101 is stopped. Guest 100 cannot be deleted while it runs,
    // and its number cannot be given to a restored guest. Not every row has the words "the server
    // refused": a missing card is "not found", and a move to the store the disk is already on has
    // its own message.
    const Expected cases[] = {
        { { "power", "lab", "101", "resume" }, 1, "",
            "stallwick-cli: the server refused: cannot resume a guest that is stopped\n" },
        { { "power", "lab", "debian-template", "start" }, 1, "",
            "stallwick-cli: the server refused: a template cannot be started\n" },
        { { "delete", "lab", "100", "--yes" }, 1, "",
            "stallwick-cli: the server refused: web is running; a guest is only deleted when it is stopped\n" },
        { { "cards", "lab", "100", "remove", "net7", "--yes" }, 1, "",
            "stallwick-cli: not found: network card \"net7\"\n" },
        { { "disks", "lab", "100", "move", "scsi0", "--to", "local" }, 1, "",
            "stallwick-cli: scsi0 is on local already\n" },
        { { "backups", "lab", "restore", "vault:backup/vm/100/1795000000", "--as", "100" }, 1, "",
            "stallwick-cli: the server refused: guest id 100 is already taken\n" },
    };
    for (const auto& c : cases)
        expect_run(home, c);
}

// Two runs of the same start command: the first can write its log, the second cannot. Comparing
// them shows that the change does not depend on the log.
TEST_F(ChangeCommands, ChangesAreWrittenToTheAuditLog)
{
    expect_run(home,
        { { "power", "lab", "101", "start" }, 0, "start on alpha/vm/101: done\nalpha/vm/101 is now running.\n", "" });
    // Read after the run has ended, from the data folder the home uses by default.
    const auto log = read_file(home.data_dir() / "audit.log");
    // Searches for pieces of text instead of parsing, which also fixes the compact form without
    // spaces after the colons. Any line may match, so this does not check how many entries there
    // are or their order.
    EXPECT_NE(log.find("\"connection\":\"lab\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"target\":\"alpha/vm/101\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"operation\":\"start\""), std::string::npos) << log;

    // A data folder that cannot be made loses the audit lines ("asked" and the outcome), never
    // the change, and each lost line is said.
    const auto blocker = home.folder() / "a-file";
    // An ordinary file stands where a parent folder would have to be. Making a folder below it
    // fails even for root, which taking away write permission would not ensure.
    std::ofstream(blocker) << "x";
    CliOptions no_data;
    // Moves the data folder for this run only. The connection is still found, so the log is the
    // one thing that goes wrong.
    no_data.environment["STALLWICK_DATA_DIR"] = (blocker / "data").string();
    // Built from the same path as the setting above, because the message names the full path of
    // the log and is compared exactly.
    const auto lost = "stallwick: the audit log " + (blocker / "data" / "audit.log").string()
        + " could not be written (Not a directory); this entry is lost\n";
    // Status and standard output are the same as in the first run. The warning is expected twice
    // on standard error, so losing the first entry must neither stop the change nor silence the
    // second warning.
    expect_run(home,
        { { "power", "lab", "101", "start" }, 0, "start on alpha/vm/101: done\nalpha/vm/101 is now running.\n",
            lost + lost },
        no_data);
}

} // namespace
} // namespace stallwick::cli::testing
