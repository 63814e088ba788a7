#pragma once

// The VNC console: an RFB client (versions 3.3, 3.7 and 3.8; no
// authentication or the standard VNC password) that keeps the desktop's
// picture (ZRLE, Hextile, CopyRect, RRE and Raw; size changes followed),
// publishes it to the console's handle, carries the owner's input to the
// server, and reports the desktop's name and size, each new picture, the
// bell and the server's clipboard text.

#include "console/console_handle.hpp"
#include "console/vnc_decoders.hpp"
#include "console/vnc_error.hpp"
#include "console/vnc_screen.hpp"
#include "console/vnc_text.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::console {

// The encodings asked for, in order of preference, before the two
// desktop-size pseudo-encodings that the handshake always adds.
inline const std::vector<std::int32_t> k_vnc_encodings { k_encoding_zrle, k_encoding_hextile, k_encoding_copy_rect,
    k_encoding_rre, k_encoding_raw, k_encoding_qemu_key_event };

struct VncOptions {
    std::vector<std::int32_t> encodings = k_vnc_encodings;
    // The read and write limit of the handshake and of every message once begun.
    std::chrono::milliseconds io_limit { 30'000 };
    // When set, the console counts there the picture rectangles it decodes.
    std::shared_ptr<VncRectCounts> rect_counts;
};

// The end text of a console whose server asked for a password it was not given.
inline constexpr std::string_view k_vnc_password_missing
    = "the console asked for a password again after the one it was given";

// Starts the VNC client on its console thread and gives the handle at once.
// `password` answers VNC authentication, once, when the server asks for it.
ConsoleHandle open_vnc_console(platform::TcpStream stream, std::optional<std::string> password, ViewMode view,
    ConsoleEvents events, VncOptions options = {});

// The minor version (3, 7 or 8 of RFB 3.x) this client answers a server's
// 12-byte greeting "RFB xxx.yyy\n" with, or, of kind other, the end text for
// one it cannot speak: "This is not a VNC server (no RFB greeting)." or "The
// VNC server speaks a protocol version this program does not know ({greeting})."
VncResult<int> choose_rfb_minor(std::string_view greeting);

} // namespace stallwick::console
