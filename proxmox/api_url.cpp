/*
 * Lets a host through only if its length and characters fit, then joins it with the port, so no
 * '/', '@' or '?' in it can shift the rest of the address.
 */
#include "proxmox/api_url.hpp"

#include "platform/text.hpp"

#include <fmt/format.h>

namespace stallwick::proxmox {

namespace {

bool is_host_character(char c)
{
    return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
}

} // namespace

std::expected<std::string, provider::ProviderError> api_base_url(std::string_view host, std::uint16_t port)
{
    bool usable = !host.empty() && host.size() <= 253;
    for (char c : host)
        usable = usable && is_host_character(c);
    if (!usable)
        return std::unexpected(
            provider::ProviderError::unreachable(fmt::format("\"{}\" is not a host name or address", host)));
    return fmt::format("https://{}:{}/api2/json", host, port);
}

} // namespace stallwick::proxmox
