#pragma once

// The one interface every kind of server is driven through. Operations with a
// default answer fail with kind unsupported and the operation's phrase unless an
// implementation gives its own.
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

    // Reads. Unless said otherwise each fails with unreachable or timeout when the server does
    // not answer, auth or forbidden when the login may not read, not_found for a guest, task or
    // backup the server does not know, and bad_answer when the answer has the wrong shape.

    // Which kind of server this is; never fails.
    virtual ProviderKind kind() const = 0;
    // The server's product name and version.
    virtual Async<ServerInfo> server_info() = 0;
    // What this connection may do: the twelve capabilities in their fixed order; never fails.
    virtual boost::asio::awaitable<CapabilityList> capabilities() = 0;
    // Every host with its readings (none for a host that is offline).
    virtual Async<std::vector<Node>> nodes() = 0;
    // Every guest of every host.
    virtual Async<std::vector<Guest>> guests() = 0;
    // One guest, read afresh.
    virtual Async<Guest> guest(const GuestRef& ref) = 0;
    // Every storage with its use.
    virtual Async<std::vector<Storage>> storages() = 0;
    // A guest's settings, with the changes waiting for its next start.
    virtual Async<GuestConfig> config(const GuestRef& ref) = 0;
    // A guest's snapshots.
    virtual Async<std::vector<Snapshot>> snapshots(const GuestRef& ref) = 0;
    // The server's tasks, newest first, at most limit.
    virtual Async<std::vector<TaskInfo>> tasks(std::size_t limit) = 0;
    // One task as it stands now: running, ended well, or failed with the server's text.
    virtual Async<TaskInfo> task(const TaskHandle& handle) = 0;
    // A connected stream to the guest's screen, which the caller then owns; fails when the
    // guest has no screen to show (not running, or none the server serves).
    virtual Async<ConsoleLink> console(const GuestRef& ref) = 0;
    // The backups on one store, or on every store for none. Default: unsupported "listing backups".
    virtual Async<BackupList> backups(const std::optional<std::string>& store);
    // The id a new guest would get. Default: unsupported "making guests".
    virtual Async<std::string> next_guest_id();

    // Changes. Each answers the server's task to follow (MaybeTask: none when the change is
    // complete already), or fails before anything is changed: invalid for a request the
    // server would not take, refused when the server says no (a guest in the wrong state, a
    // name already taken), plus the read failures above. A default answers unsupported with
    // the phrase in brackets.

    // Starts a backup of a guest ("backing up a guest").
    virtual Async<TaskHandle> backup_create(const GuestRef& ref, const BackupRequest& request);
    // Deletes a backup; refused while it is protected ("deleting a backup").
    virtual Async<MaybeTask> backup_delete(const BackupRef& backup);
    // Protects a backup from deletion, or lifts that ("protecting a backup").
    virtual Async<MaybeTask> backup_protect(const BackupRef& backup, Protection protection);
    // Starts a check of a backup's contents ("checking a backup").
    virtual Async<TaskHandle> backup_verify(const BackupRef& backup);
    // Starts making a guest from a backup ("restoring a backup").
    virtual Async<TaskHandle> backup_restore(const BackupRef& backup, const RestoreRequest& request);
    // Readings the server keeps itself, oldest first ("a history of readings kept by the server").
    virtual Async<std::vector<MetricPoint>> history(const MetricTarget& target, Range range);
    // Networks guests' cards can join ("listing networks").
    virtual Async<std::vector<Network>> networks();
    // CD images and container templates on the stores ("listing install media").
    virtual Async<std::vector<Media>> media();
    // A guest's disks, cards and CD drives ("reading a guest's hardware").
    virtual Async<GuestHardware> hardware(const GuestRef& ref);
    // Makes a guest ("making guests").
    virtual Async<MaybeTask> guest_create(const NewGuest& request);
    // Changes a guest's settings ("changing a guest's settings").
    virtual Async<MaybeTask> guest_edit(const GuestRef& ref, const GuestEdit& edit);
    // Deletes a guest, with or without its disks ("deleting guests").
    virtual Async<MaybeTask> guest_delete(const GuestRef& ref, DeleteDisks disks);
    // Copies a guest under a new id and name ("cloning guests").
    virtual Async<MaybeTask> guest_clone(const GuestRef& ref, const CloneRequest& request);
    // Turns a stopped guest into a template for clones ("turning a guest into a template").
    virtual Async<MaybeTask> guest_to_template(const GuestRef& ref);
    // Adds a new empty disk of size bytes on a store ("adding a disk").
    virtual Async<MaybeTask> disk_add(const GuestRef& ref, const std::string& store, Bytes size);
    // Grows a disk to new_size bytes; refused for a smaller size ("making a disk bigger").
    virtual Async<MaybeTask> disk_grow(const GuestRef& ref, const std::string& slot, Bytes new_size);
    // Takes a disk off a guest, deleting what is on it or keeping it ("removing a disk").
    virtual Async<MaybeTask> disk_remove(const GuestRef& ref, const std::string& slot, DeleteVolume volume);
    // Moves a disk to another store ("moving a disk to another storage").
    virtual Async<MaybeTask> disk_move(const GuestRef& ref, const std::string& slot, const std::string& store);
    // Adds a network card joined to a network ("adding a network card").
    virtual Async<MaybeTask> card_add(const GuestRef& ref, const std::string& network);
    // Takes a network card out ("removing a network card").
    virtual Async<MaybeTask> card_remove(const GuestRef& ref, const std::string& slot);
    // Copies a CD image from this computer onto a host's store under name ("adding a CD image").
    virtual Async<MaybeTask> media_add(
        const std::string& node, const std::string& store, const std::filesystem::path& image, const std::string& name);
    // Writes a disk of a stopped guest to a local file and answers the image's format; the file
    // is whole when this succeeds ("copying a disk off this server").
    virtual Async<std::string> disk_export(const GuestRef& ref, const std::string& slot,
        const std::filesystem::path& target, const std::optional<std::string>& ssh_user);
    // The image formats disk_import takes in ("qcow2", "raw", "vmdk" by default); never fails.
    virtual std::vector<std::string> disk_formats() const;
    // Takes in a local disk image onto a store and answers the volume it became ("taking in a
    // disk image from another place").
    virtual Async<ImportedDisk> disk_import(
        const std::string& node, const std::string& store, const std::filesystem::path& image, const std::string& name);
    // Removes a volume disk_import made ("removing an imported disk image").
    virtual Async<MaybeTask> import_remove(const std::string& node, const std::string& volume);
    // Puts a CD image in the guest's drive, or empties it for none ("changing the CD").
    virtual Async<MaybeTask> media_set(const GuestRef& ref, const std::optional<std::string>& volume);
    // Starts, stops, shuts down, reboots, resets, suspends or resumes a guest.
    virtual Async<TaskHandle> power(const GuestRef& ref, PowerAction action) = 0;
    // Takes a snapshot.
    virtual Async<TaskHandle> snapshot_create(const GuestRef& ref, const SnapshotRequest& request) = 0;
    // Deletes a snapshot.
    virtual Async<TaskHandle> snapshot_delete(const GuestRef& ref, const std::string& name) = 0;
    // Puts the guest back to a snapshot; what it did since is lost.
    virtual Async<TaskHandle> snapshot_rollback(const GuestRef& ref, const std::string& name) = 0;
};

} // namespace stallwick::provider
