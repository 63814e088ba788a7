/*
 * Reads, writes, repairs, measures and trims UTF-8 text, and adds ASCII case helpers and random
 * hex digits. decode_utf8 is the strict reader the rest builds on: sequence_length judges the lead
 * byte and bounds the second, and the functions that walk a text step on by the length decoded.
 * Those that carry on past bad input step over at least one byte of it, so their loops end. The
 * trimming functions return views into the caller's text, which has to outlive them. Nothing here
 * keeps state between calls.
 */
#include "platform/text.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace stallwick::text {

namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD"; // U+FFFD

// The range the second byte of a sequence must lie in; the later ones are always 80 to BF.
// Narrowing it after E0, ED, F0 and F4 is what keeps out overlong forms, surrogates and
// values above U+10FFFF.
struct ByteRange {
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

// The length of the sequence `lead` begins (0 when it begins none) and its second byte's range.
std::size_t sequence_length(unsigned char lead, ByteRange& second)
{
    // Cleared first, so that a range left by an earlier call cannot leak into this one.
    second = {};
    if (lead < 0x80)
        return 1;
    // C0 and C1 fall through to 0, as they could only lead overlong forms: C1 BF would be U+007F.
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    // E0 9F BF would be U+07FF, which fits in two bytes, and ED A0 80 would be U+D800, the first
    // surrogate.
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0)
            second.low = 0xA0;
        if (lead == 0xED)
            second.high = 0x9F;
        return 3;
    }
    // F0 8F BF BF would be U+FFFF, which fits in three bytes, and F4 90 80 80 would be U+110000.
    // Leads from F5 up begin nothing.
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0)
            second.low = 0x90;
        if (lead == 0xF4)
            second.high = 0x8F;
        return 4;
    }
    return 0;
}

// What one U+FFFD stands for: each bad byte, or each maximal bad piece.
enum class ReplaceEach { byte, piece };

std::string replace_invalid(std::string_view bytes, ReplaceEach unit)
{
    std::string out;
    // Enough for well-formed input; a replacement takes three bytes, so bad input can make the
    // string grow past this.
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const auto decoded = decode_utf8(bytes, at);
        if (!decoded) {
            out += k_replacement;
            // For E2 82 followed by x the error's length is 2: stepping by bytes writes two
            // U+FFFD, stepping by pieces writes one. That length is at least 1, so both ways
            // advance.
            at += unit == ReplaceEach::byte ? 1 : decoded.error().length;
            continue;
        }
        out.append(bytes.substr(at, decoded->length));
        at += decoded->length;
    }
    return out;
}

} // namespace

// `at` must lie inside the text, as the first byte is read unchecked. An error carries the number
// of bytes that were still good before the break, or 1 for a byte that begins no sequence.
std::expected<CodePoint, Utf8Error> decode_utf8(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    ByteRange second;
    const std::size_t length = sequence_length(byte(0), second);
    if (length == 0)
        return std::unexpected(Utf8Error { 1 });
    if (length == 1)
        return CodePoint { byte(0), 1 };
    // The shift leaves the lead's payload bits: 1F for two bytes, 0F for three, 07 for four. E2 82
    // AC starts as 2, becomes 0x82 and ends as 0x20AC.
    char32_t value = byte(0) & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        // The end is tested before the byte is read, so a view that stops inside a sequence is
        // never read beyond.
        if (at + i >= text.size())
            return std::unexpected(Utf8Error { i });
        const ByteRange range = i == 1 ? second : ByteRange {};
        if (byte(i) < range.low || byte(i) > range.high)
            return std::unexpected(Utf8Error { i });
        value = value << 6 | (byte(i) & 0x3Fu);
    }
    return CodePoint { value, length };
}

// Value alone does not tell the two readings apart: a stray E9 and a proper C3 A9 both give 0xE9,
// with lengths 1 and 2.
CodePoint decode_utf8_or_byte(std::string_view text, std::size_t at)
{
    const auto decoded = decode_utf8(text, at);
    if (!decoded)
        return CodePoint { static_cast<unsigned char>(text[at]), 1 };
    return *decoded;
}

// 0 can stand for an error because a well-formed sequence has at least one byte. A loop that steps
// by this result has to turn 0 into 1, or it would stand still.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at)
{
    const auto decoded = decode_utf8(text, at);
    return decoded ? decoded->length : 0;
}

bool is_valid_utf8(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        // ASCII, most of nearly any text, needs no decoding.
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const auto decoded = decode_utf8(text, at);
        if (!decoded)
            return false;
        at += decoded->length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes)
{
    return replace_invalid(bytes, ReplaceEach::byte);
}

std::string utf8_lossy_pieces(std::string_view bytes)
{
    return replace_invalid(bytes, ReplaceEach::piece);
}

// The result cannot be turned back with certainty, since a backslash already in the text is not
// doubled.
std::string visible_text(std::string_view text)
{
    constexpr std::string_view hex = "0123456789abcdef";
    const auto append_escape = [&](std::string& out, std::string_view lead, unsigned value, int digits) {
        out += lead;
        // Takes four bits at a time from the top, keeping leading zeros: 0x85 in four digits comes
        // out as 0085.
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
            out.push_back(hex[(value >> shift) & 0xf]);
    };
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = decode_utf8(text, at);
        if (!decoded) {
            append_escape(shown, "\\x", static_cast<unsigned char>(text[at]), 2);
            ++at;
            continue;
        }
        const char32_t c = decoded->value;
        if (c == U'\t')
            shown += "\\t";
        else if (c == U'\n')
            shown += "\\n";
        else if (c == U'\r')
            shown += "\\r";
        else if (c < 0x20 || c == 0x7f)
            append_escape(shown, "\\x", static_cast<unsigned>(c), 2);
        else if (c >= 0x80 && c <= 0x9f)
            append_escape(shown, "\\u", static_cast<unsigned>(c), 4);
        else
            shown.append(text.substr(at, decoded->length));
        at += decoded->length;
    }
    return shown;
}

// Tells a reader of a stream how many bytes to hold back for the next piece. The longest sequence
// has four bytes, so a broken one has at most three.
std::size_t utf8_cut_short_length(std::string_view bytes)
{
    // The sequence's lead byte is the last byte that is no continuation byte (80 to BF).
    for (std::size_t length = 1; length <= 3 && length <= bytes.size(); ++length) {
        const std::size_t at = bytes.size() - length;
        const auto lead = static_cast<unsigned char>(bytes[at]);
        if (lead >= 0x80 && lead <= 0xBF)
            continue;
        ByteRange second;
        // Either the lead begins no sequence (0), or its sequence has all its bytes here; nothing
        // is waiting for more.
        if (sequence_length(lead, second) <= length)
            return 0;
        // Broken off at the end itself, not at a byte that no sequence may hold.
        const auto decoded = decode_utf8(bytes, at);
        // E2 82 fails after 2 bytes, all there are, so 2 is returned. E0 80 fails after 1 because
        // 80 is out of range after E0; more bytes could not mend it, so 0 is returned.
        return !decoded && decoded.error().length == length ? length : 0;
    }
    return 0;
}

std::size_t code_point_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) {
        const std::size_t length = utf8_sequence_length(text, at);
        // A bad byte counts as one and is stepped over alone, so the cut sequence E6 BC counts as
        // 2.
        at += length == 0 ? 1 : length;
    }
    return count;
}

// The caller must pass a scalar value, as `c` is not checked. The limits pick the shortest form,
// the one decode_utf8 accepts: 0x20AC gives E0|2, 80|02 and 80|2C, which is E2 82 AC.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::size_t bytes_of_first_code_points(std::string_view text, std::size_t count)
{
    std::size_t at = 0;
    // A count beyond the text's characters stops at its end, so the result can be handed to substr
    // as it is.
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
        const std::size_t length = utf8_sequence_length(text, at);
        at += length == 0 ? 1 : length;
    }
    return at;
}

std::size_t bytes_fitting(std::string_view text, std::size_t most)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = std::max<std::size_t>(utf8_sequence_length(text, at), 1);
        // `at` never passes `most`, so the subtraction cannot wrap. With a C3 A9 and room for 2,
        // one byte is left for a two-byte character, and the result is 1.
        if (length > most - at)
            break;
        at += length;
    }
    return at;
}

bool is_ascii_space(char c)
{
    return k_ascii_space.find(c) != std::string_view::npos;
}

bool is_unicode_space(char32_t c)
{
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680)
        return true;
    if (c >= 0x2000 && c <= 0x200A)
        return true;
    return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_ascii_space(std::string_view text)
{
    const auto first = text.find_first_not_of(k_ascii_space);
    // Text of nothing but space, or none, ends here; substr would throw if given npos.
    if (first == std::string_view::npos)
        return {};
    return trim_end_ascii_space(text.substr(first));
}

std::string_view trim_end_ascii_space(std::string_view text)
{
    const auto last = text.find_last_not_of(k_ascii_space);
    if (last == std::string_view::npos)
        return {};
    return text.substr(0, last + 1);
}

std::string_view trim_unicode_space(std::string_view text)
{
    while (!text.empty()) {
        const auto decoded = decode_utf8(text, 0);
        // A byte that is not UTF-8 counts as content and ends the trimming, as in the loop that
        // trims the end.
        if (!decoded || !is_unicode_space(decoded->value))
            break;
        text.remove_prefix(decoded->length);
    }
    return trim_end_unicode_space(text);
}

std::string_view trim_end_unicode_space(std::string_view text)
{
    while (!text.empty()) {
        // The last character starts at most 4 bytes back. The first length that reads as one
        // whole sequence ending here is it: a continuation byte cannot begin a sequence.
        std::optional<CodePoint> last;
        for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
            const auto decoded = decode_utf8(text, text.size() - length);
            // The length must match, not just the decoding: for a space followed by a stray 80,
            // length 2 decodes the space alone, and taking that would trim the wrong byte.
            if (decoded && decoded->length == length) {
                last = *decoded;
                break;
            }
        }
        if (!last || !is_unicode_space(last->value))
            break;
        text.remove_suffix(last->length);
    }
    return text;
}

std::string ascii_lower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        c = ascii_to_lower(c);
    return lower;
}

std::string ascii_upper(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper)
        c = ascii_to_upper(c);
    return upper;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Both sides are lowered, so only letters can meet: @ and ` differ by the same bit as A
        // and a, yet stay different.
        if (ascii_to_lower(a[i]) != ascii_to_lower(b[i]))
            return false;
    }
    return true;
}

// Gives nothing when the system yields no random bytes, so callers must check before use. Zero
// bytes asked for give an empty string without a system call.
std::optional<std::string> random_hex(std::size_t bytes)
{
    std::vector<unsigned char> drawn(bytes);
    std::size_t got = 0;
    while (got < drawn.size()) {
        // getrandom may deliver fewer bytes than asked for, or be interrupted by a signal; `got`
        // marks where the next call goes on.
        const auto n = ::getrandom(drawn.data() + got, drawn.size() - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 also gives up, since going round again without progress might never end.
        if (n <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    constexpr std::string_view k_digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * bytes);
    for (const unsigned char byte : drawn) {
        // The high half comes first, so 0xAF becomes "af".
        hex += k_digits[byte >> 4];
        hex += k_digits[byte & 0xF];
    }
    return hex;
}

} // namespace stallwick::text
