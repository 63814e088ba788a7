#pragma once

// The Proxmox VE provider: one ProxmoxClient and nothing else, so several
// operations may run at once and a failed one leaves nothing behind. Nothing
// is sent before an operation's future is awaited, and the future holds the
// client and its own copy of the arguments. This part holds the reads; the
// console is in console_bridge; the changes answer unsupported until they are
// built.

#include "provider-api/provider.hpp"
#include "proxmox/proxmox_client.hpp"

#include <memory>

namespace stallwick::proxmox {

class ProxmoxVeProvider final : public provider::Provider {
public:
    explicit ProxmoxVeProvider(std::shared_ptr<const ProxmoxClient> client)
        : m_client(std::move(client))
    {
    }

    provider::ProviderKind kind() const override { return provider::ProviderKind::proxmox; }
    // GET /version; identity is the login name.
    provider::Async<provider::ServerInfo> server_info() override;
    // GET /access/permissions; any failure makes every feature unknown.
    boost::asio::awaitable<provider::CapabilityList> capabilities() override;
    provider::Async<std::vector<provider::Node>> nodes() override;
    // The cluster list and the host list at once, then each online host's two
    // lists at once, host after host; a host whose lists fail keeps its
    // entries of the cluster list.
    provider::Async<std::vector<provider::Guest>> guests() override;
    provider::Async<provider::Guest> guest(const provider::GuestRef& ref) override;
    provider::Async<std::vector<provider::Storage>> storages() override;
    provider::Async<provider::GuestConfig> config(const provider::GuestRef& ref) override;
    provider::Async<std::vector<provider::Snapshot>> snapshots(const provider::GuestRef& ref) override;
    provider::Async<std::vector<provider::TaskInfo>> tasks(std::size_t limit) override;
    provider::Async<provider::TaskInfo> task(const provider::TaskHandle& handle) override;
    provider::Async<provider::ConsoleLink> console(const provider::GuestRef& ref) override;
    provider::Async<std::string> next_guest_id() override;
    provider::Async<std::vector<provider::MetricPoint>> history(
        const provider::MetricTarget& target, provider::Range range) override;
    provider::Async<std::vector<provider::Network>> networks() override;
    provider::Async<std::vector<provider::Media>> media() override;
    provider::Async<provider::GuestHardware> hardware(const provider::GuestRef& ref) override;

    provider::Async<provider::TaskHandle> power(const provider::GuestRef& ref, provider::PowerAction action) override;
    provider::Async<provider::TaskHandle> snapshot_create(
        const provider::GuestRef& ref, const provider::SnapshotRequest& request) override;
    provider::Async<provider::TaskHandle> snapshot_delete(
        const provider::GuestRef& ref, const std::string& name) override;
    provider::Async<provider::TaskHandle> snapshot_rollback(
        const provider::GuestRef& ref, const std::string& name) override;

private:
    std::shared_ptr<const ProxmoxClient> m_client;
};

} // namespace stallwick::proxmox
