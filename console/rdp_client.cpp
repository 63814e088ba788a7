#include "console/rdp_client.hpp"

namespace stallwick::console {

ConsoleHandle open_rdp_console(platform::TcpStream stream, RdpSettings settings, ViewMode view, ConsoleEvents events)
{
    // The settings are dropped unused, password included, until the RDP client exists.
    settings = {};
    auto client = [](ConsoleContext&) { return std::string(k_rdp_unavailable); };
    return start_console(std::move(stream), view, std::move(events), std::move(client));
}

} // namespace stallwick::console
