// The vncproxy answer's grant and the websocket target it opens, apart from the
// bridge itself so that they can be read without a network stack.

#include "proxmox/console_bridge.hpp"

#include "proxmox/json_members.hpp"
#include "proxmox/url_encoding.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace stallwick::proxmox {

using provider::ProviderError;

std::expected<ConsoleGrant, ProviderError> read_console_grant(const nlohmann::json& data)
{
    const auto refused = std::unexpected(ProviderError::bad_answer("no console port or ticket in the answer"));
    const nlohmann::json* port = find_member(data, "port");
    const nlohmann::json* ticket = find_member(data, "ticket");
    if (port == nullptr || ticket == nullptr || !ticket->is_string())
        return refused;
    std::optional<std::uint64_t> number;
    if (port->is_number_unsigned())
        number = port->get<std::uint64_t>();
    else if (port->is_string())
        number = parse_u64_text(port->get_ref<const std::string&>());
    if (!number || *number < 1 || *number > 65535)
        return refused;
    return ConsoleGrant { static_cast<std::uint16_t>(*number), ticket->get<std::string>() };
}

std::string console_target(std::string_view guest_path, const ConsoleGrant& grant)
{
    return fmt::format(
        "/api2/json{}/vncwebsocket?port={}&vncticket={}", guest_path, grant.port, encode_component(grant.ticket));
}

} // namespace stallwick::proxmox
