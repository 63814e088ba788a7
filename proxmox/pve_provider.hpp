#pragma once

// The Proxmox VE provider: one ProxmoxClient and nothing else, so several
// operations may run at once and a failed one leaves nothing behind. Nothing
// is sent before an operation's future is awaited, and the future holds the
// client and its own copy of the arguments. The reads are in pve_provider.cpp,
// the changes in pve_guest_changes.cpp, pve_hardware_changes.cpp and
// pve_backups.cpp, the console in console_bridge.cpp.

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

    provider::Async<provider::BackupList> backups(const std::optional<std::string>& store) override;
    provider::Async<provider::TaskHandle> backup_create(
        const provider::GuestRef& ref, const provider::BackupRequest& request) override;
    provider::Async<provider::MaybeTask> backup_delete(const provider::BackupRef& backup) override;
    provider::Async<provider::MaybeTask> backup_protect(
        const provider::BackupRef& backup, provider::Protection protection) override;
    provider::Async<provider::TaskHandle> backup_verify(const provider::BackupRef& backup) override;
    provider::Async<provider::TaskHandle> backup_restore(
        const provider::BackupRef& backup, const provider::RestoreRequest& request) override;

    provider::Async<provider::MaybeTask> guest_create(const provider::NewGuest& request) override;
    provider::Async<provider::MaybeTask> guest_edit(
        const provider::GuestRef& ref, const provider::GuestEdit& edit) override;
    provider::Async<provider::MaybeTask> guest_delete(
        const provider::GuestRef& ref, provider::DeleteDisks disks) override;
    provider::Async<provider::MaybeTask> guest_clone(
        const provider::GuestRef& ref, const provider::CloneRequest& request) override;
    provider::Async<provider::MaybeTask> guest_to_template(const provider::GuestRef& ref) override;

    provider::Async<provider::MaybeTask> disk_add(
        const provider::GuestRef& ref, const std::string& store, provider::Bytes size) override;
    provider::Async<provider::MaybeTask> disk_grow(
        const provider::GuestRef& ref, const std::string& slot, provider::Bytes new_size) override;
    provider::Async<provider::MaybeTask> disk_remove(
        const provider::GuestRef& ref, const std::string& slot, provider::DeleteVolume volume) override;
    provider::Async<provider::MaybeTask> disk_move(
        const provider::GuestRef& ref, const std::string& slot, const std::string& store) override;
    provider::Async<provider::MaybeTask> card_add(const provider::GuestRef& ref, const std::string& network) override;
    provider::Async<provider::MaybeTask> card_remove(const provider::GuestRef& ref, const std::string& slot) override;
    provider::Async<provider::MaybeTask> media_add(const std::string& node, const std::string& store,
        const std::filesystem::path& image, const std::string& name) override;
    provider::Async<provider::MaybeTask> media_set(
        const provider::GuestRef& ref, const std::optional<std::string>& volume) override;
    // Disk copies out over SSH and imports by upload, in disk_copy.cpp.
    provider::Async<std::string> disk_export(const provider::GuestRef& ref, const std::string& slot,
        const std::filesystem::path& target, const std::optional<std::string>& ssh_user) override;
    provider::Async<provider::ImportedDisk> disk_import(const std::string& node, const std::string& store,
        const std::filesystem::path& image, const std::string& name) override;
    provider::Async<provider::MaybeTask> import_remove(const std::string& node, const std::string& volume) override;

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
