/*
 * Checks how results are laid out and formatted as terminal text. The table cases mostly run
 * through printed(), which hands a header and rows to print_table and returns the whole output, so
 * blanks and line feeds are part of every expectation there. The cell formatters are called
 * directly, and the local time cases set TZ first because their expected text depends on the zone.
 * The last test writes through VisibleErrors into a string buffer to see what would reach the
 * terminal.
 */
#include "cli/table.hpp"
#include "cli/visible_errors.hpp"

#include "testing/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace {

using stallwick::cli::TableRow;
using stallwick::cli::TextTable;

std::string printed(const std::vector<std::string>& header, const std::vector<TableRow>& rows)
{
    std::ostringstream out;
    stallwick::cli::print_table(out, header, rows);
    return out.str();
}

TEST(PrintTable, AlignsColumnsToTheWidestText)
{
    // "alpha" makes the first column five wide and two blanks separate columns, so the four
    // letters of "NODE" are followed by three blanks.
    EXPECT_EQ(printed({ "NODE", "STATUS" }, { { "alpha", "online" }, { "b", "offline" } }),
        "NODE   STATUS\n"
        "alpha  online\n"
        "b      offline\n");
}

TEST(PrintTable, TitleOrCellSetsTheWidth)
{
    // The long title widens its column; the long cell widens the header line too.
    EXPECT_EQ(printed({ "A-LONG-TITLE", "X", "Y" }, { { "a", "a-long-cell", "z" } }),
        "A-LONG-TITLE  X            Y\n"
        "a             a-long-cell  z\n");
}

TEST(PrintTable, EmptyListPrintsNoneUnderTheHeader)
{
    // With no rows the titles alone set the widths.
    EXPECT_EQ(printed({ "NODE", "STATUS" }, {}), "NODE  STATUS\n(none)\n");
    std::ostringstream out;
    stallwick::cli::print_table(out, TextTable { { "ID" }, {} });
    EXPECT_EQ(out.str(), "ID\n(none)\n");
}

TEST(PrintTable, LinesEndWithoutWhiteSpace)
{
    struct Case {
        const char* what;
        // May hold fewer cells than the header has titles.
        TableRow row;
        std::string line;
    };
    // The titles are four wide, so the second cell starts at offset 6 and the third at 12: "a" is
    // followed by three blanks of fill and two between columns.
    const Case cases[] = {
        { "empty last cells", { "a", "", "" }, "a" },
        { "only empty cells", { "", "", "" }, "" },
        { "blanks inside the last cell", { "a", "b", "c  " }, "a     b     c" },
        { "blanks inside the line stay", { "a b", "", "c" }, "a b         c" },
        { "tab and line break at the end are shown, not trimmed", { "a", "b", "c\t\n" }, "a     b     c\\t\\n" },
        { "Unicode spaces at the end", { "a", "b", "c\u00a0\u3000\u2003" }, "a     b     c" },
        { "fewer cells than titles", { "a" }, "a" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The escaped "c\t\n" is five characters, one wider than its title, yet the header line
        // stays the same because its own fill is trimmed as well.
        EXPECT_EQ(printed({ "AAAA", "BBBB", "CCCC" }, { c.row }), "AAAA  BBBB  CCCC\n" + c.line + "\n");
    }
}

// "été" sets a width of three, so "漢字" gets one blank of fill plus the two between columns.
// Counting bytes would make the column six wide.
TEST(PrintTable, CountsCharactersNotBytesNorDisplayColumns)
{
    // é is two bytes, 漢 three bytes and two display columns; each counts as one character.
    EXPECT_EQ(printed({ "N", "X" }, { { "été", "1" }, { "漢字", "2" }, { "ab", "3" } }),
        "N    X\n"
        "été  1\n"
        "漢字   2\n"
        "ab   3\n");
}

TEST(PrintTable, ControlCharactersAreShownAsEscapes)
{
    // Names and texts come from servers: none of their control characters may
    // reach the terminal, and the widths are those of what is shown.
    struct Case {
        const char* what;
        // A std::string rather than a pointer, so that the NUL case can keep its zero byte by
        // giving a length.
        std::string cell;
        std::string shown;
    };
    const Case cases[] = {
        { "clear screen", "web\x1b[2J", "web\\x1b[2J" },
        { "bell", "a\ab", "a\\x07b" },
        { "carriage return", "ok\rfake", "ok\\rfake" },
        { "line feed and tab", "p\nq\tr", "p\\nq\\tr" },
        { "NUL", std::string("a\0b", 3), "a\\x00b" },
        { "unit separator and DEL", "\x1f\x7f", "\\x1f\\x7f" },
        { "C1 CSI and NEL",
            "\xc2\x9b"
            "31m\xc2\x85",
            "\\u009b31m\\u0085" },
        { "a byte that is no UTF-8",
            "a\x9b"
            "b\xff",
            "a\\x9bb\\xff" },
        { "letters, backslashes and U+00A0 stay", "D:\\VMs\\\u00e9t\u00e9\u00a0x", "D:\\VMs\\\u00e9t\u00e9\u00a0x" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(stallwick::cli::visible_text(c.cell), c.shown);
    }
    // A row stays one line, and the columns line up on the escaped text.
    EXPECT_EQ(printed({ "NAME", "X" }, { { "web\x1b[2J", "1" }, { "a\nb", "2" }, { "\xc3\xa9\a", "3" } }),
        "NAME        X\n"
        "web\\x1b[2J  1\n"
        "a\\nb        2\n"
        "\xc3\xa9\\x07       3\n");
    // The print of one line shows the escapes too, filled to the width given.
    std::ostringstream out;
    // The escaped cell counts four characters, so one blank of fill and two between columns come
    // before "c".
    stallwick::cli::print_row(out, { 5, 1 }, { "a\nb", "c" });
    EXPECT_EQ(out.str(), "a\\nb   c\n");
}

TEST(PrintTable, ExtraCellsAreStillPrinted)
{
    // Columns without a title get a width too: "more" makes the second one four wide, so "m" is
    // followed by five blanks.
    EXPECT_EQ(printed({ "A" }, { { "a", "more", "x" }, { "bb", "m", "yy" } }),
        "A\n"
        "a   more  x\n"
        "bb  m     yy\n");
}

TEST(PrintRow, FillsJoinsAndTrims)
{
    std::ostringstream out;
    stallwick::cli::print_row(out, { 3, 5, 2 }, { "a", "bc", "d" });
    // A cell wider than its column is not cut, and a cell beyond the last width is printed without
    // fill.
    stallwick::cli::print_row(out, { 3, 5 }, { "abcdef", "x", "past the widths" });
    EXPECT_EQ(out.str(), "a    bc     d\nabcdef  x      past the widths\n");
}

TEST(CellFormats, TextOrDash)
{
    EXPECT_EQ(stallwick::cli::text_or_dash(std::nullopt), "-");
    // Only a missing value gives the dash; an empty text stays empty and blanks are kept.
    EXPECT_EQ(stallwick::cli::text_or_dash(std::string()), "");
    EXPECT_EQ(stallwick::cli::text_or_dash(std::string(" web 1 ")), " web 1 ");
}

TEST(CellFormats, NumberOrDash)
{
    EXPECT_EQ(stallwick::cli::number_or_dash(std::nullopt), "-");
    EXPECT_EQ(stallwick::cli::number_or_dash(0u), "0");
    EXPECT_EQ(stallwick::cli::number_or_dash(8u), "8");
    EXPECT_EQ(stallwick::cli::number_or_dash(4294967295u), "4294967295");
}

TEST(CellFormats, FormatDuration)
{
    struct Case {
        std::optional<std::uint64_t> seconds;
        std::string text;
    };
    // Two units are shown and the rest is dropped, not rounded: 5399 seconds are 1h 29m 59s and
    // print as "1h 29m". The pair changes at 3600 and at 86400 seconds.
    const Case cases[] = {
        { std::nullopt, "-" },
        { 0, "0m 0s" },
        { 59, "0m 59s" },
        { 3599, "59m 59s" },
        { 3600, "1h 0m" },
        { 5399, "1h 29m" },
        { 86399, "23h 59m" },
        { 86400, "1d 0h" },
        { 90061, "1d 1h" },
        { 172799, "1d 23h" },
        { 86400ull * 1000, "1000d 0h" },
        { std::numeric_limits<std::uint64_t>::max(), "213503982334601d 7h" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(stallwick::cli::format_duration(c.seconds), c.text);
    }
}

TEST(CellFormats, FormatLocalTimeFollowsTheZoneAndItsDaylightSaving)
{
    stallwick::testing::ScopedEnvironment environment;
    // In this notation -1 means one hour east of UTC. Summer time runs from the last Sunday in
    // March to the last Sunday in October, ending at 3 o'clock.
    environment.set("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        std::optional<std::int64_t> time;
        std::string text;
    };
    // Both changes fall at 01:00 UTC. In March one second leads from 01:59:59 to 03:00:00; in
    // October the hour from 02:00 comes twice. The two 64-bit extremes give the dash.
    const Case cases[] = {
        { std::nullopt, "-" },
        { 0, "1970-01-01 01:00:00" },
        { -1, "1970-01-01 00:59:59" },
        { 1719835200, "2024-07-01 14:00:00" }, // summer: two hours east
        { 1711846799, "2024-03-31 01:59:59" }, // the clocks go forward ...
        { 1711846800, "2024-03-31 03:00:00" },
        { 1729990799, "2024-10-27 02:59:59" }, // ... and back
        { 1729990800, "2024-10-27 02:00:00" },
        { std::numeric_limits<std::int64_t>::max(), "-" },
        { std::numeric_limits<std::int64_t>::min(), "-" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(stallwick::cli::format_local_time(c.time), c.text);
    }
}

TEST(CellFormats, FormatLocalTimeInUtc)
{
    stallwick::testing::ScopedEnvironment environment;
    environment.set("TZ", "UTC0");
    EXPECT_EQ(stallwick::cli::format_local_time(0), "1970-01-01 00:00:00");
    EXPECT_EQ(stallwick::cli::format_local_time(1700000000), "2023-11-14 22:13:20");
    // The first second after the year 9999, so the year takes five digits.
    EXPECT_EQ(stallwick::cli::format_local_time(253402300800), "10000-01-01 00:00:00");
}

} // namespace

namespace {

// Messages on standard error go out as table cells do, but each line keeps its line feed, and a
// character written in two pieces arrives whole.
TEST(VisibleErrors, EscapesControlCharactersAndKeepsLinesAndSplitCharacters)
{
    std::stringbuf target;
    {
        // The inner block ends the buffer's life before the target is read. Until then the two
        // bytes after "cut" could still be the start of a character; only at the end are they
        // known to be incomplete and shown as escapes.
        stallwick::cli::VisibleErrors errors(&target);
        std::ostream err(&errors);
        err << "stallwick-cli: denied \x1b]0;owned\x07\rhidden\n" << std::flush;
        // Each flush falls inside a character, so its first bytes have to be held back across the
        // flush instead of being escaped as invalid.
        err << "f\xc3" << std::flush << "\xa9r \xf0\x9f" << std::flush << "\x92\xa1\n" << std::flush;
        err << "cut \xe2\x82";
    }
    EXPECT_EQ(target.str(),
        "stallwick-cli: denied \\x1b]0;owned\\x07\\rhidden\n"
        "f\xc3\xa9r \xf0\x9f\x92\xa1\n"
        "cut \\xe2\\x82");
}

} // namespace
