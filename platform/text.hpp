#pragma once

// Plain text helpers every folder shares: reading UTF-8, white space, trimming and ASCII case.
//
// Well-formed UTF-8 is what Unicode allows: no overlong forms, no surrogates (U+D800 to U+DFFF),
// nothing above U+10FFFF, and no sequence cut short.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace stallwick::text {

// One character read from UTF-8: its code point and how many bytes (1 to 4) it took.
struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;
};

// Bytes that form no well-formed sequence. `length` (1 to 3) is how many of them could begin
// one before it breaks off: the piece one U+FFFD stands for in `utf8_lossy_pieces`.
struct Utf8Error {
    std::size_t length = 1;
};

// The character starting at byte `at` (which must lie inside `text`), or the error when the
// bytes there are not well-formed UTF-8.
std::expected<CodePoint, Utf8Error> decode_utf8(std::string_view text, std::size_t at);

// The character starting at `at`, or, where the bytes there are not well-formed, the one byte
// taken as the code point of its value (length 1).
CodePoint decode_utf8_or_byte(std::string_view text, std::size_t at);

// The length (1 to 4) of the well-formed sequence starting at `at`, or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// True when the whole text is well-formed UTF-8 (the empty text is).
bool is_valid_utf8(std::string_view text);

// The text with each byte that belongs to no well-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The text with each maximal piece that is not well-formed replaced by one U+FFFD
// (a cut sequence is one piece; a byte that can begin nothing is a piece of its own).
std::string utf8_lossy_pieces(std::string_view bytes);

// How many bytes at the end of `bytes` (0 to 3) begin a well-formed sequence that the end cuts
// short: what a reader of a stream keeps for the next read, so that `utf8_lossy` of each read
// with those bytes carried over gives what it gives of the whole stream at once.
std::size_t utf8_cut_short_length(std::string_view bytes);

// The text with every control character shown as an escape: tab, line feed and carriage
// return as \t, \n and \r, the other C0 characters and DEL as \xHH, the C1 characters
// (U+0080 to U+009F) as \uHHHH, and a byte that is no UTF-8 as \xHH (lower-case hex).
// Everything else, the backslash included, stays as it is: a host's text shown this way
// cannot move a terminal's cursor, retitle it or break a line.
std::string visible_text(std::string_view text);

// Appends the UTF-8 form of a code point (below U+110000, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

// The number of characters: each well-formed sequence counts one, and so does each other byte.
std::size_t code_point_count(std::string_view text);

// How many bytes the first `count` characters of `text` take, characters counted as
// `code_point_count` counts them: the whole size when the text has no more than `count`.
std::size_t bytes_of_first_code_points(std::string_view text, std::size_t count);

// How many bytes of `text` its first characters take that fit in `most` bytes, characters
// counted as `code_point_count` counts them: a well-formed sequence is never cut in two.
std::size_t bytes_fitting(std::string_view text, std::size_t most);

// The ASCII white space characters: space, tab, line feed, vertical tab, form feed, carriage return.
constexpr std::string_view k_ascii_space = " \t\n\v\f\r";

// True for one of `k_ascii_space`.
bool is_ascii_space(char c);

// True for a character of Unicode's White_Space property: U+0009 to U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_unicode_space(char32_t c);

// `text` without ASCII white space at either end.
std::string_view trim_ascii_space(std::string_view text);

// `text` without ASCII white space at its end.
std::string_view trim_end_ascii_space(std::string_view text);

// `text` without Unicode white space at either end. Only well-formed sequences are taken off;
// a byte that is not UTF-8 stops the trimming.
std::string_view trim_unicode_space(std::string_view text);

// `text` without Unicode white space at its end, as `trim_unicode_space` does it.
std::string_view trim_end_unicode_space(std::string_view text);

// ASCII letters and digits, byte by byte and whatever the locale: a byte outside A to Z, a to z
// and 0 to 9 (every byte of a longer UTF-8 sequence among them) is neither.
constexpr bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}
constexpr bool is_ascii_upper(char c)
{
    return c >= 'A' && c <= 'Z';
}
constexpr bool is_ascii_lower(char c)
{
    return c >= 'a' && c <= 'z';
}
constexpr bool is_ascii_letter(char c)
{
    return is_ascii_upper(c) || is_ascii_lower(c);
}
// A letter or a digit.
constexpr bool is_ascii_alnum(char c)
{
    return is_ascii_letter(c) || is_ascii_digit(c);
}
// 0 to 9, a to f or A to F.
constexpr bool is_ascii_hex_digit(char c)
{
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A to Z turned into a to z (ascii_to_lower) or the other way round; every other byte stays.
constexpr char ascii_to_lower(char c)
{
    return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_to_upper(char c)
{
    return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

// The text with A to Z turned into a to z; every other byte stays as it is.
std::string ascii_lower(std::string_view text);

// The text with a to z turned into A to Z; every other byte stays as it is.
std::string ascii_upper(std::string_view text);

// True when the two texts are the same once A to Z are taken for a to z.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// `bytes` bytes from the system's random source, written as lowercase hex digits (two a
// byte); none when the source fails.
std::optional<std::string> random_hex(std::size_t bytes);

} // namespace stallwick::text
