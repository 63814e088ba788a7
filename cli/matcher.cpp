/*
 * Matches the argument words against the command tree and returns either a filled Match or the
 * text, stream and exit code to end the program with. Matcher reads the words once, from left to
 * right, sorts each into option, action word or positional, and stores values in the Match of the
 * deepest command reached. Entering an action first finishes the level above, so a command's own
 * arguments must come before its action word. Help, version and usage errors all leave as an
 * unexpected ParseExit, which stops the reading at once.
 */
#include "cli/matcher.hpp"

#include "cli/help.hpp"
#include "cli/values.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

namespace stallwick::cli {

namespace {

// What is being matched on one level of the tree.
struct Level {
    const CommandDef* command = nullptr;
    // Points to the matcher's m_top or to a Match owned by its parent's `action`; neither may move
    // while words are still being read.
    Match* match = nullptr;
    // How many positionals of the command are already filled, which is also the index of the next
    // one among them.
    std::size_t next_positional = 0;
    // The ids of the arguments written on this level. finish_level treats those not in here as
    // missing, defaulted or unset.
    std::set<std::string, std::less<>> given;
    // Kept apart from `given` because the output option is handled outside the command's own table
    // and may appear once on every level.
    bool output_given = false;
    std::size_t tokens = 0; // how many arguments were read on this level
};

std::string range_reason(std::string_view most)
{
    return fmt::format("a whole number from 0 to {} is wanted", most);
}

// Why `value` is not a value of `arg`'s type, or nothing when it is.
std::optional<std::string> value_problem(const ArgDef& arg, std::string_view value)
{
    auto invalid = [&](std::string_view reason) {
        return fmt::format("invalid value '{}' for '{}': {}", value, argument_display(arg), reason);
    };
    switch (arg.type) {
    // A file name need not be valid UTF-8, so a path is taken with whatever bytes it has.
    case ValueType::path:
        return std::nullopt;
    case ValueType::text:
        if (text::is_valid_utf8(value))
            return std::nullopt;
        return fmt::format("the value of '{}' is not valid UTF-8 text", argument_display(arg));
    case ValueType::u8:
        if (read_u8(value))
            return std::nullopt;
        return invalid(range_reason("255"));
    case ValueType::u16:
        if (read_u16(value))
            return std::nullopt;
        return invalid(range_reason("65535"));
    case ValueType::u32:
        if (read_u32(value))
            return std::nullopt;
        return invalid(range_reason("4294967295"));
    case ValueType::u64:
        if (read_u64(value))
            return std::nullopt;
        return invalid(range_reason("18446744073709551615"));
    case ValueType::word:
        if (read_word(value))
            return std::nullopt;
        // The limit is taken from the type itself, since the width of std::size_t depends on the
        // platform.
        return invalid(range_reason(fmt::format("{}", std::numeric_limits<std::size_t>::max())));
    case ValueType::i64:
        if (read_i64(value))
            return std::nullopt;
        return invalid("a whole number from -9223372036854775808 to 9223372036854775807 is wanted");
    // Both types accept a fixed set of words, so they share a message that lists the words instead
    // of a range. The type is tested again with the value, so that neither accepts the words of
    // the other.
    case ValueType::on_off:
    case ValueType::output_format:
        if ((arg.type == ValueType::on_off && read_on_off(value))
            || (arg.type == ValueType::output_format && read_output_format(value)))
            return std::nullopt;
        return fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value, argument_display(arg),
            fmt::join(possible_values(arg.type), ", "));
    }
    // Every case above returns; a type the switch does not list would have its values accepted
    // unchecked.
    return std::nullopt;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty value gives one empty piece, so
// the result has at least one element.
std::vector<std::string_view> split_at_commas(std::string_view value)
{
    std::vector<std::string_view> pieces;
    while (true) {
        auto comma = value.find(',');
        pieces.push_back(value.substr(0, comma));
        if (comma == std::string_view::npos)
            return pieces;
        value.remove_prefix(comma + 1);
    }
}

// A word that the matcher reads as an option rather than as a value: "-" alone is a value.
bool looks_like_option(std::string_view token)
{
    // A negative number such as -5 counts as an option too. As an option's value it has to be
    // joined with an equals sign, and as a positional it has to come after "--".
    return token.size() > 1 && token.front() == '-';
}

// Good for one run, which moves the result out. The first level points to the member m_top, so a
// matcher must not be copied or moved. The command tree and the arguments must outlive it.
class Matcher {
public:
    Matcher(const CommandDef& top, std::span<const std::string> args)
        : m_args(args)
        , m_program(program_name_from(args.empty() ? std::string_view {} : args.front()))
    {
        m_top.command = &top;
        m_path.push_back(&top);
        m_levels.push_back({ .command = &top, .match = &m_top });
        // The first argument is the program's name and is not matched; with no arguments at all
        // there is nothing to skip.
        m_at = args.empty() ? 0 : 1;
    }

    std::expected<Match, ParseExit> run()
    {
        while (m_at < m_args.size()) {
            std::string_view token = m_args[m_at++];
            // Counted before the word is taken, so an action word counts for the command it was
            // written under. Otherwise enter_action would find that command empty, and
            // finish_level could show its help instead of going on.
            ++level().tokens;
            SW_TRY(take(token));
        }
        // Only the deepest level is still open here, the others having been finished by
        // enter_action. Its missing arguments are reported ahead of a missing action.
        SW_TRY(finish_level());
        SW_TRY(check_action_chosen());
        if (!m_output)
            m_output = std::string(output_argument().default_text);
        // The output format holds for the whole run and is stored in the top match, whichever
        // level it was given on.
        m_top.values[output_argument().id] = { *m_output };
        return std::move(m_top);
    }

private:
    using Step = std::expected<void, ParseExit>;

    // The reference is good only until enter_action adds a level, which may move the vector's
    // elements.
    Level& level() { return m_levels.back(); }

    // The usage line follows m_path, so it describes the deepest command reached when the error
    // was found.
    std::unexpected<ParseExit> usage_error(std::string_view message) const
    {
        return std::unexpected(
            ParseExit { usage_error_text(message, m_path, m_program), ExitStream::standard_error, 2 });
    }

    // Help that was asked for goes to standard output with exit code 0; help shown because a
    // command was left empty goes to standard error with 2.
    std::unexpected<ParseExit> help(ExitStream stream) const
    {
        return std::unexpected(
            ParseExit { help_text(m_path, m_program), stream, stream == ExitStream::standard_output ? 0 : 2 });
    }

    Step take(std::string_view token)
    {
        // After "--" every word is a positional, even "help", an action's name or a word with a
        // leading dash.
        if (m_only_positionals)
            return take_positional(token);
        // Has to come before the test for a leading "--", which would read this word as a long
        // option with an empty name.
        if (token == "--") {
            m_only_positionals = true;
            return {};
        }
        if (token.starts_with("--"))
            return take_long(token);
        if (looks_like_option(token))
            return take_short(token);
        return take_word(token);
    }

    Step take_long(std::string_view token)
    {
        std::string_view name = token.substr(2);
        std::optional<std::string_view> inline_value;
        // Splits at the first equals sign only: --name=a=b gives the value "a=b". --name= gives an
        // empty value, which is not the same as none.
        if (auto equals = name.find('='); equals != std::string_view::npos) {
            inline_value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        if (name == "help" && !inline_value)
            return help(ExitStream::standard_output);
        // Known only at the top level; below it the name is looked up in the command's own table
        // like any other.
        if (name == "version" && !inline_value && m_levels.size() == 1)
            return std::unexpected(ParseExit { version_text(), ExitStream::standard_output, 0 });
        if (name == output_argument().long_name)
            return take_output(inline_value);
        const ArgDef* arg = level().command->find_long(name);
        if (arg == nullptr)
            return usage_error(fmt::format("unexpected argument '{}' found", token));
        if (arg->form == ArgForm::flag)
            return take_flag(*arg, inline_value);
        return take_option(*arg, inline_value);
    }

    Step take_short(std::string_view token)
    {
        // The caller has made sure of at least two characters. The output option may be written -o
        // VALUE, -oVALUE or -o=VALUE. Short options cannot be combined, so -hV is reported as
        // unexpected.
        char letter = token[1];
        std::string_view rest = token.substr(2);
        if (letter == 'h' && rest.empty())
            return help(ExitStream::standard_output);
        if (letter == 'V' && rest.empty() && m_levels.size() == 1)
            return std::unexpected(ParseExit { version_text(), ExitStream::standard_output, 0 });
        if (letter != 'o')
            return usage_error(fmt::format("unexpected argument '{}' found", token));
        if (rest.starts_with('='))
            rest.remove_prefix(1);
        else if (rest.empty())
            return take_output(std::nullopt);
        return take_output(rest);
    }

    // The value of an option: joined to it, or the next argument unless that reads as an option.
    std::expected<std::string_view, ParseExit> option_value(const ArgDef& arg, std::optional<std::string_view> joined)
    {
        if (joined)
            return *joined;
        // An option followed by another option is reported as lacking its value instead of
        // swallowing the next one. A lone "-" is accepted as a value.
        if (m_at >= m_args.size() || looks_like_option(m_args[m_at]))
            return usage_error(
                fmt::format("a value is required for '{}' but none was supplied", argument_display(arg)));
        ++level().tokens;
        return std::string_view(m_args[m_at++]);
    }

    Step take_output(std::optional<std::string_view> joined)
    {
        const ArgDef& arg = output_argument();
        const std::string_view value = SW_TRY(option_value(arg, joined));
        if (level().output_given)
            return usage_error(fmt::format("the argument '{}' cannot be used multiple times", argument_display(arg)));
        if (auto problem = value_problem(arg, value))
            return usage_error(*problem);
        level().output_given = true;
        // Given on several levels, the deepest one counts.
        m_output = std::string(value);
        return {};
    }

    Step take_flag(const ArgDef& arg, std::optional<std::string_view> joined)
    {
        if (joined)
            return usage_error(fmt::format(
                "unexpected value '{}' for '{}' found; no more were expected", *joined, argument_display(arg)));
        if (!level().given.insert(arg.id).second)
            return usage_error(fmt::format("the argument '{}' cannot be used multiple times", argument_display(arg)));
        level().match->values[arg.id] = { std::string(k_flag_set) };
        return {};
    }

    Step take_option(const ArgDef& arg, std::optional<std::string_view> joined)
    {
        const std::string_view value = SW_TRY(option_value(arg, joined));
        // The id is recorded for repeatable options as well, because is_missing and finish_level
        // rely on it.
        bool first = level().given.insert(arg.id).second;
        if (!first && arg.count == Count::once)
            return usage_error(fmt::format("the argument '{}' cannot be used multiple times", argument_display(arg)));
        return store_value(arg, value);
    }

    Step store_value(const ArgDef& arg, std::string_view value)
    {
        std::vector<std::string_view> pieces { value };
        if (arg.split == Split::at_comma)
            pieces = split_at_commas(value);
        // All pieces are checked before one is stored, and the error names the piece at fault, not
        // the whole list.
        for (auto piece : pieces) {
            if (auto problem = value_problem(arg, piece))
                return usage_error(*problem);
        }
        // Values are appended, so a repeatable option split at commas and given as "a,b" and then
        // "c" ends up with a, b and c.
        auto& stored = level().match->values[arg.id];
        for (auto piece : pieces)
            stored.emplace_back(piece);
        return {};
    }

    // A word that is no option: an action of this command, the help command, or the next positional.
    Step take_word(std::string_view token)
    {
        const CommandDef& command = *level().command;
        // Action names win over positionals: a positional value that equals one must be written
        // after "--". "help" is tested first and so wins over an action of that name.
        if (command.has_actions()) {
            if (token == "help")
                return help_command();
            if (const CommandDef* action = command.find_action(token))
                return enter_action(*action);
        }
        return take_positional(token);
    }

    Step take_positional(std::string_view token)
    {
        const CommandDef& command = *level().command;
        std::size_t seen = 0;
        for (const auto& arg : command.args) {
            if (arg.form != ArgForm::positional)
                continue;
            // Skips the positionals already filled, in table order. With next_positional at 1, the
            // first is passed over and the second takes the word.
            if (seen++ < level().next_positional)
                continue;
            ++level().next_positional;
            level().given.insert(arg.id);
            return store_value(arg, token);
        }
        // After "--" the word could not have been an action, so it is then reported as an
        // argument.
        if (command.has_actions() && !m_only_positionals)
            return usage_error(fmt::format("unrecognized subcommand '{}'", token));
        return usage_error(fmt::format("unexpected argument '{}' found", token));
    }

    Step enter_action(const CommandDef& action)
    {
        // The parent is finished before the path grows, so that an error about its arguments shows
        // its own usage line.
        if (auto done = finish_level(); !done)
            return done;
        // Refers to the Match and not to the Level, so it stays good when push_back moves the
        // levels. The new Match sits behind a unique_ptr and keeps its address too.
        Match& parent = *level().match;
        parent.action_word = std::string(action.name);
        parent.action = std::make_unique<Match>();
        parent.action->command = &action;
        m_path.push_back(&action);
        m_levels.push_back({ .command = &action, .match = parent.action.get() });
        return {};
    }

    // `help` and the command words after it: the help of the command they name.
    Step help_command()
    {
        while (m_at < m_args.size()) {
            std::string_view word = m_args[m_at++];
            // Only m_path grows here, not m_levels: nothing more is matched, and required
            // arguments of the commands named are not asked for. With no word after it, `help`
            // describes the current command.
            const CommandDef* next = m_path.back()->find_action(word);
            if (next == nullptr)
                return usage_error(fmt::format("unrecognized subcommand '{}'", word));
            m_path.push_back(next);
        }
        return help(ExitStream::standard_output);
    }

    bool is_missing(const ArgDef& arg) const
    {
        const Level& here = m_levels.back();
        if (here.given.contains(arg.id))
            return false;
        if (arg.need == Need::required)
            return true;
        // Giving the argument named by `unless` on the same level is enough to make this one
        // optional.
        return arg.need == Need::required_unless && !here.given.contains(arg.unless);
    }

    // Checks what this level still lacks and fills in defaults and unset flags.
    Step finish_level()
    {
        const CommandDef& command = *level().command;
        // Tested before the missing arguments, so a command called with nothing after it shows its
        // help and not a list of what it lacks.
        if (level().tokens == 0 && command.when_empty == WhenEmpty::show_help && !m_only_positionals)
            return help(ExitStream::standard_error);
        std::string missing;
        // Gathers all missing arguments into one message, positionals first, as the usage line
        // does.
        for (auto form : { ArgForm::positional, ArgForm::option }) {
            for (const auto& arg : command.args) {
                if (arg.form == form && is_missing(arg))
                    missing += "\n  " + argument_display(arg);
            }
        }
        if (!missing.empty())
            return usage_error("the following required arguments were not provided:" + missing);
        auto& values = level().match->values;
        for (const auto& arg : command.args) {
            // The output option is left out because run() fills in its default once for all
            // levels.
            if (level().given.contains(arg.id) || arg.id == output_argument().id)
                continue;
            // A flag gets a value whether given or not, while an option without a default has no
            // entry when it was not given.
            if (arg.form == ArgForm::flag)
                values[arg.id] = { std::string(k_flag_unset) };
            else if (arg.need == Need::defaulted)
                values[arg.id] = { std::string(arg.default_text) };
        }
        return {};
    }

    Step check_action_chosen()
    {
        const CommandDef& command = *level().command;
        if (command.action_need != ActionNeed::required)
            return {};
        std::vector<std::string_view> words;
        words.reserve(command.actions.size() + 1);
        for (const auto& action : command.actions)
            words.push_back(action.name);
        // Not an action in the tree, but take_word accepts it wherever there are actions.
        words.push_back("help");
        std::string shown = m_program;
        // Starts at 1 because the program's name already stands for the top command.
        for (std::size_t i = 1; i < m_path.size(); ++i)
            shown += fmt::format(" {}", m_path[i]->name);
        return usage_error(fmt::format(
            "'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", shown, fmt::join(words, ", ")));
    }

    std::span<const std::string> m_args;
    std::string m_program;
    std::size_t m_at = 0;
    bool m_only_positionals = false;
    Match m_top;
    CommandPath m_path;
    std::vector<Level> m_levels;
    std::optional<std::string> m_output;
};

} // namespace

std::expected<Match, ParseExit> match_arguments(const CommandDef& top, std::span<const std::string> args)
{
    return Matcher(top, args).run();
}

} // namespace stallwick::cli
