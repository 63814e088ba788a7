/*
 * Packs several commands into one virsh argument and cuts the two captured streams back into a
 * part for each command. The marker is the only link between the two steps: the text and the split
 * must be given the same one, and `count` must be the number of commands in the text. The caller
 * then sorts each part with tells_failure and uses error_output_after_markers to explain the
 * commands that got no part.
 */
#include "libvirt/virsh_batch.hpp"

#include "platform/text.hpp"
#include "remote/remote_host.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace stallwick::libvirt {

using remote::shell_quote;

namespace {

std::string marker_word(std::string_view marker, std::size_t number)
{
    return fmt::format("{} {}", marker, number);
}

// Where `word` followed by a line end first stands at or after `from`.
std::optional<std::size_t> find_marker(std::string_view text, std::size_t from, std::string_view word)
{
    // The line end is part of the search, so that "M 1" is not found inside "M 10".
    const std::string line_end = std::string(word) + '\n';
    const auto at = text.find(line_end, from);
    if (at == std::string_view::npos)
        return std::nullopt;
    return at;
}

struct MarkerLine {
    std::size_t begin;
    std::size_t end; // after its line end
};

// The first line at or after `from` that ends with `word`.
std::optional<MarkerLine> find_marker_line(std::string_view text, std::size_t from, std::string_view word)
{
    const auto at = find_marker(text, from, word);
    if (!at)
        return std::nullopt;
    // Steps back over the "error: " before the marker, which would otherwise end up in the
    // command's error output. In "x\nerror: M 1\n" the word is at 9, so begin is 2 and end is 13.
    const auto line_break = text.rfind('\n', *at);
    std::size_t begin = line_break == std::string_view::npos ? 0 : line_break + 1;
    // A begin before `from` would make the length taken in split_virsh_batch wrap around.
    if (begin < from)
        begin = from;
    return MarkerLine { begin, *at + word.size() + 1 };
}

} // namespace

std::optional<std::string> new_batch_marker()
{
    auto hex = text::random_hex(16);
    if (!hex)
        return std::nullopt;
    return "sw" + *hex;
}

std::string virsh_batch_text(const std::vector<std::vector<std::string>>& commands, std::string_view marker)
{
    std::string text = fmt::format("echo {} start", marker);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        // The error marker goes first, so that what it leaves on the standard output falls before
        // "M i", at the end of the previous part.
        text += fmt::format(" ; echo --err {0} ; echo {0} ;", marker_word(marker, i));
        for (const auto& word : commands[i]) {
            text += ' ';
            text += shell_quote(word);
        }
    }
    // The closing marker: n commands need n + 1 numbers, as command i ends at number i + 1.
    text += fmt::format(" ; echo --err {0} ; echo {0}", marker_word(marker, commands.size()));
    return text;
}

std::vector<BatchPart> split_virsh_batch(
    std::string_view output, std::string_view error_output, std::string_view marker, std::size_t count)
{
    std::vector<BatchPart> parts;
    const std::string start_word = fmt::format("{} start", marker);
    const auto start = find_marker(output, 0, start_word);
    if (!start)
        return parts;
    const std::size_t after_start = *start + start_word.size() + 1;
    const std::string first_word = marker_word(marker, 0);
    const auto first = find_marker(output, after_start, first_word);
    const auto first_line = find_marker_line(error_output, 0, first_word);
    if (!first || !first_line)
        return parts;
    // What "echo --err" leaves on the standard output, at the end of every part.
    const std::string_view residue = output.substr(after_start, *first - after_start);

    std::size_t at_output = *first + first_word.size() + 1;
    std::size_t at_error = first_line->end;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string next_word = marker_word(marker, i + 1);
        const auto next = find_marker(output, at_output, next_word);
        const auto next_line = find_marker_line(error_output, at_error, next_word);
        if (!next || !next_line)
            break;
        std::string_view own = output.substr(at_output, *next - at_output);
        // With a residue of "\n", "foo\n\n" becomes "foo\n". An empty residue takes nothing off.
        if (own.ends_with(residue))
            own.remove_suffix(residue.size());
        parts.push_back(
            BatchPart { std::string(own), std::string(error_output.substr(at_error, next_line->begin - at_error)) });
        at_output = *next + next_word.size() + 1;
        at_error = next_line->end;
    }
    return parts;
}

std::string_view error_output_after_markers(std::string_view error_output, std::string_view marker)
{
    const auto last = error_output.rfind(marker);
    if (last == std::string_view::npos)
        return error_output;
    // A last marker line without its line end has nothing after it, so the result is empty.
    const auto line_end = error_output.find('\n', last);
    return line_end == std::string_view::npos ? std::string_view() : error_output.substr(line_end + 1);
}

bool tells_failure(std::string_view error_output)
{
    while (!error_output.empty()) {
        const auto end = error_output.find('\n');
        // Only the beginning of a line counts: "note: error: x" is no failure.
        if (error_output.substr(0, end).starts_with("error: "))
            return true;
        error_output = end == std::string_view::npos ? std::string_view() : error_output.substr(end + 1);
    }
    return false;
}

} // namespace stallwick::libvirt
