/*
 * Fixes which texts are taken as sizes, words and whole numbers, and which values they give.
 * parse_size answers a refusal with an error that quotes the input, while the word and number
 * readers just return an empty optional. Many number cases sit in pairs on both sides of a limit,
 * where a missed overflow or a wrong comparison would show.
 */
#include "cli/values.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using stallwick::core::CoreErrorKind;
namespace cli = stallwick::cli;

TEST(ParseSize, ReadsNumbersAndUnitsAndRefusesTheRest)
{
    struct Case {
        std::string_view text;
        // Empty when the text must be refused.
        std::optional<std::uint64_t> bytes;
    };
    // The limits follow from 2^64 bytes: T is 2^40, so 16777216T, which is 2^24 times that, is the
    // first to overflow and 16777215T the last to fit. Leading zeros do not mean octal: "007M" is
    // 7 * 1048576 = 7340032.
    const Case cases[] = {
        { "8G", 8589934592ull },
        { "512M", 536870912ull },
        { "1g", 1073741824ull },
        { "+2K", 2048 },
        { "2k", 2048 },
        { "3t", 3298534883328ull },
        { "16", 16 },
        { "0", 0 },
        { "0T", 0 },
        { "007M", 7340032 },
        { " 8G\t\n", 8589934592ull },
        { "\u00a08G\u3000", 8589934592ull }, // no-break and ideographic spaces are white space too
        { "16777215T", 16777215ull << 40 },
        { "18446744073709551615", std::numeric_limits<std::uint64_t>::max() },
        { "17179869183G", 17179869183ull << 30 },
        { "18014398509481983K", 18014398509481983ull << 10 },
        { "16777216T", std::nullopt },
        { "17179869184G", std::nullopt },
        { "18446744073709551616", std::nullopt },
        { "99999999999999999999999", std::nullopt },
        { "", std::nullopt },
        { "   ", std::nullopt },
        { "G", std::nullopt },
        { "k", std::nullopt },
        { "8 G", std::nullopt },
        { "8GB", std::nullopt },
        { "8iB", std::nullopt },
        { "8B", std::nullopt },
        { "1.5G", std::nullopt },
        { "-1G", std::nullopt },
        { "-1", std::nullopt },
        { "0x10", std::nullopt },
        { "8P", std::nullopt },
        { "+", std::nullopt },
        { "-", std::nullopt },
        { "+G", std::nullopt },
        { "++1", std::nullopt },
        { "1,024", std::nullopt },
        { "\xff"
          "8G",
            std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = cli::parse_size(c.text);
        if (c.bytes) {
            ASSERT_TRUE(got) << got.error().display_text();
            EXPECT_EQ(*got, *c.bytes);
        } else {
            ASSERT_FALSE(got) << *got;
            EXPECT_EQ(got.error().kind, CoreErrorKind::config);
            // The message repeats the text untouched, so this also holds for blanks, tabs and the
            // byte that is no UTF-8.
            EXPECT_EQ(
                got.error().display_text(), "\"" + std::string(c.text) + "\" is not a size: write it like 8G or 512M");
        }
    }
}

TEST(ParseSize, QuotesTheTextAsGivenWithItsBlanks)
{
    // The outer blanks would be trimmed, but the one between number and unit is refused. The
    // message still shows all three.
    auto got = cli::parse_size(" 8 G ");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display_text(), "\" 8 G \" is not a size: write it like 8G or 512M");
}

TEST(WordSets, TakeOnlyTheExactNames)
{
    EXPECT_EQ(cli::read_output_format("table"), cli::OutputFormat::table);
    EXPECT_EQ(cli::read_output_format("json"), cli::OutputFormat::json);
    EXPECT_EQ(cli::read_on_off("on"), cli::OnOff::on);
    EXPECT_EQ(cli::read_on_off("off"), cli::OnOff::off);
    // Unlike sizes, words are not trimmed, and neither another case nor a beginning such as "tab"
    // is enough.
    for (std::string_view text : { "Json", "JSON", "yaml", "", " json", "json ", "tab" }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(cli::read_output_format(text));
    }
    for (std::string_view text : { "On", "ON", "OFF", "yes", "no", "1", "0", "true", "", "on " }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(cli::read_on_off(text));
    }
}

TEST(WordSets, NamesRoundTripInTheirOrder)
{
    // The names are looked up by the enumerator's number, so their order is part of the contract.
    EXPECT_EQ(cli::k_output_format_names[0], "table");
    EXPECT_EQ(cli::k_output_format_names[1], "json");
    EXPECT_EQ(cli::k_on_off_names[0], "on");
    EXPECT_EQ(cli::k_on_off_names[1], "off");
    for (auto format : { cli::OutputFormat::table, cli::OutputFormat::json })
        EXPECT_EQ(cli::read_output_format(cli::output_format_name(format)), format);
    for (auto state : { cli::OnOff::on, cli::OnOff::off })
        EXPECT_EQ(cli::read_on_off(cli::on_off_name(state)), state);
}

TEST(WholeNumbers, KeepToTheRangeOfTheirWidth)
{
    // Each reader gets the largest value of its width and then the next one, which must be refused
    // and not wrap around to 0.
    EXPECT_EQ(cli::read_u8("0"), 0);
    EXPECT_EQ(cli::read_u8("255"), 255);
    EXPECT_EQ(cli::read_u8("+7"), 7);
    EXPECT_FALSE(cli::read_u8("256"));
    EXPECT_FALSE(cli::read_u8("300"));
    EXPECT_EQ(cli::read_u16("65535"), 65535);
    EXPECT_FALSE(cli::read_u16("65536"));
    EXPECT_FALSE(cli::read_u16("70000"));
    EXPECT_EQ(cli::read_u32("4294967295"), 4294967295u);
    EXPECT_FALSE(cli::read_u32("4294967296"));
    EXPECT_EQ(cli::read_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(cli::read_u64("18446744073709551616"));
    EXPECT_EQ(cli::read_word("+5"), 5u);
    // Expects a std::size_t of 64 bits.
    EXPECT_EQ(cli::read_word("18446744073709551615"), std::numeric_limits<std::size_t>::max());
    EXPECT_FALSE(cli::read_word("18446744073709551616"));
    // The lowest value has a magnitude one above the highest, so it needs its own case in the
    // reader.
    EXPECT_EQ(cli::read_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(cli::read_i64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(cli::read_i64("-3"), -3);
    EXPECT_EQ(cli::read_i64("+12"), 12);
    EXPECT_FALSE(cli::read_i64("9223372036854775808"));
    EXPECT_FALSE(cli::read_i64("-9223372036854775809"));
}

TEST(WholeNumbers, RefuseEverythingButDigitsWithOneSign)
{
    // "-5" belongs here because the unsigned readers take no minus at all. The last entry holds
    // digits outside ASCII, which do not count as digits.
    for (std::string_view text :
        { "", "+", "-", "-5", "5.0", "1.5", "x", " 5", "5 ", "0x10", "1e3", "++5", "+-5", "5-", "١٢" }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(cli::read_u8(text));
        EXPECT_FALSE(cli::read_u16(text));
        EXPECT_FALSE(cli::read_u32(text));
        EXPECT_FALSE(cli::read_u64(text));
        EXPECT_FALSE(cli::read_word(text));
    }
    // One sign is allowed, so a second one is refused whichever it is.
    for (std::string_view text : { "", "+", "-", "--3", "-+3", "3.0", "x", " 3" }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(cli::read_i64(text));
    }
}

} // namespace
