#pragma once

// The SHA-256 fingerprint of a server's certificate, as pinned with a connection.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stallwick::proxmox {

using Fingerprint = std::array<std::uint8_t, 32>;

// Reads 64 hexadecimal digits of either case; spaces, '-' and ':' anywhere are
// ignored. None for anything else.
std::optional<Fingerprint> parse_fingerprint(std::string_view text);

// "AB:01:..." — two upper-case hexadecimal digits per byte, joined by ':' (95 characters).
std::string format_fingerprint(const Fingerprint& bytes);

} // namespace stallwick::proxmox
