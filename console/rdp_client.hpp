#pragma once

// The RDP console of a Hyper-V guest. This build has no RDP stack yet: the
// console ends at once, with an end text that says so.

#include "console/console_handle.hpp"

#include <string>
#include <string_view>

namespace stallwick::console {

struct RdpSettings {
    std::string server; // the host the client talks to
    std::string vm_id; // sent in the preconnection message to pick the guest's screen
    std::string user; // the Windows account of the host
    std::string password;
};

// The end text of an RDP console whose host refused the Windows account.
inline constexpr std::string_view k_rdp_account_refused = "the host did not accept that Windows account or password";
inline constexpr std::string_view k_rdp_unavailable = "RDP consoles are not available in this build.";

// Gives the handle at once; the console thread then sends only the closed
// event (k_rdp_unavailable) and closes the stream.
ConsoleHandle open_rdp_console(platform::TcpStream stream, RdpSettings settings, ViewMode view, ConsoleEvents events);

} // namespace stallwick::console
