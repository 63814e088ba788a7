#pragma once

// The parsed command line of stallwick-cli: one record per command and per
// action, each field named after the argument that fills it. Sizes, kinds,
// power actions, ranges, formats, modes, rule names and lengths stay text here;
// the runner reads them (sizes with parse_size in cli/values.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace stallwick::cli {

// The global option -o/--output: "table" or "json".
enum class OutputFormat : std::uint8_t { table, json };

// The value of `connections read-only`, `edit --autostart`, `alerts switch`,
// `alerts email` and `alerts webhook`: exactly "on" or "off".
enum class OnOff : std::uint8_t { on, off };

// ---------------------------------------------------------------- connections

namespace connections {

struct List {
    bool operator==(const List&) const = default;
};

struct Add {
    std::string name;
    std::string provider; // a provider kind, "proxmox" when not given
    std::string host;
    std::optional<std::uint16_t> port;
    std::string user; // empty when not given
    std::optional<std::string> fingerprint;
    std::optional<std::string> uri;
    bool writable = false;
    bool operator==(const Add&) const = default;
};

struct Remove {
    std::string name;
    bool operator==(const Remove&) const = default;
};

struct ConsoleLogin {
    std::string name;
    std::optional<std::string> user; // the parser requires it unless `forget` is given
    bool forget = false;
    bool operator==(const ConsoleLogin&) const = default;
};

struct ReadOnly {
    std::string name;
    OnOff state = OnOff::on;
    bool operator==(const ReadOnly&) const = default;
};

struct Fingerprint {
    std::string host;
    std::optional<std::uint16_t> port;
    std::string provider; // "proxmox" when not given
    bool operator==(const Fingerprint&) const = default;
};

} // namespace connections

using ConnectionsCommand = std::variant<connections::List, connections::Add, connections::Remove,
    connections::ConsoleLogin, connections::ReadOnly, connections::Fingerprint>;

// ---------------------------------------------------------------- snapshots

namespace snapshots {

struct Create {
    std::string name;
    std::optional<std::string> description;
    bool memory = false;
    bool operator==(const Create&) const = default;
};

struct Delete {
    std::string name;
    bool yes = false;
    bool operator==(const Delete&) const = default;
};

struct Rollback {
    std::string name;
    bool yes = false;
    bool operator==(const Rollback&) const = default;
};

} // namespace snapshots

using SnapshotsCommand = std::variant<snapshots::Create, snapshots::Delete, snapshots::Rollback>;

// ---------------------------------------------------------------- cards

namespace cards {

struct Add {
    std::string network;
    bool operator==(const Add&) const = default;
};

struct Remove {
    std::string slot;
    bool yes = false;
    bool operator==(const Remove&) const = default;
};

} // namespace cards

using CardsCommand = std::variant<cards::Add, cards::Remove>;

// ---------------------------------------------------------------- disks

namespace disks {

struct Add {
    std::string store;
    std::string size; // a size text such as "8G"
    bool operator==(const Add&) const = default;
};

struct Grow {
    std::string slot;
    std::string to; // the new size, a size text
    bool operator==(const Grow&) const = default;
};

struct Move {
    std::string slot;
    std::string to; // the storage to move it to
    bool operator==(const Move&) const = default;
};

struct Remove {
    std::string slot;
    bool delete_ = false; // --delete: also delete what is on it
    bool yes = false;
    bool operator==(const Remove&) const = default;
};

} // namespace disks

using DisksCommand = std::variant<disks::Add, disks::Grow, disks::Move, disks::Remove>;

// ---------------------------------------------------------------- cd

namespace cd {

struct Insert {
    std::string media;
    bool operator==(const Insert&) const = default;
};

struct Eject {
    bool operator==(const Eject&) const = default;
};

} // namespace cd

using CdCommand = std::variant<cd::Insert, cd::Eject>;

// ---------------------------------------------------------------- alerts

namespace alerts {

struct Ack {
    std::int64_t id = 0;
    bool operator==(const Ack&) const = default;
};

struct Rules {
    bool operator==(const Rules&) const = default;
};

struct Set {
    std::string rule;
    std::optional<std::string> warning; // a percentage or "off"
    std::optional<std::string> critical; // a percentage or "off"
    std::optional<std::uint32_t> minutes;
    bool operator==(const Set&) const = default;
};

struct Switch {
    std::string rule;
    OnOff state = OnOff::on;
    bool operator==(const Switch&) const = default;
};

struct BackupOverdue {
    std::string days; // a number of days or "off"
    bool operator==(const BackupOverdue&) const = default;
};

struct Sending {
    bool operator==(const Sending&) const = default;
};

struct Email {
    OnOff state = OnOff::on;
    std::optional<std::string> server;
    std::optional<std::uint16_t> port;
    std::optional<std::string> security;
    std::optional<std::string> user;
    std::optional<std::string> from;
    std::optional<std::string> to; // one value; commas stay inside it
    bool operator==(const Email&) const = default;
};

struct Webhook {
    OnOff state = OnOff::on;
    std::optional<std::string> url;
    bool operator==(const Webhook&) const = default;
};

struct Test {
    bool operator==(const Test&) const = default;
};

struct Quiet {
    std::string connection;
    std::string length; // shown as FOR: 30m, 2h, 1d, "on" or "off"
    bool operator==(const Quiet&) const = default;
};

} // namespace alerts

using AlertsCommand = std::variant<alerts::Ack, alerts::Rules, alerts::Set, alerts::Switch, alerts::BackupOverdue,
    alerts::Sending, alerts::Email, alerts::Webhook, alerts::Test, alerts::Quiet>;

// ---------------------------------------------------------------- timetable

namespace timetable {

struct Add {
    std::string connection;
    std::string kind; // "all" when not given
    std::string format; // "html" when not given
    std::string every; // "day" when not given
    std::uint8_t hour = 7;
    std::string folder;
    bool email = false;
    bool operator==(const Add&) const = default;
};

struct Remove {
    std::size_t number = 0;
    bool operator==(const Remove&) const = default;
};

} // namespace timetable

using TimetableCommand = std::variant<timetable::Add, timetable::Remove>;

// ---------------------------------------------------------------- backups

namespace backups {

struct Create {
    std::string guest;
    std::string to; // the storage to put it in
    std::string mode; // "snapshot" when not given
    std::optional<std::string> notes;
    bool yes = false;
    bool operator==(const Create&) const = default;
};

struct Delete {
    std::string id;
    bool yes = false;
    bool operator==(const Delete&) const = default;
};

struct Protect {
    std::string id;
    bool operator==(const Protect&) const = default;
};

struct Unprotect {
    std::string id;
    bool operator==(const Unprotect&) const = default;
};

struct Verify {
    std::string id;
    bool operator==(const Verify&) const = default;
};

struct Restore {
    std::string id;
    std::optional<std::string> new_id; // --as
    std::optional<std::string> node;
    std::optional<std::string> storage;
    bool operator==(const Restore&) const = default;
};

} // namespace backups

using BackupsCommand = std::variant<backups::Create, backups::Delete, backups::Protect, backups::Unprotect,
    backups::Verify, backups::Restore>;

// ---------------------------------------------------------------- commands

struct Connections {
    ConnectionsCommand command;
    bool operator==(const Connections&) const = default;
};

struct Info {
    std::string connection;
    bool operator==(const Info&) const = default;
};

struct Nodes {
    std::string connection;
    bool operator==(const Nodes&) const = default;
};

struct Guests {
    std::string connection;
    bool operator==(const Guests&) const = default;
};

struct Storage {
    std::string connection;
    bool operator==(const Storage&) const = default;
};

struct Config {
    std::string connection;
    std::string guest;
    bool operator==(const Config&) const = default;
};

struct Snapshots {
    std::string connection;
    std::string guest;
    std::optional<SnapshotsCommand> command; // none: list the snapshots
    bool operator==(const Snapshots&) const = default;
};

struct Create {
    std::string connection;
    std::string kind; // "vm" or "container", read by the runner
    std::string name;
    std::optional<std::string> node;
    std::optional<std::string> id;
    std::uint32_t cpus = 1;
    std::string memory; // a size text, "1G" when not given
    std::string disk; // a size text
    std::string store;
    std::vector<std::string> extra_disks; // each STORE:SIZE
    std::vector<std::string> extra_networks;
    std::optional<std::string> network;
    std::optional<std::string> iso;
    std::optional<std::string> template_; // --template
    std::string os; // "linux" when not given
    bool uefi = false;
    std::optional<std::string> description;
    bool start = false;
    bool autostart = false;
    bool operator==(const Create&) const = default;
};

struct Edit {
    std::string connection;
    std::string guest;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::uint32_t> cpus;
    std::optional<std::string> memory; // a size text
    std::optional<OnOff> autostart;
    std::optional<std::string> cpu_type;
    std::vector<std::string> boot; // every --boot split at ",", in order
    bool operator==(const Edit&) const = default;
};

struct Delete {
    std::string connection;
    std::string guest;
    bool keep_disks = false;
    bool yes = false;
    bool operator==(const Delete&) const = default;
};

struct Clone {
    std::string connection;
    std::string guest;
    std::string name;
    std::optional<std::string> id;
    bool operator==(const Clone&) const = default;
};

struct Template {
    std::string connection;
    std::string guest;
    bool yes = false;
    bool operator==(const Template&) const = default;
};

struct Cards {
    std::string connection;
    std::string guest;
    std::optional<CardsCommand> command; // none: list the cards
    bool operator==(const Cards&) const = default;
};

struct Disks {
    std::string connection;
    std::string guest;
    std::optional<DisksCommand> command; // none: list the disks and CD drives
    bool operator==(const Disks&) const = default;
};

struct Cd {
    std::string connection;
    std::string guest;
    CdCommand command;
    bool operator==(const Cd&) const = default;
};

struct Media {
    std::string connection;
    std::optional<std::filesystem::path> add; // a CD image on this computer
    std::optional<std::string> store;
    std::optional<std::string> node;
    bool operator==(const Media&) const = default;
};

struct Networks {
    std::string connection;
    bool operator==(const Networks&) const = default;
};

struct History {
    std::string connection;
    std::string what; // guest, host or storage
    std::string name;
    std::optional<std::string> node;
    std::string range; // "hour" when not given
    bool csv = false;
    bool operator==(const History&) const = default;
};

struct Watch {
    std::string connection;
    std::uint64_t every = 60; // seconds
    bool once = false;
    bool operator==(const Watch&) const = default;
};

struct Alerts {
    bool all = false;
    std::optional<AlertsCommand> command; // none: list the alerts
    bool operator==(const Alerts&) const = default;
};

struct CopyTo {
    std::string connection; // copied from
    std::string guest;
    std::string to; // the saved connection copied to
    std::string name;
    std::string store;
    std::optional<std::string> import_store;
    std::optional<std::string> node;
    std::optional<std::string> id;
    std::optional<std::string> network;
    bool windows = false;
    std::optional<std::string> ssh_user;
    bool operator==(const CopyTo&) const = default;
};

struct Timetable {
    std::optional<TimetableCommand> command; // none: list the timetable
    bool operator==(const Timetable&) const = default;
};

struct Report {
    std::string connection;
    std::string kind; // "all" when not given
    std::string format; // "text" when not given
    std::optional<std::filesystem::path> to;
    bool operator==(const Report&) const = default;
};

struct Backups {
    std::string connection;
    std::optional<std::string> store;
    std::optional<std::string> guest; // the --guest filter of the listing
    std::optional<BackupsCommand> command; // none: list the backups
    bool operator==(const Backups&) const = default;
};

struct Screenshot {
    std::string connection;
    std::string guest;
    std::filesystem::path file;
    std::optional<std::string> type_text; // --type
    std::vector<std::uint16_t> press; // scan codes, every --press split at ",", in order
    bool operator==(const Screenshot&) const = default;
};

struct Tasks {
    std::string connection;
    std::size_t limit = 20;
    bool operator==(const Tasks&) const = default;
};

struct Power {
    std::string connection;
    std::string guest;
    std::string action; // start, shutdown, stop, reboot, reset, suspend or resume
    bool yes = false;
    std::uint64_t wait = 120; // seconds
    bool operator==(const Power&) const = default;
};

// The 27 commands, in the order of the help listing.
using CliCommand = std::variant<Connections, Info, Nodes, Guests, Storage, Config, Snapshots, Create, Edit, Delete,
    Clone, Template, Cards, Disks, Cd, Media, Networks, History, Watch, Alerts, CopyTo, Timetable, Report, Backups,
    Screenshot, Tasks, Power>;

// The parsed command line.
struct Cli {
    OutputFormat output = OutputFormat::table;
    CliCommand command;
    bool operator==(const Cli&) const = default;
};

// ---------------------------------------------------------------- parsing

enum class ExitStream : std::uint8_t { standard_output, standard_error };

// What to do instead of running a command: print `text` (it ends with a line
// break) on `stream` and end the process with `status`. Help and version go to
// standard output with status 0; usage errors, and help shown because nothing
// was given, go to standard error with status 2.
struct ParseExit {
    std::string text;
    ExitStream stream = ExitStream::standard_error;
    int status = 2;
    bool operator==(const ParseExit&) const = default;
};

using ParseOutcome = std::expected<Cli, ParseExit>;

// Reads the process's arguments; args[0] is the program's path, whose file-name
// part names the program in usage lines. Answers the command, or a ParseExit for
// help, version and every usage error. Reads nothing else and has no effects.
ParseOutcome parse_command_line(std::span<const std::string> args);

// The command word of a command ("connections", "copy-to" ...).
std::string_view command_word(const CliCommand& command);

} // namespace stallwick::cli
