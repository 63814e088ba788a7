#include "console/console_clients.hpp"

#include "console/vnc_client.hpp"

#include <cstdlib>
#include <string_view>

namespace stallwick::console {

namespace {

// Tests point RDP consoles at an ordinary RDP server, which wants the usual
// negotiation instead of a Hyper-V host's preconnection message and TLS at once.
RdpOptions rdp_options()
{
    const char* negotiation = std::getenv("STALLWICK_TEST_RDP_NEGOTIATION");
    if (negotiation != nullptr && std::string_view(negotiation) == "standard")
        return RdpOptions { RdpNegotiation::standard };
    return {};
}

class LibraryClients final : public ConsoleClients {
public:
    ConsoleHandle open_vnc(platform::TcpStream stream, std::optional<std::string> password, ViewMode view,
        ConsoleEvents events) const override
    {
        return open_vnc_console(std::move(stream), std::move(password), view, std::move(events));
    }
    ConsoleHandle open_rdp(
        platform::TcpStream stream, RdpSettings settings, ViewMode view, ConsoleEvents events) const override
    {
        return open_rdp_console(std::move(stream), std::move(settings), view, std::move(events), rdp_options());
    }
};

} // namespace

const ConsoleClients& library_clients()
{
    // Never destroyed: a task or a thread may still open a console while the program ends.
    static const auto* const clients = new LibraryClients;
    return *clients;
}

} // namespace stallwick::console
