#include "console/vnc_text.hpp"

#include <array>
#include <cstdint>

namespace stallwick::console {

namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

struct ByteRange {
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

// The length of a UTF-8 sequence that starts with `lead` and the range its
// second byte must lie in (the later ones are always 80..BF); 0 for a byte
// that starts no sequence.
std::size_t sequence_length(unsigned char lead, ByteRange& second)
{
    second = {};
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0)
            second.low = 0xA0; // overlong below U+0800
        if (lead == 0xED)
            second.high = 0x9F; // surrogates
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0)
            second.low = 0x90; // overlong below U+10000
        if (lead == 0xF4)
            second.high = 0x8F; // above U+10FFFF
        return 4;
    }
    return 0;
}

// How many bytes at the front of `s` form a valid sequence (valid), or the
// maximal start of one that breaks off (not valid, at least 1).
std::size_t next_piece(std::string_view s, bool& valid)
{
    const auto lead = static_cast<unsigned char>(s[0]);
    ByteRange second;
    const std::size_t length = sequence_length(lead, second);
    valid = false;
    if (length == 0)
        return 1;
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= s.size())
            return i;
        const auto b = static_cast<unsigned char>(s[i]);
        const ByteRange range = i == 1 ? second : ByteRange {};
        if (b < range.low || b > range.high)
            return i;
    }
    valid = true;
    return length;
}

void put_code_point(std::string& out, std::uint32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        return;
    }
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

// The code point of the valid sequence at the front of `s`.
std::uint32_t decode(std::string_view s, std::size_t length)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (length == 1)
        return byte(0);
    std::uint32_t c = byte(0) & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i)
        c = c << 6 | (byte(i) & 0x3Fu);
    return c;
}

bool is_white_space(std::uint32_t c)
{
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680)
        return true;
    if ((c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000)
        return true;
    return false;
}

bool is_terminal_control(std::uint32_t c)
{
    return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F);
}

} // namespace

std::string text_from_server(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        bool valid = false;
        const std::size_t piece = next_piece(bytes, valid);
        if (valid)
            out.append(bytes.substr(0, piece));
        else
            out.append(k_replacement);
        bytes.remove_prefix(piece);
    }
    return out;
}

std::string latin1_to_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes)
        put_code_point(out, static_cast<unsigned char>(c));
    return out;
}

std::string_view trim_white_space(std::string_view text)
{
    // Walks valid UTF-8 only; text_from_server has made every text so.
    while (!text.empty()) {
        bool valid = false;
        const std::size_t piece = next_piece(text, valid);
        if (!valid || !is_white_space(decode(text, piece)))
            break;
        text.remove_prefix(piece);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        bool valid = false;
        const std::size_t piece = next_piece(text.substr(start), valid);
        if (!valid || start + piece != text.size() || !is_white_space(decode(text.substr(start), piece)))
            break;
        text.remove_suffix(piece);
    }
    return text;
}

std::string quoted_server_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        bool valid = false;
        const std::size_t piece = next_piece(text, valid);
        if (valid && is_terminal_control(decode(text, piece)))
            out.push_back(' ');
        else
            out.append(text.substr(0, piece));
        text.remove_prefix(piece);
    }
    return std::string(trim_white_space(out));
}

} // namespace stallwick::console
