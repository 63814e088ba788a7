/*
 * Declares a provider that needs no real server. Apart from capabilities(), the reading operations
 * and console() begin with guard(), which turns them into an unreachable error while the demo is
 * switched off. They then build records from constants, or pass a function to with_lab(), which
 * runs it on the one MockLab this object owns. Results leave with_lab() as copies, so callers hold
 * no view into the lab.
 */
#pragma once

// The demo provider: answers every operation from a lab kept in memory.
//
// Three locks, never two held at once: the switched-off flag's, the lab's
// (held for an operation's whole work on the lab, never across a wait) and
// the console counters' (inside SharedConsoleCounts).

#include "mock/console_counts.hpp"
#include "mock/lab.hpp"
#include "provider-api/provider.hpp"

#include <memory>
#include <mutex>

namespace stallwick::mock {

// Each instance seeds its own lab, so changes made through one provider do not show in another.
// Operations may come from several threads, since the lab and the flag each sit behind a mutex.
class MockProvider final : public provider::Provider {
public:
    MockProvider();

    // Control of the demo, not part of the provider interface.
    void set_switched_off(bool on);
    // Returns a reading by value; it does not follow later changes. It ignores the switched-off
    // flag.
    MockConsoleCounts console_counts() const;

    provider::ProviderKind kind() const override { return provider::ProviderKind::mock; }
    provider::Async<provider::ServerInfo> server_info() override;
    // Has no error channel, unlike the Async operations, so it answers even while the demo is
    // switched off.
    boost::asio::awaitable<provider::CapabilityList> capabilities() override;
    provider::Async<std::vector<provider::Node>> nodes() override;
    provider::Async<std::vector<provider::Guest>> guests() override;
    // A reference parameter of a coroutine is not copied into its frame. The caller must keep the
    // argument alive until the awaited operation has finished; this holds for the other operations
    // taking references too.
    provider::Async<provider::Guest> guest(const provider::GuestRef& ref) override;
    provider::Async<std::vector<provider::Storage>> storages() override;
    provider::Async<provider::GuestConfig> config(const provider::GuestRef& ref) override;
    provider::Async<std::vector<provider::Snapshot>> snapshots(const provider::GuestRef& ref) override;
    // A limit above the number of stored tasks returns them all, and 0 returns an empty list.
    provider::Async<std::vector<provider::TaskInfo>> tasks(std::size_t limit) override;
    provider::Async<provider::TaskInfo> task(const provider::TaskHandle& handle) override;
    provider::Async<provider::ConsoleLink> console(const provider::GuestRef& ref) override;
    // No store means all backups; a store other than "vault" is answered with not_found.
    provider::Async<provider::BackupList> backups(const std::optional<std::string>& store) override;
    provider::Async<std::string> next_guest_id() override;
    provider::Async<provider::TaskHandle> backup_create(
        const provider::GuestRef& ref, const provider::BackupRequest& request) override;
    provider::Async<provider::MaybeTask> backup_delete(const provider::BackupRef& backup) override;
    provider::Async<provider::MaybeTask> backup_protect(
        const provider::BackupRef& backup, provider::Protection protection) override;
    provider::Async<provider::TaskHandle> backup_verify(const provider::BackupRef& backup) override;
    provider::Async<provider::TaskHandle> backup_restore(
        const provider::BackupRef& backup, const provider::RestoreRequest& request) override;
    provider::Async<std::vector<provider::MetricPoint>> history(
        const provider::MetricTarget& target, provider::Range range) override;
    provider::Async<std::vector<provider::Network>> networks() override;
    provider::Async<std::vector<provider::Media>> media() override;
    provider::Async<provider::GuestHardware> hardware(const provider::GuestRef& ref) override;
    provider::Async<provider::MaybeTask> guest_create(const provider::NewGuest& request) override;
    provider::Async<provider::MaybeTask> guest_edit(
        const provider::GuestRef& ref, const provider::GuestEdit& edit) override;
    provider::Async<provider::MaybeTask> guest_delete(
        const provider::GuestRef& ref, provider::DeleteDisks disks) override;
    provider::Async<provider::MaybeTask> guest_clone(
        const provider::GuestRef& ref, const provider::CloneRequest& request) override;
    provider::Async<provider::MaybeTask> guest_to_template(const provider::GuestRef& ref) override;
    provider::Async<provider::MaybeTask> disk_add(
        const provider::GuestRef& ref, const std::string& store, Bytes size) override;
    provider::Async<provider::MaybeTask> disk_grow(
        const provider::GuestRef& ref, const std::string& slot, Bytes new_size) override;
    provider::Async<provider::MaybeTask> disk_remove(
        const provider::GuestRef& ref, const std::string& slot, provider::DeleteVolume volume) override;
    provider::Async<provider::MaybeTask> disk_move(
        const provider::GuestRef& ref, const std::string& slot, const std::string& store) override;
    provider::Async<provider::MaybeTask> card_add(const provider::GuestRef& ref, const std::string& network) override;
    provider::Async<provider::MaybeTask> card_remove(const provider::GuestRef& ref, const std::string& slot) override;
    provider::Async<provider::MaybeTask> media_add(const std::string& node, const std::string& store,
        const std::filesystem::path& image, const std::string& name) override;
    provider::Async<std::string> disk_export(const provider::GuestRef& ref, const std::string& slot,
        const std::filesystem::path& target, const std::optional<std::string>& ssh_user) override;
    provider::Async<provider::ImportedDisk> disk_import(const std::string& node, const std::string& store,
        const std::filesystem::path& image, const std::string& name) override;
    provider::Async<provider::MaybeTask> import_remove(const std::string& node, const std::string& volume) override;
    provider::Async<provider::MaybeTask> media_set(
        const provider::GuestRef& ref, const std::optional<std::string>& volume) override;
    provider::Async<provider::TaskHandle> power(const provider::GuestRef& ref, provider::PowerAction action) override;
    provider::Async<provider::TaskHandle> snapshot_create(
        const provider::GuestRef& ref, const provider::SnapshotRequest& request) override;
    provider::Async<provider::TaskHandle> snapshot_delete(
        const provider::GuestRef& ref, const std::string& name) override;
    provider::Async<provider::TaskHandle> snapshot_rollback(
        const provider::GuestRef& ref, const std::string& name) override;

private:
    // Unreachable "mock server is switched off" while the demo is off.
    std::expected<void, provider::ProviderError> guard() const;

    // Runs `work` on the lab under the lab lock and answers what it answers.
    template <class Work> auto with_lab(Work&& work)
    {
        // The mutex is not recursive: work must not call with_lab() again, directly or through
        // another operation. This local also hides the member guard(), so the switched-off check
        // has to come before with_lab().
        std::lock_guard guard(m_lab_lock);
        // The plain auto return type drops references, so even work that returns a reference
        // yields a copy, made before the lock is released. A pointer would still get out, so work
        // must not return one into the lab.
        return work(m_lab);
    }

    // Shared because console() hands a copy to its detached server thread, which may still be
    // counting after this provider is destroyed.
    std::shared_ptr<SharedConsoleCounts> m_console_counts;
    // Guards m_lab; reach the lab through with_lab() so that this lock is held.
    mutable std::mutex m_lab_lock;
    MockLab m_lab;
    // Guards only the flag below. It is mutable because guard() is const and still has to lock it.
    mutable std::mutex m_switched_off_lock;
    // Read once at the start of an operation, so switching off does not stop one that has already
    // passed guard().
    bool m_switched_off = false;
};

// A fresh demo provider holding the seed lab.
std::unique_ptr<MockProvider> mock_lab();

} // namespace stallwick::mock
