#pragma once

// The provider of one Hyper-V connection: every operation is a PowerShell script run on the
// host through the connection's one PsSession. Changes are kept as finished tasks in a list
// of its own (newest first, at most 200); long jobs run on sessions of their own.

#include "hyperv/ps_session.hpp"
#include "provider-api/provider.hpp"
#include "remote/remote_host.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace stallwick::hyperv {

struct HyperVTask {
    std::string id; // "stallwick-" and the counter
    std::string node;
    std::string kind;
    std::string target;
    std::optional<std::string> user;
    std::optional<provider::UnixTime> started;
    std::optional<provider::UnixTime> ended;
    provider::TaskState outcome = provider::TaskState::running();
};

// What the provider shares with its job tasks, all under one mutex.
struct HyperVShared {
    std::mutex mutex;
    std::deque<HyperVTask> tasks; // newest first
    std::optional<std::string> host_name;
    std::uint64_t counter = 0;
    std::set<std::string> imported_images; // lower-case host paths
};

inline constexpr std::size_t k_task_list_size = 200;
inline constexpr std::chrono::seconds k_read_limit { 60 };
inline constexpr std::chrono::seconds k_change_limit { 900 };
inline constexpr std::chrono::seconds k_job_limit { 43200 };

// Whole seconds since 1970 on the system clock; none before that.
std::optional<provider::UnixTime> unix_now();

class HyperVProvider final : public provider::Provider {
public:
    HyperVProvider(remote::RemoteHost remote, std::optional<std::string> task_user);

    provider::ProviderKind kind() const override { return provider::ProviderKind::hyperv; }
    provider::Async<provider::ServerInfo> server_info() override;
    boost::asio::awaitable<provider::CapabilityList> capabilities() override;
    provider::Async<std::vector<provider::Node>> nodes() override;
    provider::Async<std::vector<provider::Guest>> guests() override;
    provider::Async<provider::Guest> guest(const provider::GuestRef& ref) override;
    provider::Async<std::vector<provider::Storage>> storages() override;
    provider::Async<provider::GuestConfig> config(const provider::GuestRef& ref) override;
    provider::Async<std::vector<provider::Snapshot>> snapshots(const provider::GuestRef& ref) override;
    provider::Async<std::vector<provider::TaskInfo>> tasks(std::size_t limit) override;
    provider::Async<provider::TaskInfo> task(const provider::TaskHandle& handle) override;
    provider::Async<provider::ConsoleLink> console(const provider::GuestRef& ref) override;
    provider::Async<std::vector<provider::Network>> networks() override;
    provider::Async<std::vector<provider::Media>> media() override;
    provider::Async<provider::GuestHardware> hardware(const provider::GuestRef& ref) override;
    provider::Async<std::string> disk_export(const provider::GuestRef& ref, const std::string& slot,
        const std::filesystem::path& target, const std::optional<std::string>& ssh_user) override;
    std::vector<std::string> disk_formats() const override { return { "vhdx" }; }
    provider::Async<provider::ImportedDisk> disk_import(const std::string& node, const std::string& store,
        const std::filesystem::path& image, const std::string& name) override;
    provider::Async<provider::MaybeTask> import_remove(const std::string& node, const std::string& volume) override;
    provider::Async<provider::BackupList> backups(const std::optional<std::string>& store) override;
    provider::Async<provider::TaskHandle> backup_create(
        const provider::GuestRef& ref, const provider::BackupRequest& request) override;
    provider::Async<provider::MaybeTask> backup_delete(const provider::BackupRef& backup) override;
    provider::Async<provider::MaybeTask> backup_protect(
        const provider::BackupRef& backup, provider::Protection protection) override;
    provider::Async<provider::TaskHandle> backup_verify(const provider::BackupRef& backup) override;
    provider::Async<provider::TaskHandle> backup_restore(
        const provider::BackupRef& backup, const provider::RestoreRequest& request) override;
    provider::Async<provider::TaskHandle> power(const provider::GuestRef& ref, provider::PowerAction action) override;
    // Guests made, changed, deleted and cloned (guest_changes.cpp).
    provider::Async<provider::MaybeTask> guest_create(const provider::NewGuest& request) override;
    provider::Async<provider::MaybeTask> guest_edit(
        const provider::GuestRef& ref, const provider::GuestEdit& edit) override;
    provider::Async<provider::MaybeTask> guest_delete(
        const provider::GuestRef& ref, provider::DeleteDisks disks) override;
    provider::Async<provider::MaybeTask> guest_clone(
        const provider::GuestRef& ref, const provider::CloneRequest& request) override;
    provider::Async<provider::MaybeTask> guest_to_template(const provider::GuestRef& ref) override;
    // Disks, cards and CDs (hardware_changes.cpp).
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
    provider::Async<provider::MaybeTask> media_set(
        const provider::GuestRef& ref, const std::optional<std::string>& volume) override;
    provider::Async<provider::MaybeTask> media_add(const std::string& node, const std::string& store,
        const std::filesystem::path& image, const std::string& name) override;
    provider::Async<provider::TaskHandle> snapshot_create(
        const provider::GuestRef& ref, const provider::SnapshotRequest& request) override;
    provider::Async<provider::TaskHandle> snapshot_delete(
        const provider::GuestRef& ref, const std::string& name) override;
    provider::Async<provider::TaskHandle> snapshot_rollback(
        const provider::GuestRef& ref, const std::string& name) override;

    // The host's computer name, asked once and kept.
    provider::Async<std::string> host_name();
    // The host's own name, when `node` is it (ASCII letters in either case); else not_found
    // "this connection has no host called <node>".
    provider::Async<std::string> check_node(const std::string& node);
    // The guest's id in lower case, once the reference is known to name a guest of this host.
    provider::Async<std::string> check_guest_ref(const provider::GuestRef& ref);
    // Runs a script that changes the guest, with `id` added to the arguments, and records the
    // outcome as a finished task; a failure is both recorded and returned.
    provider::Async<provider::TaskHandle> run_change(const provider::GuestRef& ref, std::string_view script,
        nlohmann::json arguments, std::string kind, std::chrono::seconds limit);
    // Runs a script that changes the host rather than one guest and records the outcome as a
    // finished task with the host's name as node and `target`; a failure is both recorded and
    // returned.
    provider::Async<provider::TaskHandle> run_host_change(std::string_view script, nlohmann::json arguments,
        std::string kind, std::string target, std::chrono::seconds limit);
    // Records a long job as running and returns at once; the job runs on a session of its own
    // and records its end in the task list.
    provider::TaskHandle start_job(const boost::asio::any_io_executor& executor, std::string kind, std::string target,
        std::string node, std::string_view script, nlohmann::json arguments);

    // One script on the connection's session. A script that changes something is sent a
    // second time only when it cannot have run; one that only reads goes to a new process
    // whenever the one it met had ended (PsSession::run).
    provider::Async<nlohmann::json> run_script(
        std::string_view script, nlohmann::json arguments, std::chrono::seconds limit = k_read_limit);
    provider::Async<nlohmann::json> read_script(
        std::string_view script, nlohmann::json arguments, std::chrono::seconds limit = k_read_limit);

    const remote::RemoteHost& remote() const { return m_remote; }
    PsSession& session() { return m_session; }

private:
    provider::Async<provider::MaybeTask> guest_change(const provider::GuestRef& ref, std::string_view script,
        nlohmann::json arguments, std::string kind, std::chrono::seconds limit);
    provider::TaskHandle new_task_record(const std::string& kind, const provider::GuestRef& ref,
        std::optional<provider::UnixTime> started, const provider::Result<nlohmann::json>& outcome);
    std::optional<std::string> task_user();

    remote::RemoteHost m_remote;
    std::shared_ptr<HyperVShared> m_shared = std::make_shared<HyperVShared>();
    PsSession m_session;
    std::mutex m_user_mutex;
    std::optional<std::string> m_task_user;
};

} // namespace stallwick::hyperv
