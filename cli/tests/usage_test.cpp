/*
 * Pins the usage lines and help texts that come out of the command tree. k_shapes pairs the words
 * of each command with its whole usage line, and one test compares every entry and then walks the
 * tree to show that both name the same commands. The help tests use help_of, which builds a tree,
 * finds the path for some words and renders its help. Where the wording matters and not the line
 * breaks, unwrapped joins the wrapped lines first. A command added, removed or renamed in the tree
 * needs the same change in the table.
 */
#include "cli/command_line.hpp"
#include "cli/command_tree.hpp"
#include "cli/help.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace {

using namespace stallwick::cli;

// One expected usage line. Angle brackets mark what must be given, square brackets what may be
// left out, and "..." what may be repeated; "cd" ends in <COMMAND> because it needs an action,
// "snapshots" in [COMMAND] because it works without one. The arguments of a command stand before
// the action word, as in "snapshots <CONNECTION> <GUEST> create <NAME>". The actions of "backups"
// also repeat its options, while those of "alerts" do not show [--all].
struct Shape {
    // Empty for the top level.
    std::string_view words; // the command words, blank-separated
    // Without the "Usage: " that the help text puts in front.
    std::string_view usage;
};

// The usage of every command and action, in the notation of the command reference.
constexpr Shape k_shapes[] = {
    { "", "stallwick-cli [--output <OUTPUT>] <COMMAND>" },
    { "connections", "stallwick-cli connections <COMMAND>" },
    { "connections list", "stallwick-cli connections list" },
    { "connections add",
        "stallwick-cli connections add <NAME> --host <HOST> [--provider <PROVIDER>] [--port <PORT>] [--user <USER>] "
        "[--fingerprint <FINGERPRINT>] [--uri <URI>] [--writable]" },
    { "connections remove", "stallwick-cli connections remove <NAME>" },
    { "connections console-login", "stallwick-cli connections console-login <NAME> [--user <USER>] [--forget]" },
    { "connections read-only", "stallwick-cli connections read-only <NAME> <STATE>" },
    { "connections fingerprint",
        "stallwick-cli connections fingerprint <HOST> [--port <PORT>] [--provider <PROVIDER>]" },
    { "info", "stallwick-cli info <CONNECTION>" },
    { "nodes", "stallwick-cli nodes <CONNECTION>" },
    { "guests", "stallwick-cli guests <CONNECTION>" },
    { "storage", "stallwick-cli storage <CONNECTION>" },
    { "config", "stallwick-cli config <CONNECTION> <GUEST>" },
    { "snapshots", "stallwick-cli snapshots <CONNECTION> <GUEST> [COMMAND]" },
    { "snapshots create",
        "stallwick-cli snapshots <CONNECTION> <GUEST> create <NAME> [--description <DESCRIPTION>] [--memory]" },
    { "snapshots delete", "stallwick-cli snapshots <CONNECTION> <GUEST> delete <NAME> [--yes]" },
    { "snapshots rollback", "stallwick-cli snapshots <CONNECTION> <GUEST> rollback <NAME> [--yes]" },
    { "create",
        "stallwick-cli create <CONNECTION> <KIND> --name <NAME> --disk <DISK> --store <STORE> [--node <NODE>] [--id "
        "<ID>] "
        "[--cpus <CPUS>] [--memory <MEMORY>] [--extra-disk <EXTRA_DISKS>...] [--extra-network <EXTRA_NETWORKS>...] "
        "[--network <NETWORK>] [--iso <ISO>] [--template <TEMPLATE>] [--os <OS>] [--uefi] [--description "
        "<DESCRIPTION>] "
        "[--start] [--autostart]" },
    { "edit",
        "stallwick-cli edit <CONNECTION> <GUEST> [--name <NAME>] [--description <DESCRIPTION>] [--cpus <CPUS>] "
        "[--memory <MEMORY>] [--autostart <AUTOSTART>] [--cpu-type <CPU_TYPE>] [--boot <BOOT>...]" },
    { "delete", "stallwick-cli delete <CONNECTION> <GUEST> [--keep-disks] [--yes]" },
    { "clone", "stallwick-cli clone <CONNECTION> <GUEST> --name <NAME> [--id <ID>]" },
    { "template", "stallwick-cli template <CONNECTION> <GUEST> [--yes]" },
    { "cards", "stallwick-cli cards <CONNECTION> <GUEST> [COMMAND]" },
    { "cards add", "stallwick-cli cards <CONNECTION> <GUEST> add --network <NETWORK>" },
    { "cards remove", "stallwick-cli cards <CONNECTION> <GUEST> remove <SLOT> [--yes]" },
    { "disks", "stallwick-cli disks <CONNECTION> <GUEST> [COMMAND]" },
    { "disks add", "stallwick-cli disks <CONNECTION> <GUEST> add --store <STORE> --size <SIZE>" },
    { "disks grow", "stallwick-cli disks <CONNECTION> <GUEST> grow <SLOT> --to <TO>" },
    { "disks move", "stallwick-cli disks <CONNECTION> <GUEST> move <SLOT> --to <TO>" },
    { "disks remove", "stallwick-cli disks <CONNECTION> <GUEST> remove <SLOT> [--delete] [--yes]" },
    { "cd", "stallwick-cli cd <CONNECTION> <GUEST> <COMMAND>" },
    { "cd insert", "stallwick-cli cd <CONNECTION> <GUEST> insert <MEDIA>" },
    { "cd eject", "stallwick-cli cd <CONNECTION> <GUEST> eject" },
    { "media", "stallwick-cli media <CONNECTION> [--add <ADD>] [--store <STORE>] [--node <NODE>]" },
    { "networks", "stallwick-cli networks <CONNECTION>" },
    { "history", "stallwick-cli history <CONNECTION> <WHAT> <NAME> [--node <NODE>] [--range <RANGE>] [--csv]" },
    { "watch", "stallwick-cli watch <CONNECTION> [--every <EVERY>] [--once]" },
    { "alerts", "stallwick-cli alerts [--all] [COMMAND]" },
    { "alerts ack", "stallwick-cli alerts ack <ID>" },
    { "alerts rules", "stallwick-cli alerts rules" },
    { "alerts set",
        "stallwick-cli alerts set <RULE> [--warning <WARNING>] [--critical <CRITICAL>] [--minutes <MINUTES>]" },
    { "alerts switch", "stallwick-cli alerts switch <RULE> <STATE>" },
    { "alerts backup-overdue", "stallwick-cli alerts backup-overdue <DAYS>" },
    { "alerts sending", "stallwick-cli alerts sending" },
    { "alerts email",
        "stallwick-cli alerts email <STATE> [--server <SERVER>] [--port <PORT>] [--security <SECURITY>] [--user "
        "<USER>] "
        "[--from <FROM>] [--to <TO>]" },
    { "alerts webhook", "stallwick-cli alerts webhook <STATE> [--url <URL>]" },
    { "alerts test", "stallwick-cli alerts test" },
    { "alerts quiet", "stallwick-cli alerts quiet <CONNECTION> <FOR>" },
    { "copy-to",
        "stallwick-cli copy-to <CONNECTION> <GUEST> <TO> --name <NAME> --store <STORE> [--import-store <IMPORT_STORE>] "
        "[--node <NODE>] [--id <ID>] [--network <NETWORK>] [--windows] [--ssh-user <SSH_USER>]" },
    { "timetable", "stallwick-cli timetable [COMMAND]" },
    { "timetable add",
        "stallwick-cli timetable add <CONNECTION> [KIND] --folder <FOLDER> [--format <FORMAT>] [--every <EVERY>] "
        "[--hour <HOUR>] [--email]" },
    { "timetable remove", "stallwick-cli timetable remove <NUMBER>" },
    { "report", "stallwick-cli report <CONNECTION> [KIND] [--format <FORMAT>] [--to <TO>]" },
    { "backups", "stallwick-cli backups <CONNECTION> [--store <STORE>] [--guest <GUEST>] [COMMAND]" },
    { "backups create",
        "stallwick-cli backups <CONNECTION> [--store <STORE>] [--guest <GUEST>] create <GUEST> --to <TO> "
        "[--mode <MODE>] [--notes <NOTES>] [--yes]" },
    { "backups delete", "stallwick-cli backups <CONNECTION> [--store <STORE>] [--guest <GUEST>] delete <ID> [--yes]" },
    { "backups protect", "stallwick-cli backups <CONNECTION> [--store <STORE>] [--guest <GUEST>] protect <ID>" },
    { "backups unprotect", "stallwick-cli backups <CONNECTION> [--store <STORE>] [--guest <GUEST>] unprotect <ID>" },
    { "backups verify", "stallwick-cli backups <CONNECTION> [--store <STORE>] [--guest <GUEST>] verify <ID>" },
    { "backups restore",
        "stallwick-cli backups <CONNECTION> [--store <STORE>] [--guest <GUEST>] restore <ID> [--as <NEW_ID>] "
        "[--node <NODE>] [--storage <STORAGE>]" },
    { "screenshot", "stallwick-cli screenshot <CONNECTION> <GUEST> <FILE> [--type <TYPE_TEXT>] [--press <PRESS>...]" },
    { "tasks", "stallwick-cli tasks <CONNECTION> [--limit <LIMIT>]" },
    { "power", "stallwick-cli power <CONNECTION> <GUEST> <ACTION> [--yes] [--wait <WAIT>]" },
};

// The results are views into the argument, so its characters must outlive them. An empty text
// gives no words, which stands for the top level. Words are parted by exactly one blank; a second
// blank in a row would give an empty word.
std::vector<std::string_view> split_words(std::string_view words)
{
    std::vector<std::string_view> out;
    while (!words.empty()) {
        auto blank = words.find(' ');
        // For the last word blank is npos, and substr then takes all that is left.
        out.push_back(words.substr(0, blank));
        if (blank == std::string_view::npos)
            break;
        // The break above must come first: npos + 1 wraps to 0, which would remove nothing and
        // repeat the last word forever.
        words.remove_prefix(blank + 1);
    }
    return out;
}

// Walks the tree depth first and adds the words of each command on the way down, in the same form
// as Shape::words. Starting from "", it adds "", then "snapshots", then "snapshots create". The
// empty case keeps a leading blank off the first level.
void collect_paths(const CommandDef& command, const std::string& words, std::set<std::string>& out)
{
    out.insert(words);
    for (const auto& action : command.actions)
        collect_paths(
            action.details(), words.empty() ? std::string(action.name) : words + " " + std::string(action.name), out);
}

// Renders the help under a fixed program name, so the expectations do not depend on how the test
// binary is called. Unknown words give an empty text and a recorded failure; ADD_FAILURE is used
// because the fatal ASSERT macros only work in functions that return void.
std::string help_of(std::string_view words)
{
    auto tree = command_line_definition();
    auto split = split_words(words);
    auto path = find_command_path(tree, split);
    if (path.empty()) {
        ADD_FAILURE() << "no command " << words;
        return {};
    }
    return help_text(path, "stallwick-cli");
}

TEST(UsageLine, MatchesTheShapeOfEveryCommandAndAction)
{
    auto tree = command_line_definition();
    std::set<std::string> covered;
    for (const auto& shape : k_shapes) {
        // Names the command in every failure below, since all entries share the same lines of
        // code.
        SCOPED_TRACE(shape.words);
        auto words = split_words(shape.words);
        auto path = find_command_path(tree, words);
        // Ends the whole test on an entry that the tree does not know, so usage_line is not called
        // with an empty path.
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(usage_line(path, "stallwick-cli"), shape.usage);
        // Filled only after the path was found, so the comparison below is between commands that
        // were really looked up and those the walk finds.
        covered.insert(std::string(shape.words));
    }
    std::set<std::string> defined;
    collect_paths(tree, "", defined);
    // This is what fails when a command is added to the tree without an entry in k_shapes; the
    // loop alone would not notice it.
    EXPECT_EQ(covered, defined) << "every command and action has its shape in the table, and only those";
}

TEST(UsageLine, NamesTheProgramAsStarted)
{
    auto tree = command_line_definition();
    const std::string_view words[] = { "guests" };
    // The given name replaces only the first word of the line.
    EXPECT_EQ(usage_line(find_command_path(tree, words), "swc"), "swc guests <CONNECTION>");
    EXPECT_EQ(program_name_from("/usr/bin/stallwick-cli"), "stallwick-cli");
    EXPECT_EQ(program_name_from("./bin/swc"), "swc");
    EXPECT_EQ(program_name_from("swc"), "swc");
    // When nothing is left after the last slash, as here and with "/usr/bin/" below, the default
    // name is used.
    EXPECT_EQ(program_name_from(""), "stallwick-cli");
    EXPECT_EQ(program_name_from("/usr/bin/"), "stallwick-cli");
}

TEST(Help, ShowsUsageArgumentsOptionsWithDefaultsAndPossibleValues)
{
    // Arguments and options share one text column, set by the longest entry: "  -o, --output
    // <OUTPUT>" is 23 characters and two blanks follow, so texts start at offset 25. An entry
    // without a text, such as <NAME>, ends without trailing blanks.
    EXPECT_EQ(help_of("connections read-only"),
        "Allow or stop changes on a saved connection\n"
        "\n"
        "Usage: stallwick-cli connections read-only <NAME> <STATE>\n"
        "\n"
        "Arguments:\n"
        "  <NAME>\n"
        "  <STATE>                [possible values: on, off]\n"
        "\n"
        "Options:\n"
        "  -o, --output <OUTPUT>  How to print results [default: table] [possible values: table, json]\n"
        "  -h, --help             Print help\n");

    // An option without a short letter is indented by four more characters, so that the long names
    // line up under each other.
    EXPECT_EQ(help_of("tasks"),
        "Recent tasks on the server\n"
        "\n"
        "Usage: stallwick-cli tasks <CONNECTION> [--limit <LIMIT>]\n"
        "\n"
        "Arguments:\n"
        "  <CONNECTION>\n"
        "\n"
        "Options:\n"
        "      --limit <LIMIT>    [default: 20]\n"
        "  -o, --output <OUTPUT>  How to print results [default: table] [possible values: table, json]\n"
        "  -h, --help             Print help\n");
}

TEST(Help, ListsTheCommandsInOrderWithTheHelpCommand)
{
    // The commands come before the arguments and options and use the same text column. The "help"
    // entry follows the actions; "tasks", which has none, shows no such section.
    EXPECT_EQ(help_of("cd"),
        "Put a CD image in a guest's CD drive, or take it out\n"
        "\n"
        "Usage: stallwick-cli cd <CONNECTION> <GUEST> <COMMAND>\n"
        "\n"
        "Commands:\n"
        "  insert                 Put this CD image in (see `media`)\n"
        "  eject                  Take the CD out\n"
        "  help                   Print this message or the help of the given command(s)\n"
        "\n"
        "Arguments:\n"
        "  <CONNECTION>\n"
        "  <GUEST>\n"
        "\n"
        "Options:\n"
        "  -o, --output <OUTPUT>  How to print results [default: table] [possible values: table, json]\n"
        "  -h, --help             Print help\n");

    auto top = help_of("");
    EXPECT_TRUE(top.starts_with("Stallwick, the virtual machine manager: command line\n\n"
                                "Usage: stallwick-cli [--output <OUTPUT>] <COMMAND>\n\nCommands:\n"))
        << top;
    // The line feed and two blanks tie the match to the start of a row.
    EXPECT_NE(top.find("\n  -V, --version"), std::string::npos) << top;
    // Every command is listed with its about text, in the order of the tree.
    auto tree = command_line_definition();
    // Moves forward with every row found, so a command listed before its predecessor is not found
    // and the test fails. This is how the order is checked.
    std::size_t at = 0;
    for (const auto& command : tree.actions) {
        // The blank after the name keeps it from matching a longer name with the same beginning.
        auto row = top.find("\n  " + std::string(command.name) + " ", at);
        ASSERT_NE(row, std::string::npos) << command.name;
        // Only the first 20 characters are looked for, because a long text may be wrapped over
        // several lines.
        auto about = top.find(std::string(command.about.substr(0, 20)), row);
        EXPECT_NE(about, std::string::npos) << command.name;
        // Steps over the matched line feed only. The one that ends this row must stay ahead, as
        // the next pattern starts with it.
        at = row + 1;
    }
    EXPECT_EQ(help_of("guests").find("--version"), std::string::npos) << "the version flag is the top level's only";
}

// Splits a whole help text, not just its usage, into lines without their line feeds. The final
// line feed adds no empty line at the end.
std::vector<std::string> usage_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The help with every wrapped text joined back into one line.
std::string unwrapped(const std::string& help)
{
    std::string out;
    for (const auto& line : usage_lines(help)) {
        // Entries are indented by two or six blanks, so eight or more mark the continuation of a
        // wrapped text.
        if (line.starts_with("        ")) {
            // Overwrites the line feed added after the previous line: "one\n" and "        two"
            // become "one two\n". This needs a line before it, which holds because help opens with
            // its about text and not with an indented line.
            out.back() = ' ';
            out += line.substr(line.find_first_not_of(' '));
        } else {
            out += line;
        }
        out += '\n';
    }
    return out;
}

TEST(Help, WrapsLongTextsUnderTheirColumnAndShowsRepeatsAndEmptyDefaults)
{
    auto add = help_of("connections add");
    // The text column differs between commands. Here "--fingerprint <FINGERPRINT>" is the longest
    // entry and puts it at offset 35, against 25 for "tasks".
    EXPECT_NE(add.find("      --user <USER>                root@pam for a password"), std::string::npos) << add;
    EXPECT_NE(add.find("      --provider <PROVIDER>        [default: proxmox]\n"), std::string::npos) << add;
    // An empty default is shown as a pair of quotes, so that it can be seen. The text is unwrapped
    // first because a line break may fall inside the part searched for.
    EXPECT_NE(unwrapped(add).find("(may be left out) [default: \"\"]\n"), std::string::npos) << add;

    auto edit = help_of("edit");
    auto lines = usage_lines(edit);
    // Only the usage line may run past the width; it is kept whole.
    for (const auto& line : lines) {
        if (!line.starts_with("Usage: ")) {
            // size() counts bytes, so a character outside ASCII would count more than once here.
            EXPECT_LE(line.size(), 100u) << line;
        }
    }
    // Looks for the row in the options; the usage line names --boot too but starts differently.
    auto boot = std::ranges::find_if(
        lines, [](const std::string& line) { return line.starts_with("      --boot <BOOT>... "); });
    ASSERT_NE(boot, lines.end()) << edit;
    auto column = boot->find("What it starts from");
    ASSERT_NE(column, std::string::npos);
    // The text of --boot is longer than 100 characters by itself, so it must wrap and a next line
    // exists. That line has to start exactly below the first word of the text.
    const std::string& next = *(boot + 1);
    EXPECT_EQ(next.find_first_not_of(' '), column) << edit;
    EXPECT_NE(unwrapped(edit).find("What it starts from, first to last, such as scsi0,ide2,net0 (Proxmox), hd,cdrom "
                                   "(libvirt) or scsi0-1,scsi0-0 (Hyper-V; cd,ide for Generation 1)\n"),
        std::string::npos)
        << edit;
}

TEST(Help, KeepsTheExactAboutAndHelpTexts)
{
    // The row is compared from its indent on, so the gap between name and text is pinned along
    // with the wording.
    auto alerts = unwrapped(help_of("alerts"));
    EXPECT_NE(alerts.find("  backup-overdue         Warn when a guest's newest backup is older than this many days, "
                          "or it has none: a number, or \"off\"\n"),
        std::string::npos)
        << alerts;
    // Not unwrapped on purpose: this about text is 132 characters long and must still stand on one
    // line at the top. The limit of 100 checked for "edit" therefore does not hold for every help
    // text.
    auto quiet = help_of("alerts quiet");
    EXPECT_TRUE(
        quiet.starts_with("Planned work: list a connection's alerts but send and notify nothing. FOR is such as "
                          "30m, 2h, 1d, \"on\" (until switched off) or \"off\"\n"))
        << quiet;
    auto login = unwrapped(help_of("connections console-login"));
    EXPECT_NE(login.find("A Windows account of the host that may use Hyper-V: name, DOMAIN\\name or name@domain\n"),
        std::string::npos)
        << login;
}

} // namespace
