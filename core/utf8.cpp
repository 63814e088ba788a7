/*
 * Walks text one UTF-8 sequence at a time to check it, repair it or write it as a JSON string. The
 * three walkers share one decoder, which gives the length of the sequence at a position or 0; on 0
 * the check fails, while the other two write U+FFFD and move on by one byte.
 */
#include "core/utf8.hpp"

#include <string>

namespace stallwick::core {

// `at` must be below text.size(), since the lead byte is read without a check.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // The range the second byte must fall in excludes overlong forms,
    // surrogates and values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    // 0x80 to 0xbf only continue a sequence, 0xc0 and 0xc1 could only start overlong forms, and
    // above 0xf4 lie values past U+10FFFF; these leads all end in the 0 below.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // After 0xe0 the second byte starts at 0xa0, as e0 a0 80 is U+0800, the first value
        // needing three bytes. After 0xed it stops at 0x9f, as ed a0 80 would be the surrogate
        // U+D800.
        if (lead == 0xe0)
            low = 0xa0;
        if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    // Must come before the later bytes are read: a sequence cut off by the end of the text is not
    // one.
    if (at + length > text.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf)
            return 0;
    }
    return length;
}

bool is_valid_utf8(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        auto length = utf8_sequence_length(text, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto length = utf8_sequence_length(text, at);
        // A cut-off e2 82 gives two U+FFFD, one per byte, so the result can outgrow the reserved
        // size.
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            at += 1;
            continue;
        }
        out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

constexpr std::string_view k_replacement = "\xef\xbf\xbd"; // U+FFFD

void append_json_string(std::string& out, std::string_view text)
{
    constexpr char k_hex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t at = 0; at < text.size();) {
        auto byte = static_cast<unsigned char>(text[at]);
        auto length = utf8_sequence_length(text, at);
        if (length == 0) {
            out += k_replacement;
            ++at;
            continue;
        }
        if (length > 1) {
            out.append(text.substr(at, length));
            at += length;
            continue;
        }
        // From here on the byte is ASCII.
        ++at;
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out.push_back(k_hex[byte >> 4]);
                out.push_back(k_hex[byte & 0x0f]);
            } else {
                out.push_back(static_cast<char>(byte));
            }
        }
    }
    out.push_back('"');
}

} // namespace stallwick::core
