/*
 * Keeps a locked list of the operations asked for and takes each answer from the inner provider, a
 * ready-made value or the base class's own implementation. Every asynchronous operation hands a
 * name, a subject text and an awaitable to recorded(), which adds the entry when the caller awaits
 * it and only then awaits the work. Tests read the list through calls() and count(), under the
 * same m_lock that record() takes. kind() and disk_formats() answer directly and leave no entry.
 * An entry holds one subject at most, so the other arguments of a call cannot be checked from the
 * list.
 */
#include "testing/recording_provider.hpp"

#include <algorithm>

namespace stallwick::testing {

using namespace provider;

namespace {

// An answer that is ready at once.
template <class T> boost::asio::awaitable<T> ready(T value)
{
    // The value was taken by copy, so it lives in the coroutine's frame; a reference to the
    // caller's temporary would dangle by the time the awaitable is awaited.
    co_return value;
}

std::string task_subject(const TaskHandle& handle)
{
    return handle.id;
}

} // namespace

RecordingProvider::RecordingProvider(ProviderKind kind)
    : m_kind(kind)
{
}

// `inner` must not be null, since its kind is read here. The read goes through m_inner because the
// parameter is empty after the move, and it relies on m_inner being declared before m_kind in the
// class.
RecordingProvider::RecordingProvider(std::unique_ptr<Provider> inner)
    : m_inner(std::move(inner))
    , m_kind(m_inner->kind())
{
}

// Builds a fresh list under the lock, so the result does not change when later calls are recorded.
std::vector<std::string> RecordingProvider::calls() const
{
    const std::lock_guard guard(m_lock);
    std::vector<std::string> lines;
    // An entry without a subject gets no trailing space: ("task", "T1") becomes "task T1",
    // ("nodes", "") becomes "nodes".
    for (const auto& [operation, subject] : m_calls)
        lines.push_back(subject.empty() ? operation : operation + " " + subject);
    return lines;
}

// Compares the whole operation name and ignores the subject: "guest" does not count "guests", and
// "task" counts the calls for every task id.
int RecordingProvider::count(std::string_view operation) const
{
    const std::lock_guard guard(m_lock);
    return static_cast<int>(
        std::count_if(m_calls.begin(), m_calls.end(), [&](const auto& call) { return call.first == operation; }));
}

void RecordingProvider::record(std::string_view operation, std::string_view subject)
{
    const std::lock_guard guard(m_lock);
    // Both views are copied into strings here, so the caller's text need not outlive the call.
    m_calls.emplace_back(operation, subject);
}

void RecordingProvider::record(std::string_view operation, const GuestRef& ref)
{
    record(operation, guest_ref_text(ref));
}

// The strings are taken by value because the coroutine starts only when awaited, after the
// caller's temporaries are gone. The provider itself must outlive the awaitable, as the body uses
// m_lock and m_calls. The subject is fixed when the operation is called, but its place in the list
// is decided when it is awaited; an awaitable that is dropped unawaited leaves no entry.
template <class T>
boost::asio::awaitable<T> RecordingProvider::recorded(
    std::string operation, std::string subject, boost::asio::awaitable<T> work)
{
    // Recording first means that a call whose work fails, throws or never finishes is still
    // listed. The lock is released inside record(), so it is not held while the coroutine is
    // suspended.
    record(operation, subject);
    // An awaitable can be moved but not copied, and can be awaited only once.
    auto answer = co_await std::move(work);
    co_return answer;
}

// Each operation below hands on the inner provider's awaitable, or its own
// answer; nothing runs before the caller awaits it.

ProviderKind RecordingProvider::kind() const
{
    return m_kind;
}

Async<ServerInfo> RecordingProvider::server_info()
{
    // Only the chosen branch of the conditional is evaluated, so m_inner is not touched when it is
    // null. The same form is used in the operations below.
    return recorded("server_info", "", m_inner ? m_inner->server_info() : ready(Result<ServerInfo> {}));
}

boost::asio::awaitable<CapabilityList> RecordingProvider::capabilities()
{
    return recorded("capabilities", "", m_inner ? m_inner->capabilities() : ready(CapabilityList {}));
}

Async<std::vector<Node>> RecordingProvider::nodes()
{
    return recorded("nodes", "", m_inner ? m_inner->nodes() : ready(Result<std::vector<Node>> {}));
}

Async<std::vector<Guest>> RecordingProvider::guests()
{
    return recorded("guests", "", m_inner ? m_inner->guests() : ready(Result<std::vector<Guest>> {}));
}

Async<Guest> RecordingProvider::guest(const GuestRef& ref)
{
    // Without an inner provider no guest exists, whatever the reference; a test that needs one
    // overrides this.
    return recorded("guest", guest_ref_text(ref),
        m_inner ? m_inner->guest(ref) : ready(Result<Guest>(std::unexpected(ProviderError::not_found("guest")))));
}

Async<std::vector<Storage>> RecordingProvider::storages()
{
    return recorded("storages", "", m_inner ? m_inner->storages() : ready(Result<std::vector<Storage>> {}));
}

Async<GuestConfig> RecordingProvider::config(const GuestRef& ref)
{
    // Unlike guest(), this succeeds without an inner provider, with a default configuration for
    // any reference.
    return recorded("config", guest_ref_text(ref), m_inner ? m_inner->config(ref) : ready(Result<GuestConfig> {}));
}

Async<std::vector<Snapshot>> RecordingProvider::snapshots(const GuestRef& ref)
{
    return recorded(
        "snapshots", guest_ref_text(ref), m_inner ? m_inner->snapshots(ref) : ready(Result<std::vector<Snapshot>> {}));
}

Async<std::vector<TaskInfo>> RecordingProvider::tasks(std::size_t limit)
{
    // The limit is passed on but not recorded.
    return recorded("tasks", "", m_inner ? m_inner->tasks(limit) : ready(Result<std::vector<TaskInfo>> {}));
}

Async<TaskInfo> RecordingProvider::task(const TaskHandle& handle)
{
    return recorded("task", task_subject(handle),
        m_inner ? m_inner->task(handle) : ready(Result<TaskInfo>(std::unexpected(ProviderError::not_found("task")))));
}

Async<ConsoleLink> RecordingProvider::console(const GuestRef& ref)
{
    return recorded("console", guest_ref_text(ref),
        m_inner ? m_inner->console(ref)
                : ready(Result<ConsoleLink>(std::unexpected(ProviderError::unsupported("consoles")))));
}

Async<BackupList> RecordingProvider::backups(const std::optional<std::string>& store)
{
    // No store and a store with an empty name both give the plain entry "backups". The qualified
    // Provider:: call runs the interface's default; an unqualified one would dispatch back to this
    // override and recurse. The same holds for the Provider:: calls below.
    return recorded("backups", store.value_or(""), m_inner ? m_inner->backups(store) : Provider::backups(store));
}

Async<std::string> RecordingProvider::next_guest_id()
{
    return recorded("next_guest_id", "", m_inner ? m_inner->next_guest_id() : Provider::next_guest_id());
}

Async<TaskHandle> RecordingProvider::backup_create(const GuestRef& ref, const BackupRequest& request)
{
    return recorded("backup_create", guest_ref_text(ref),
        m_inner ? m_inner->backup_create(ref, request) : Provider::backup_create(ref, request));
}

Async<MaybeTask> RecordingProvider::backup_delete(const BackupRef& backup)
{
    return recorded("backup_delete", backup_ref_text(backup),
        m_inner ? m_inner->backup_delete(backup) : Provider::backup_delete(backup));
}

Async<MaybeTask> RecordingProvider::backup_protect(const BackupRef& backup, Protection protection)
{
    // The protection asked for is not in the entry, so setting and lifting it look alike in
    // calls().
    return recorded("backup_protect", backup_ref_text(backup),
        m_inner ? m_inner->backup_protect(backup, protection) : Provider::backup_protect(backup, protection));
}

Async<TaskHandle> RecordingProvider::backup_verify(const BackupRef& backup)
{
    return recorded("backup_verify", backup_ref_text(backup),
        m_inner ? m_inner->backup_verify(backup) : Provider::backup_verify(backup));
}

Async<TaskHandle> RecordingProvider::backup_restore(const BackupRef& backup, const RestoreRequest& request)
{
    return recorded("backup_restore", backup_ref_text(backup),
        m_inner ? m_inner->backup_restore(backup, request) : Provider::backup_restore(backup, request));
}

Async<std::vector<MetricPoint>> RecordingProvider::history(const MetricTarget& target, Range range)
{
    // Neither the target nor the range is recorded; calls for different targets can only be
    // counted.
    return recorded("history", "", m_inner ? m_inner->history(target, range) : Provider::history(target, range));
}

Async<std::vector<Network>> RecordingProvider::networks()
{
    return recorded("networks", "", m_inner ? m_inner->networks() : Provider::networks());
}

Async<std::vector<Media>> RecordingProvider::media()
{
    return recorded("media", "", m_inner ? m_inner->media() : Provider::media());
}

Async<GuestHardware> RecordingProvider::hardware(const GuestRef& ref)
{
    return recorded("hardware", guest_ref_text(ref), m_inner ? m_inner->hardware(ref) : Provider::hardware(ref));
}

Async<MaybeTask> RecordingProvider::guest_create(const NewGuest& request)
{
    // A guest still to be created has no reference yet, so its requested name is the subject.
    return recorded(
        "guest_create", request.name, m_inner ? m_inner->guest_create(request) : Provider::guest_create(request));
}

Async<MaybeTask> RecordingProvider::guest_edit(const GuestRef& ref, const GuestEdit& edit)
{
    return recorded(
        "guest_edit", guest_ref_text(ref), m_inner ? m_inner->guest_edit(ref, edit) : Provider::guest_edit(ref, edit));
}

Async<MaybeTask> RecordingProvider::guest_delete(const GuestRef& ref, DeleteDisks disks)
{
    return recorded("guest_delete", guest_ref_text(ref),
        m_inner ? m_inner->guest_delete(ref, disks) : Provider::guest_delete(ref, disks));
}

Async<MaybeTask> RecordingProvider::guest_clone(const GuestRef& ref, const CloneRequest& request)
{
    return recorded("guest_clone", guest_ref_text(ref),
        m_inner ? m_inner->guest_clone(ref, request) : Provider::guest_clone(ref, request));
}

Async<MaybeTask> RecordingProvider::guest_to_template(const GuestRef& ref)
{
    return recorded("guest_to_template", guest_ref_text(ref),
        m_inner ? m_inner->guest_to_template(ref) : Provider::guest_to_template(ref));
}

Async<MaybeTask> RecordingProvider::disk_add(const GuestRef& ref, const std::string& store, Bytes size)
{
    return recorded("disk_add", guest_ref_text(ref),
        m_inner ? m_inner->disk_add(ref, store, size) : Provider::disk_add(ref, store, size));
}

Async<MaybeTask> RecordingProvider::disk_grow(const GuestRef& ref, const std::string& slot, Bytes new_size)
{
    // The entry names the guest but not the slot or size, so growing two disks of one guest gives
    // two equal lines. The other disk and card operations record in the same way.
    return recorded("disk_grow", guest_ref_text(ref),
        m_inner ? m_inner->disk_grow(ref, slot, new_size) : Provider::disk_grow(ref, slot, new_size));
}

Async<MaybeTask> RecordingProvider::disk_remove(const GuestRef& ref, const std::string& slot, DeleteVolume volume)
{
    return recorded("disk_remove", guest_ref_text(ref),
        m_inner ? m_inner->disk_remove(ref, slot, volume) : Provider::disk_remove(ref, slot, volume));
}

Async<MaybeTask> RecordingProvider::disk_move(const GuestRef& ref, const std::string& slot, const std::string& store)
{
    return recorded("disk_move", guest_ref_text(ref),
        m_inner ? m_inner->disk_move(ref, slot, store) : Provider::disk_move(ref, slot, store));
}

Async<MaybeTask> RecordingProvider::card_add(const GuestRef& ref, const std::string& network)
{
    return recorded(
        "card_add", guest_ref_text(ref), m_inner ? m_inner->card_add(ref, network) : Provider::card_add(ref, network));
}

Async<MaybeTask> RecordingProvider::card_remove(const GuestRef& ref, const std::string& slot)
{
    return recorded("card_remove", guest_ref_text(ref),
        m_inner ? m_inner->card_remove(ref, slot) : Provider::card_remove(ref, slot));
}

Async<MaybeTask> RecordingProvider::media_add(
    const std::string& node, const std::string& store, const std::filesystem::path& image, const std::string& name)
{
    // The subject is the name the image is to get, not its path, node or store.
    return recorded("media_add", name,
        m_inner ? m_inner->media_add(node, store, image, name) : Provider::media_add(node, store, image, name));
}

Async<std::string> RecordingProvider::disk_export(const GuestRef& ref, const std::string& slot,
    const std::filesystem::path& target, const std::optional<std::string>& ssh_user)
{
    return recorded("disk_export", guest_ref_text(ref),
        m_inner ? m_inner->disk_export(ref, slot, target, ssh_user)
                : Provider::disk_export(ref, slot, target, ssh_user));
}

std::vector<std::string> RecordingProvider::disk_formats() const
{
    // This is a plain function with no awaitable to wrap, so a call to it does not show up in
    // calls() or count().
    return m_inner ? m_inner->disk_formats() : Provider::disk_formats();
}

Async<ImportedDisk> RecordingProvider::disk_import(
    const std::string& node, const std::string& store, const std::filesystem::path& image, const std::string& name)
{
    return recorded("disk_import", name,
        m_inner ? m_inner->disk_import(node, store, image, name) : Provider::disk_import(node, store, image, name));
}

Async<MaybeTask> RecordingProvider::import_remove(const std::string& node, const std::string& volume)
{
    // The volume is the subject here; the node is left out.
    return recorded("import_remove", volume,
        m_inner ? m_inner->import_remove(node, volume) : Provider::import_remove(node, volume));
}

Async<MaybeTask> RecordingProvider::media_set(const GuestRef& ref, const std::optional<std::string>& volume)
{
    // Setting a volume and passing none give the same entry, as only the guest is recorded.
    return recorded(
        "media_set", guest_ref_text(ref), m_inner ? m_inner->media_set(ref, volume) : Provider::media_set(ref, volume));
}

Async<TaskHandle> RecordingProvider::power(const GuestRef& ref, PowerAction action)
{
    // Without an inner provider this succeeds with a default TaskHandle, while task() answers "not
    // found" for any handle; a test that follows the task has to script task() too. The action is
    // not recorded either, so different actions on one guest give equal lines.
    return recorded("power", guest_ref_text(ref), m_inner ? m_inner->power(ref, action) : ready(Result<TaskHandle> {}));
}

Async<TaskHandle> RecordingProvider::snapshot_create(const GuestRef& ref, const SnapshotRequest& request)
{
    return recorded("snapshot_create", guest_ref_text(ref),
        m_inner ? m_inner->snapshot_create(ref, request) : ready(Result<TaskHandle> {}));
}

Async<TaskHandle> RecordingProvider::snapshot_delete(const GuestRef& ref, const std::string& name)
{
    // The snapshot's name reaches the inner provider but not the entry, which holds only the
    // guest; the same goes for a rollback.
    return recorded("snapshot_delete", guest_ref_text(ref),
        m_inner ? m_inner->snapshot_delete(ref, name) : ready(Result<TaskHandle> {}));
}

Async<TaskHandle> RecordingProvider::snapshot_rollback(const GuestRef& ref, const std::string& name)
{
    return recorded("snapshot_rollback", guest_ref_text(ref),
        m_inner ? m_inner->snapshot_rollback(ref, name) : ready(Result<TaskHandle> {}));
}

} // namespace stallwick::testing
