#pragma once

// The two console openers behind one seam, so that whoever opens consoles
// (the session) can be given scripted ones.

#include "console/console_handle.hpp"
#include "console/rdp_client.hpp"

#include <optional>
#include <string>

namespace stallwick::console {

class ConsoleClients {
public:
    virtual ~ConsoleClients() = default;
    virtual ConsoleHandle open_vnc(
        platform::TcpStream stream, std::optional<std::string> password, ViewMode view, ConsoleEvents events) const = 0;
    virtual ConsoleHandle open_rdp(
        platform::TcpStream stream, RdpSettings settings, ViewMode view, ConsoleEvents events) const = 0;
};

// open_vnc_console and open_rdp_console; lives for the whole program.
const ConsoleClients& library_clients();

} // namespace stallwick::console
