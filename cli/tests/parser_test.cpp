/*
 * Checks how an argument list becomes a typed command record. parse_command_line gives either a
 * command with its output format, or an error value holding the text, the stream and the exit
 * status; help and version answers also arrive as such errors, with status 0 when they were asked
 * for. Tables of word lists are run through small helpers that put a program path in front. Other
 * tests reach below that: into the command tree, which builds a command in full when it is looked
 * up, and into command_from_matches, which turns a Match into a record. Tree, records and action
 * word lists must agree on names and order, and several tests exist to hold them together.
 */
#include "cli/command_line.hpp"
#include "cli/command_records.hpp"
#include "cli/command_tree.hpp"
#include "cli/help.hpp"
#include "cli/matcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace {

using namespace stallwick::cli;

// Builds the label that tells table rows apart in failure messages. Words are joined without
// quoting, so it is for reading and not for parsing again.
std::string joined_words(std::initializer_list<std::string_view> words)
{
    std::string line;
    for (auto word : words) {
        if (!line.empty())
            line += ' ';
        line += word;
    }
    return line;
}

// Adds the program path that parse_command_line expects as its first argument. Only the last part
// of that path shows in messages, which is why expected texts say stallwick-cli.
ParseOutcome parse(std::initializer_list<std::string_view> words)
{
    std::vector<std::string> args { "/usr/local/bin/stallwick-cli" };
    for (auto word : words)
        args.emplace_back(word);
    return parse_command_line(args);
}

// For words that have to be accepted. A refusal is recorded as a failure together with the
// parser's own text, and a plain Info is returned so that the caller can go on; ASSERT macros
// cannot be used here because the function returns a value. A caller that then asks for another
// record with std::get gets an exception, which also fails the test.
CliCommand command_of(std::initializer_list<std::string_view> words)
{
    auto got = parse(words);
    if (!got) {
        ADD_FAILURE() << joined_words(words) << " was refused:\n" << got.error().text;
        return Info {};
    }
    // The command is a member of a local and not a local itself, so without std::move it would be
    // copied.
    return std::move(got->command);
}

// The word list does not own its words. It refers to an array that lives as long as the table the
// row is written in, so rows should stay in the test that declares them.
struct Accepted {
    std::initializer_list<std::string_view> words;
    CliCommand command;
};

// Whole records are compared, so a field that a row leaves out must have the record's default
// value. This pins the defaults of the options too: "create" without --cpus, --memory and --os
// gives 1, 1G and linux, "tasks" gives a limit of 20, "watch" 60 and "power" a wait of 120.
TEST(ParseCommandLine, TurnsEveryCommandIntoItsRecord)
{
    // The parser checks the type of a value and not its meaning: the rule "nonsense", the hour 24
    // and the size "8G" all pass as given. Repeated options add up in the order given. With
    // --press, "16,17" followed by "30" becomes 16, 17, 30, while --extra-disk keeps "a:1G,b:2G"
    // as one entry. A number may have a plus sign, so "+5" is 5. With "backups", --guest before
    // the action word belongs to the listing and the word after "create" to the new backup, so 100
    // and 101 end up in different records.
    const Accepted cases[] = {
        { { "connections", "list" }, Connections { connections::List {} } },
        { { "connections", "add", "lab", "--host", "h" },
            Connections { connections::Add { .name = "lab", .provider = "proxmox", .host = "h", .user = "" } } },
        { { "connections", "add", "lab", "--host=h", "--provider", "libvirt", "--port", "2222", "--user", "root",
              "--fingerprint", "SHA256:x", "--uri", "qemu:///session", "--writable" },
            Connections { connections::Add { .name = "lab",
                .provider = "libvirt",
                .host = "h",
                .port = 2222,
                .user = "root",
                .fingerprint = "SHA256:x",
                .uri = "qemu:///session",
                .writable = true } } },
        // Options may stand before the positional of their own command.
        { { "connections", "add", "--host", "h", "lab" },
            Connections { connections::Add { .name = "lab", .provider = "proxmox", .host = "h" } } },
        { { "connections", "remove", "lab" }, Connections { connections::Remove { .name = "lab" } } },
        { { "connections", "console-login", "lab", "--forget" },
            Connections { connections::ConsoleLogin { .name = "lab", .forget = true } } },
        { { "connections", "console-login", "lab", "--user", "DOMAIN\\me" },
            Connections { connections::ConsoleLogin { .name = "lab", .user = "DOMAIN\\me" } } },
        { { "connections", "read-only", "lab", "off" },
            Connections { connections::ReadOnly { .name = "lab", .state = OnOff::off } } },
        { { "connections", "fingerprint", "pve.example", "--port", "8007" },
            Connections { connections::Fingerprint { .host = "pve.example", .port = 8007, .provider = "proxmox" } } },
        { { "info", "lab" }, Info { .connection = "lab" } },
        { { "nodes", "lab" }, Nodes { .connection = "lab" } },
        { { "guests", "lab" }, Guests { .connection = "lab" } },
        { { "storage", "lab" }, Storage { .connection = "lab" } },
        { { "config", "lab", "100" }, Config { .connection = "lab", .guest = "100" } },
        { { "snapshots", "lab", "100" }, Snapshots { .connection = "lab", .guest = "100" } },
        { { "snapshots", "lab", "100", "create", "before", "--memory" },
            Snapshots { .connection = "lab",
                .guest = "100",
                .command = snapshots::Create { .name = "before", .memory = true } } },
        { { "snapshots", "lab", "100", "delete", "before", "--yes" },
            Snapshots {
                .connection = "lab", .guest = "100", .command = snapshots::Delete { .name = "before", .yes = true } } },
        { { "snapshots", "lab", "100", "rollback", "before" },
            Snapshots { .connection = "lab", .guest = "100", .command = snapshots::Rollback { .name = "before" } } },
        { { "create", "lab", "vm", "--name", "a", "--disk", "8G", "--store", "local" },
            Create { .connection = "lab",
                .kind = "vm",
                .name = "a",
                .cpus = 1,
                .memory = "1G",
                .disk = "8G",
                .store = "local",
                .os = "linux" } },
        { { "create", "lab", "vm", "--name", "web", "--disk", "8G", "--store", "local", "--extra-disk", "local:8G",
              "--extra-disk", "a:1G,b:2G", "--extra-network", "vmbr1", "--cpus", "0", "--template", "t", "--uefi",
              "--start", "--autostart", "--id", "105", "--node", "pve", "--memory", "2G", "--os", "windows", "--iso",
              "i.iso", "--network", "vmbr0", "--description", "" },
            Create { .connection = "lab",
                .kind = "vm",
                .name = "web",
                .node = "pve",
                .id = "105",
                .cpus = 0,
                .memory = "2G",
                .disk = "8G",
                .store = "local",
                .extra_disks = { "local:8G", "a:1G,b:2G" },
                .extra_networks = { "vmbr1" },
                .network = "vmbr0",
                .iso = "i.iso",
                .template_ = "t",
                .os = "windows",
                .uefi = true,
                .description = "",
                .start = true,
                .autostart = true } },
        { { "edit", "lab", "100" }, Edit { .connection = "lab", .guest = "100" } },
        { { "edit", "lab", "100", "--boot", "scsi0,ide2", "--boot", "net0", "--autostart", "off", "--cpus", "4",
              "--memory", "4G", "--cpu-type", "host", "--name", "n", "--description", "d" },
            Edit { .connection = "lab",
                .guest = "100",
                .name = "n",
                .description = "d",
                .cpus = 4,
                .memory = "4G",
                .autostart = OnOff::off,
                .cpu_type = "host",
                .boot = { "scsi0", "ide2", "net0" } } },
        { { "delete", "lab", "100", "--keep-disks", "--yes" },
            Delete { .connection = "lab", .guest = "100", .keep_disks = true, .yes = true } },
        { { "clone", "lab", "100", "--name", "copy", "--id", "200" },
            Clone { .connection = "lab", .guest = "100", .name = "copy", .id = "200" } },
        { { "template", "lab", "100" }, Template { .connection = "lab", .guest = "100" } },
        { { "cards", "lab", "100" }, Cards { .connection = "lab", .guest = "100" } },
        { { "cards", "lab", "100", "add", "--network", "vmbr0" },
            Cards { .connection = "lab", .guest = "100", .command = cards::Add { .network = "vmbr0" } } },
        { { "cards", "lab", "100", "remove", "net0", "--yes" },
            Cards { .connection = "lab", .guest = "100", .command = cards::Remove { .slot = "net0", .yes = true } } },
        { { "disks", "lab", "100" }, Disks { .connection = "lab", .guest = "100" } },
        { { "disks", "lab", "100", "add", "--store", "local", "--size", "8G" },
            Disks { .connection = "lab", .guest = "100", .command = disks::Add { .store = "local", .size = "8G" } } },
        { { "disks", "lab", "100", "grow", "scsi0", "--to", "16G" },
            Disks { .connection = "lab", .guest = "100", .command = disks::Grow { .slot = "scsi0", .to = "16G" } } },
        { { "disks", "lab", "100", "move", "scsi0", "--to", "fast" },
            Disks { .connection = "lab", .guest = "100", .command = disks::Move { .slot = "scsi0", .to = "fast" } } },
        { { "disks", "lab", "100", "remove", "scsi1", "--delete" },
            Disks {
                .connection = "lab", .guest = "100", .command = disks::Remove { .slot = "scsi1", .delete_ = true } } },
        { { "cd", "lab", "100", "insert", "local:iso/a.iso" },
            Cd { .connection = "lab", .guest = "100", .command = cd::Insert { .media = "local:iso/a.iso" } } },
        { { "cd", "lab", "100", "eject" }, Cd { .connection = "lab", .guest = "100", .command = cd::Eject {} } },
        { { "media", "lab" }, Media { .connection = "lab" } },
        { { "media", "lab", "--add", "/tmp/a.iso", "--store", "local", "--node", "pve" },
            Media { .connection = "lab", .add = "/tmp/a.iso", .store = "local", .node = "pve" } },
        { { "networks", "lab" }, Networks { .connection = "lab" } },
        { { "history", "lab", "guest", "web" },
            History { .connection = "lab", .what = "guest", .name = "web", .range = "hour" } },
        { { "history", "lab", "storage", "local", "--node", "pve", "--range", "week", "--csv" },
            History { .connection = "lab",
                .what = "storage",
                .name = "local",
                .node = "pve",
                .range = "week",
                .csv = true } },
        { { "watch", "lab" }, Watch { .connection = "lab", .every = 60 } },
        { { "watch", "lab", "--every", "0", "--once" }, Watch { .connection = "lab", .every = 0, .once = true } },
        { { "alerts" }, Alerts {} },
        { { "alerts", "--all" }, Alerts { .all = true } },
        { { "alerts", "--all", "rules" }, Alerts { .all = true, .command = alerts::Rules {} } },
        { { "alerts", "ack", "12" }, Alerts { .command = alerts::Ack { .id = 12 } } },
        { { "alerts", "set", "host-cpu", "--warning", "off" },
            Alerts { .command = alerts::Set { .rule = "host-cpu", .warning = "off" } } },
        { { "alerts", "set", "guest-memory", "--critical", "95", "--minutes", "10" },
            Alerts { .command = alerts::Set { .rule = "guest-memory", .critical = "95", .minutes = 10 } } },
        { { "alerts", "switch", "nonsense", "on" },
            Alerts { .command = alerts::Switch { .rule = "nonsense", .state = OnOff::on } } },
        { { "alerts", "backup-overdue", "off" }, Alerts { .command = alerts::BackupOverdue { .days = "off" } } },
        { { "alerts", "sending" }, Alerts { .command = alerts::Sending {} } },
        { { "alerts", "email", "on", "--to", "a@x.example,b@x.example", "--port", "587", "--user", "", "--server",
              "smtp", "--security", "starttls", "--from", "f@x.example" },
            Alerts { .command = alerts::Email { .state = OnOff::on,
                         .server = "smtp",
                         .port = 587,
                         .security = "starttls",
                         .user = "",
                         .from = "f@x.example",
                         .to = "a@x.example,b@x.example" } } },
        { { "alerts", "webhook", "off" }, Alerts { .command = alerts::Webhook { .state = OnOff::off } } },
        { { "alerts", "webhook", "on", "--url", "https://hook.example/x" },
            Alerts { .command = alerts::Webhook { .state = OnOff::on, .url = "https://hook.example/x" } } },
        { { "alerts", "test" }, Alerts { .command = alerts::Test {} } },
        { { "alerts", "quiet", "lab", "2h" },
            Alerts { .command = alerts::Quiet { .connection = "lab", .length = "2h" } } },
        { { "copy-to", "lab", "web", "other", "--name", "web2", "--store", "local" },
            CopyTo { .connection = "lab", .guest = "web", .to = "other", .name = "web2", .store = "local" } },
        { { "copy-to", "lab", "web", "other", "--name", "web2", "--store", "local", "--import-store", "imp", "--node",
              "n", "--id", "7", "--network", "br0", "--windows", "--ssh-user", "admin" },
            CopyTo { .connection = "lab",
                .guest = "web",
                .to = "other",
                .name = "web2",
                .store = "local",
                .import_store = "imp",
                .node = "n",
                .id = "7",
                .network = "br0",
                .windows = true,
                .ssh_user = "admin" } },
        { { "timetable" }, Timetable {} },
        { { "timetable", "remove", "2" }, Timetable { .command = timetable::Remove { .number = 2 } } },
        { { "timetable", "add", "lab", "--folder", "C:\\reports" },
            Timetable { .command = timetable::Add { .connection = "lab",
                            .kind = "all",
                            .format = "html",
                            .every = "day",
                            .hour = 7,
                            .folder = "C:\\reports" } } },
        { { "timetable", "add", "lab", "backups", "--folder", "D:\\r", "--hour", "24", "--every", "monday", "--format",
              "csv", "--email" },
            Timetable { .command = timetable::Add { .connection = "lab",
                            .kind = "backups",
                            .format = "csv",
                            .every = "monday",
                            .hour = 24,
                            .folder = "D:\\r",
                            .email = true } } },
        { { "report", "lab" }, Report { .connection = "lab", .kind = "all", .format = "text" } },
        { { "report", "lab", "--to", "out.html", "--format", "html" },
            Report { .connection = "lab", .kind = "all", .format = "html", .to = "out.html" } },
        { { "backups", "lab" }, Backups { .connection = "lab" } },
        { { "backups", "lab", "--store", "local", "--guest", "100" },
            Backups { .connection = "lab", .store = "local", .guest = "100" } },
        { { "backups", "lab", "create", "100", "--to", "local" },
            Backups { .connection = "lab",
                .command = backups::Create { .guest = "100", .to = "local", .mode = "snapshot" } } },
        { { "backups", "lab", "--guest", "100", "create", "101", "--to", "store1" },
            Backups { .connection = "lab",
                .guest = "100",
                .command = backups::Create { .guest = "101", .to = "store1", .mode = "snapshot" } } },
        { { "backups", "lab", "create", "100", "--to", "s", "--notes", "", "--mode", "stop", "--yes" },
            Backups { .connection = "lab",
                .command = backups::Create { .guest = "100", .to = "s", .mode = "stop", .notes = "", .yes = true } } },
        { { "backups", "lab", "delete", "B1", "--yes" },
            Backups { .connection = "lab", .command = backups::Delete { .id = "B1", .yes = true } } },
        { { "backups", "lab", "protect", "B1" },
            Backups { .connection = "lab", .command = backups::Protect { .id = "B1" } } },
        { { "backups", "lab", "unprotect", "B1" },
            Backups { .connection = "lab", .command = backups::Unprotect { .id = "B1" } } },
        { { "backups", "lab", "verify", "B1" },
            Backups { .connection = "lab", .command = backups::Verify { .id = "B1" } } },
        { { "backups", "lab", "restore", "B1", "--as", "205" },
            Backups { .connection = "lab", .command = backups::Restore { .id = "B1", .new_id = "205" } } },
        { { "backups", "lab", "restore", "B1", "--node", "n", "--storage", "s" },
            Backups { .connection = "lab", .command = backups::Restore { .id = "B1", .node = "n", .storage = "s" } } },
        { { "screenshot", "lab", "100", "a.png", "--press", "16,17", "--press", "30" },
            Screenshot { .connection = "lab", .guest = "100", .file = "a.png", .press = { 16, 17, 30 } } },
        { { "screenshot", "lab", "100", "a.png", "--type", "hello, world" },
            Screenshot { .connection = "lab", .guest = "100", .file = "a.png", .type_text = "hello, world" } },
        { { "tasks", "lab" }, Tasks { .connection = "lab", .limit = 20 } },
        { { "tasks", "lab", "--limit", "+5" }, Tasks { .connection = "lab", .limit = 5 } },
        { { "power", "lab", "100", "stop" },
            Power { .connection = "lab", .guest = "100", .action = "stop", .wait = 120 } },
        { { "power", "lab", "web", "stop", "--wait", "5", "--yes" },
            Power { .connection = "lab", .guest = "web", .action = "stop", .yes = true, .wait = 5 } },
        // A value of "-" alone, a value joined with "=" and everything after "--" are values, not options.
        { { "config", "lab", "-" }, Config { .connection = "lab", .guest = "-" } },
        { { "snapshots", "lab", "1", "create", "x", "--description=-dash" },
            Snapshots { .connection = "lab",
                .guest = "1",
                .command = snapshots::Create { .name = "x", .description = "-dash" } } },
        { { "config", "lab", "--", "-odd" }, Config { .connection = "lab", .guest = "-odd" } },
        { { "alerts", "ack", "--", "-3" }, Alerts { .command = alerts::Ack { .id = -3 } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined_words(c.words));
        auto got = command_of(c.words);
        // The equality check below can only say that two records differ. Comparing the indexes
        // first shows whether even the kind of command is wrong, or just one of its fields.
        EXPECT_EQ(got.index(), c.command.index());
        EXPECT_TRUE(got == c.command);
    }
}

// Makes one default-built command for each alternative of the variant, in order. With indexes 0, 1
// and 2 it would return three commands whose index() is 0, 1 and 2. Picking by position means that
// a new alternative is included without a change here, provided it can be built without arguments.
template <std::size_t... I> std::vector<CliCommand> every_variant(std::index_sequence<I...>)
{
    return { CliCommand(std::in_place_index<I>)... };
}

// Position i has to mean the same command in three places: the actions of the tree, the
// alternatives of CliCommand and the answer of command_word. A command inserted at different
// places in the tree and in the variant fails here.
TEST(ParseCommandLine, TheTreeListsTheCommandsInTheOrderOfTheRecords)
{
    auto tree = command_line_definition();
    // This list is written out by hand so that there is something independent to compare with. If
    // tree and variant were only checked against each other, moving a command in both would go
    // unnoticed.
    const std::string_view words[] = { "connections", "info", "nodes", "guests", "storage", "config", "snapshots",
        "create", "edit", "delete", "clone", "template", "cards", "disks", "cd", "media", "networks", "history",
        "watch", "alerts", "copy-to", "timetable", "report", "backups", "screenshot", "tasks", "power" };
    // Both size checks have to stop the test, because the loop uses one index for all three
    // sequences and would read past the end of a shorter one.
    ASSERT_EQ(tree.actions.size(), std::size(words));
    auto variants = every_variant(std::make_index_sequence<std::variant_size_v<CliCommand>>());
    ASSERT_EQ(variants.size(), std::size(words));
    for (std::size_t i = 0; i < variants.size(); ++i) {
        EXPECT_EQ(tree.actions[i].name, words[i]) << i;
        EXPECT_EQ(command_word(variants[i]), words[i]) << i;
    }
}

// A fresh tree holds little more than names. The arguments and actions of a command appear when
// find_action asks for it, and the other commands are left alone.
TEST(ParseCommandLine, TheTreeMakesACommandInFullOnlyWhenItIsLookedUp)
{
    auto tree = command_line_definition();
    for (const auto& command : tree.actions) {
        // Code that walks the tree directly sees empty args and actions like these, so it has to
        // go through find_action or details() to learn what a command takes.
        EXPECT_EQ(command.made, nullptr) << command.name;
        EXPECT_TRUE(command.args.empty() && command.actions.empty()) << command.name;
    }
    const CommandDef* disks = tree.find_action("disks");
    ASSERT_NE(disks, nullptr);
    EXPECT_EQ(disks->name, "disks");
    EXPECT_EQ(disks->about, "A guest's disks and CD drive, or add a disk, make one bigger, or take one off");
    // The two arguments are the connection and the guest, which come before any action word.
    // Options such as --store belong to the actions, "add" for example, and are not counted here.
    EXPECT_EQ(disks->args.size(), 2U);
    EXPECT_NE(disks->find_action("grow"), nullptr);
    // The same address comes back, so the first lookup keeps the full definition and the second
    // does not build another.
    EXPECT_EQ(tree.find_action("disks"), disks) << "made once";
    for (const auto& command : tree.actions)
        EXPECT_EQ(command.made != nullptr, command.name == "disks") << command.name;
}

// The output option may stand before the command, between its arguments, before an action word or
// at the very end, and each spelling must work: "-o json", "-ojson", "-o=json", "--output json"
// and "--output=json". Without it the format is table.
TEST(ParseCommandLine, OutputIsTakenAtEveryDepthAndInEveryForm)
{
    struct Case {
        std::initializer_list<std::string_view> words;
        OutputFormat output;
    };
    // A level is the stretch of words that belongs to one command or action. In "backups lab -o
    // json create 100" the option falls on the level of "backups" and still applies to the action
    // below it. Giving it twice on the same level is refused, as the table of refusals shows.
    const Case cases[] = {
        { { "guests", "lab" }, OutputFormat::table },
        { { "-o", "json", "guests", "lab" }, OutputFormat::json },
        { { "guests", "lab", "-o", "json" }, OutputFormat::json },
        { { "guests", "--output=json", "lab" }, OutputFormat::json },
        { { "guests", "lab", "--output", "json" }, OutputFormat::json },
        { { "-ojson", "guests", "lab" }, OutputFormat::json },
        { { "-o=json", "guests", "lab" }, OutputFormat::json },
        { { "-o", "table", "guests", "lab" }, OutputFormat::table },
        { { "snapshots", "lab", "web", "create", "x", "-o", "json" }, OutputFormat::json },
        { { "backups", "lab", "-o", "json", "create", "100", "--to", "s" }, OutputFormat::json },
        { { "connections", "list", "-ojson" }, OutputFormat::json },
        // Once on each of two levels: the deeper one counts.
        { { "-o", "table", "guests", "lab", "-o", "json" }, OutputFormat::json },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined_words(c.words));
        auto got = parse(c.words);
        // Reading the output needs a parsed command, so a refused row ends the test here and shows
        // the parser's text.
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->output, c.output);
    }
}

// The message may run over several lines, because missing arguments, possible values and
// subcommands are listed on lines of their own below the problem.
struct Refused {
    std::initializer_list<std::string_view> words;
    std::string_view message; // the line after "error: "
};

// Each refusal goes to standard error with status 2 and has three parts, separated by blank lines:
// the problem, the usage and a pointer to --help. The rows give only the first part, and the loop
// checks the frame around it.
TEST(ParseCommandLine, RefusesWithTheProblemTheUsageLineAndAHint)
{
    // A separate word that begins with "-" is taken for an option, so "--port -1" lacks a value,
    // while "--limit=-5" does carry one and fails as a number. Number limits follow the width of
    // the field: 255, 65535 and 4294967295 are the largest values of 8, 16 and 32 bits. Choices
    // such as json or on are matched with their exact case. "create" has --autostart as a plain
    // flag, so a following "on" is a stray word, although "edit" takes on or off there. The list
    // "16," splits into "16" and an empty piece, and the empty piece is refused.
    const Refused cases[] = {
        // Required arguments, named as usage shows them.
        { { "info" }, "the following required arguments were not provided:\n  <CONNECTION>" },
        { { "connections", "add", "lab" }, "the following required arguments were not provided:\n  --host <HOST>" },
        { { "connections", "console-login", "lab" },
            "the following required arguments were not provided:\n  --user <USER>" },
        { { "create", "lab", "vm" },
            "the following required arguments were not provided:\n  --name <NAME>\n  --disk <DISK>\n  --store "
            "<STORE>" },
        { { "clone", "lab", "web" }, "the following required arguments were not provided:\n  --name <NAME>" },
        { { "cards", "lab", "web", "add" },
            "the following required arguments were not provided:\n  --network <NETWORK>" },
        { { "disks", "lab", "web", "add", "--store", "s" },
            "the following required arguments were not provided:\n  --size <SIZE>" },
        { { "disks", "lab", "web", "grow", "scsi0" },
            "the following required arguments were not provided:\n  --to <TO>" },
        { { "disks", "lab", "web", "move", "scsi0" },
            "the following required arguments were not provided:\n  --to <TO>" },
        { { "snapshots", "lab", "web", "create" }, "the following required arguments were not provided:\n  <NAME>" },
        { { "screenshot", "lab", "web" }, "the following required arguments were not provided:\n  <FILE>" },
        { { "copy-to", "lab", "web", "other", "--name", "web2" },
            "the following required arguments were not provided:\n  --store <STORE>" },
        { { "copy-to", "lab", "web", "--name", "w", "--store", "s" },
            "the following required arguments were not provided:\n  <TO>" },
        { { "backups", "lab", "create", "100" }, "the following required arguments were not provided:\n  --to <TO>" },
        { { "timetable", "add", "lab" }, "the following required arguments were not provided:\n  --folder <FOLDER>" },
        { { "history", "lab", "guest" }, "the following required arguments were not provided:\n  <NAME>" },
        { { "alerts", "ack" }, "the following required arguments were not provided:\n  <ID>" },
        { { "alerts", "quiet", "lab" }, "the following required arguments were not provided:\n  <FOR>" },
        { { "alerts", "email" }, "the following required arguments were not provided:\n  <STATE>" },
        // An action word where a positional was expected is the action, leaving the positional missing.
        { { "cards", "lab", "add" }, "the following required arguments were not provided:\n  <GUEST>" },
        // Required actions.
        { { "cd", "lab", "web" },
            "'stallwick-cli cd' requires a subcommand but one was not provided\n"
            "  [subcommands: insert, eject, help]" },
        { { "-o", "json" },
            "'stallwick-cli' requires a subcommand but one was not provided\n"
            "  [subcommands: connections, info, nodes, guests, storage, config, snapshots, create, edit, "
            "delete, clone, template, cards, disks, cd, media, networks, history, watch, alerts, "
            "copy-to, timetable, report, backups, screenshot, tasks, power, help]" },
        // Words that belong nowhere.
        { { "frobnicate" }, "unrecognized subcommand 'frobnicate'" },
        { { "connections", "edit" }, "unrecognized subcommand 'edit'" },
        { { "snapshots", "lab", "web", "undo" }, "unrecognized subcommand 'undo'" },
        { { "guests", "lab", "extra" }, "unexpected argument 'extra' found" },
        { { "guests", "lab", "--yes" }, "unexpected argument '--yes' found" },
        { { "create", "lab", "vm", "--name", "web", "--disk", "8G", "--store", "local", "--autostart", "on" },
            "unexpected argument 'on' found" },
        // Options of a command stand before its action word.
        { { "backups", "lab", "create", "100", "--to", "local", "--store", "x" },
            "unexpected argument '--store' found" },
        // The one-letter options are -o, -h and, at the top, -V.
        { { "guests", "-x", "lab" }, "unexpected argument '-x' found" },
        { { "guests", "lab", "--version" }, "unexpected argument '--version' found" },
        { { "guests", "lab", "-V" }, "unexpected argument '-V' found" },
        // Once-only arguments.
        { { "connections", "add", "lab", "--host", "a", "--host", "b" },
            "the argument '--host <HOST>' cannot be used multiple times" },
        { { "-o", "json", "-o", "table", "guests", "lab" },
            "the argument '--output <OUTPUT>' cannot be used multiple times" },
        { { "guests", "lab", "-ojson", "--output", "table" },
            "the argument '--output <OUTPUT>' cannot be used multiple times" },
        { { "delete", "lab", "web", "--yes", "--yes" }, "the argument '--yes' cannot be used multiple times" },
        { { "create", "lab", "vm", "--name", "a", "--name", "b", "--disk", "8G", "--store", "s" },
            "the argument '--name <NAME>' cannot be used multiple times" },
        // A value that begins with "-" is read as an option.
        { { "alerts", "ack", "-3" }, "unexpected argument '-3' found" },
        { { "connections", "add", "lab", "--host", "h", "--port", "-1" },
            "a value is required for '--port <PORT>' but none was supplied" },
        { { "snapshots", "lab", "web", "create", "x", "--description", "--memory" },
            "a value is required for '--description <DESCRIPTION>' but none was supplied" },
        { { "guests", "lab", "-o" }, "a value is required for '--output <OUTPUT>' but none was supplied" },
        { { "power", "lab", "web", "stop", "--wait", "-5" },
            "a value is required for '--wait <WAIT>' but none was supplied" },
        // Flags take no value.
        { { "delete", "lab", "web", "--yes=true" },
            "unexpected value 'true' for '--yes' found; no more were expected" },
        // Values outside their type.
        { { "-o", "JSON", "guests", "lab" },
            "invalid value 'JSON' for '--output <OUTPUT>'\n  [possible values: table, json]" },
        { { "-o", "yaml", "guests", "lab" },
            "invalid value 'yaml' for '--output <OUTPUT>'\n  [possible values: table, json]" },
        { { "-o", "Json", "guests", "lab" },
            "invalid value 'Json' for '--output <OUTPUT>'\n  [possible values: table, json]" },
        { { "connections", "read-only", "lab", "yes" },
            "invalid value 'yes' for '<STATE>'\n  [possible values: on, off]" },
        { { "connections", "read-only", "lab", "On" },
            "invalid value 'On' for '<STATE>'\n  [possible values: on, off]" },
        { { "edit", "lab", "web", "--autostart", "yes" },
            "invalid value 'yes' for '--autostart <AUTOSTART>'\n  [possible values: on, off]" },
        { { "alerts", "switch", "host-down", "maybe" },
            "invalid value 'maybe' for '<STATE>'\n  [possible values: on, off]" },
        { { "connections", "add", "lab", "--host", "h", "--port", "70000" },
            "invalid value '70000' for '--port <PORT>': a whole number from 0 to 65535 is wanted" },
        { { "tasks", "lab", "--limit", "x" },
            "invalid value 'x' for '--limit <LIMIT>': a whole number from 0 to 18446744073709551615 is wanted" },
        { { "tasks", "lab", "--limit", "1.5" },
            "invalid value '1.5' for '--limit <LIMIT>': a whole number from 0 to 18446744073709551615 is wanted" },
        { { "tasks", "lab", "--limit=-5" },
            "invalid value '-5' for '--limit <LIMIT>': a whole number from 0 to 18446744073709551615 is wanted" },
        { { "tasks", "lab", "--limit", "5.0" },
            "invalid value '5.0' for '--limit <LIMIT>': a whole number from 0 to 18446744073709551615 is wanted" },
        { { "watch", "lab", "--every", "1.5" },
            "invalid value '1.5' for '--every <EVERY>': a whole number from 0 to 18446744073709551615 is wanted" },
        { { "timetable", "add", "lab", "--folder", "D:\\r", "--hour", "300" },
            "invalid value '300' for '--hour <HOUR>': a whole number from 0 to 255 is wanted" },
        { { "timetable", "remove", "two" },
            "invalid value 'two' for '<NUMBER>': a whole number from 0 to 18446744073709551615 is wanted" },
        { { "alerts", "ack", "x" },
            "invalid value 'x' for '<ID>': a whole number from -9223372036854775808 to 9223372036854775807 is wanted" },
        { { "alerts", "set", "host-cpu", "--minutes", "4294967296" },
            "invalid value '4294967296' for '--minutes <MINUTES>': a whole number from 0 to 4294967295 is wanted" },
        { { "create", "lab", "vm", "--name", "a", "--disk", "8G", "--store", "s", "--cpus", "-1" },
            "a value is required for '--cpus <CPUS>' but none was supplied" },
        // Each piece of a split value is checked on its own.
        { { "screenshot", "lab", "web", "a.png", "--press", "70000" },
            "invalid value '70000' for '--press <PRESS>': a whole number from 0 to 65535 is wanted" },
        { { "screenshot", "lab", "web", "a.png", "--press", "16,q" },
            "invalid value 'q' for '--press <PRESS>': a whole number from 0 to 65535 is wanted" },
        { { "screenshot", "lab", "web", "a.png", "--press", "16," },
            "invalid value '' for '--press <PRESS>': a whole number from 0 to 65535 is wanted" },
        // `help` after a command names only actions.
        { { "help", "nonsense" }, "unrecognized subcommand 'nonsense'" },
        { { "help", "guests", "lab" }, "unrecognized subcommand 'lab'" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined_words(c.words));
        auto got = parse(c.words);
        // The error may only be read when there is no command, so a row that is accepted by
        // mistake has to stop the test here.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().stream, ExitStream::standard_error);
        EXPECT_EQ(got.error().status, 2);
        const std::string& text = got.error().text;
        // The blank line and the word Usage must follow the message directly. Text added after the
        // expected message therefore fails as well, not just a wrong beginning.
        EXPECT_TRUE(text.starts_with("error: " + std::string(c.message) + "\n\nUsage: stallwick-cli")) << text;
        EXPECT_TRUE(text.ends_with("\n\nFor more information, try '--help'.\n")) << text;
    }
}

// The table of refusals checks only how the usage part begins, so one complete error is pinned
// here. The usage is that of "connections add", the deepest command reached before the problem,
// and not that of the whole program.
TEST(ParseCommandLine, ErrorsShowTheUsageOfTheCommandReached)
{
    auto got = parse({ "connections", "add", "lab", "--host", "a", "--host", "b" });
    ASSERT_FALSE(got);
    // The positional comes first, then the required option, then the optional ones in brackets.
    // The --output option is accepted here as well, but this usage line does not list it.
    EXPECT_EQ(got.error().text,
        "error: the argument '--host <HOST>' cannot be used multiple times\n"
        "\n"
        "Usage: stallwick-cli connections add <NAME> --host <HOST> [--provider <PROVIDER>] [--port <PORT>] "
        "[--user <USER>] [--fingerprint <FINGERPRINT>] [--uri <URI>] [--writable]\n"
        "\n"
        "For more information, try '--help'.\n");
}

// Searches the whole tree, so an option that starts to split at commas anywhere else is noticed.
// Splitting matters for values that may hold commas themselves, such as text to type or a list of
// mail addresses passed on as one string.
TEST(ParseCommandLine, SplitsAtCommasOnlyForBootAndPress)
{
    // Every other option keeps its commas, whatever its count.
    auto tree = command_line_definition();
    std::vector<std::string> split;
    // A stack of commands still to visit takes the place of recursion. The pointers lead into the
    // tree, which therefore has to outlive the loop.
    std::vector<const CommandDef*> pending { &tree };
    while (!pending.empty()) {
        const CommandDef* command = pending.back();
        pending.pop_back();
        for (const auto& arg : command->args) {
            if (arg.split == Split::at_comma)
                split.push_back(std::string(command->name) + " --" + arg.long_name);
        }
        for (const auto& action : command->actions)
            pending.push_back(&action.details());
    }
    // The stack visits the last action first, so the order found depends on the walk. Sorting
    // makes the comparison independent of it.
    std::ranges::sort(split);
    EXPECT_EQ(split, (std::vector<std::string> { "edit --boot", "screenshot --press" }));

    // The address list of --to stays one string, comma included; taking it apart is not the
    // parser's work.
    auto alerts = std::get<Alerts>(command_of({ "alerts", "email", "on", "--to", "a@x,b@x" }));
    EXPECT_EQ(std::get<alerts::Email>(*alerts.command).to, "a@x,b@x");
    // "a,,b" gives three pieces, the middle one empty, and the second --boot adds its piece at the
    // end. Empty pieces survive because these values are text; for --press, whose pieces must be
    // numbers, an empty one is refused.
    auto edit = std::get<Edit>(command_of({ "edit", "lab", "web", "--boot", "a,,b", "--boot", "c" }));
    EXPECT_EQ(edit.boot, (std::vector<std::string> { "a", "", "b", "c" }));
}

// The expected start may be shorter than the first line: some rows give just its opening words,
// and the test looks only at how the text begins.
struct Shown {
    std::initializer_list<std::string_view> words;
    ExitStream stream;
    int status;
    std::string_view starts; // the first line of the help shown
};

// Help is an error when it stands in for a missing command, with status 2 on standard error, and
// an answer when it was asked for, with status 0 on standard output. Scripts can tell the two
// apart by the status alone.
TEST(ParseCommandLine, AnswersHelpAndVersionWithTheirStreamAndStatus)
{
    // A command that needs an action and gets no words of its own, such as "cd", shows its help.
    // With some words given, as in "cd lab web", it reports a missing subcommand instead. A help
    // option wins as soon as it is met, so "guests -h lab extra" does not complain about "extra".
    // The word "help" works before a command, after it, and after its positionals, and names the
    // action to explain if one follows.
    const Shown cases[] = {
        // Nothing at all after these words: their help, as an error.
        { {}, ExitStream::standard_error, 2, "Stallwick, the virtual machine manager: command line\n" },
        { { "connections" }, ExitStream::standard_error, 2, "Saved connections\n" },
        { { "cd" }, ExitStream::standard_error, 2, "Put a CD image in a guest's CD drive, or take it out\n" },
        { { "-o", "json", "connections" }, ExitStream::standard_error, 2, "Saved connections\n" },
        // Asked for: on standard output.
        { { "--help" }, ExitStream::standard_output, 0, "Stallwick, the virtual machine manager: command line\n" },
        { { "-h" }, ExitStream::standard_output, 0, "Stallwick, the virtual machine manager: command line\n" },
        { { "help" }, ExitStream::standard_output, 0, "Stallwick, the virtual machine manager: command line\n" },
        { { "guests", "--help" }, ExitStream::standard_output, 0, "Virtual machines and containers\n" },
        { { "guests", "-h", "lab", "extra" }, ExitStream::standard_output, 0, "Virtual machines and containers\n" },
        { { "help", "connections", "add" }, ExitStream::standard_output, 0,
            "Save a connection. The password or token secret is asked for (or read from standard input) and kept in "
            "the system keyring\n" },
        { { "connections", "help", "add" }, ExitStream::standard_output, 0, "Save a connection." },
        { { "connections", "add", "--help" }, ExitStream::standard_output, 0, "Save a connection." },
        { { "snapshots", "lab", "web", "help" }, ExitStream::standard_output, 0,
            "Snapshots of one guest, or make, delete or go back to one\n" },
        { { "snapshots", "lab", "help", "create" }, ExitStream::standard_output, 0, "Take a snapshot\n" },
        { { "alerts", "help", "quiet" }, ExitStream::standard_output, 0, "Planned work:" },
        { { "cd", "lab", "web", "insert", "-h" }, ExitStream::standard_output, 0,
            "Put this CD image in (see `media`)\n" },
        { { "--version" }, ExitStream::standard_output, 0, "stallwick-cli " STALLWICK_VERSION "\n" },
        { { "-V" }, ExitStream::standard_output, 0, "stallwick-cli " STALLWICK_VERSION "\n" },
        { { "-o", "json", "--version" }, ExitStream::standard_output, 0, "stallwick-cli " STALLWICK_VERSION "\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined_words(c.words));
        auto got = parse(c.words);
        // Help and version never yield a command, so the result is on the error side even in rows
        // with status 0.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().stream, c.stream);
        EXPECT_EQ(got.error().status, c.status);
        EXPECT_TRUE(got.error().text.starts_with(c.starts)) << got.error().text;
        EXPECT_TRUE(got.error().text.ends_with("\n"));
    }
    // The loop compares only the beginning. The version is checked in full here, so that no
    // further text can follow it.
    EXPECT_EQ(parse({ "--version" }).error().text, "stallwick-cli " STALLWICK_VERSION "\n");
}

// The usage line shows the last part of the path, so a renamed or linked program gives usage that
// can be typed as it stands: "/opt/tools/swc" becomes "swc".
TEST(ParseCommandLine, NamesTheProgramByTheFileItWasStartedFrom)
{
    std::vector<std::string> args { "/opt/tools/swc", "info" };
    auto got = parse_command_line(args);
    ASSERT_FALSE(got);
    // The line breaks at both ends make this the complete usage line, with nothing before the
    // program name or after the argument.
    EXPECT_NE(got.error().text.find("\nUsage: swc info <CONNECTION>\n"), std::string::npos) << got.error().text;

    // An argument list may be empty, without even a program name. The parser then falls back to
    // stallwick-cli and must not read a first element that is not there.
    std::vector<std::string> none;
    auto empty = parse_command_line(none);
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().text.find("Usage: stallwick-cli [--output <OUTPUT>] <COMMAND>"), std::string::npos);
}

// Names and other text have to be valid UTF-8, since they end up in messages and records as text.
// A file path is different: on Linux it is a string of bytes, and a file whose name is not UTF-8
// must still be reachable.
TEST(ParseCommandLine, RefusesTextThatIsNotUtf8ButTakesSuchPaths)
{
    // The byte 0xff never occurs in UTF-8. The letter after it, here z, must not be a hex digit,
    // or the compiler would take it as part of the escape.
    auto text = parse({ "guests", "la\xffz" });
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().text.starts_with("error: the value of '<CONNECTION>' is not valid UTF-8 text\n"))
        << text.error().text;

    // The same byte in a path argument is kept unchanged and not replaced or refused, so the
    // comparison is with the identical bytes.
    auto path = command_of({ "screenshot", "lab", "web", "sh\xffot.png" });
    EXPECT_EQ(std::get<Screenshot>(path).file, std::filesystem::path("sh\xffot.png"));
}

// Fills in Match objects by hand, which skips the parser and its own checks. command_from_matches
// must still answer with a fitting error for each gap, because its only knowledge of the tree is
// the names it looks up. These messages are worded differently from the parser's, which shows
// which of the two spoke.
TEST(CommandRecords, GuardsAgainstAMatchTheTreeCannotGive)
{
    // A Match without an action word stands for a command line that named no command.
    Match empty;
    auto none = command_from_matches(empty);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), ParseError::missing_subcommand());
    EXPECT_EQ(none.error().text, "a subcommand is required but one was not provided");

    Match unknown;
    unknown.action_word = "frobnicate";
    // The nested Match is there so that only the unknown word can be at fault, and not a missing
    // part below it.
    unknown.action = std::make_unique<Match>();
    auto bad = command_from_matches(unknown);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ParseErrorKind::invalid_subcommand);
    EXPECT_EQ(bad.error().text, "the subcommand 'frobnicate' wasn't recognized");

    // The first field missing is the one reported.
    Match config;
    config.action_word = "config";
    config.action = std::make_unique<Match>();
    // Values are filed under the field name and held as a list, since an option can occur more
    // than once. Only the guest is given here, so the connection is the gap to report.
    config.action->values["guest"] = { "100" };
    auto missing = command_from_matches(config);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ParseErrorKind::missing_argument);
    EXPECT_EQ(missing.error().text, "the following required argument was not provided: connection");

    // A flag always has a value once matched; without one the guard speaks.
    Match delete_match;
    delete_match.action_word = "delete";
    delete_match.action = std::make_unique<Match>();
    delete_match.action->values["connection"] = { "lab" };
    delete_match.action->values["guest"] = { "web" };
    // Flags are stored as text under their field name, so --keep-disks that was not given is
    // "false" under "keep_disks". Only "yes" has no entry at all, and a missing entry is not taken
    // to mean false.
    delete_match.action->values["keep_disks"] = { "false" };
    auto no_flag = command_from_matches(delete_match);
    ASSERT_FALSE(no_flag);
    EXPECT_EQ(no_flag.error().text, "the following required argument was not provided: yes");

    // A required action that is absent.
    Match cd_match;
    cd_match.action_word = "cd";
    cd_match.action = std::make_unique<Match>();
    // Both positionals are present, so the missing action is all that is left to report. For
    // "snapshots" or "disks" the same gap would be fine, because their action is optional.
    cd_match.action->values["connection"] = { "lab" };
    cd_match.action->values["guest"] = { "web" };
    auto no_action = command_from_matches(cd_match);
    ASSERT_FALSE(no_action);
    EXPECT_EQ(no_action.error().kind, ParseErrorKind::missing_subcommand);
}

// These commands take positionals and may also be followed by an action, so a word in that place
// has to be recognized as one or the other. In "cards lab add", for example, "add" is the action
// and the guest is missing.
TEST(CommandRecords, KnowsTheActionWordsOfEachOptionalAction)
{
    EXPECT_TRUE(is_snapshots_action("rollback"));
    // The lists are separate: "add" is an action of "cards" but not of "snapshots", and "grow"
    // belongs to "disks" alone among the words tried here.
    EXPECT_FALSE(is_snapshots_action("add"));
    EXPECT_TRUE(is_cards_action("add"));
    EXPECT_TRUE(is_timetable_action("remove"));
    EXPECT_FALSE(is_cards_action("grow"));
    EXPECT_TRUE(is_disks_action("move"));
    EXPECT_TRUE(is_alerts_action("backup-overdue"));
    // The word "help" is not in the list although the parser answers it after "alerts".
    EXPECT_FALSE(is_alerts_action("help"));
    EXPECT_TRUE(is_backups_action("unprotect"));
    // Case counts, so "Create" is not the action "create".
    EXPECT_FALSE(is_backups_action("Create"));

    // Each list agrees with the actions the tree defines.
    auto tree = command_line_definition();
    // Pairs each command that has an optional action with the function that knows its action
    // words. A further command of this kind needs a row here, or its list goes unchecked.
    const std::pair<std::string_view, bool (*)(std::string_view)> checks[] = {
        { "snapshots", is_snapshots_action },
        { "cards", is_cards_action },
        { "disks", is_disks_action },
        { "alerts", is_alerts_action },
        { "timetable", is_timetable_action },
        { "backups", is_backups_action },
    };
    for (auto [name, is_action] : checks) {
        SCOPED_TRACE(name);
        // The lookup also makes the command in full. Taken straight from tree.actions, its list of
        // actions would be empty and the loop below would pass without checking anything.
        const CommandDef* command = tree.find_action(name);
        ASSERT_NE(command, nullptr);
        // The action must be optional for these commands: used without one, they still give a
        // record, such as a plain "disks lab 100".
        EXPECT_EQ(command->action_need, ActionNeed::optional);
        // The check runs from the tree to the function, so an action added to the tree but not to
        // the word list fails here under its own name.
        for (const auto& action : command->actions)
            EXPECT_TRUE(is_action(action.name)) << action.name;
    }
}

} // namespace
