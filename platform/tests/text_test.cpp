#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace stallwick::text;
using namespace std::string_view_literals;

constexpr std::string_view k_fffd = "\xEF\xBF\xBD";

TEST(DecodeUtf8, ReadsEachFormAndRefusesWhatUnicodeDoesNotAllow)
{
    struct Case {
        std::string_view bytes;
        std::optional<char32_t> value; // none: not well-formed
        std::size_t length; // of the character, or of the piece that breaks off
    };
    const Case cases[] = {
        { "A", U'A', 1 },
        { "\0"sv, 0, 1 },
        { "\x7F", 0x7F, 1 },
        { "\xC2\x80", 0x80, 2 }, // lowest two-byte form
        { "\xDF\xBF", 0x7FF, 2 },
        { "\xC0\x80", std::nullopt, 1 }, // overlong U+0000
        { "\xC1\xBF", std::nullopt, 1 }, // overlong U+007F
        { "\xE0\xA0\x80", 0x800, 3 },
        { "\xE0\x9F\xBF", std::nullopt, 1 }, // overlong U+07FF
        { "\xED\x9F\xBF", 0xD7FF, 3 }, // last before the surrogates
        { "\xED\xA0\x80", std::nullopt, 1 }, // first surrogate
        { "\xED\xBF\xBF", std::nullopt, 1 }, // last surrogate
        { "\xEE\x80\x80", 0xE000, 3 },
        { "\xEF\xBF\xBF", 0xFFFF, 3 },
        { "\xF0\x90\x80\x80", 0x10000, 4 },
        { "\xF0\x8F\xBF\xBF", std::nullopt, 1 }, // overlong U+FFFF
        { "\xF4\x8F\xBF\xBF", 0x10FFFF, 4 }, // the highest code point
        { "\xF4\x90\x80\x80", std::nullopt, 1 }, // U+110000
        { "\xF5\x80\x80\x80", std::nullopt, 1 },
        { "\x80", std::nullopt, 1 }, // a continuation byte on its own
        { "\xBF", std::nullopt, 1 },
        { "\xFE", std::nullopt, 1 },
        { "\xFF", std::nullopt, 1 },
        { "\xC3", std::nullopt, 1 }, // cut short by the end of the text
        { "\xE2\x82", std::nullopt, 2 },
        { "\xF0\x9F\x98", std::nullopt, 3 },
        { "\xC3x", std::nullopt, 1 }, // broken off by a byte that is no continuation
        { "\xE2\x82x", std::nullopt, 2 },
        { "\xE2x\x82", std::nullopt, 1 },
        { "\xF0\x9F\x98x", std::nullopt, 3 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        const auto decoded = decode_utf8(c.bytes, 0);
        if (c.value) {
            ASSERT_TRUE(decoded) << decoded.error().length;
            EXPECT_EQ(decoded->value, *c.value);
            EXPECT_EQ(decoded->length, c.length);
            EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.length);
        } else {
            ASSERT_FALSE(decoded) << static_cast<std::uint32_t>(decoded->value);
            EXPECT_EQ(decoded.error().length, c.length);
            EXPECT_EQ(utf8_sequence_length(c.bytes, 0), 0u);
        }
        EXPECT_EQ(is_valid_utf8(c.bytes), c.value && c.length == c.bytes.size());
    }
}

TEST(DecodeUtf8, ReadsAtAPositionAndStopsAtTheTextsEnd)
{
    const std::string_view text = "a\xC3\xA9z";
    const auto e_acute = decode_utf8(text, 1);
    ASSERT_TRUE(e_acute);
    EXPECT_EQ(e_acute->value, 0xE9u);
    EXPECT_EQ(e_acute->length, 2u);
    // The view ends inside the sequence, though the bytes behind it would complete it.
    const auto cut = decode_utf8(text.substr(0, 2), 1);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().length, 1u);
    // The lenient reading takes a byte that is not UTF-8 as the code point of its value.
    const auto lenient = decode_utf8_or_byte("\xC3(", 0);
    EXPECT_EQ(lenient.value, 0xC3u);
    EXPECT_EQ(lenient.length, 1u);
    EXPECT_EQ(decode_utf8_or_byte(text, 1).value, 0xE9u);
    EXPECT_EQ(decode_utf8_or_byte(text, 1).length, 2u);
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("plain caf\xC3"));
}

TEST(Utf8Lossy, ReplacesEachBadByteOrEachBadPiece)
{
    const std::string r(k_fffd);
    struct Case {
        std::string_view bytes;
        std::string each_byte; // utf8_lossy
        std::string each_piece; // utf8_lossy_pieces
    };
    const Case cases[] = {
        { "", "", "" },
        { "plain caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "plain caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
            "plain caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80" },
        { "a\xFF"
          "b",
            "a" + r + "b", "a" + r + "b" },
        { "caf\xE9", "caf" + r, "caf" + r }, // a lone Latin-1 byte
        { "\xC3", r, r },
        { "\xE2\x82", r + r, r }, // cut short: two bytes, one piece
        { "ab\xE2\x82", "ab" + r + r, "ab" + r },
        { "\xE2\x82x", r + r + "x", r + "x" },
        { "\xF0\x9F\x98", r + r + r, r },
        { "\xC0\xAF", r + r, r + r }, // overlong: no byte begins a piece of another
        { "\xC0\x80", r + r, r + r },
        { "\xED\xA0\x80", r + r + r, r + r + r }, // surrogate
        { "\xF4\x90\x80\x80", r + r + r + r, r + r + r + r }, // above U+10FFFF
        { "\x80\x80", r + r, r + r },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(utf8_lossy(c.bytes), c.each_byte);
        EXPECT_EQ(utf8_lossy_pieces(c.bytes), c.each_piece);
    }
}

TEST(Utf8CutShortLength, CountsOnlyACharacterTheEndBreaksOff)
{
    const struct {
        std::string_view bytes;
        std::size_t cut;
    } cases[] = {
        { "", 0 },
        { "abc", 0 },
        { "caf\xC3\xA9", 0 },
        { "\xF0\x9F\x98\x80", 0 },
        { "caf\xC3", 1 },
        { "\xE2", 1 },
        { "a\xE2\x82", 2 },
        { "\xF0", 1 },
        { "\xF0\x9F", 2 },
        { "a\xF0\x9F\x98", 3 },
        // Bytes that no sequence holds are no character cut short.
        { "\xFF", 0 },
        { "\x80", 0 },
        { "a\xC3\xA9\xA9", 0 },
        { "\xC0", 0 },
        { "\xE0\x80", 0 },
        { "\xED\xA0", 0 },
        { "\xF4\x90", 0 },
        { "\xF5", 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(utf8_cut_short_length(c.bytes), c.cut);
    }
    // A stream read in pieces, each cut short character carried over, reads as the whole.
    const std::string stream = "f\xC3\xBCr \xE2\x82\xAC \xF0\x9F\x98\x80 \xFF\xE2\x82x \xF0\x9F";
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        std::string carried = stream.substr(0, split);
        const std::size_t cut = utf8_cut_short_length(carried);
        std::string read = utf8_lossy(std::string_view(carried).substr(0, carried.size() - cut));
        read += utf8_lossy(carried.substr(carried.size() - cut) + stream.substr(split));
        EXPECT_EQ(read, utf8_lossy(stream)) << split;
    }
}

TEST(CodePointCount, CountsScalarValuesAndStrayBytesAsOne)
{
    struct Case {
        std::string_view text;
        std::size_t count;
    };
    // An emoji is four bytes; a byte that starts no sequence, and each byte of a cut one, count one each.
    const Case cases[] = {
        { "", 0 },
        { "abc", 3 },
        { "\xC3\xA9", 1 },
        { "\xE6\xBC\xA2\xE5\xAD\x97", 2 },
        { "\xF0\x9F\x98\x80", 1 },
        { "a\xFF"
          "b",
            3 },
        { "\xE6\xBC", 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(code_point_count(c.text), c.count);
    }
}

TEST(AppendUtf8, WritesWhatDecodeUtf8ReadsBack)
{
    struct Case {
        char32_t code_point;
        std::string_view bytes;
    };
    const Case cases[]
        = { { U'A', "A" }, { 0x7F, "\x7f" }, { 0xE9, "\xc3\xa9" }, { 0x7FF, "\xdf\xbf" }, { 0x20AC, "\xe2\x82\xac" },
              { 0xFFFD, "\xef\xbf\xbd" }, { 0x1F600, "\xf0\x9f\x98\x80" }, { 0x10FFFF, "\xf4\x8f\xbf\xbf" } };
    for (const auto& c : cases) {
        std::string out = "x";
        append_utf8(out, c.code_point);
        EXPECT_EQ(out.substr(1), c.bytes) << std::hex << static_cast<std::uint32_t>(c.code_point);
        const auto read = decode_utf8(out, 1);
        ASSERT_TRUE(read);
        EXPECT_EQ(static_cast<std::uint32_t>(read->value), static_cast<std::uint32_t>(c.code_point));
    }
}

TEST(BytesOfFirstCodePoints, EndsOnACharactersEndAndCountsStrayBytesAsOne)
{
    struct Case {
        std::string_view text;
        std::size_t count;
        std::size_t bytes;
    };
    const Case cases[] = {
        { "", 0, 0 },
        { "", 3, 0 },
        { "abc", 0, 0 },
        { "abc", 2, 2 },
        { "abc", 3, 3 },
        { "abc", 4, 3 },
        { "\xC3\xA9x", 1, 2 },
        { "\xE6\xBC\xA2\xE5\xAD\x97", 1, 3 },
        { "\xF0\x9F\x98\x80"
          "a",
            1, 4 },
        { "a\xFF"
          "b",
            2, 2 },
        { "\xE6\xBC", 1, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " " + std::to_string(c.count));
        EXPECT_EQ(bytes_of_first_code_points(c.text, c.count), c.bytes);
    }
}

TEST(BytesFitting, NeverCutsACharacterInTwo)
{
    struct Case {
        std::string_view text;
        std::size_t most;
        std::size_t bytes;
    };
    const Case cases[] = {
        { "", 0, 0 },
        { "", 5, 0 },
        { "abc", 0, 0 },
        { "abc", 2, 2 },
        { "abc", 9, 3 },
        { "a\xC3\xA9", 2, 1 },
        { "a\xC3\xA9", 3, 3 },
        { "\xE6\xBC\xA2\xE5\xAD\x97", 5, 3 },
        { "\xF0\x9F\x98\x80", 3, 0 },
        { "a\xFF"
          "b",
            2, 2 },
        { "\xE6\xBC", 1, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " " + std::to_string(c.most));
        EXPECT_EQ(bytes_fitting(c.text, c.most), c.bytes);
    }
}

TEST(UnicodeSpace, HoldsTheWhiteSpacePropertyAndNothingNextToIt)
{
    const char32_t members[] = { 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
        0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000 };
    for (char32_t c : members)
        EXPECT_TRUE(is_unicode_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    // Neighbours of each member, and look-alikes outside the property: zero-width space, word
    // joiner, the Mongolian vowel separator (dropped from it), the byte order mark.
    const char32_t others[] = { 0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x167F, 0x1681, 0x1FFF, 0x200B,
        0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x180E, 0x2FFF, 0x3001, 0xFEFF, U'a' };
    for (char32_t c : others)
        EXPECT_FALSE(is_unicode_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(AsciiSpace, HoldsTheSixCharactersOnly)
{
    for (char c : " \t\n\v\f\r"sv)
        EXPECT_TRUE(is_ascii_space(c)) << static_cast<int>(c);
    for (char c : "\0\x08\x0E\x1C\x1F!a\x85\xA0"sv)
        EXPECT_FALSE(is_ascii_space(c)) << static_cast<int>(c);
}

TEST(Trim, TakesOffAsciiOrUnicodeWhiteSpace)
{
    struct Case {
        std::string_view text;
        std::string_view ascii; // trim_ascii_space
        std::string_view ascii_end; // trim_end_ascii_space
        std::string_view unicode; // trim_unicode_space
        std::string_view unicode_end; // trim_end_unicode_space
    };
    const Case cases[] = {
        { "", "", "", "", "" },
        { "a", "a", "a", "a", "a" },
        { "  a b  ", "a b", "  a b", "a b", "  a b" },
        { "\t\r\n\v\fa\f\v\n\r\t", "a", "\t\r\n\v\fa", "a", "\t\r\n\v\fa" },
        { " \t\r\n ", "", "", "", "" },
        // No-break space and ideographic space are white space to Unicode only.
        { "\xC2\xA0"
          "a\xE3\x80\x80",
            "\xC2\xA0"
            "a\xE3\x80\x80",
            "\xC2\xA0"
            "a\xE3\x80\x80",
            "a",
            "\xC2\xA0"
            "a" },
        // Line separator, thin space, next line.
        { "\xE2\x80\xA8"
          "a\xE2\x80\x89\xC2\x85",
            "\xE2\x80\xA8"
            "a\xE2\x80\x89\xC2\x85",
            "\xE2\x80\xA8"
            "a\xE2\x80\x89\xC2\x85",
            "a",
            "\xE2\x80\xA8"
            "a" },
        { " \xC2\xA0 ", "\xC2\xA0", " \xC2\xA0", "", "" },
        { " busy \xE2\x80\x83\n", "busy \xE2\x80\x83", " busy \xE2\x80\x83", "busy", " busy" },
        { "a\xC3\xA9", "a\xC3\xA9", "a\xC3\xA9", "a\xC3\xA9", "a\xC3\xA9" }, // no space at all
        // A zero-width space is no white space.
        { "\xE2\x80\x8B"
          "a\xE2\x80\x8B",
            "\xE2\x80\x8B"
            "a\xE2\x80\x8B",
            "\xE2\x80\x8B"
            "a\xE2\x80\x8B",
            "\xE2\x80\x8B"
            "a\xE2\x80\x8B",
            "\xE2\x80\x8B"
            "a\xE2\x80\x8B" },
        // Bytes that are not UTF-8 stop the Unicode trimming; ASCII trimming passes them by.
        { " \xFF a \xFF ", "\xFF a \xFF", " \xFF a \xFF", "\xFF a \xFF", " \xFF a \xFF" },
        { "a \xE2\x80", "a \xE2\x80", "a \xE2\x80", "a \xE2\x80", "a \xE2\x80" }, // a cut sequence
        { "a \x80 ", "a \x80", "a \x80", "a \x80", "a \x80" }, // a stray continuation byte
        // The last byte of U+2028 is no space of its own.
        { "a\xA8 ", "a\xA8", "a\xA8", "a\xA8", "a\xA8" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(trim_ascii_space(c.text), c.ascii);
        EXPECT_EQ(trim_end_ascii_space(c.text), c.ascii_end);
        EXPECT_EQ(trim_unicode_space(c.text), c.unicode);
        EXPECT_EQ(trim_end_unicode_space(c.text), c.unicode_end);
    }
}

TEST(AsciiLower, LowersAToZAndLeavesEveryOtherByte)
{
    struct Case {
        std::string_view text;
        std::string_view lower;
    };
    const Case cases[] = {
        { "", "" }, { "ABC xyz", "abc xyz" }, { "Web-01.ISO", "web-01.iso" },
        { "@[`{", "@[`{" }, // the neighbours of A-Z and a-z
        { "\xC3\x89"
          "COLE",
            "\xC3\x89"
            "cole" }, // É stays as it is
        { "\xC1\xDA", "\xC1\xDA" }, // 'A' and 'Z' with the high bit set
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ascii_lower(c.text), c.lower);
    }
}

TEST(AsciiUpper, RaisesAToZAndLeavesEveryOtherByte)
{
    struct Case {
        std::string_view text;
        std::string_view upper;
    };
    const Case cases[] = {
        { "", "" }, { "abc XYZ", "ABC XYZ" }, { "web-01.iso", "WEB-01.ISO" },
        { "@[`{", "@[`{" }, // the neighbours of A-Z and a-z
        { "\xC3\xA9"
          "cole",
            "\xC3\xA9"
            "COLE" }, // é stays as it is
        { "\xE1\xFA", "\xE1\xFA" }, // 'a' and 'z' with the high bit set
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ascii_upper(c.text), c.upper);
    }
}

// Every byte, against the characters each class is written out as.
TEST(AsciiClasses, HoldTheirCharactersAndNoOtherByte)
{
    constexpr std::string_view k_upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    constexpr std::string_view k_lower = "abcdefghijklmnopqrstuvwxyz";
    constexpr std::string_view k_digits = "0123456789";
    constexpr std::string_view k_hex = "0123456789abcdefABCDEF";
    auto in = [](std::string_view set, char c) { return set.find(c) != std::string_view::npos; };
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        SCOPED_TRACE(byte);
        EXPECT_EQ(is_ascii_upper(c), in(k_upper, c));
        EXPECT_EQ(is_ascii_lower(c), in(k_lower, c));
        EXPECT_EQ(is_ascii_letter(c), in(k_upper, c) || in(k_lower, c));
        EXPECT_EQ(is_ascii_digit(c), in(k_digits, c));
        EXPECT_EQ(is_ascii_alnum(c), in(k_upper, c) || in(k_lower, c) || in(k_digits, c));
        EXPECT_EQ(is_ascii_hex_digit(c), in(k_hex, c));
        const auto upper_at = k_upper.find(c);
        const auto lower_at = k_lower.find(c);
        EXPECT_EQ(ascii_to_lower(c), upper_at != std::string_view::npos ? k_lower[upper_at] : c);
        EXPECT_EQ(ascii_to_upper(c), lower_at != std::string_view::npos ? k_upper[lower_at] : c);
    }
}

TEST(EqualsIgnoringAsciiCase, TakesAToZForAToZOnly)
{
    struct Case {
        std::string_view a;
        std::string_view b;
        bool same;
    };
    const Case cases[] = {
        { "", "", true },
        { "Content-Type", "content-TYPE", true },
        { "abc", "abcd", false },
        { "@", "`", false }, // a bit apart, as 'A' and 'a' are, but no letters
        { "[", "{", false },
        { "\xC3\x89", "\xC3\xA9", false }, // É and é are not ASCII
        { "a\0b"sv, "A\0B"sv, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.a)) + " " + testing::PrintToString(std::string(c.b)));
        EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.same);
        EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.same);
    }
}

TEST(RandomHex, TwoHexDigitsAByteAndNoTwoDrawsAlike)
{
    const auto first = random_hex(16);
    const auto second = random_hex(16);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 32u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
    EXPECT_NE(*first, *second);
    EXPECT_EQ(random_hex(0), std::string());
}

} // namespace
