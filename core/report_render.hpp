#pragma once

// A report written out as one HTML page, a CSV text or a pretty JSON text.
// Pure functions of the report: nothing is formatted or added here, and they
// never fail. The plain-text tables of the command line are its own.

#include "core/report.hpp"

#include <string>
#include <string_view>

namespace stallwick::core {

// One UTF-8 page: the title, "Made … UTC.", then per section its heading, its
// note and its table ("Nothing to list." without rows). Every text is escaped,
// its control characters shown as escapes (text::visible_text): the page holds
// no control character but the line feeds of its own layout.
std::string render_html(const Report& report);

// Per section a line "# " + title, the header line and one line per row, an
// empty line between sections; every line ends with "\n". Title, connection,
// time and notes are not written; no sections give the empty text.
std::string render_csv(const Report& report);

// {"title", "connection", "generated", "sections": [{"title", "note", "columns",
// "rows"}]}, two blanks per level, one member or element per line, [] when
// empty, no line break after the closing brace.
std::string render_json(const Report& report);

// One CSV cell: an apostrophe before a leading + - = @ tab or carriage return
// (so a spreadsheet does not run it as a formula), then in double quotes with
// inner ones doubled when it holds a comma, double quote, CR or LF (RFC 4180).
std::string csv_field(std::string_view text);

// & < > and the double quote as entities, for element content and attribute values.
std::string html_escape(std::string_view text);

} // namespace stallwick::core
