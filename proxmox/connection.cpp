#include "proxmox/connection.hpp"

#include "provider-api/try.hpp"
#include "proxmox/api_url.hpp"
#include "proxmox/pve_provider.hpp"

namespace stallwick::proxmox {

using namespace provider;

namespace {

// In the order the client checks them when it is made.
Result<void> check_settings(const ConnectionSettings& settings)
{
    SW_TRY(api_base_url(settings.host, settings.port));
    if (const auto* token = std::get_if<ApiToken>(&settings.credentials))
        SW_TRY(check_api_token(token->text));
    return {};
}

} // namespace

Result<std::unique_ptr<Provider>> proxmox_ve_from_connection(const ConnectionSettings& settings)
{
    auto client = SW_TRY(ProxmoxClient::create(
        settings.host, settings.port, settings.credentials, settings.pin, ApiFlavour::proxmox_ve));
    return std::make_unique<ProxmoxVeProvider>(std::move(client));
}

// The Backup Server provider is not part of this build yet: its settings are
// checked as they will be, and the connection then opens as unsupported.
Result<std::unique_ptr<Provider>> backup_server_from_connection(const ConnectionSettings& settings)
{
    SW_TRY(check_settings(settings));
    return std::unexpected(ProviderError::unsupported("connecting to a Proxmox Backup Server"));
}

} // namespace stallwick::proxmox
