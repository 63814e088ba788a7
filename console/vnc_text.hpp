#pragma once

// Texts that come from a VNC server: the greeting, reasons, the desktop name
// and clipboard text, turned into UTF-8 for the rest of the program.

#include <string>
#include <string_view>

namespace stallwick::console {

// Each byte taken as the Latin-1 character of that value.
std::string latin1_to_utf8(std::string_view bytes);

// A server's UTF-8 text made fit to be quoted in an end message: control
// characters that a terminal would act on (C0 but tab, DEL, C1) become
// blanks, and white space is trimmed from both ends.
std::string quoted_server_text(std::string_view text);

} // namespace stallwick::console
