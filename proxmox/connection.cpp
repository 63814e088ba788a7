#include "proxmox/connection.hpp"

#include "provider-api/try.hpp"
#include "proxmox/api_url.hpp"

namespace stallwick::proxmox {

using namespace provider;

namespace {

Result<void> check_settings(const ConnectionSettings& settings)
{
    if (const auto* token = std::get_if<ApiToken>(&settings.credentials))
        SW_TRY(check_api_token(token->text));
    SW_TRY(api_base_url(settings.host, settings.port));
    return {};
}

} // namespace

// The HTTPS providers are not part of this build yet: the settings are
// checked as they will be, and the connection then opens as unsupported.
Result<std::unique_ptr<Provider>> proxmox_ve_from_connection(const ConnectionSettings& settings)
{
    SW_TRY(check_settings(settings));
    return std::unexpected(ProviderError::unsupported("connecting to Proxmox VE"));
}

Result<std::unique_ptr<Provider>> backup_server_from_connection(const ConnectionSettings& settings)
{
    SW_TRY(check_settings(settings));
    return std::unexpected(ProviderError::unsupported("connecting to a Proxmox Backup Server"));
}

} // namespace stallwick::proxmox
