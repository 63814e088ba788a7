/*
 * Walks the text one UTF-8 sequence at a time and appends it to out between quotes, so out may
 * already hold other JSON.
 */
#include "core/json_string.hpp"

#include "platform/text.hpp"

#include <string>

namespace stallwick::core {

constexpr std::string_view k_replacement = "\xef\xbf\xbd"; // U+FFFD

void append_json_string(std::string& out, std::string_view text)
{
    constexpr char k_hex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t at = 0; at < text.size();) {
        auto byte = static_cast<unsigned char>(text[at]);
        auto length = text::utf8_sequence_length(text, at);
        if (length == 0) {
            // Stepping a single byte past bad input lets reading resume at the next good
            // character; two 0xff bytes in a row give two replacement characters.
            out += k_replacement;
            ++at;
            continue;
        }
        // Longer sequences are copied whole, as JSON requires escapes only for ASCII characters.
        if (length > 1) {
            out.append(text.substr(at, length));
            at += length;
            continue;
        }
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
