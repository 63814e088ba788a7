#pragma once

// A provider for tests that records every operation it is asked for and
// forwards it: to an inner provider (the demo lab, say), or without one to a
// plain answer of its own (empty lists, "not found" for one guest or task,
// unsupported consoles, and the interface's default where it has one).
// A test derives from it and overrides only the operations it scripts; an
// override that replaces the answer records itself with record().

#include "provider-api/provider.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::testing {

class RecordingProvider : public provider::Provider {
public:
    // Answers by itself, as a server of this kind.
    explicit RecordingProvider(provider::ProviderKind kind = provider::ProviderKind::proxmox);
    // Forwards to `inner`.
    explicit RecordingProvider(std::unique_ptr<provider::Provider> inner);

    // Every call so far, oldest first: the operation and, where it has one, its subject
    // ("guest alpha/vm/100", "task T1", "backups vault", "nodes").
    std::vector<std::string> calls() const;
    // How many calls of that operation ("task") were made.
    int count(std::string_view operation) const;

    template <class T> using Async = provider::Async<T>;
    using Bytes = provider::Bytes;
    using GuestRef = provider::GuestRef;
    using BackupRef = provider::BackupRef;
    using MaybeTask = provider::MaybeTask;

    provider::ProviderKind kind() const override;
    Async<provider::ServerInfo> server_info() override;
    boost::asio::awaitable<provider::CapabilityList> capabilities() override;
    Async<std::vector<provider::Node>> nodes() override;
    Async<std::vector<provider::Guest>> guests() override;
    Async<provider::Guest> guest(const GuestRef& ref) override;
    Async<std::vector<provider::Storage>> storages() override;
    Async<provider::GuestConfig> config(const GuestRef& ref) override;
    Async<std::vector<provider::Snapshot>> snapshots(const GuestRef& ref) override;
    Async<std::vector<provider::TaskInfo>> tasks(std::size_t limit) override;
    Async<provider::TaskInfo> task(const provider::TaskHandle& handle) override;
    Async<provider::ConsoleLink> console(const GuestRef& ref) override;
    Async<provider::BackupList> backups(const std::optional<std::string>& store) override;
    Async<std::string> next_guest_id() override;
    Async<provider::TaskHandle> backup_create(const GuestRef& ref, const provider::BackupRequest& request) override;
    Async<MaybeTask> backup_delete(const BackupRef& backup) override;
    Async<MaybeTask> backup_protect(const BackupRef& backup, provider::Protection protection) override;
    Async<provider::TaskHandle> backup_verify(const BackupRef& backup) override;
    Async<provider::TaskHandle> backup_restore(
        const BackupRef& backup, const provider::RestoreRequest& request) override;
    Async<std::vector<provider::MetricPoint>> history(
        const provider::MetricTarget& target, provider::Range range) override;
    Async<std::vector<provider::Network>> networks() override;
    Async<std::vector<provider::Media>> media() override;
    Async<provider::GuestHardware> hardware(const GuestRef& ref) override;
    Async<MaybeTask> guest_create(const provider::NewGuest& request) override;
    Async<MaybeTask> guest_edit(const GuestRef& ref, const provider::GuestEdit& edit) override;
    Async<MaybeTask> guest_delete(const GuestRef& ref, provider::DeleteDisks disks) override;
    Async<MaybeTask> guest_clone(const GuestRef& ref, const provider::CloneRequest& request) override;
    Async<MaybeTask> guest_to_template(const GuestRef& ref) override;
    Async<MaybeTask> disk_add(const GuestRef& ref, const std::string& store, Bytes size) override;
    Async<MaybeTask> disk_grow(const GuestRef& ref, const std::string& slot, Bytes new_size) override;
    Async<MaybeTask> disk_remove(const GuestRef& ref, const std::string& slot, provider::DeleteVolume volume) override;
    Async<MaybeTask> disk_move(const GuestRef& ref, const std::string& slot, const std::string& store) override;
    Async<MaybeTask> card_add(const GuestRef& ref, const std::string& network) override;
    Async<MaybeTask> card_remove(const GuestRef& ref, const std::string& slot) override;
    Async<MaybeTask> media_add(const std::string& node, const std::string& store, const std::filesystem::path& image,
        const std::string& name) override;
    Async<std::string> disk_export(const GuestRef& ref, const std::string& slot, const std::filesystem::path& target,
        const std::optional<std::string>& ssh_user) override;
    std::vector<std::string> disk_formats() const override;
    Async<provider::ImportedDisk> disk_import(const std::string& node, const std::string& store,
        const std::filesystem::path& image, const std::string& name) override;
    Async<MaybeTask> import_remove(const std::string& node, const std::string& volume) override;
    Async<MaybeTask> media_set(const GuestRef& ref, const std::optional<std::string>& volume) override;
    Async<provider::TaskHandle> power(const GuestRef& ref, provider::PowerAction action) override;
    Async<provider::TaskHandle> snapshot_create(const GuestRef& ref, const provider::SnapshotRequest& request) override;
    Async<provider::TaskHandle> snapshot_delete(const GuestRef& ref, const std::string& name) override;
    Async<provider::TaskHandle> snapshot_rollback(const GuestRef& ref, const std::string& name) override;

protected:
    // Notes one call; `subject` may be empty.
    void record(std::string_view operation, std::string_view subject = {});
    void record(std::string_view operation, const GuestRef& ref);

private:
    // Records the call when `work` starts, then gives its answer.
    template <class T>
    boost::asio::awaitable<T> recorded(std::string operation, std::string subject, boost::asio::awaitable<T> work);

    std::unique_ptr<provider::Provider> m_inner;
    provider::ProviderKind m_kind;
    mutable std::mutex m_lock;
    std::vector<std::pair<std::string, std::string>> m_calls;
};

} // namespace stallwick::testing
