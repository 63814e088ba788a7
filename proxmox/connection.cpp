/*
 * Builds a client from the saved settings and moves it into a provider; the flavour given to the
 * client must match the provider class built on it.
 */
#include "proxmox/connection.hpp"

#include "provider-api/try.hpp"
#include "proxmox/pbs_provider.hpp"
#include "proxmox/pve_provider.hpp"

namespace stallwick::proxmox {

using namespace provider;

Result<std::unique_ptr<Provider>> proxmox_ve_from_connection(const ConnectionSettings& settings)
{
    // SW_TRY returns the error when create fails, so no provider is built without a client.
    auto client = SW_TRY(ProxmoxClient::create(
        settings.host, settings.port, settings.credentials, settings.pin, ApiFlavour::proxmox_ve));
    return std::make_unique<ProxmoxVeProvider>(std::move(client));
}

Result<std::unique_ptr<Provider>> backup_server_from_connection(const ConnectionSettings& settings)
{
    auto client = SW_TRY(ProxmoxClient::create(
        settings.host, settings.port, settings.credentials, settings.pin, ApiFlavour::backup_server));
    return std::make_unique<BackupServerProvider>(std::move(client));
}

} // namespace stallwick::proxmox
