#pragma once

// The provider of a libvirt connection. Every read and change is a virsh run,
// on this computer or on the host over ssh; libvirt keeps no task list the
// provider uses, so each change runs to its end and is then kept here as a
// finished task. Nothing is kept on disk but the pinned known-hosts file.

#include "libvirt/guest_lock.hpp"
#include "libvirt/libvirt_host.hpp"
#include "libvirt/virsh_command.hpp"
#include "libvirt/virsh_shell.hpp"
#include "libvirt/virsh_text.hpp"
#include "provider-api/provider.hpp"
#include "remote/remote_host.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace stallwick::libvirt {

// What the provider runs and reads the clock with; each left empty is the real one
// (run_virsh, the steady clock, the system clock). Tests give their own.
struct LibvirtTools {
    using RunVirsh = std::function<provider::Async<std::string>(const LibvirtHost& remote,
        std::vector<std::string> arguments, std::chrono::seconds limit, std::optional<std::string> input)>;
    RunVirsh run_virsh;
    std::function<std::chrono::steady_clock::time_point()> monotonic_now;
    std::function<std::optional<provider::UnixTime>()> unix_now;
    // False: every read is a virsh run of its own, never one of the kept virsh. virsh's test
    // driver keeps its state in each virsh, so only a new one reads its file again.
    bool keep_virsh = true;
};

// The most local tasks a provider keeps; older ones are dropped.
inline constexpr std::size_t k_max_local_tasks = 200;

class LibvirtProvider final : public provider::Provider {
public:
    // `user_label` is the task user and the identity shown for the connection.
    LibvirtProvider(LibvirtHost host, std::optional<std::string> user_label, LibvirtTools tools = {});

    provider::ProviderKind kind() const override { return provider::ProviderKind::libvirt; }

    // Over ssh with a saved fingerprint, first scans the host's keys and pins the matching
    // one (kinds unreachable, timeout, untrusted, invalid); then "version" and the host
    // name. Product "libvirt (<hypervisor>)", identity the user label.
    provider::Async<provider::ServerInfo> server_info() override;
    // A fixed list; runs nothing.
    boost::asio::awaitable<provider::CapabilityList> capabilities() override;
    // The host as the one node; cpu_usage from the second reading on.
    provider::Async<std::vector<provider::Node>> nodes() override;
    // One run for all guests (the listing and the statistics), sorted by name (bytes); rates
    // from the second reading on.
    provider::Async<std::vector<provider::Guest>> guests() override;
    provider::Async<provider::Guest> guest(const provider::GuestRef& ref) override;
    // A pool removed between the listing and its description is left out. One run when the
    // pools are those of the last reading, two when one is new.
    provider::Async<std::vector<provider::Storage>> storages() override;
    // The settings now and the saved ones that take effect at the next start.
    provider::Async<provider::GuestConfig> config(const provider::GuestRef& ref) override;
    // Parents before their children; a snapshot removed meanwhile is left out.
    provider::Async<std::vector<provider::Snapshot>> snapshots(const provider::GuestRef& ref) override;
    // Newest first, at most `limit`; never fails.
    provider::Async<std::vector<provider::TaskInfo>> tasks(std::size_t limit) override;
    // Kind not_found "task <id>" for a task never made or dropped; the node is not compared.
    provider::Async<provider::TaskInfo> task(const provider::TaskHandle& handle) override;
    provider::Async<provider::ConsoleLink> console(const provider::GuestRef& ref) override;
    // libvirt's networks that have usable names, then always the built-in "user" network.
    provider::Async<std::vector<provider::Network>> networks() override;
    // The .iso volumes (any case) of the started pools, sorted by name; id is the path.
    provider::Async<std::vector<provider::Media>> media() override;
    provider::Async<provider::GuestHardware> hardware(const provider::GuestRef& ref) override;

    // Changes. Each runs to its end and is then kept as a finished task whose handle it
    // answers; a change that fails after it began is kept as a failed task and its error is
    // answered. Checks that fail before anything changed keep no task.
    provider::Async<provider::MaybeTask> guest_create(const provider::NewGuest& request) override;
    provider::Async<provider::MaybeTask> guest_edit(
        const provider::GuestRef& ref, const provider::GuestEdit& edit) override;
    provider::Async<provider::MaybeTask> guest_delete(
        const provider::GuestRef& ref, provider::DeleteDisks disks) override;
    provider::Async<provider::MaybeTask> guest_clone(
        const provider::GuestRef& ref, const provider::CloneRequest& request) override;
    // Always unsupported: libvirt has no templates.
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
    // Copies the file into a new raw volume; no task. While the copy runs, an empty volume
    // "<name>.part" beside it marks it unfinished; a copy that is cut off deletes both, or,
    // when libvirt cannot be asked any more, says that the unfinished image was left and how
    // to remove it.
    provider::Async<provider::MaybeTask> media_add(const std::string& node, const std::string& store,
        const std::filesystem::path& image, const std::string& name) override;
    // No task when there is nothing to take out.
    provider::Async<provider::MaybeTask> media_set(
        const provider::GuestRef& ref, const std::optional<std::string>& volume) override;
    // Disk copies out and in; none keeps a task. disk_export copies a stopped guest's plain
    // disk into the target through "<target>.part"; disk_import makes a raw volume of the
    // image under a free name, with an empty volume "<name>.part" beside it until it is whole,
    // and answers its path, deleting both again when anything after their making fails (the
    // error names what libvirt could not be asked to delete); a marked volume of the name it
    // wants, left by a copy cut off before, is deleted first and its name taken again;
    // import_remove deletes such a volume unless a guest's description names it.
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

    // ---- shared by the operations

    const LibvirtHost& host() const { return m_host; }
    const std::optional<std::string>& user_label() const { return m_user_label; }

    // One virsh run of this connection. Over ssh with a saved fingerprint whose pinned file
    // is not written yet, the host key is pinned first, as server_info does.
    provider::Async<std::string> virsh(std::vector<std::string> arguments, std::chrono::seconds limit,
        std::optional<std::string> input = std::nullopt, VirshLocale locale = VirshLocale::c);

    // Reads only: several virsh commands in one run (run_virsh_commands), pinning first as virsh
    // does; one answer per command, each as virsh gives it for that command alone. A pinning
    // that fails is every command's answer.
    boost::asio::awaitable<std::vector<provider::Result<std::string>>> virsh_commands(
        std::vector<std::vector<std::string>> commands, std::chrono::seconds limit,
        VirshLocale locale = VirshLocale::c);

    // Reads only: one command as virsh_commands runs it, through the connection's kept virsh.
    provider::Async<std::string> virsh_read(
        std::vector<std::string> arguments, std::chrono::seconds limit, VirshLocale locale = VirshLocale::c);

    // A virsh run whose last argument is a local file (run_virsh_file), pinning first as virsh does.
    provider::Async<std::string> virsh_file(
        std::vector<std::string> arguments, const std::filesystem::path& file, std::chrono::seconds limit);

    // The host's name, asked once per provider; bad_answer "libvirt gave no host name" for
    // an empty name or one with control characters.
    provider::Async<std::string> host_name();
    // The guest's id (a UUID) after checking the reference: invalid "\"<id>\" is not a
    // libvirt guest id" before anything runs, not_found "this connection has no host called
    // <node>" when the node is not the host's exact name.
    provider::Async<std::string> guest_uuid(const provider::GuestRef& ref);
    // One guest's domstats record; bad_answer when virsh gives none.
    provider::Async<DomainStats> guest_stats(const provider::GuestRef& ref);
    // The guest with its processor use and rates since its previous accepted reading.
    provider::Guest update_rates(provider::Guest guest, const StatFields& fields);
    void forget_guest(const std::string& id);

    std::optional<provider::UnixTime> unix_now() const;
    // Keeps a finished task (ok, or failed with the outcome's text) and names it.
    provider::TaskHandle record_task(const std::string& kind, const provider::GuestRef& ref, provider::UnixTime started,
        const std::expected<void, provider::ProviderError>& outcome);
    // record_task, then the handle, or the change's own error.
    provider::Result<provider::TaskHandle> finish_change(const std::string& kind, const provider::GuestRef& ref,
        provider::UnixTime started, std::expected<void, provider::ProviderError> outcome);
    // A change that is one virsh run (900 s), kept as a task. A refused guest reference is
    // returned without a task.
    provider::Async<provider::TaskHandle> change_as_task(
        std::string kind, const provider::GuestRef& ref, std::vector<std::string> arguments);

    // ---- shared by the changes

    struct NameState {
        std::string name;
        bool stopped = false; // shut off; every other state counts as not stopped
    };
    provider::Async<NameState> guest_name_state(const provider::GuestRef& ref);
    // A change's start: the guest's id, its name and state, and its lock held (lock_guest),
    // so that no other program changes the guest while the change runs.
    struct LockedGuest {
        std::string uuid;
        NameState guest;
        GuestLock lock;
    };
    provider::Async<LockedGuest> locked_guest(const provider::GuestRef& ref);
    // A pool that takes new disk files: a valid name, a folder kind, started.
    provider::Async<void> check_disk_pool(const std::string& pool);
    struct MadeVolume {
        std::string name;
        std::string path;
    };
    // An empty qcow2 volume named after `base` under the first free name.
    provider::Async<MadeVolume> make_disk_volume(
        const std::string& pool, const std::string& base, provider::Bytes size);
    // Never fails: a cleanup after an earlier failure.
    boost::asio::awaitable<void> delete_volume(const std::string& pool, const std::string& name);
    // vol-delete, asked again for up to half a minute while libvirt says the volume is still in
    // use or still being made: a copy or an upload whose virsh was killed a moment ago ends in
    // the daemon a little later. vol-delete's answer.
    provider::Async<std::string> delete_volume_once_free(const std::string& pool, const std::string& name);
    // The names of the pool's volumes as libvirt keeps them: listed under C.UTF-8, since the C
    // locale writes every letter beyond ASCII as "\xNN" and such a name would never match.
    provider::Async<std::vector<std::string>> volume_names_in(const std::string& pool);
    // invalid "\"<id>\" is not a CD image in a storage pool of this connection" unless media lists it.
    provider::Async<void> check_cd_image(const std::string& id);

    // What stays of an imported volume that is not whole once its removal was asked for.
    enum class UnfinishedLeft : std::uint8_t { nothing, mark, volume_and_mark };

    // One disk of a clone: the source file in its pool and the new volume's name there.
    struct ClonePlan {
        std::string slot;
        std::string file;
        std::string pool;
        std::string new_volume;
    };

private:
    boost::asio::awaitable<UnfinishedLeft> remove_unfinished(const std::string& store, const std::string& volume);
    boost::asio::awaitable<std::expected<void, provider::ProviderError>> check_saved_edit(const provider::GuestRef& ref,
        const std::string& uuid, const std::string& name, const provider::GuestEdit& edit);
    boost::asio::awaitable<std::expected<void, provider::ProviderError>> check_card_added(
        const provider::GuestRef& ref, const std::string& name, std::size_t cards_before);
    enum class CopyLeft : std::uint8_t { none, there, maybe };
    boost::asio::awaitable<CopyLeft> copy_left_by_failed_clone(
        const ClonePlan& plan, const provider::ProviderError& failure);
    std::chrono::steady_clock::time_point monotonic_now() const;
    provider::Async<void> pin_if_missing();
    // The read, with the rest of the kept virsh started beside it (warm_virsh_shell).
    provider::Async<std::string> warm_kept_virsh(provider::Async<std::string> read);
    boost::asio::awaitable<provider::ProviderError> explain_untrusted(provider::ProviderError error);
    std::optional<double> host_cpu_usage(std::optional<HostCpuTimes> sample);

    const LibvirtHost m_host;
    const std::optional<std::string> m_user_label;
    const LibvirtTools m_tools;
    // The kept virsh of the connection's reads; ended with the provider.
    VirshShells m_shells;

    struct HostSample {
        std::optional<HostCpuTimes> times;
        std::optional<double> usage;
    };

    // Held only for short work in memory, never across a virsh run.
    mutable std::mutex m_lock;
    std::deque<provider::TaskInfo> m_tasks; // newest first
    std::uint64_t m_task_counter = 0;
    std::optional<std::string> m_host_name;
    HostSample m_host_sample;
    GuestRates m_guest_rates;
    std::vector<std::string> m_pool_names; // as the last storage reading listed them
};

// The volume beside a CD image on its pool that says the image's copy is not finished:
// "<name>.part". A volume with such a mark is not listed as a CD image.
std::string unfinished_mark(const std::string& name);

// What a failed change left on the host because libvirt could not be asked to remove it:
// ". Left on the host, as libvirt could not be asked to remove it: <what, joined by ", ">;
// remove it once libvirt answers again, with: <commands, joined by "; ">".
std::string left_on_host(const std::vector<std::string>& what, const std::vector<std::string>& commands);

// Where a note of a second stop says a thing was left (platform/stop_notes.hpp): "host <host>",
// or "this computer" without ssh.
std::string left_where(const LibvirtHost& remote);

// What a stopped change removed again on its way out: ". Removed from the host again: <what,
// joined by ", ">".
std::string removed_from_host(const std::vector<std::string>& what);

// Kind refused "<slot> is not a disk file; start the guest to resize it".
provider::ProviderError not_a_disk_file(const std::string& slot);
// Kind not_found "disk \"<slot>\"".
provider::ProviderError disk_not_found(const std::string& slot);
// Kind not_found "network card \"<slot>\"".
provider::ProviderError card_not_found(const std::string& slot);
// The path when it begins with '/', else none.
std::optional<std::string> absolute_path_only(const std::optional<std::string>& path);

} // namespace stallwick::libvirt
