#pragma once

// VNC authentication: the server sends 16 random bytes, the client answers
// them encrypted with DES (two blocks, ECB) under a key made of the password.

#include <array>
#include <cstdint>
#include <string_view>

namespace stallwick::console {

using VncChallenge = std::array<std::uint8_t, 16>;

// The key is the password's first 8 bytes, padded with zeros, each byte with
// its bits in reverse order (the protocol's long-standing quirk).
std::array<std::uint8_t, 8> vnc_key(std::string_view password);
VncChallenge vnc_auth_response(std::string_view password, const VncChallenge& challenge);

} // namespace stallwick::console
