#include "cli/command_tree.hpp"

#include "cli/values.hpp"
#include "platform/text.hpp"

#include <algorithm>

namespace stallwick::cli {

namespace {

std::string long_name_of(std::string_view id, std::string_view long_name)
{
    if (!long_name.empty())
        return std::string(long_name);
    std::string name(id);
    std::ranges::replace(name, '_', '-');
    return name;
}

ArgDef connection()
{
    return positional("connection");
}
ArgDef guest()
{
    return positional("guest");
}
ArgDef yes()
{
    return flag("yes");
}

// ------------------------------------------------------------ connections

CommandDef connections_command()
{
    CommandDef command {};
    command.action_need = ActionNeed::required;
    command.when_empty = WhenEmpty::show_help;
    command.actions = {
        {.name = "list", .about = "Show saved connections"},
        {.name = "add",
         .about = "Save a connection. The password or token secret is asked for (or read from standard input) and kept "
                  "in the system keyring",
         .args = {
             positional("name"),
             option("provider").defaults("proxmox"),
             option("host").required().with_help(
                 "libvirt: \"localhost\" for this computer, otherwise it is reached over SSH"),
             option("port").typed(ValueType::u16).with_help(
                 "8006 for Proxmox VE, 8007 for a Backup Server, 22 (SSH) for libvirt and Hyper-V unless given"),
             option("user").defaults("").with_help("root@pam for a password, root@pam!tokenname for an API token; "
                                                   "libvirt and Hyper-V: the SSH user (may be left out)"),
             option("fingerprint")
                 .with_help("SHA-256 fingerprint you have checked on the server itself (libvirt and Hyper-V: the "
                            "SSH one, SHA256:...)"),
             option("uri").with_help(
                 "libvirt only: its address there, such as qemu:///session (qemu:///system if left out)"),
             flag("writable").with_help("Allow changes (new connections can only look)"),
         }},
        {.name = "remove", .about = "Forget a connection and its stored secret", .args = {positional("name")}},
        {.name = "console-login",
         .about = "Keep the Windows account a Hyper-V connection's consoles sign in with (the password is asked for), "
                  "or forget it with --forget",
         .args = {
             positional("name"),
             option("user").required_unless("forget").with_help(
                 "A Windows account of the host that may use Hyper-V: name, DOMAIN\\name or name@domain"),
             flag("forget"),
         }},
        {.name = "read-only",
         .about = "Allow or stop changes on a saved connection",
         .args = {positional("name"), positional("state").typed(ValueType::on_off)}},
        {.name = "fingerprint",
         .about = "Show a server's certificate fingerprint, to check before saving it",
         .args = {
             positional("host"),
             option("port").typed(ValueType::u16).with_help(
                 "8006 is Proxmox VE, 8007 a Backup Server; with --provider libvirt, the SSH port (22)"),
             option("provider").defaults("proxmox"),
         }},
    };
    return command;
}

CommandDef connection_only()
{
    return { .args = { connection() } };
}

// ------------------------------------------------------------ guest changes

CommandDef snapshots_command()
{
    CommandDef command { .args = { connection(), guest() } };
    command.action_need = ActionNeed::optional;
    command.actions = {
        { .name = "create",
            .about = "Take a snapshot",
            .args = { positional("name"), option("description"),
                flag("memory").with_help("Include the running memory (virtual machines only)") } },
        { .name = "delete", .about = "Delete a snapshot for good", .args = { positional("name"), yes() } },
        { .name = "rollback",
            .about = "Put the guest back as it was at a snapshot",
            .args = { positional("name"), yes() } },
    };
    return command;
}

CommandDef config_command()
{
    return { .args = { connection(), guest() } };
}

CommandDef delete_command()
{
    return { .args
        = { connection(), guest(),
            flag("keep_disks").with_help("Leave its disk files where they are (libvirt and Hyper-V only)"), yes() } };
}

CommandDef clone_command()
{
    return { .args = { connection(), guest(), option("name").required(), option("id") } };
}

CommandDef template_command()
{
    return { .args = { connection(), guest(), yes() } };
}

CommandDef create_command()
{
    return {
        .args = {
            connection(),
            positional("kind").with_help("vm or container"),
            option("name").required(),
            option("node").with_help("The host to make it on (may be left out when there is only one)"),
            option("id").with_help("Its number, where guests have numbers (the next free one if left out)"),
            option("cpus").typed(ValueType::u32).defaults("1"),
            option("memory").defaults("1G").with_help("Such as 2G or 512M"),
            option("disk").required().with_help("The size of its disk, such as 8G"),
            option("store").required().with_help("The storage its disk is made in"),
            option("extra_disks", "extra-disk")
                .repeated()
                .with_help("One more disk, as STORE:SIZE (such as local:8G). May be given more than once"),
            option("extra_networks", "extra-network")
                .repeated()
                .with_help("One more network card on this network. May be given more than once"),
            option("network").with_help("The network its card joins (see `networks`); none if left out"),
            option("iso").with_help("A virtual machine: the CD image to start from (see `media`)"),
            option("template").with_help("A container: the template it is made from (see `media`)"),
            option("os").defaults("linux").with_help("linux, windows or other: what will be installed"),
            flag("uefi").with_help("UEFI firmware instead of BIOS"),
            option("description"),
            flag("start").with_help("Start it as soon as it is made"),
            flag("autostart").with_help("Start it whenever its host starts"),
        },
    };
}

CommandDef edit_command()
{
    return {
        .args = {
            connection(),
            guest(),
            option("name"),
            option("description"),
            option("cpus").typed(ValueType::u32),
            option("memory").with_help("Such as 2G or 512M"),
            option("autostart").typed(ValueType::on_off).with_help("on or off: start it whenever its host starts"),
            option("cpu_type").with_help(
                "The kind of CPU it is shown, such as host (Proxmox) or host-passthrough (libvirt)"),
            option("boot").repeated().split_at_comma().with_help(
                "What it starts from, first to last, such as scsi0,ide2,net0 (Proxmox), hd,cdrom (libvirt) or "
                "scsi0-1,scsi0-0 (Hyper-V; cd,ide for Generation 1)"),
        },
    };
}

CommandDef cards_command()
{
    CommandDef command { .args = { connection(), guest() } };
    command.action_need = ActionNeed::optional;
    command.actions = {
        { .name = "add",
            .about = "Add a network card joined to this bridge or network (see `networks`)",
            .args = { option("network").required() } },
        { .name = "remove",
            .about = "Remove a card",
            .args = { positional("slot").with_help("The card, as `cards` shows it (net0, or on libvirt its address)"),
                yes().with_help("Do it without asking") } },
    };
    return command;
}

CommandDef disks_command()
{
    CommandDef command { .args = { connection(), guest() } };
    command.action_need = ActionNeed::optional;
    command.actions = {
        { .name = "add",
            .about = "Add a new, empty disk",
            .args = { option("store").required(), option("size").required().with_help("Such as 8G") } },
        { .name = "grow",
            .about = "Make a disk bigger. It can never be made smaller again",
            .args = { positional("slot").with_help("The disk's slot, as `disks` shows it (scsi0, vda...)"),
                option("to").required().with_help("Its new size, such as 16G") } },
        { .name = "move",
            .about = "Move a disk, with what is on it, to another storage of the same host",
            .args = { positional("slot").with_help("The disk's slot, as `disks` shows it"),
                option("to").required().with_help("The storage to move it to") } },
        { .name = "remove",
            .about = "Take a disk off the guest. What is on it is kept on the server unless --delete is given",
            .args = { positional("slot").with_help("The disk's slot, as `disks` shows it"),
                flag("delete").with_help("Also delete what is on it, for good"),
                yes().with_help("Do it without asking") } },
    };
    return command;
}

CommandDef cd_command()
{
    CommandDef command { .args = { connection(), guest() } };
    command.action_need = ActionNeed::required;
    command.when_empty = WhenEmpty::show_help;
    command.actions = {
        { .name = "insert", .about = "Put this CD image in (see `media`)", .args = { positional("media") } },
        { .name = "eject", .about = "Take the CD out" },
    };
    return command;
}

CommandDef power_command()
{
    return {
        .args = {
            connection(),
            guest(),
            positional("action"),
            yes().with_help("Agree to an action that loses unsaved work (stop, reset)"),
            option("wait").typed(ValueType::u64).defaults("120").with_help("Seconds to wait for the server to finish"),
        },
    };
}

// ------------------------------------------------------------ inventory

CommandDef media_command()
{
    return {
        .args = {
            connection(),
            option("add").typed(ValueType::path).with_help("Copy this CD image (.iso) from this computer onto a storage"),
            option("store").with_help("With --add: the storage to put it on"),
            option("node").with_help("With --add: the host, if there is more than one"),
        },
    };
}

CommandDef tasks_command()
{
    return { .args = { connection(), option("limit").typed(ValueType::word).defaults("20") } };
}

// ------------------------------------------------------------ monitoring

CommandDef history_command()
{
    return {
        .args = {
            connection(),
            positional("what").with_help("guest, host or storage"),
            positional("name").with_help("The guest's id or name; the host's name; the storage's name"),
            option("node").with_help("For a storage: the host it is on, if there is more than one"),
            option("range").defaults("hour").with_help("hour, day, week, month or year"),
            flag("csv").with_help("Print as CSV, with every reading in full"),
        },
    };
}

CommandDef watch_command()
{
    return {
        .args = {
            connection(),
            option("every").typed(ValueType::u64).defaults("60").with_help("Seconds between readings"),
            flag("once").with_help("Read once, print the open alerts, and stop"),
        },
    };
}

CommandDef alerts_command()
{
    CommandDef command { .args = { flag("all").with_help("Ended ones too") } };
    command.action_need = ActionNeed::optional;
    command.actions = {
        {.name = "ack",
         .about = "Mark an alert as seen; it stays until what it is about is over",
         .args = {positional("id").typed(ValueType::i64)}},
        {.name = "rules", .about = "The levels alerts are raised at"},
        {.name = "set",
         .about = "Change a level: host-cpu, host-memory, storage, guest-cpu or guest-memory",
         .args = {
             positional("rule"),
             option("warning").with_help("Percent to warn at; \"off\" for no warning"),
             option("critical").with_help("Percent that is critical; \"off\" for none"),
             option("minutes").typed(ValueType::u32).with_help("How long it must last before it counts"),
         }},
        {.name = "switch",
         .about = "Switch a yes-or-no rule: host-down, guest-stopped or unreachable",
         .args = {positional("rule"), positional("state").typed(ValueType::on_off)}},
        {.name = "backup-overdue",
         .about = "Warn when a guest's newest backup is older than this many days, or it has none: a number, or "
                  "\"off\"",
         .args = {positional("days")}},
        {.name = "sending", .about = "Where alerts are sent, and which connections are quiet"},
        {.name = "email",
         .about = "Send alerts by email. With --user, the password is asked for and kept in the keyring",
         .args = {
             positional("state").typed(ValueType::on_off),
             option("server"),
             option("port").typed(ValueType::u16),
             option("security").with_help("starttls (the usual, port 587), tls (port 465) or none"),
             option("user").with_help("Sign in as this user; \"\" for no sign-in"),
             option("from"),
             option("to").with_help("One address, or several with commas between"),
         }},
        {.name = "webhook",
         .about = "Send alerts to a web address (a webhook), as JSON with a \"text\" line",
         .args = {positional("state").typed(ValueType::on_off), option("url")}},
        {.name = "test", .about = "Send a made-up alert, to try the email and web address settings"},
        {.name = "quiet",
         .about = "Planned work: list a connection's alerts but send and notify nothing. FOR is such as 30m, 2h, 1d, "
                  "\"on\" (until switched off) or \"off\"",
         .args = {connection(), positional("length").shown_as("FOR")}},
    };
    return command;
}

CommandDef timetable_command()
{
    CommandDef command {};
    command.action_need = ActionNeed::optional;
    command.actions = {
        {.name = "add",
         .about = "Write a report of a connection every day, or every week",
         .args = {
             connection(),
             positional("kind").defaults("all").with_help("inventory, backups, snapshots, alerts or all"),
             option("format").defaults("html").with_help("html, csv or json"),
             option("every").defaults("day").with_help("day, or the day of the week: monday ... sunday"),
             option("hour").typed(ValueType::u8).defaults("7").with_help("The hour of the day, 0 to 23"),
             option("folder").required().with_help("The folder the files go in, in full"),
             flag("email").with_help("Also send it to the addresses alerts go to"),
         }},
        {.name = "remove",
         .about = "Take one off the timetable, by its number in the list",
         .args = {positional("number").typed(ValueType::word)}},
    };
    return command;
}

CommandDef report_command()
{
    return {
        .args = {
            connection(),
            positional("kind").defaults("all"),
            option("format").defaults("text").with_help("text, html, csv or json"),
            option("to").typed(ValueType::path).with_help("Write to this file instead of the screen"),
        },
    };
}

// ------------------------------------------------------------ backups, copies, pictures

CommandDef copy_to_command()
{
    return {
        .args = {
            connection(),
            guest(),
            positional("to").with_help("The connection the copy is made on"),
            option("name").required().with_help("The copy's name there"),
            option("store").required().with_help("The storage its disks go on"),
            option("import_store")
                .with_help("The storage the disk images pass through; it must take \"import\". Default: the same as "
                           "--store"),
            option("node").with_help("The host, if there is more than one"),
            option("id").with_help("The copy's number; default: the next free one"),
            option("network").with_help("The network its cards join; without it the copy has no network card"),
            flag("windows").with_help("The guest runs Windows"),
            option("ssh_user").with_help(
                "Copying off Proxmox: the name to sign in with over SSH on the Proxmox host (default root)"),
        },
    };
}

CommandDef backups_command()
{
    CommandDef command{
        .args = {
            connection(),
            option("store").with_help("Only this storage or datastore"),
            option("guest").with_help("Only backups of the guest with this id"),
        },
    };
    command.action_need = ActionNeed::optional;
    command.actions = {
        {.name = "create",
         .about = "Back a guest up now",
         .args = {
             guest(),
             option("to").required().with_help("The storage to put it in"),
             option("mode").defaults("snapshot").with_help("snapshot (the guest keeps running), suspend or stop"),
             option("notes"),
             yes().with_help("Agree to the guest being stopped or frozen (modes stop and suspend)"),
         }},
        {.name = "delete",
         .about = "Delete a backup for good; ID as the list shows it",
         .args = {positional("id"), yes()}},
        {.name = "protect", .about = "Keep a backup from being deleted or pruned", .args = {positional("id")}},
        {.name = "unprotect", .about = "Let a backup be deleted again", .args = {positional("id")}},
        {.name = "verify",
         .about = "Check a backup's data (on a Backup Server or Hyper-V connection)",
         .args = {positional("id")}},
        {.name = "restore",
         .about = "Bring a backup back as a new guest; never over an existing one",
         .args = {
             positional("id"),
             option("new_id", "as")
                 .with_help("The id for the new guest; the next free one if not given. On Hyper-V: its name (needed "
                            "there)"),
             option("node").with_help("The host to make it on; the one the backup was read through if not given"),
             option("storage").with_help("The storage for its disks; the one named in the backup if not given"),
         }},
    };
    return command;
}

CommandDef screenshot_command()
{
    return {
        .args = {
            connection(),
            guest(),
            positional("file").typed(ValueType::path),
            option("type_text", "type").with_help("Type this text into the guest first (the connection must allow changes)"),
            option("press").typed(ValueType::u16).repeated().split_at_comma().with_help(
                "Press these keys first, by their place on the keyboard: PC scan codes, such as 16,17 for the keys Q "
                "and W of a US keyboard"),
        },
    };
}

// The commands, each with what makes the rest of it once a run names it.
std::vector<CommandDef> all_commands()
{
    return {
        { .name = "connections", .about = "Saved connections", .make = connections_command },
        { .name = "info", .about = "What is at the other end, and what this login may do", .make = connection_only },
        { .name = "nodes", .about = "Hosts in the cluster", .make = connection_only },
        { .name = "guests", .about = "Virtual machines and containers", .make = connection_only },
        { .name = "storage", .about = "Storage on each host", .make = connection_only },
        { .name = "config", .about = "Settings of one guest", .make = config_command },
        { .name = "snapshots",
            .about = "Snapshots of one guest, or make, delete or go back to one",
            .make = snapshots_command },
        { .name = "create", .about = "Make a new virtual machine or container", .make = create_command },
        { .name = "edit",
            .about = "Change a guest's name, description, CPUs, memory or start-with-host",
            .make = edit_command },
        { .name = "delete", .about = "Delete a stopped guest for good", .make = delete_command },
        { .name = "clone", .about = "Make a full copy of a guest", .make = clone_command },
        { .name = "template",
            .about = "Turn a stopped guest into a template (it can then only be cloned)",
            .make = template_command },
        { .name = "cards", .about = "A guest's network cards, or add one, or remove one", .make = cards_command },
        { .name = "disks",
            .about = "A guest's disks and CD drive, or add a disk, make one bigger, or take one off",
            .make = disks_command },
        { .name = "cd", .about = "Put a CD image in a guest's CD drive, or take it out", .make = cd_command },
        { .name = "media", .about = "CD images and container templates on the server", .make = media_command },
        { .name = "networks", .about = "Networks a new guest can join", .make = connection_only },
        { .name = "history", .about = "Readings over time of a guest, a host or a storage", .make = history_command },
        { .name = "watch",
            .about = "Keep reading a connection: write readings down and print alerts as they come and go",
            .make = watch_command },
        { .name = "alerts", .about = "Alerts that are open, or see to them and their levels", .make = alerts_command },
        { .name = "copy-to",
            .about = "Copy a stopped virtual machine to another connection; the original is left as it is",
            .make = copy_to_command },
        { .name = "timetable",
            .about = "Reports written by themselves, every day or week, while Stallwick or `watch` is running",
            .make = timetable_command },
        { .name = "report",
            .about = "What a connection holds, written out: inventory, backups, snapshots, alerts or all",
            .make = report_command },
        { .name = "backups",
            .about = "Backups on the server, or make, check, protect, restore or delete one",
            .make = backups_command },
        { .name = "screenshot",
            .about = "Save a picture of a running guest's screen as a PNG file",
            .make = screenshot_command },
        { .name = "tasks", .about = "Recent tasks on the server", .make = tasks_command },
        { .name = "power",
            .about = "start, shutdown, stop, reboot, reset, suspend or resume a guest",
            .make = power_command },
    };
}

} // namespace

ArgDef ArgDef::typed(ValueType value_type) &&
{
    type = value_type;
    return std::move(*this);
}

ArgDef ArgDef::optional() &&
{
    need = Need::optional;
    return std::move(*this);
}

ArgDef ArgDef::required() &&
{
    need = Need::required;
    return std::move(*this);
}

ArgDef ArgDef::defaults(std::string_view text) &&
{
    need = Need::defaulted;
    default_text = text;
    return std::move(*this);
}

ArgDef ArgDef::required_unless(std::string_view id) &&
{
    need = Need::required_unless;
    unless = id;
    return std::move(*this);
}

ArgDef ArgDef::repeated() &&
{
    count = Count::repeated;
    if (need == Need::required)
        need = Need::optional;
    return std::move(*this);
}

ArgDef ArgDef::split_at_comma() &&
{
    split = Split::at_comma;
    return std::move(*this);
}

ArgDef ArgDef::shown_as(std::string_view name) &&
{
    value_name = std::string(name);
    return std::move(*this);
}

ArgDef ArgDef::with_help(std::string_view text) &&
{
    help = text;
    return std::move(*this);
}

ArgDef positional(std::string_view id)
{
    ArgDef arg;
    arg.id = std::string(id);
    arg.form = ArgForm::positional;
    arg.value_name = text::ascii_upper(id);
    arg.need = Need::required;
    return arg;
}

ArgDef option(std::string_view id, std::string_view long_name)
{
    ArgDef arg;
    arg.id = std::string(id);
    arg.form = ArgForm::option;
    arg.long_name = long_name_of(id, long_name);
    arg.value_name = text::ascii_upper(id);
    arg.need = Need::optional;
    return arg;
}

ArgDef flag(std::string_view id, std::string_view long_name)
{
    ArgDef arg;
    arg.id = std::string(id);
    arg.form = ArgForm::flag;
    arg.long_name = long_name_of(id, long_name);
    arg.need = Need::optional;
    return arg;
}

const ArgDef* CommandDef::find_long(std::string_view long_name) const
{
    for (const auto& arg : args) {
        if (arg.form != ArgForm::positional && arg.long_name == long_name)
            return &arg;
    }
    return nullptr;
}

const ArgDef* CommandDef::find_id(std::string_view id) const
{
    for (const auto& arg : args) {
        if (arg.id == id)
            return &arg;
    }
    return nullptr;
}

const CommandDef* CommandDef::find_action(std::string_view word) const
{
    for (const auto& action : actions) {
        if (action.name == word)
            return &action.details();
    }
    return nullptr;
}

const CommandDef& CommandDef::details() const
{
    if (make == nullptr)
        return *this;
    if (!made) {
        CommandDef full = make();
        full.name = name;
        full.about = about;
        made = std::make_shared<const CommandDef>(std::move(full));
    }
    return *made;
}

const ArgDef& output_argument()
{
    static const ArgDef k_output
        = option("output").typed(ValueType::output_format).defaults("table").with_help("How to print results");
    return k_output;
}

CommandDef command_line_definition()
{
    CommandDef top { .name = k_program_name, .about = "Stallwick, the virtual machine manager: command line" };
    top.args = { output_argument() };
    top.actions = all_commands();
    top.action_need = ActionNeed::required;
    top.when_empty = WhenEmpty::show_help;
    return top;
}

std::span<const std::string_view> possible_values(ValueType type)
{
    switch (type) {
    case ValueType::on_off:
        return k_on_off_names;
    case ValueType::output_format:
        return k_output_format_names;
    default:
        return {};
    }
}

std::string argument_display(const ArgDef& arg)
{
    switch (arg.form) {
    case ArgForm::positional:
        if (arg.is_required())
            return "<" + arg.value_name + ">";
        return "[" + arg.value_name + "]";
    case ArgForm::option:
        return "--" + arg.long_name + " <" + arg.value_name + ">";
    case ArgForm::flag:
        return "--" + arg.long_name;
    }
    return {};
}

} // namespace stallwick::cli
