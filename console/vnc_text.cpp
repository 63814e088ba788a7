/*
 * Turns text bytes from a VNC server into strings the rest of the program can show, one character
 * at a time.
 */
#include "console/vnc_text.hpp"

#include "platform/text.hpp"

#include <array>
#include <cstdint>

namespace stallwick::console {

namespace {

bool is_terminal_control(std::uint32_t c)
{
    // Tab is let through; line feed (0x0A) and escape (0x1B) count as controls.
    return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F);
}

} // namespace

std::string latin1_to_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    // Going through unsigned char keeps byte 0xE9 at 233, where a signed char would widen to a
    // huge code point.
    for (char c : bytes)
        text::append_utf8(out, static_cast<unsigned char>(c));
    return out;
}

std::string quoted_server_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = text::decode_utf8(text, at);
        const std::size_t length = decoded ? decoded->length : decoded.error().length;
        if (decoded && is_terminal_control(decoded->value))
            out.push_back(' ');
        else
            out.append(text.substr(at, length));
        at += length;
    }
    return std::string(text::trim_unicode_space(out));
}

} // namespace stallwick::console
