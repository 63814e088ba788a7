/*
 * Lays out text tables and formats single cells. print_table goes over the cells twice, first to
 * find each column's width and then to hand header and rows to print_row, which fills and joins
 * them. Both passes measure the escaped text, so widths match what is shown. The remaining
 * functions turn optional values into cell texts.
 */
#include "cli/table.hpp"

#include "platform/local_time.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <ostream>

namespace stallwick::cli {

namespace {

constexpr std::string_view k_column_gap = "  ";

std::size_t cell_width(std::string_view cell)
{
    return text::code_point_count(visible_text(cell));
}

} // namespace

void print_row(std::ostream& out, const std::vector<std::size_t>& widths, const TableRow& cells)
{
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0)
            line += k_column_gap;
        const std::string shown = visible_text(cells[i]);
        line += shown;
        // A width of 0 stands for a column without one, so its cell gets no filling.
        const std::size_t width = i < widths.size() ? widths[i] : 0;
        const std::size_t count = text::code_point_count(shown);
        // The check also protects the unsigned subtraction, which would wrap for a cell wider than
        // its column. A width of 5 and a count of 2 add 3 blanks.
        if (count < width)
            line.append(width - count, ' ');
    }
    out << text::trim_end_unicode_space(line) << '\n';
}

void print_table(std::ostream& out, const std::vector<std::string>& header, const std::vector<TableRow>& rows)
{
    std::vector<std::size_t> widths;
    widths.reserve(header.size());
    for (const auto& title : header)
        widths.push_back(cell_width(title));
    for (const auto& row : rows) {
        // A row longer than the header adds columns that start at 0 and grow with their cells.
        if (row.size() > widths.size())
            widths.resize(row.size(), 0);
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], cell_width(row[i]));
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
    // The largest unit is tried first, as a day also passes the hour test. 90061 seconds give "1d
    // 1h", the last 61 dropped; 59 seconds give "0m 59s".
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
