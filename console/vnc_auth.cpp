// The only user of OpenSSL's low-level DES, which OpenSSL 3 marks deprecated;
// its EVP form would need the legacy provider loaded.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "console/vnc_auth.hpp"

#include <openssl/crypto.h>
#include <openssl/des.h>

namespace stallwick::console {

namespace {

std::uint8_t reverse_bits(std::uint8_t b)
{
    std::uint8_t out = 0;
    for (int i = 0; i < 8; ++i) {
        out = static_cast<std::uint8_t>((out << 1) | (b & 1));
        b = static_cast<std::uint8_t>(b >> 1);
    }
    return out;
}

} // namespace

std::array<std::uint8_t, 8> vnc_key(std::string_view password)
{
    std::array<std::uint8_t, 8> key {};
    for (std::size_t i = 0; i < key.size() && i < password.size(); ++i)
        key[i] = reverse_bits(static_cast<std::uint8_t>(password[i]));
    return key;
}

VncChallenge vnc_auth_response(std::string_view password, const VncChallenge& challenge)
{
    DES_cblock key;
    auto key_bytes = vnc_key(password);
    static_assert(sizeof key == sizeof key_bytes);
    for (std::size_t i = 0; i < key_bytes.size(); ++i)
        key[i] = key_bytes[i];
    DES_key_schedule schedule;
    // Unchecked: the key comes from a password and need not have odd parity.
    DES_set_key_unchecked(&key, &schedule);

    VncChallenge response {};
    for (std::size_t block = 0; block < 2; ++block) {
        DES_cblock in;
        DES_cblock out;
        for (std::size_t i = 0; i < 8; ++i)
            in[i] = challenge[block * 8 + i];
        DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
        for (std::size_t i = 0; i < 8; ++i)
            response[block * 8 + i] = out[i];
    }
    OPENSSL_cleanse(&schedule, sizeof schedule);
    OPENSSL_cleanse(&key, sizeof key);
    OPENSSL_cleanse(key_bytes.data(), key_bytes.size());
    return response;
}

} // namespace stallwick::console
