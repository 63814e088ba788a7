#pragma once

// The demo's small VNC server: RFB 3.8 without authentication, a fixed
// 640 x 400 picture in 32-bit true colour (bytes red, green, blue, 0) that
// reacts to key presses and left clicks, and clipboard text answered in
// upper case. One blocking thread per connection.

#include "mock/console_counts.hpp"
#include "platform/socket.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>

namespace stallwick::mock {

inline constexpr std::uint16_t k_screen_width = 640;
inline constexpr std::uint16_t k_screen_height = 400;
inline constexpr std::size_t k_frame_bytes = 16 + std::size_t { k_screen_width } * k_screen_height * 4;
inline constexpr std::uint32_t k_max_cut_text = 1u << 20;

struct Click {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};

// Serves one connection until the client closes it, sends a message the
// server does not know, or `stop` is requested (which also ends a write to a
// client that reads nothing); then closes the stream. Never throws.
void fake_vnc_server(
    std::string name, platform::TcpStream stream, std::shared_ptr<SharedConsoleCounts> counts, std::stop_token stop);

// Writes one full Raw framebuffer update (k_frame_bytes in one write).
std::expected<void, std::error_code> fake_vnc_frame(
    platform::TcpStream& stream, const SharedConsoleCounts& counts, std::optional<Click> click);

} // namespace stallwick::mock
