/*
 * Turns a certificate fingerprint from text into 32 bytes and back, so that differently written
 * forms of one fingerprint compare equal once parsed.
 */
#include "proxmox/fingerprint.hpp"

namespace stallwick::proxmox {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Marks a character that is no hexadecimal digit; parse_fingerprint then refuses the whole
    // text.
    return -1;
}

} // namespace

std::optional<Fingerprint> parse_fingerprint(std::string_view text)
{
    std::string digits;
    for (char c : text) {
        if (c != ' ' && c != '-' && c != ':')
            digits.push_back(c);
    }
    Fingerprint bytes {};
    // Exactly 64 digits must remain, which also keeps the indexing below in range.
    if (digits.size() != bytes.size() * 2)
        return std::nullopt;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        int high = hex_value(digits[2 * i]);
        int low = hex_value(digits[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // "Ab" gives 10 * 16 + 11 = 171.
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bytes;
}

std::string format_fingerprint(const Fingerprint& bytes)
{
    constexpr char k_digits[] = "0123456789ABCDEF";
    std::string text;
    // 32 * 3 - 1 = 95, as the first byte has no ':' before it.
    text.reserve(bytes.size() * 3 - 1);
    for (std::uint8_t byte : bytes) {
        if (!text.empty())
            text.push_back(':');
        text.push_back(k_digits[byte >> 4]);
        text.push_back(k_digits[byte & 0x0f]);
    }
    return text;
}

} // namespace stallwick::proxmox
