#pragma once

// The Proxmox Backup Server provider: one ProxmoxClient of the Backup Server
// flavour and nothing else. The server keeps backups in datastores and runs
// no guests, so it offers its identity, its one host ("localhost"), its
// datastores as storages, its tasks and its backups, and checks, protects and
// deletes single backups; everything about guests is refused with a text that
// says why.

#include "provider-api/provider.hpp"
#include "proxmox/proxmox_client.hpp"

#include <memory>
#include <string_view>

namespace stallwick::proxmox {

// 1 to 32 bytes of ASCII letters, digits, '-', '.', '_', not starting with
// '-' or '.'.
bool is_datastore_name(std::string_view text);
// 5 to 399 bytes beginning "UPID:", without white space, control characters
// or '/'.
bool is_pbs_upid(std::string_view text);

class BackupServerProvider final : public provider::Provider {
public:
    explicit BackupServerProvider(std::shared_ptr<const ProxmoxClient> client)
        : m_client(std::move(client))
    {
    }

    provider::ProviderKind kind() const override { return provider::ProviderKind::pbs; }
    // GET /version: "version" and, when it is a text, "." and "release".
    provider::Async<provider::ServerInfo> server_info() override;
    // GET /access/permissions: storage, tasks and backup; the rest unsupported.
    boost::asio::awaitable<provider::CapabilityList> capabilities() override;
    // The one host, also when the login may not read its status.
    provider::Async<std::vector<provider::Node>> nodes() override;
    // None, without asking.
    provider::Async<std::vector<provider::Guest>> guests() override;
    provider::Async<provider::Guest> guest(const provider::GuestRef& ref) override;
    provider::Async<std::vector<provider::Storage>> storages() override;
    provider::Async<provider::GuestConfig> config(const provider::GuestRef& ref) override;
    provider::Async<std::vector<provider::Snapshot>> snapshots(const provider::GuestRef& ref) override;
    // Asks for 1 to 500 tasks, as near the limit as that allows.
    provider::Async<std::vector<provider::TaskInfo>> tasks(std::size_t limit) override;
    provider::Async<provider::TaskInfo> task(const provider::TaskHandle& handle) override;
    provider::Async<provider::ConsoleLink> console(const provider::GuestRef& ref) override;
    // The stores one after the other; a store that cannot be read becomes a
    // problem of the list and never stops the others. Newest first.
    provider::Async<provider::BackupList> backups(const std::optional<std::string>& store) override;
    provider::Async<provider::TaskHandle> backup_create(
        const provider::GuestRef& ref, const provider::BackupRequest& request) override;
    // Done when the server answers: no task.
    provider::Async<provider::MaybeTask> backup_delete(const provider::BackupRef& backup) override;
    provider::Async<provider::MaybeTask> backup_protect(
        const provider::BackupRef& backup, provider::Protection protection) override;
    // The server's check task, on "localhost".
    provider::Async<provider::TaskHandle> backup_verify(const provider::BackupRef& backup) override;
    provider::Async<provider::TaskHandle> backup_restore(
        const provider::BackupRef& backup, const provider::RestoreRequest& request) override;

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
