/*
 * Turns the nested matches of a parsed command line into typed command records, or into a usage
 * error with exit code 2. parse_command_line runs the matcher, reads the output format from the
 * top level and hands the rest to command_from_matches, which picks a record by the command word.
 * Each record is built by a Reader over one match level; a level with an action below it goes
 * through a *_from function, which opens its own Reader one level down. Reading moves values out
 * of the match, so a match can be converted only once. Command words appear both in the word
 * comparisons and in the lists further down, and these have to agree.
 */
#include "cli/command_records.hpp"

#include "cli/help.hpp"
#include "cli/values.hpp"
#include "provider-api/try.hpp"

#include <fmt/format.h>

#include <array>
#include <ranges>

namespace stallwick::cli {

namespace {

// Moves values out of one level of a match. The first failure is kept and every
// later read answers an empty value, so a record can be built in one expression
// and checked once at the end.
class Reader {
public:
    explicit Reader(Match& match)
        : m_match(match)
    {
    }

    // Takes the first value given for id; any further ones are dropped, because take removes the
    // whole entry. An absent or empty entry is recorded as a missing argument and gives an empty
    // string.
    std::string text(std::string_view id)
    {
        auto values = take(id);
        if (values.empty()) {
            fail(ParseError::missing_argument(id));
            return {};
        }
        return std::move(values.front());
    }

    // Like text, but absence is a normal answer and records no error.
    std::optional<std::string> optional_text(std::string_view id)
    {
        auto values = take(id);
        if (values.empty())
            return std::nullopt;
        return std::move(values.front());
    }

    // A missing id gives an empty path, with the error already recorded by text.
    std::filesystem::path path(std::string_view id) { return text(id); }

    std::optional<std::filesystem::path> optional_path(std::string_view id)
    {
        auto value = optional_text(id);
        if (!value)
            return std::nullopt;
        return std::filesystem::path(std::move(*value));
    }

    // All values in their given order. An absent id is an empty list and not an error, so a caller
    // that needs at least one value has to check for it.
    std::vector<std::string> list(std::string_view id) { return take(id); }

    // A flag needs an entry in the match even when it is off, since reading goes through text and
    // an absent entry fails as a missing argument. Any value other than k_flag_set reads as false.
    bool flag(std::string_view id) { return text(id) == k_flag_set; }

    // Required form of optional_number. On failure it gives T's zero value merely to fill the
    // field; finish returns the error in place of the record, so that zero never reaches a caller.
    template <typename T> T number(std::string_view id, std::optional<T> (*read)(std::string_view))
    {
        auto value = optional_number(id, read);
        // With an error already recorded there is nothing to add: either the value was unreadable
        // and optional_number reported it, or an earlier field failed and that error is the one
        // kept.
        if (!value && !m_error)
            fail(ParseError::missing_argument(id));
        return value.value_or(T {});
    }

    // Gives nullopt in two cases that differ only in m_error: an absent id records nothing, while
    // text that read refuses records an error. The result alone therefore does not show whether
    // reading failed.
    template <typename T>
    std::optional<T> optional_number(std::string_view id, std::optional<T> (*read)(std::string_view))
    {
        auto value = optional_text(id);
        if (!value)
            return std::nullopt;
        auto number = read(*value);
        if (!number)
            fail(ParseError::missing_argument(id));
        return number;
    }

    // One unreadable value fails the whole list: for "28" followed by "x", the 28 already
    // collected is discarded, the error is recorded and the result is empty. An absent id gives an
    // empty list without an error.
    std::vector<std::uint16_t> u16_list(std::string_view id)
    {
        std::vector<std::uint16_t> numbers;
        for (const auto& value : take(id)) {
            auto number = read_u16(value);
            if (!number) {
                fail(ParseError::missing_argument(id));
                return {};
            }
            numbers.push_back(*number);
        }
        return numbers;
    }

    // Required form of optional_on_off. The fallback to on is only a filler for a record that
    // finish will refuse, not a default for an omitted state.
    OnOff on_off(std::string_view id)
    {
        auto value = optional_on_off(id);
        if (!value && !m_error)
            fail(ParseError::missing_argument(id));
        return value.value_or(OnOff::on);
    }

    // Follows the same rule as optional_number: absent is nullopt with no error, unreadable is
    // nullopt with one.
    std::optional<OnOff> optional_on_off(std::string_view id)
    {
        auto value = optional_text(id);
        if (!value)
            return std::nullopt;
        auto state = read_on_off(*value);
        if (!state)
            fail(ParseError::missing_argument(id));
        return state;
    }

    // Converts the action below this match. convert reads through a Reader of its own with its own
    // error, so a failure has to be carried over here or finish would not see it. Action must be
    // default constructible, because an empty one stands in after a failure.
    template <typename Action> Action required_action(std::expected<Action, ParseError> (*convert)(Match&))
    {
        auto action = convert(m_match);
        if (!action) {
            fail(std::move(action).error());
            return Action {};
        }
        return std::move(*action);
    }

    // For commands that also work without an action. No action, or a word that is_action refuses,
    // gives nullopt without an error; once a word is accepted, conversion is as strict as in
    // required_action.
    template <typename Action>
    std::optional<Action> optional_action(
        std::expected<Action, ParseError> (*convert)(Match&), bool (*is_action)(std::string_view))
    {
        // The null check comes first, so the word is looked at only when there is an action.
        if (!m_match.action || !is_action(m_match.action_word))
            return std::nullopt;
        return required_action(convert);
    }

    // Wraps the record in the variant Out, or gives the first error. The record argument is
    // complete before this body runs, so every read made while building it has already had its
    // chance to set m_error. Call it once per Reader, as it moves the error out.
    template <typename Out, typename Record> std::expected<Out, ParseError> finish(Record&& record)
    {
        if (m_error)
            return std::unexpected(std::move(*m_error));
        return Out { std::forward<Record>(record) };
    }

private:
    // Removes the entry for id and returns its values, so a second read of the same id finds
    // nothing. A required read would then report an argument as missing although it was given.
    std::vector<std::string> take(std::string_view id)
    {
        auto found = m_match.values.find(id);
        if (found == m_match.values.end())
            return {};
        // The values must be moved out before the erase, which destroys the entry and invalidates
        // the iterator.
        auto values = std::move(found->second);
        m_match.values.erase(found);
        return values;
    }

    // Later errors are ignored. Fields in a braced initializer are evaluated in written order, so
    // the error names the first bad field: a connections add lacking both host and user reports
    // host.
    void fail(ParseError error)
    {
        if (!m_error)
            m_error = std::move(error);
    }

    // Borrowed and modified: the match must outlive the Reader, and its values are gone after
    // reading.
    Match& m_match;
    std::optional<ParseError> m_error;
};

// The action chosen below `command`: its word and its match, or the missing-subcommand error.
std::expected<std::pair<std::string_view, Match*>, ParseError> chosen_action(Match& command)
{
    // Tested before the pointer is handed out, so callers can dereference it without a check. The
    // match stays owned by command and must not be used after command is gone.
    if (!command.action)
        return std::unexpected(ParseError::missing_subcommand());
    return std::pair<std::string_view, Match*> { command.action_word, command.action.get() };
}

template <std::size_t N> bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words)
{
    return std::ranges::find(words, word) != words.end();
}

// These lists decide which words optional_action passes on to the *_from functions. A new action
// needs both a branch there and an entry here: without the entry its word is treated as no action
// at all, and without the branch it ends as an invalid subcommand.
constexpr std::array<std::string_view, 3> k_snapshots_actions { "create", "delete", "rollback" };
constexpr std::array<std::string_view, 2> k_cards_actions { "add", "remove" };
constexpr std::array<std::string_view, 4> k_disks_actions { "add", "grow", "move", "remove" };
constexpr std::array<std::string_view, 10> k_alerts_actions { "ack", "rules", "set", "switch", "backup-overdue",
    "sending", "email", "webhook", "test", "quiet" };
constexpr std::array<std::string_view, 6> k_backups_actions { "create", "delete", "protect", "unprotect", "verify",
    "restore" };

// ------------------------------------------------------------ actions

std::expected<ConnectionsCommand, ParseError> connections_from(Match& command)
{
    auto [word, match] = SW_TRY(chosen_action(command));
    // The Reader works on the action's match, not on command, because the options read below
    // belong to the action's own level.
    Reader r(*match);
    using Out = ConnectionsCommand;
    if (word == "list")
        return r.finish<Out>(connections::List {});
    // A port left out stays nullopt, whereas a port that read_u16 refuses fails the whole record.
    if (word == "add")
        return r.finish<Out>(connections::Add {
            .name = r.text("name"),
            .provider = r.text("provider"),
            .host = r.text("host"),
            .port = r.optional_number("port", read_u16),
            .user = r.text("user"),
            .fingerprint = r.optional_text("fingerprint"),
            .uri = r.optional_text("uri"),
            .writable = r.flag("writable"),
        });
    if (word == "remove")
        return r.finish<Out>(connections::Remove { .name = r.text("name") });
    if (word == "console-login")
        return r.finish<Out>(connections::ConsoleLogin {
            .name = r.text("name"), .user = r.optional_text("user"), .forget = r.flag("forget") });
    if (word == "read-only")
        return r.finish<Out>(connections::ReadOnly { .name = r.text("name"), .state = r.on_off("state") });
    if (word == "fingerprint")
        return r.finish<Out>(connections::Fingerprint {
            .host = r.text("host"), .port = r.optional_number("port", read_u16), .provider = r.text("provider") });
    // No word list filters connections actions beforehand, so an unknown word is reported here.
    return std::unexpected(ParseError::invalid_subcommand(word));
}

std::expected<SnapshotsCommand, ParseError> snapshots_from(Match& command)
{
    auto [word, match] = SW_TRY(chosen_action(command));
    Reader r(*match);
    using Out = SnapshotsCommand;
    if (word == "create")
        return r.finish<Out>(snapshots::Create {
            .name = r.text("name"), .description = r.optional_text("description"), .memory = r.flag("memory") });
    if (word == "delete")
        return r.finish<Out>(snapshots::Delete { .name = r.text("name"), .yes = r.flag("yes") });
    if (word == "rollback")
        return r.finish<Out>(snapshots::Rollback { .name = r.text("name"), .yes = r.flag("yes") });
    // optional_action lets through only words in k_snapshots_actions, so this is reached only when
    // that list names a word without a branch above.
    return std::unexpected(ParseError::invalid_subcommand(word));
}

std::expected<CardsCommand, ParseError> cards_from(Match& command)
{
    auto [word, match] = SW_TRY(chosen_action(command));
    Reader r(*match);
    using Out = CardsCommand;
    if (word == "add")
        return r.finish<Out>(cards::Add { .network = r.text("network") });
    if (word == "remove")
        return r.finish<Out>(cards::Remove { .slot = r.text("slot"), .yes = r.flag("yes") });
    return std::unexpected(ParseError::invalid_subcommand(word));
}

std::expected<DisksCommand, ParseError> disks_from(Match& command)
{
    auto [word, match] = SW_TRY(chosen_action(command));
    Reader r(*match);
    using Out = DisksCommand;
    if (word == "add")
        return r.finish<Out>(disks::Add { .store = r.text("store"), .size = r.text("size") });
    if (word == "grow")
        return r.finish<Out>(disks::Grow { .slot = r.text("slot"), .to = r.text("to") });
    if (word == "move")
        return r.finish<Out>(disks::Move { .slot = r.text("slot"), .to = r.text("to") });
    // delete_ has its underscore because delete is a C++ keyword; the id looked up in the match is
    // still "delete".
    if (word == "remove")
        return r.finish<Out>(
            disks::Remove { .slot = r.text("slot"), .delete_ = r.flag("delete"), .yes = r.flag("yes") });
    return std::unexpected(ParseError::invalid_subcommand(word));
}

std::expected<CdCommand, ParseError> cd_from(Match& command)
{
    auto [word, match] = SW_TRY(chosen_action(command));
    Reader r(*match);
    using Out = CdCommand;
    if (word == "insert")
        return r.finish<Out>(cd::Insert { .media = r.text("media") });
    if (word == "eject")
        return r.finish<Out>(cd::Eject {});
    // cd is converted through required_action, which has no word list, so this is where an unknown
    // cd action is refused.
    return std::unexpected(ParseError::invalid_subcommand(word));
}

std::expected<AlertsCommand, ParseError> alerts_from(Match& command)
{
    auto [word, match] = SW_TRY(chosen_action(command));
    Reader r(*match);
    using Out = AlertsCommand;
    if (word == "ack")
        return r.finish<Out>(alerts::Ack { .id = r.number("id", read_i64) });
    if (word == "rules")
        return r.finish<Out>(alerts::Rules {});
    // Each limit is optional by itself and stays nullopt when left out. Nothing here requires at
    // least one of them.
    if (word == "set")
        return r.finish<Out>(alerts::Set {
            .rule = r.text("rule"),
            .warning = r.optional_text("warning"),
            .critical = r.optional_text("critical"),
            .minutes = r.optional_number("minutes", read_u32),
        });
    if (word == "switch")
        return r.finish<Out>(alerts::Switch { .rule = r.text("rule"), .state = r.on_off("state") });
    // days is passed on as text, like length under quiet, so its form is not checked at this
    // stage.
    if (word == "backup-overdue")
        return r.finish<Out>(alerts::BackupOverdue { .days = r.text("days") });
    if (word == "sending")
        return r.finish<Out>(alerts::Sending {});
    // Only state is required. The mail settings stay nullopt when omitted, so turning email off
    // needs no server or port.
    if (word == "email")
        return r.finish<Out>(alerts::Email {
            .state = r.on_off("state"),
            .server = r.optional_text("server"),
            .port = r.optional_number("port", read_u16),
            .security = r.optional_text("security"),
            .user = r.optional_text("user"),
            .from = r.optional_text("from"),
            .to = r.optional_text("to"),
        });
    if (word == "webhook")
        return r.finish<Out>(alerts::Webhook { .state = r.on_off("state"), .url = r.optional_text("url") });
    if (word == "test")
        return r.finish<Out>(alerts::Test {});
    if (word == "quiet")
        return r.finish<Out>(alerts::Quiet { .connection = r.text("connection"), .length = r.text("length") });
    return std::unexpected(ParseError::invalid_subcommand(word));
}

std::expected<TimetableCommand, ParseError> timetable_from(Match& command)
{
    auto [word, match] = SW_TRY(chosen_action(command));
    Reader r(*match);
    using Out = TimetableCommand;
    if (word == "add")
        return r.finish<Out>(timetable::Add {
            .connection = r.text("connection"),
            .kind = r.text("kind"),
            .format = r.text("format"),
            .every = r.text("every"),
            .hour = r.number("hour", read_u8),
            .folder = r.text("folder"),
            .email = r.flag("email"),
        });
    // The number goes through read_word and must be present, as there is no fallback entry to
    // remove.
    if (word == "remove")
        return r.finish<Out>(timetable::Remove { .number = r.number("number", read_word) });
    return std::unexpected(ParseError::invalid_subcommand(word));
}

std::expected<BackupsCommand, ParseError> backups_from(Match& command)
{
    auto [word, match] = SW_TRY(chosen_action(command));
    Reader r(*match);
    using Out = BackupsCommand;
    if (word == "create")
        return r.finish<Out>(backups::Create {
            .guest = r.text("guest"),
            .to = r.text("to"),
            .mode = r.text("mode"),
            .notes = r.optional_text("notes"),
            .yes = r.flag("yes"),
        });
    if (word == "delete")
        return r.finish<Out>(backups::Delete { .id = r.text("id"), .yes = r.flag("yes") });
    if (word == "protect")
        return r.finish<Out>(backups::Protect { .id = r.text("id") });
    if (word == "unprotect")
        return r.finish<Out>(backups::Unprotect { .id = r.text("id") });
    if (word == "verify")
        return r.finish<Out>(backups::Verify { .id = r.text("id") });
    if (word == "restore")
        return r.finish<Out>(backups::Restore {
            .id = r.text("id"),
            .new_id = r.optional_text("new_id"),
            .node = r.optional_text("node"),
            .storage = r.optional_text("storage"),
        });
    return std::unexpected(ParseError::invalid_subcommand(word));
}

// ------------------------------------------------------------ commands

// The guest change and inventory commands that name one guest.
std::optional<std::expected<CliCommand, ParseError>> guest_command_from(std::string_view word, Reader& r)
{
    using Out = CliCommand;
    // Reads happen only after a word has matched. That lets the caller pass the same Reader on to
    // other_command_from when none of these branches applies.
    if (word == "config")
        return r.finish<Out>(Config { .connection = r.text("connection"), .guest = r.text("guest") });
    // connection and guest sit on the command's own level, the action one level below. They are
    // read first, so a missing guest is reported ahead of any fault in the action. Without an
    // action, command is nullopt and the record is still valid.
    if (word == "snapshots")
        return r.finish<Out>(Snapshots { .connection = r.text("connection"),
            .guest = r.text("guest"),
            .command = r.optional_action(snapshots_from, is_snapshots_action) });
    // Fields read with text, number or flag must have an entry in the match, so anything a user
    // may leave out there needs a value filled in before conversion. extra_disks and
    // extra_networks may be absent and are then empty.
    if (word == "create")
        return r.finish<Out>(Create {
            .connection = r.text("connection"),
            .kind = r.text("kind"),
            .name = r.text("name"),
            .node = r.optional_text("node"),
            .id = r.optional_text("id"),
            .cpus = r.number("cpus", read_u32),
            .memory = r.text("memory"),
            .disk = r.text("disk"),
            .store = r.text("store"),
            .extra_disks = r.list("extra_disks"),
            .extra_networks = r.list("extra_networks"),
            .network = r.optional_text("network"),
            .iso = r.optional_text("iso"),
            .template_ = r.optional_text("template"),
            .os = r.text("os"),
            .uefi = r.flag("uefi"),
            .description = r.optional_text("description"),
            .start = r.flag("start"),
            .autostart = r.flag("autostart"),
        });
    // Omitted settings stay nullopt and can be told apart from given ones. boot is a list, so
    // leaving it out shows only as an empty list.
    if (word == "edit")
        return r.finish<Out>(Edit {
            .connection = r.text("connection"),
            .guest = r.text("guest"),
            .name = r.optional_text("name"),
            .description = r.optional_text("description"),
            .cpus = r.optional_number("cpus", read_u32),
            .memory = r.optional_text("memory"),
            .autostart = r.optional_on_off("autostart"),
            .cpu_type = r.optional_text("cpu_type"),
            .boot = r.list("boot"),
        });
    if (word == "delete")
        return r.finish<Out>(Delete { .connection = r.text("connection"),
            .guest = r.text("guest"),
            .keep_disks = r.flag("keep_disks"),
            .yes = r.flag("yes") });
    if (word == "clone")
        return r.finish<Out>(Clone { .connection = r.text("connection"),
            .guest = r.text("guest"),
            .name = r.text("name"),
            .id = r.optional_text("id") });
    if (word == "template")
        return r.finish<Out>(
            Template { .connection = r.text("connection"), .guest = r.text("guest"), .yes = r.flag("yes") });
    if (word == "cards")
        return r.finish<Out>(Cards { .connection = r.text("connection"),
            .guest = r.text("guest"),
            .command = r.optional_action(cards_from, is_cards_action) });
    if (word == "disks")
        return r.finish<Out>(Disks { .connection = r.text("connection"),
            .guest = r.text("guest"),
            .command = r.optional_action(disks_from, is_disks_action) });
    // Unlike snapshots, cards and disks, cd has no meaning without an action: cd_from then fails
    // with the missing-subcommand error.
    if (word == "cd")
        return r.finish<Out>(
            Cd { .connection = r.text("connection"), .guest = r.text("guest"), .command = r.required_action(cd_from) });
    if (word == "power")
        return r.finish<Out>(Power {
            .connection = r.text("connection"),
            .guest = r.text("guest"),
            .action = r.text("action"),
            .yes = r.flag("yes"),
            .wait = r.number("wait", read_u64),
        });
    // An empty optional means the word belongs to another group. It is distinct from an expected
    // holding an error, which means the word was known but its arguments were not usable.
    return std::nullopt;
}

// The other commands: inventory lists, monitoring, reports, backups and copies.
std::optional<std::expected<CliCommand, ParseError>> other_command_from(std::string_view word, Reader& r)
{
    using Out = CliCommand;
    // Same contract as guest_command_from: nothing is read unless the word matches, and an unknown
    // word gives nullopt.
    if (word == "info")
        return r.finish<Out>(Info { .connection = r.text("connection") });
    if (word == "nodes")
        return r.finish<Out>(Nodes { .connection = r.text("connection") });
    if (word == "guests")
        return r.finish<Out>(Guests { .connection = r.text("connection") });
    if (word == "storage")
        return r.finish<Out>(Storage { .connection = r.text("connection") });
    if (word == "media")
        return r.finish<Out>(Media { .connection = r.text("connection"),
            .add = r.optional_path("add"),
            .store = r.optional_text("store"),
            .node = r.optional_text("node") });
    if (word == "networks")
        return r.finish<Out>(Networks { .connection = r.text("connection") });
    if (word == "history")
        return r.finish<Out>(History {
            .connection = r.text("connection"),
            .what = r.text("what"),
            .name = r.text("name"),
            .node = r.optional_text("node"),
            .range = r.text("range"),
            .csv = r.flag("csv"),
        });
    if (word == "watch")
        return r.finish<Out>(
            Watch { .connection = r.text("connection"), .every = r.number("every", read_u64), .once = r.flag("once") });
    // all is read from the alerts level itself, before the optional action below it is converted.
    if (word == "alerts")
        return r.finish<Out>(
            Alerts { .all = r.flag("all"), .command = r.optional_action(alerts_from, is_alerts_action) });
    if (word == "copy-to")
        return r.finish<Out>(CopyTo {
            .connection = r.text("connection"),
            .guest = r.text("guest"),
            .to = r.text("to"),
            .name = r.text("name"),
            .store = r.text("store"),
            .import_store = r.optional_text("import_store"),
            .node = r.optional_text("node"),
            .id = r.optional_text("id"),
            .network = r.optional_text("network"),
            .windows = r.flag("windows"),
            .ssh_user = r.optional_text("ssh_user"),
        });
    // This level has no values of its own; without an action the record holds just an empty
    // command.
    if (word == "timetable")
        return r.finish<Out>(Timetable { .command = r.optional_action(timetable_from, is_timetable_action) });
    if (word == "report")
        return r.finish<Out>(Report { .connection = r.text("connection"),
            .kind = r.text("kind"),
            .format = r.text("format"),
            .to = r.optional_path("to") });
    if (word == "backups")
        return r.finish<Out>(Backups { .connection = r.text("connection"),
            .store = r.optional_text("store"),
            .guest = r.optional_text("guest"),
            .command = r.optional_action(backups_from, is_backups_action) });
    // press may be absent and is then empty, but one unreadable code among several fails the whole
    // command.
    if (word == "screenshot")
        return r.finish<Out>(Screenshot {
            .connection = r.text("connection"),
            .guest = r.text("guest"),
            .file = r.path("file"),
            .type_text = r.optional_text("type_text"),
            .press = r.u16_list("press"),
        });
    if (word == "tasks")
        return r.finish<Out>(Tasks { .connection = r.text("connection"), .limit = r.number("limit", read_word) });
    return std::nullopt;
}

} // namespace

// The id is copied into the message, so the error does not depend on the view passed in. The same
// holds for the word in invalid_subcommand.
ParseError ParseError::missing_argument(std::string_view id)
{
    return { ParseErrorKind::missing_argument,
        fmt::format("the following required argument was not provided: {}", id) };
}

ParseError ParseError::missing_subcommand()
{
    return { ParseErrorKind::missing_subcommand, "a subcommand is required but one was not provided" };
}

ParseError ParseError::invalid_subcommand(std::string_view word)
{
    return { ParseErrorKind::invalid_subcommand, fmt::format("the subcommand '{}' wasn't recognized", word) };
}

bool is_snapshots_action(std::string_view word)
{
    return is_one_of(word, k_snapshots_actions);
}
bool is_cards_action(std::string_view word)
{
    return is_one_of(word, k_cards_actions);
}
bool is_disks_action(std::string_view word)
{
    return is_one_of(word, k_disks_actions);
}
bool is_alerts_action(std::string_view word)
{
    return is_one_of(word, k_alerts_actions);
}
// Timetable actions are the same two words as for cards, add and remove, so the cards list is
// shared. Adding a word to that list would also let it through to timetable_from, which would
// refuse it; give timetable its own list if the two ever differ.
bool is_timetable_action(std::string_view word)
{
    return is_cards_action(word);
}
bool is_backups_action(std::string_view word)
{
    return is_one_of(word, k_backups_actions);
}

// Converts a whole command line below the top level and uses up the match doing so. The 27
// commands are split three ways: connections here, 11 in guest_command_from and 15 in
// other_command_from.
std::expected<CliCommand, ParseError> command_from_matches(Match& match)
{
    auto [word, command] = SW_TRY(chosen_action(match));
    // Handled apart from the rest because its level has no values to read and its action is
    // required, so the conversion needs no Reader here.
    if (word == "connections") {
        auto action = SW_TRY(connections_from(*command));
        return Connections { std::move(action) };
    }
    Reader r(*command);
    // The condition tests the optional, not the expected inside it. A known command with bad
    // arguments therefore returns its own error here and does not fall through to the unknown-word
    // error.
    if (auto record = guest_command_from(word, r))
        return std::move(*record);
    if (auto record = other_command_from(word, r))
        return std::move(*record);
    return std::unexpected(ParseError::invalid_subcommand(word));
}

// Looks the word up by the variant's index: 0 gives "connections" and 26 gives "power". The view
// refers to a string literal and stays valid after the command is gone.
std::string_view command_word(const CliCommand& command)
{
    // Must follow the order of the alternatives in CliCommand. The assertion below compares only
    // the counts, so swapping two alternatives would still compile and return wrong words.
    static constexpr std::array<std::string_view, 27> k_words { "connections", "info", "nodes", "guests", "storage",
        "config", "snapshots", "create", "edit", "delete", "clone", "template", "cards", "disks", "cd", "media",
        "networks", "history", "watch", "alerts", "copy-to", "timetable", "report", "backups", "screenshot", "tasks",
        "power" };
    static_assert(k_words.size() == std::variant_size_v<CliCommand>);
    return k_words[command.index()];
}

namespace {

// Turns a failure of the conversion into a usage error like the matcher's own.
ParseExit format_parse_error(const ParseError& error, std::string_view program)
{
    // Kept in a local because CommandPath holds a pointer to it, which must stay valid while the
    // error text is built. The path names only the root, so the error is shown for the program as
    // a whole and not for a subcommand.
    auto definition = command_line_definition();
    return { usage_error_text(error.text, CommandPath { &definition }, program), ExitStream::standard_error, 2 };
}

} // namespace

// args starts with the program name, which is used in error texts; an empty span is accepted and
// passes an empty name on. An error from the matcher is returned before any value is read.
ParseOutcome parse_command_line(std::span<const std::string> args)
{
    auto definition = command_line_definition();
    auto matched = SW_TRY(match_arguments(definition, args));
    std::string program = program_name_from(args.empty() ? std::string_view {} : args.front());

    // operator[] adds an empty list if the id is absent, so a missing format and an empty one are
    // handled alike by the check below.
    auto output_values = std::move(matched.values[output_argument().id]);
    matched.values.erase(output_argument().id);
    std::optional<OutputFormat> output;
    // The last value wins when the option is repeated, unlike Reader::text, which takes the first.
    if (!output_values.empty())
        output = read_output_format(output_values.back());
    // Absent and unreadable formats both end here. This runs before the command is converted, so a
    // bad format is reported ahead of any fault in the command's own arguments.
    if (!output)
        return std::unexpected(format_parse_error(ParseError::missing_argument(output_argument().id), program));

    // Works on matched in place and empties it, so nothing may read the command's values from it
    // afterwards.
    auto command = command_from_matches(matched);
    if (!command)
        return std::unexpected(format_parse_error(command.error(), program));
    return Cli { .output = *output, .command = std::move(*command) };
}

} // namespace stallwick::cli
