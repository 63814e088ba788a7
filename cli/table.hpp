#pragma once

// Aligned text tables and the cell formats every table shares.
//
// A column is as wide as the most characters (Unicode scalar values) of any
// of its texts, title included; a double-wide character counts as one. Cells
// are filled on the right with blanks, joined by two blanks, and every line
// loses its trailing white space. An empty table prints "(none)" under its
// header line.
//
// Cells hold texts that servers chose (names, descriptions, alert texts), so
// they are printed through `visible_text`: no control character reaches the
// terminal and no line feed breaks a table. Widths count the shown text.

#include "platform/text.hpp"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::cli {

using TableRow = std::vector<std::string>;

// A header of column titles and rows of cell texts, one cell per title, in
// the order the records came.
struct TextTable {
    std::vector<std::string> header;
    std::vector<TableRow> rows;
    bool operator==(const TextTable&) const = default;
};

// The text with every control character shown as an escape (text::visible_text).
using text::visible_text;

// One line of a table: each cell shown with `visible_text`, filled to its column's width, joined by two
// blanks, trailing white space removed, then "\n". A cell past the last width
// is written unfilled.
void print_row(std::ostream& out, const std::vector<std::size_t>& widths, const TableRow& cells);

// The header line, then every row in order, or "(none)" when there are none.
// A row should have no more cells than the header has titles; extra cells
// are still printed, in columns of their own.
void print_table(std::ostream& out, const std::vector<std::string>& header, const std::vector<TableRow>& rows);
void print_table(std::ostream& out, const TextTable& table);

// The text, or "-" when there is none; an empty text stays empty.
std::string text_or_dash(const std::optional<std::string>& text);

// Decimal digits, or "-" when there is no number.
std::string number_or_dash(std::optional<std::uint32_t> number);

// "{}d {}h" from one day on, "{}h {}m" from one hour on, else "{}m {}s";
// smaller units are dropped, not rounded. "-" when there is no duration.
std::string format_duration(std::optional<std::uint64_t> seconds);

// The local clock at a Unix time as "%Y-%m-%d %H:%M:%S" (TZ selects the zone);
// "-" when there is no time or it lies outside the calendar.
std::string format_local_time(std::optional<std::int64_t> unix_seconds);

} // namespace stallwick::cli
