/*
 * Lays a finished report out as an HTML page, as CSV or as JSON. Each renderer walks the sections
 * in order, appends to one string and returns it. Each format has its own gate for report text:
 * page_text for HTML, csv_field for CSV, and append_json_string, called by JsonWriter, for JSON. A
 * new piece of report text has to pass the gate of its format.
 */
#include "core/report_render.hpp"

#include "core/json_string.hpp"
#include "metrics/time_text.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

namespace stallwick::core {

namespace {

constexpr std::string_view k_style
    = "<style>body{font-family:sans-serif;margin:2em;color:#191919}h1{font-size:1.4em}"
      "h2{font-size:1.1em;margin-top:1.6em}table{border-collapse:collapse;margin-bottom:14px}"
      "th,td{border:1px solid #bbb;padding:3px 8px;text-align:left;vertical-align:top}"
      "th{background:#eee}p.note{color:#444;max-width:60em}p.none{color:#444}</style>\n"
      "</head><body>\n";

// The page declares UTF-8, so bytes from a server that are not UTF-8 are
// replaced before they are escaped; a server's control characters are shown
// as escapes, so that none reaches the page, or a terminal that shows it, raw.
std::string page_text(std::string_view text)
{
    // Escaping comes last, so it also covers characters that the two earlier steps put in.
    return html_escape(text::visible_text(text::utf8_lossy(text)));
}

void append_element(std::string& out, std::string_view tag, std::string_view text)
{
    out += fmt::format("<{0}>{1}</{0}>", tag, page_text(text));
}

void append_csv_line(std::string& out, const std::vector<std::string>& cells)
{
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        out += csv_field(cells[i]);
    }
    out.push_back('\n');
}

// Pretty JSON by hand: the report's shape is fixed, and its layout (two
// blanks per level, [] for an empty array) is part of the file format.
class JsonWriter {
public:
    // Moves the text out, so it has to be the last call on a writer.
    std::string take() { return std::move(m_out); }

    void open(char bracket)
    {
        m_out.push_back(bracket);
        ++m_depth;
        m_first = true;
    }
    // An empty array or object gets no line break, which gives "[]". Afterwards m_first is false,
    // because the closed value is itself an element of the level around it and the next one there
    // needs a comma.
    void close(char bracket, bool was_empty)
    {
        --m_depth;
        if (!was_empty)
            new_line();
        m_out.push_back(bracket);
        m_first = false;
    }
    // Starts the next member or element: a comma after the one before, a line break, the indent.
    void next()
    {
        if (!m_first)
            m_out.push_back(',');
        new_line();
        m_first = false;
    }
    // Ends after the colon, so one value has to be written next, by text, raw, texts or open.
    void key(std::string_view name)
    {
        next();
        append_json_string(m_out, name);
        m_out += ": ";
    }
    void text(std::string_view value) { append_json_string(m_out, value); }
    // Nothing is escaped here, so it takes finished JSON such as null or a number.
    void raw(std::string_view value) { m_out += value; }

    // At depth 1, one value "a" gives the opening bracket, a line with four blanks and the value,
    // then a line with two blanks and the closing bracket.
    void texts(const std::vector<std::string>& values)
    {
        open('[');
        for (const auto& value : values) {
            next();
            text(value);
        }
        close(']', values.empty());
    }

private:
    void new_line()
    {
        m_out.push_back('\n');
        m_out.append(static_cast<std::size_t>(m_depth) * 2, ' ');
    }

    std::string m_out;
    int m_depth = 0;
    bool m_first = true;
};

void write_section(JsonWriter& json, const ReportSection& section)
{
    json.open('{');
    json.key("title");
    json.text(section.title);
    json.key("note");
    if (section.note)
        json.text(*section.note);
    else
        json.raw("null");
    json.key("columns");
    json.texts(section.columns);
    json.key("rows");
    json.open('[');
    for (const auto& row : section.rows) {
        json.next();
        json.texts(row);
    }
    json.close(']', section.rows.empty());
    json.close('}', false);
}

} // namespace

// Makes one pass over the input, so the '&' of an entity written here is not escaped again. Single
// quotes pass unchanged: the result fits element text and attributes in double quotes.
std::string html_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string csv_field(std::string_view text)
{
    std::string cell;
    if (!text.empty()) {
        // Spreadsheets can take a cell that starts with one of these as a formula; the apostrophe
        // keeps it text, so "-5" becomes "'-5".
        const char first = text.front();
        if (first == '+' || first == '-' || first == '=' || first == '@' || first == '\t' || first == '\r')
            cell.push_back('\'');
    }
    cell += text;
    // Looks at the cell with its apostrophe. The text =A1,"x" ends as "'=A1,""x""": the comma and
    // the quotes call for quoting, and each inner quote is doubled.
    if (cell.find_first_of(",\"\r\n") == std::string::npos)
        return cell;
    std::string quoted = "\"";
    for (char c : cell) {
        if (c == '"')
            quoted.push_back('"');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::string render_html(const Report& report)
{
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    append_element(out, "title", report.title);
    out += "\n";
    out += k_style;
    append_element(out, "h1", report.title);
    out += fmt::format(
        "\n<p class=\"note\">Made {} UTC.</p>\n", page_text(metrics::format_utc_minute(report.generated)));
    for (const auto& section : report.sections) {
        append_element(out, "h2", section.title);
        out += "\n";
        if (section.note)
            out += fmt::format("<p class=\"note\">{}</p>\n", page_text(*section.note));
        // A section without rows gets this line in place of a table, so its column names are not
        // shown.
        if (section.rows.empty()) {
            out += "<p class=\"none\">Nothing to list.</p>\n";
            continue;
        }
        out += "<table>\n<tr>";
        for (const auto& column : section.columns)
            append_element(out, "th", column);
        out += "</tr>\n";
        for (const auto& row : section.rows) {
            out += "<tr>";
            for (const auto& cell : row)
                append_element(out, "td", cell);
            out += "</tr>\n";
        }
        out += "</table>\n";
    }
    out += "</body></html>\n";
    return out;
}

// An empty line parts the sections, and each has a title line and a column line even without rows.
// The "# " in front means that a title gets no apostrophe, though a comma in it still brings
// quotes.
std::string render_csv(const Report& report)
{
    std::string out;
    bool first = true;
    for (const auto& section : report.sections) {
        if (!first)
            out.push_back('\n');
        first = false;
        out += csv_field("# " + section.title);
        out.push_back('\n');
        append_csv_line(out, section.columns);
        for (const auto& row : section.rows)
            append_csv_line(out, row);
    }
    return out;
}

std::string render_json(const Report& report)
{
    JsonWriter json;
    json.open('{');
    json.key("title");
    json.text(report.title);
    json.key("connection");
    json.text(report.connection);
    json.key("generated");
    json.raw(fmt::format("{}", report.generated));
    json.key("sections");
    json.open('[');
    for (const auto& section : report.sections) {
        json.next();
        write_section(json, section);
    }
    json.close(']', report.sections.empty());
    // The text ends with this bracket, without a line break.
    json.close('}', false);
    return json.take();
}

} // namespace stallwick::core
