#pragma once

// The VNC console: a minimal RFB client (versions 3.3, 3.7 and 3.8; security
// None or VNC authentication) that keeps the desktop's picture (ZRLE,
// Hextile, CopyRect, RRE and Raw; size changes followed), publishes it to the
// console's handle, and reports the desktop's name and size, each new
// picture, the bell and the server's clipboard text.

#include "console/console_handle.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace stallwick::console {

// Starts the VNC client on its console thread and gives the handle at once.
// `password` answers VNC authentication when the server asks for it.
ConsoleHandle open_vnc_console(
    platform::TcpStream stream, std::optional<std::string> password, ViewMode view, ConsoleEvents events);

// The minor version (3, 7 or 8 of RFB 3.x) this client answers a server's
// 12-byte greeting "RFB xxx.yyy\n" with, or the end text for one it cannot speak.
std::expected<int, std::string> choose_rfb_minor(std::string_view greeting);

// A server's text as UTF-8: kept when it is valid UTF-8, otherwise read as
// Latin-1, the protocol's original character set.
std::string text_from_server(std::string_view bytes);

} // namespace stallwick::console
