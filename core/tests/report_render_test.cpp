/*
 * Compares the CSV, HTML and JSON forms of a report with exact expected text, so a change to
 * spacing, order or escaping shows up here. The cell and text helpers, csv_field and html_escape,
 * are tested first, then the renderers on small reports. Each format treats the same text in its
 * own way: "-5" gets an apostrophe in CSV but not in HTML, and "<" is escaped in HTML but not in
 * CSV or JSON.
 */
#include "core/report_render.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace stallwick::core;

namespace {

// 1700000000 is 2023-11-14 22:13 UTC.
Report two_sections()
{
    // One section has a note and rows, the other has neither, so one report covers both the filled
    // and the empty forms.
    return Report {
        "Stallwick report: <lab> & co",
        "<lab> & co",
        1700000000,
        {
            ReportSection { "Hosts", "\"Given\" & <b>", { "Host", "Note" }, { { "alpha", "a<b" }, { "beta", "-5" } } },
            ReportSection { "Empty", std::nullopt, { "A", "B" }, {} },
        },
    };
}

} // namespace

TEST(CsvField, GuardsFormulasAndQuotesAsRfc4180Says)
{
    struct Case {
        std::string_view text;
        std::string_view cell;
    };
    // A first character of =, +, -, @, tab or carriage return gets an apostrophe before it, so a
    // spreadsheet does not take the cell for a formula. Quoting comes after that: "+1,2" becomes
    // '+1,2 and then, for its comma, gets quotes around the apostrophe too. A dash further in, as
    // in "x-y", changes nothing.
    const Case cases[] = {
        { "", "" },
        { "plain", "plain" },
        { " leading space", " leading space" },
        { "-5", "'-5" },
        { "=SUM(A1)", "'=SUM(A1)" },
        { "@cmd", "'@cmd" },
        { "\tx", "'\tx" },
        { "\rx", "\"'\rx\"" },
        { "a,b", "\"a,b\"" },
        { "say \"hi\"", "\"say \"\"hi\"\"\"" },
        { "+1,2", "\"'+1,2\"" },
        { "two\nlines", "\"two\nlines\"" },
        { "x-y", "x-y" },
        { "it's", "it's" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(csv_field(c.text), c.cell);
    }
}

TEST(HtmlEscape, EscapesTheFourCharactersAmpersandFirst)
{
    // Were the ampersand replaced last, the "&lt;" made from "<" would turn into "&amp;lt;".
    // Single quotes stay as they are.
    EXPECT_EQ(html_escape("a & <b> \"c\" 'd'"), "a &amp; &lt;b&gt; &quot;c&quot; 'd'");
    // Text that already looks escaped is escaped again, so the page shows exactly what was given.
    EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
    EXPECT_EQ(html_escape("Grüße"), "Grüße");
}

TEST(RenderHtml, WritesThePageWithEveryTextEscaped)
{
    const std::string expected
        = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
          "<title>Stallwick report: &lt;lab&gt; &amp; co</title>\n"
          "<style>body{font-family:sans-serif;margin:2em;color:#191919}h1{font-size:1.4em}h2{font-size:1.1em;"
          "margin-top:1.6em}table{border-collapse:collapse;margin-bottom:14px}th,td{border:1px solid #bbb;padding:"
          "3px 8px;text-align:left;vertical-align:top}th{background:#eee}p.note{color:#444;"
          "max-width:60em}p.none{color:#444}</style>\n</head><body>\n"
          "<h1>Stallwick report: &lt;lab&gt; &amp; co</h1>\n"
          "<p class=\"note\">Made 2023-11-14 22:13 UTC.</p>\n"
          "<h2>Hosts</h2>\n"
          "<p class=\"note\">&quot;Given&quot; &amp; &lt;b&gt;</p>\n"
          "<table>\n<tr><th>Host</th><th>Note</th></tr>\n"
          "<tr><td>alpha</td><td>a&lt;b</td></tr>\n"
          "<tr><td>beta</td><td>-5</td></tr>\n"
          "</table>\n"
          "<h2>Empty</h2>\n"
          "<p class=\"none\">Nothing to list.</p>\n"
          "</body></html>\n";
    EXPECT_EQ(render_html(two_sections()), expected);
}

TEST(RenderHtml, KeepsANoteEndingInASpaceAndReplacesBytesThatAreNotUtf8)
{
    // A note may really end in a space: backups_section makes one when no sentence about unread
    // storages follows.
    Report report { "t", "c", 0, { ReportSection { "S", "ends with a space. ", { "A" }, { { "bad \xff byte" } } } } };
    const std::string page = render_html(report);
    EXPECT_NE(page.find("<p class=\"note\">ends with a space. </p>\n"), std::string::npos) << page;
    // The three bytes are U+FFFD in UTF-8, the replacement character.
    EXPECT_NE(page.find("<td>bad \xEF\xBF\xBD byte</td>"), std::string::npos) << page;
}

// A server's control characters are shown as the tables show them, in every text of the page;
// the page's only control characters are the line feeds of its own layout.
TEST(RenderHtml, ShowsAServersControlCharactersAsEscapes)
{
    const std::string hostile = "web\x1b]0;owned\x07\x1b[2J\r\n\b\t\x7f\xc2\x85<";
    const std::string shown = "web\\x1b]0;owned\\x07\\x1b[2J\\r\\n\\x08\\t\\x7f\\u0085&lt;";
    Report report { hostile, "c", 0, { ReportSection { hostile, hostile, { hostile }, { { hostile } } } } };
    const std::string page = render_html(report);
    for (const char* element : { "title", "h1", "h2", "th", "td" })
        EXPECT_NE(page.find(fmt::format("<{0}>{1}</{0}>", element, shown)), std::string::npos) << element;
    EXPECT_NE(page.find("<p class=\"note\">" + shown + "</p>"), std::string::npos);
    // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
    // fail the comparison.
    for (const char c : page)
        EXPECT_TRUE((static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) || c == '\n') << static_cast<int>(c);
    // The loop above lets bytes from 0x80 up pass, so U+0085 needs its own search.
    EXPECT_EQ(page.find("\xc2\x85"), std::string::npos);
}

TEST(RenderCsv, WritesTitleHeaderAndRowsPerSectionWithAnEmptyLineBetween)
{
    // Notes are left out of the CSV, and a section without rows still gets its title and header.
    const std::string expected = "# Hosts\n"
                                 "Host,Note\n"
                                 "alpha,a<b\n"
                                 "beta,'-5\n"
                                 "\n"
                                 "# Empty\n"
                                 "A,B\n";
    EXPECT_EQ(render_csv(two_sections()), expected);
}

TEST(RenderCsv, QuotesATitleThatNeedsItAndGivesNothingWithoutSections)
{
    EXPECT_EQ(render_csv(Report { "t", "c", 0, {} }), "");
    Report report { "t", "c", 0, { ReportSection { "a, b", std::nullopt, { "x,y" }, { { "1" } } } } };
    // The "# " is put before the title first and the whole is then quoted, so the mark ends up
    // inside the quotes.
    EXPECT_EQ(render_csv(report), "\"# a, b\"\n\"x,y\"\n1\n");
}

TEST(RenderJson, WritesThePrettyDocumentWithNullNotesAndEmptyArrays)
{
    Report report = two_sections();
    // Keeps only the "alpha" row, which shortens the expected text.
    report.sections[0].rows.resize(1);
    report.sections[0].note = "ends with a space. \"q\"\n";
    // In this raw string \" and \n are the JSON escapes themselves. The document ends at its last
    // brace, without a line feed.
    const std::string expected = R"({
  "title": "Stallwick report: <lab> & co",
  "connection": "<lab> & co",
  "generated": 1700000000,
  "sections": [
    {
      "title": "Hosts",
      "note": "ends with a space. \"q\"\n",
      "columns": [
        "Host",
        "Note"
      ],
      "rows": [
        [
          "alpha",
          "a<b"
        ]
      ]
    },
    {
      "title": "Empty",
      "note": null,
      "columns": [
        "A",
        "B"
      ],
      "rows": []
    }
  ]
})";
    EXPECT_EQ(render_json(report), expected);
}

TEST(RenderJson, WritesAReportWithoutSectionsAndNegativeTimes)
{
    EXPECT_EQ(render_json(Report { "t\u0001", "c", -5, {} }),
        "{\n  \"title\": \"t\\u0001\",\n  \"connection\": \"c\",\n  \"generated\": -5,\n  \"sections\": []\n}");
}
