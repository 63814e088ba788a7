#include "console/console_clients.hpp"

#include "console/vnc_client.hpp"

namespace stallwick::console {

namespace {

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
        return open_rdp_console(std::move(stream), std::move(settings), view, std::move(events));
    }
};

} // namespace

const ConsoleClients& library_clients()
{
    static const LibraryClients clients;
    return clients;
}

} // namespace stallwick::console
