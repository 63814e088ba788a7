/*
 * Converts between raw bytes and padded base64 with OpenSSL's block functions; decoding checks the
 * text's shape first and trims the padding's bytes afterwards.
 */
#include "platform/base64.hpp"

#include "platform/text.hpp"

#include <openssl/evp.h>

namespace stallwick::platform {

std::string base64_encode(std::string_view bytes)
{
    // Rounds up to whole groups: 4 bytes give 4 * (6 / 3) = 8 characters. EVP_EncodeBlock also
    // writes a closing NUL, which lands on the string's own terminator.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::optional<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    // EVP_DecodeBlock skips whitespace around the text, so strictness has to come from this loop.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alphabet = text::is_ascii_alnum(c) || c == '+' || c == '/';
        // A "=" second from the end needs another after it: "QQ==" and "QUI=" pass, "QQ=A" does
        // not.
        const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!alphabet && !padding)
            return std::nullopt;
    }
    std::string bytes(3 * (text.size() / 4), '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (written < 0)
        return std::nullopt;
    // EVP_DecodeBlock keeps the zero bytes that stand for the padding.
    std::size_t size = static_cast<std::size_t>(written);
    // "QQ==" decodes to 3 bytes, of which 1 is kept.
    if (text.ends_with("=="))
        size -= 2;
    else if (text.ends_with('='))
        size -= 1;
    bytes.resize(size);
    return bytes;
}

} // namespace stallwick::platform
