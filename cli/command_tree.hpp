#pragma once

// The definition of stallwick-cli's command line: one tree of commands, each
// with its arguments. The matcher, the help and usage texts and the conversion
// into command records all read this one table.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::cli {

enum class ArgForm : std::uint8_t {
    positional, // filled in the order listed
    option, // --long VALUE or --long=VALUE
    flag, // --long, no value
};

enum class ValueType : std::uint8_t {
    text,
    path,
    u8,
    u16,
    u32,
    u64,
    i64,
    word, // unsigned machine word
    on_off,
    output_format,
};

enum class Need : std::uint8_t {
    required,
    optional,
    defaulted, // takes `default_text` when left out
    required_unless, // required unless the argument `unless` is given
};

enum class Count : std::uint8_t { once, repeated };

// Whether each value of a repeated option is also cut at ",".
enum class Split : std::uint8_t { none, at_comma };

struct ArgDef {
    std::string id; // the record field it fills
    ArgForm form = ArgForm::positional;
    std::string long_name; // without "--"; empty for positionals
    std::string value_name; // shown as <VALUE>; empty for flags
    ValueType type = ValueType::text;
    Need need = Need::required;
    std::string_view default_text;
    std::string_view unless;
    Count count = Count::once;
    Split split = Split::none;
    std::string_view help;

    // Chained modifiers keep the command table one line per argument.
    ArgDef typed(ValueType value_type) &&;
    ArgDef optional() &&;
    ArgDef required() &&;
    ArgDef defaults(std::string_view text) &&;
    ArgDef required_unless(std::string_view id) &&;
    ArgDef repeated() &&;
    ArgDef split_at_comma() &&;
    ArgDef shown_as(std::string_view name) &&;
    ArgDef with_help(std::string_view text) &&;

    bool is_required() const { return need == Need::required; }
    bool has_value() const { return form != ArgForm::flag; }
};

// A required positional of text; its value name is the id in upper case.
ArgDef positional(std::string_view id);
// An optional option of text; the long name is the id with "-" for "_" unless given.
ArgDef option(std::string_view id, std::string_view long_name = {});
ArgDef flag(std::string_view id, std::string_view long_name = {});

enum class ActionNeed : std::uint8_t { none, optional, required };

// What a command does when nothing at all follows its word.
enum class WhenEmpty : std::uint8_t { parse, show_help };

struct CommandDef {
    std::string_view name;
    std::string_view about;
    std::vector<ArgDef> args;
    std::vector<CommandDef> actions;
    ActionNeed action_need = ActionNeed::none;
    WhenEmpty when_empty = WhenEmpty::parse;
    // The commands at the top hold only their name and about text and this, which makes
    // the rest of the command (its arguments, actions and needs) the first time it is
    // looked up: a run makes the one command it names, not all 27.
    CommandDef (*make)() = nullptr;
    // What `make` made, kept for the tree's life (see details()).
    mutable std::shared_ptr<const CommandDef> made;

    const ArgDef* find_long(std::string_view long_name) const;
    const ArgDef* find_id(std::string_view id) const;
    // The action named `word`, made in full.
    const CommandDef* find_action(std::string_view word) const;
    bool has_actions() const { return !actions.empty(); }
    // This command in full: itself, or for a command at the top what `make` makes of it.
    const CommandDef& details() const;
};

inline constexpr std::string_view k_program_name = "stallwick-cli";

// The global -o/--output, taken at every level.
const ArgDef& output_argument();

// A new, complete definition: the top level with the 27 commands.
CommandDef command_line_definition();

// The possible values of a word-set type (empty for other types).
std::span<const std::string_view> possible_values(ValueType type);

// How an argument is named in usage lines and errors: "<NAME>", "[KIND]",
// "--host <HOST>", "--yes".
std::string argument_display(const ArgDef& arg);

} // namespace stallwick::cli
