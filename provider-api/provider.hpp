#pragma once

// The one interface every kind of server is driven through: 44 operations in
// a fixed order. Operations with a default answer fail with kind unsupported
// and the operation's phrase unless an implementation gives its own.
//
// Every asynchronous operation borrows the provider and its arguments until
// it completes. Several operations may run at once on one provider, from
// different threads; implementations guard their own state.

#include "provider-api/console_link.hpp"
#include "provider-api/error.hpp"
#include "provider-api/records.hpp"
#include "provider-api/requests.hpp"

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>

namespace stallwick::provider {

template <class T> using Result = std::expected<T, ProviderError>;

template <class T> using Async = boost::asio::awaitable<Result<T>>;

// None: the change is complete already; there is no task to follow.
using MaybeTask = std::optional<TaskHandle>;

struct ImportedDisk {
    std::string volume;
    MaybeTask task;
    bool operator==(const ImportedDisk&) const = default;
};

enum class DeleteDisks : std::uint8_t { keep, remove };
enum class DeleteVolume : std::uint8_t { keep, remove };
enum class Protection : std::uint8_t { unprotect, protect };

class Provider {
public:
    virtual ~Provider() = default;
    Provider() = default;
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    // 1
    virtual ProviderKind kind() const = 0;
    // 2
    virtual Async<ServerInfo> server_info() = 0;
    // 3: the twelve capabilities in order; never fails.
    virtual boost::asio::awaitable<CapabilityList> capabilities() = 0;
    // 4-9
    virtual Async<std::vector<Node>> nodes() = 0;
    virtual Async<std::vector<Guest>> guests() = 0;
    virtual Async<Guest> guest(const GuestRef& ref) = 0;
    virtual Async<std::vector<Storage>> storages() = 0;
    virtual Async<GuestConfig> config(const GuestRef& ref) = 0;
    virtual Async<std::vector<Snapshot>> snapshots(const GuestRef& ref) = 0;
    // 10: newest first, at most limit.
    virtual Async<std::vector<TaskInfo>> tasks(std::size_t limit) = 0;
    // 11
    virtual Async<TaskInfo> task(const TaskHandle& handle) = 0;
    // 12
    virtual Async<ConsoleLink> console(const GuestRef& ref) = 0;
    // 13: none means every store. Default: unsupported "listing backups".
    virtual Async<BackupList> backups(const std::optional<std::string>& store);
    // 14: default "making guests".
    virtual Async<std::string> next_guest_id();
    // 15-19
    virtual Async<TaskHandle> backup_create(const GuestRef& ref, const BackupRequest& request);
    virtual Async<MaybeTask> backup_delete(const BackupRef& backup);
    virtual Async<MaybeTask> backup_protect(const BackupRef& backup, Protection protection);
    virtual Async<TaskHandle> backup_verify(const BackupRef& backup);
    virtual Async<TaskHandle> backup_restore(const BackupRef& backup, const RestoreRequest& request);
    // 20: readings kept by the server.
    virtual Async<std::vector<MetricPoint>> history(const MetricTarget& target, Range range);
    // 21-23
    virtual Async<std::vector<Network>> networks();
    virtual Async<std::vector<Media>> media();
    virtual Async<GuestHardware> hardware(const GuestRef& ref);
    // 24-28
    virtual Async<MaybeTask> guest_create(const NewGuest& request);
    virtual Async<MaybeTask> guest_edit(const GuestRef& ref, const GuestEdit& edit);
    virtual Async<MaybeTask> guest_delete(const GuestRef& ref, DeleteDisks disks);
    virtual Async<MaybeTask> guest_clone(const GuestRef& ref, const CloneRequest& request);
    virtual Async<MaybeTask> guest_to_template(const GuestRef& ref);
    // 29-34: sizes in bytes.
    virtual Async<MaybeTask> disk_add(const GuestRef& ref, const std::string& store, Bytes size);
    virtual Async<MaybeTask> disk_grow(const GuestRef& ref, const std::string& slot, Bytes new_size);
    virtual Async<MaybeTask> disk_remove(const GuestRef& ref, const std::string& slot, DeleteVolume volume);
    virtual Async<MaybeTask> disk_move(const GuestRef& ref, const std::string& slot, const std::string& store);
    virtual Async<MaybeTask> card_add(const GuestRef& ref, const std::string& network);
    virtual Async<MaybeTask> card_remove(const GuestRef& ref, const std::string& slot);
    // 35: a CD image from this computer onto a store.
    virtual Async<MaybeTask> media_add(
        const std::string& node, const std::string& store, const std::filesystem::path& image, const std::string& name);
    // 36: writes a disk to a local file; answers the image's format.
    virtual Async<std::string> disk_export(const GuestRef& ref, const std::string& slot,
        const std::filesystem::path& target, const std::optional<std::string>& ssh_user);
    // 37: the image formats the server takes in.
    virtual std::vector<std::string> disk_formats() const;
    // 38-39
    virtual Async<ImportedDisk> disk_import(
        const std::string& node, const std::string& store, const std::filesystem::path& image, const std::string& name);
    virtual Async<MaybeTask> import_remove(const std::string& node, const std::string& volume);
    // 40: none empties the CD drive.
    virtual Async<MaybeTask> media_set(const GuestRef& ref, const std::optional<std::string>& volume);
    // 41-44
    virtual Async<TaskHandle> power(const GuestRef& ref, PowerAction action) = 0;
    virtual Async<TaskHandle> snapshot_create(const GuestRef& ref, const SnapshotRequest& request) = 0;
    virtual Async<TaskHandle> snapshot_delete(const GuestRef& ref, const std::string& name) = 0;
    virtual Async<TaskHandle> snapshot_rollback(const GuestRef& ref, const std::string& name) = 0;
};

} // namespace stallwick::provider
