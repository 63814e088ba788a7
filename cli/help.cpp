/*
 * Builds help, usage, version and usage error texts as strings from the command definitions;
 * printing is left to the caller. A command is named by its path, the chain of definitions from
 * the top level down to it, which find_command_path makes from typed words. The help text joins
 * the usage line with sections of two-column rows, and the left column is measured over all
 * sections before the first is laid out, so they line up. Usage errors share the same usage line.
 */
#include "cli/help.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace stallwick::cli {

namespace {

constexpr std::size_t k_line_width = 100;
// The right column is never planned narrower than this, even if lines then pass k_line_width: a
// left column of 70 gives an indent of 74, leaving 26, so 40 is used and lines may reach 114.
constexpr std::size_t k_narrowest_text = 40;

// One row of a help section: what is typed on the left, what it does on the right.
struct HelpRow {
    std::string left;
    std::string right;
};

struct HelpSection {
    std::string_view title;
    std::vector<HelpRow> rows;
};

// Positionals are returned as argument_display gives them. Options and flags gain "..." when
// repeatable and square brackets when not required, the dots inside the brackets.
std::string usage_piece(const ArgDef& arg)
{
    if (arg.form == ArgForm::positional)
        return argument_display(arg);
    std::string piece = argument_display(arg);
    if (arg.count == Count::repeated)
        piece += "...";
    if (arg.is_required())
        return piece;
    return "[" + piece + "]";
}

enum class ShowFlags : std::uint8_t { no, yes };

// Goes over the arguments three times to fix the order: positionals, required options, then
// optional options together with flags. Within each group the definition's order stays.
void append_arguments(std::string& line, const CommandDef& command, ShowFlags show_flags)
{
    for (const auto& arg : command.args) {
        if (arg.form == ArgForm::positional)
            line += " " + usage_piece(arg);
    }
    for (const auto& arg : command.args) {
        if (arg.form == ArgForm::option && arg.is_required())
            line += " " + usage_piece(arg);
    }
    for (const auto& arg : command.args) {
        bool shown = (arg.form == ArgForm::option && !arg.is_required())
            || (arg.form == ArgForm::flag && show_flags == ShowFlags::yes);
        if (shown)
            line += " " + usage_piece(arg);
    }
}

// Each note starts with a blank so it can be appended straight to the help words; the row builders
// remove that blank when there are no help words before it.
std::string annotations(const ArgDef& arg)
{
    std::string text;
    if (arg.need == Need::defaulted) {
        if (arg.default_text.empty())
            text += " [default: \"\"]";
        else
            text += fmt::format(" [default: {}]", arg.default_text);
    }
    auto values = possible_values(arg.type);
    if (!values.empty())
        text += fmt::format(" [possible values: {}]", fmt::join(values, ", "));
    return text;
}

// Without a short form, four blanks stand in for the width of "-o, ", so that the long names begin
// in the same column.
HelpRow option_row(const ArgDef& arg, std::string_view short_form)
{
    std::string left = short_form.empty() ? "    " : fmt::format("{}, ", short_form);
    left += argument_display(arg);
    if (arg.count == Count::repeated)
        left += "...";
    std::string right(arg.help);
    right += annotations(arg);
    if (!right.empty() && right.front() == ' ')
        right.erase(0, 1);
    return { std::move(left), std::move(right) };
}

HelpRow positional_row(const ArgDef& arg)
{
    std::string right(arg.help);
    right += annotations(arg);
    if (!right.empty() && right.front() == ' ')
        right.erase(0, 1);
    return { argument_display(arg), std::move(right) };
}

// The path must not be empty, since its last entry is the command described. A path of one entry
// is the top level, which alone lists the version option.
std::vector<HelpSection> help_sections(const CommandPath& path)
{
    const CommandDef& command = *path.back();
    bool is_top = path.size() == 1;

    HelpSection commands { .title = "Commands" };
    for (const auto& action : command.actions)
        commands.rows.push_back({ std::string(action.name), std::string(action.about) });
    if (command.has_actions())
        commands.rows.push_back({ "help", "Print this message or the help of the given command(s)" });

    HelpSection arguments { .title = "Arguments" };
    HelpSection options { .title = "Options" };
    for (const auto& arg : command.args) {
        if (arg.form == ArgForm::positional)
            arguments.rows.push_back(positional_row(arg));
        else if (arg.id != output_argument().id)
            options.rows.push_back(option_row(arg, {}));
    }
    // The global option stands first at the top and after a command's own options below it.
    if (is_top)
        options.rows.insert(options.rows.begin(), option_row(output_argument(), "-o"));
    else
        options.rows.push_back(option_row(output_argument(), "-o"));
    options.rows.push_back({ "-h, --help", "Print help" });
    if (is_top)
        options.rows.push_back({ "-V, --version", "Print version" });

    std::vector<HelpSection> sections;
    // Pointers are used so that the rows can be moved out of the locals. Empty sections are
    // dropped; the options section always has rows.
    for (auto* section : { &commands, &arguments, &options }) {
        if (!section->rows.empty())
            sections.push_back(std::move(*section));
    }
    return sections;
}

// Breaks `text` at blanks so that no line is longer than `width`; a word longer
// than that stands on a line of its own.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width)
{
    std::vector<std::string> lines;
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find(' ', at);
        if (end == std::string_view::npos)
            end = text.size();
        auto word = text.substr(at, end - at);
        // After the last word this is one past the size, which the loop condition handles.
        at = end + 1;
        // Blanks in a row give empty words; skipping them folds the run into one blank.
        if (word.empty())
            continue;
        // The 1 is the joining blank. With a width of 40 and a line of 35, a word of 4 still fits
        // (35 + 1 + 4 = 40) and a word of 5 starts a new line. Sizes count bytes.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(std::move(line));
            // A moved-from string has no specified content, so it is emptied before reuse.
            line.clear();
        }
        if (!line.empty())
            line += ' ';
        line += word;
    }
    if (!line.empty())
        lines.push_back(std::move(line));
    return lines;
}

void append_section(std::string& out, const HelpSection& section, std::size_t left_width)
{
    // Two blanks before the left column and two after it: a left width of 20 gives an indent of 24
    // and 76 columns for the text.
    std::size_t indent = 2 + left_width + 2;
    // The comparison guards the subtraction, which is unsigned and would wrap round to a huge
    // width.
    std::size_t text_width = std::max(k_narrowest_text, k_line_width > indent ? k_line_width - indent : 0);
    out += fmt::format("{}:\n", section.title);
    for (const auto& row : section.rows) {
        auto lines = wrap_words(row.right, text_width);
        // A row without text on the right has no first line to take, and its left part is written
        // without padding.
        if (lines.empty()) {
            out += fmt::format("  {}\n", row.left);
            continue;
        }
        out += fmt::format("  {:<{}}  {}\n", row.left, left_width, lines.front());
        for (std::size_t i = 1; i < lines.size(); ++i)
            out += fmt::format("{:<{}}{}\n", "", indent, lines[i]);
    }
}

} // namespace

// No words give the path of the top level alone. One unknown word gives an empty path, which
// callers must check for before passing it on, as the other functions here read its last entry.
// The path points into the definitions, so they must outlive it.
CommandPath find_command_path(const CommandDef& top, std::span<const std::string_view> words)
{
    CommandPath path { &top };
    for (auto word : words) {
        const CommandDef* next = path.back()->find_action(word);
        if (next == nullptr)
            return {};
        path.push_back(next);
    }
    return path;
}

// "/usr/bin/tool" gives "tool"; an empty argument or one that ends in a slash falls back to
// k_program_name.
std::string program_name_from(std::string_view first_argument)
{
    auto slash = first_argument.find_last_of('/');
    if (slash != std::string_view::npos)
        first_argument.remove_prefix(slash + 1);
    if (first_argument.empty())
        return std::string(k_program_name);
    return std::string(first_argument);
}

// For the top level and two nested names, the loop adds the first name with its arguments but no
// flags, and the code after it adds the second with its flags.
std::string usage_line(const CommandPath& path, std::string_view program)
{
    std::string line(program);
    // The top level's own argument is the global option, shown only in its own line.
    for (std::size_t i = 1; i + 1 < path.size(); ++i) {
        line += " ";
        line += path[i]->name;
        append_arguments(line, *path[i], ShowFlags::no);
    }
    const CommandDef& last = *path.back();
    // At the top level the program's name already stands for the command, so its own name is not
    // added.
    if (path.size() > 1) {
        line += " ";
        line += last.name;
    }
    append_arguments(line, last, ShowFlags::yes);
    if (last.action_need == ActionNeed::required)
        line += " <COMMAND>";
    else if (last.action_need == ActionNeed::optional)
        line += " [COMMAND]";
    return line;
}

// The width must be known before any section is written, hence the separate pass over all rows.
std::string help_text(const CommandPath& path, std::string_view program)
{
    auto sections = help_sections(path);
    std::size_t left_width = 0;
    for (const auto& section : sections) {
        for (const auto& row : section.rows)
            left_width = std::max(left_width, row.left.size());
    }
    std::string out = fmt::format("{}\n\nUsage: {}\n", path.back()->about, usage_line(path, program));
    for (const auto& section : sections) {
        out += "\n";
        append_section(out, section, left_width);
    }
    return out;
}

std::string version_text()
{
    // The project's version (CMakeLists.txt), handed to this file by cli/CMakeLists.txt.
    return fmt::format("{} {}\n", k_program_name, STALLWICK_VERSION);
}

std::string usage_error_text(std::string_view message, const CommandPath& path, std::string_view program)
{
    return fmt::format(
        "error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage_line(path, program));
}

} // namespace stallwick::cli
