#include "cli/table.hpp"

#include "core/utf8.hpp"
#include "platform/local_time.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <ostream>

namespace stallwick::cli {

namespace {

constexpr std::string_view k_column_gap = "  ";

// The code point of one well-formed UTF-8 sequence.
char32_t decode(std::string_view sequence)
{
    const std::size_t length = sequence.size();
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
    if (length == 1)
        return byte(0);
    char32_t value = byte(0) & (0xff >> (length + 1));
    for (std::size_t i = 1; i < length; ++i)
        value = (value << 6) | (byte(i) & 0x3f);
    return value;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c)
{
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680)
        return true;
    if (c >= 0x2000 && c <= 0x200a)
        return true;
    return c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

} // namespace

std::size_t character_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count)
        at += std::max<std::size_t>(core::utf8_sequence_length(text, at), 1);
    return count;
}

std::string_view trim_end_white_space(std::string_view text)
{
    // Walking forwards keeps the decoding simple; the end moves past every
    // character that is not white space.
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = core::utf8_sequence_length(text, at);
        const std::size_t step = std::max<std::size_t>(length, 1);
        if (length == 0 || !is_white_space(decode(text.substr(at, length))))
            end = at + step;
        at += step;
    }
    return text.substr(0, end);
}

void print_row(std::ostream& out, const std::vector<std::size_t>& widths, const TableRow& cells)
{
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0)
            line += k_column_gap;
        line += cells[i];
        const std::size_t width = i < widths.size() ? widths[i] : 0;
        const std::size_t count = character_count(cells[i]);
        if (count < width)
            line.append(width - count, ' ');
    }
    out << trim_end_white_space(line) << '\n';
}

void print_table(std::ostream& out, const std::vector<std::string>& header, const std::vector<TableRow>& rows)
{
    std::vector<std::size_t> widths;
    widths.reserve(header.size());
    for (const auto& title : header)
        widths.push_back(character_count(title));
    for (const auto& row : rows) {
        if (row.size() > widths.size())
            widths.resize(row.size(), 0);
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], character_count(row[i]));
    }
    print_row(out, widths, header);
    if (rows.empty()) {
        out << "(none)\n";
        return;
    }
    for (const auto& row : rows)
        print_row(out, widths, row);
}

void print_table(std::ostream& out, const TextTable& table)
{
    print_table(out, table.header, table.rows);
}

std::string text_or_dash(const std::optional<std::string>& text)
{
    return text ? *text : std::string("-");
}

std::string number_or_dash(std::optional<std::uint32_t> number)
{
    return number ? std::to_string(*number) : std::string("-");
}

std::string format_duration(std::optional<std::uint64_t> seconds)
{
    if (!seconds)
        return "-";
    const std::uint64_t s = *seconds;
    if (s >= 86400)
        return fmt::format("{}d {}h", s / 86400, s % 86400 / 3600);
    if (s >= 3600)
        return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
    return fmt::format("{}m {}s", s / 60, s % 60);
}

std::string format_local_time(std::optional<std::int64_t> unix_seconds)
{
    if (!unix_seconds)
        return "-";
    return platform::local_time_text(*unix_seconds).value_or("-");
}

} // namespace stallwick::cli
