/*
 * Percent-encodes text byte by byte and builds form bodies from pairs encoded that way.
 */
#include "proxmox/url_encoding.hpp"

#include "platform/text.hpp"

namespace stallwick::proxmox {

namespace {

bool stays_unencoded(unsigned char c)
{
    return text::is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_';
}

} // namespace

std::string encode_component(std::string_view text)
{
    constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char raw : text) {
        // Unsigned, so that a byte above 0x7F gives a valid index after the shift: 0xC3 becomes
        // "%C3".
        const auto c = static_cast<unsigned char>(raw);
        if (stays_unencoded(c)) {
            out.push_back(raw);
            continue;
        }
        out.push_back('%');
        out.push_back(k_hex[c >> 4]);
        out.push_back(k_hex[c & 0x0F]);
    }
    return out;
}

std::string encode_form(const std::vector<FormField>& fields)
{
    std::string body;
    for (const auto& [name, value] : fields) {
        // Even an empty pair leaves a "=" in the body, so only the first pair goes without a
        // separator.
        if (!body.empty())
            body.push_back('&');
        // Encoding both sides keeps "&" and "=" as separators only: "a b" with "c&d" gives
        // "a%20b=c%26d".
        body += encode_component(name);
        body.push_back('=');
        body += encode_component(value);
    }
    return body;
}

} // namespace stallwick::proxmox
