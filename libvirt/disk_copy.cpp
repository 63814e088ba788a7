#include "libvirt/disk_copy.hpp"
#include "libvirt/virsh_command.hpp"

#include "libvirt/domain_xml.hpp"
#include "libvirt/libvirt_provider.hpp"
#include "libvirt/libvirt_xml.hpp"
#include "libvirt/provider_steps.hpp"
#include "libvirt/virsh_errors.hpp"
#include "platform/stop.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "remote/remote_run.hpp"
#include "remote/run_errors.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>

namespace stallwick::libvirt {

using remote::remote_run_text;
using remote::run_with_limit;
using remote::RunFinished;
using remote::RunNotStarted;
using remote::RunStopped;
using remote::RunTooLate;
using remote::stopped_error;

namespace fs = std::filesystem;
using namespace provider;

namespace {

constexpr std::chrono::seconds k_image_limit(43200);

void remove_quietly(const fs::path& file)
{
    std::error_code ignored;
    fs::remove(file, ignored);
}

std::string path_text(const fs::path& path)
{
    return text::utf8_lossy(path.native());
}

// The part file becomes the target only once it is whole.
Result<void> land(const fs::path& part, const fs::path& target)
{
    std::error_code failed;
    fs::rename(part, target, failed);
    if (!failed)
        return {};
    remove_quietly(part);
    return std::unexpected(
        ProviderError::invalid(fmt::format("{} cannot be written: {}", path_text(target), failed.message())));
}

Async<void> download_over_ssh(
    const LibvirtHost& remote, const std::string& source, const fs::path& part, const fs::path& target)
{
    auto made = virsh_ssh_command(remote);
    auto command = SW_CO_TRY(std::move(made));
    command.arguments.push_back(remote_run_text(remote_download_text(remote.uri, source)));
    command.output_file = part;
    auto running = run_with_limit(std::move(command), std::nullopt, k_image_limit);
    auto outcome = co_await std::move(running);
    if (auto* not_started = std::get_if<RunNotStarted>(&outcome)) {
        if (not_started->output_unwritable)
            co_return std::unexpected(ProviderError::invalid(
                fmt::format("{} cannot be written: {}", path_text(target), not_started->system_error)));
        co_return std::unexpected(ProviderError::unreachable(
            fmt::format("ssh could not be run on this computer: {}", not_started->system_error)));
    }
    if (std::holds_alternative<RunTooLate>(outcome))
        co_return std::unexpected(
            ProviderError::timeout(fmt::format("libvirt did not finish in {} seconds", k_image_limit.count())));
    if (std::holds_alternative<RunStopped>(outcome))
        co_return std::unexpected(stopped_error("libvirt ran \"vol-download\""));
    const auto& finished = std::get<RunFinished>(outcome);
    if (finished.exit_code != 0)
        co_return std::unexpected(classify_virsh_error(
            finished.exit_code, text::utf8_lossy(finished.error_output), remote.host, AccessAdvice::libvirt_group));
    co_return Result<void> {};
}

} // namespace

std::string volume_reference(std::string_view path)
{
    std::string escaped;
    for (char c : path) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&apos;";
            break;
        default:
            escaped += c;
        }
    }
    return "file='" + escaped + "'";
}

std::string name_for_content(const std::string& name, std::string_view first_bytes)
{
    struct Claim {
        std::string_view ending;
        std::vector<std::string_view> headers;
    };
    const Claim claims[] = {
        { ".qcow2", { "QFI\xfb" } },
        { ".vmdk", { "KDMV", "# Disk DescriptorFile" } },
    };
    for (const auto& claim : claims) {
        if (!name.ends_with(claim.ending) || name.size() == claim.ending.size())
            continue;
        const bool holds = std::any_of(claim.headers.begin(), claim.headers.end(),
            [&](std::string_view header) { return first_bytes.starts_with(header); });
        if (!holds)
            return name.substr(0, name.size() - claim.ending.size()) + ".raw";
    }
    return name;
}

std::optional<std::string> free_volume_name(const std::string& name, const std::vector<std::string>& names)
{
    if (name_not_in_use(name, names))
        return name;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return free_numbered_name(name, "", 1, 1000, names);
    return free_numbered_name(
        std::string_view(name).substr(0, dot), std::string_view(name).substr(dot), 1, 1000, names);
}

// virsh's own standard output goes to /dev/null, or its closing line feed would end up in
// the disk.
std::string remote_download_text(const std::string& uri, const std::string& source)
{
    return remote_virsh_text(uri, { "vol-download", "--", source, "/dev/fd/3" }) + " 3>&1 >/dev/null";
}

std::string part_file_name(std::string_view target)
{
    return std::string(target) + ".part";
}

Async<std::string> LibvirtProvider::disk_export(
    const GuestRef& ref, const std::string& slot, const fs::path& target, const std::optional<std::string>&)
{
    auto stating = guest_name_state(ref);
    auto stated = co_await std::move(stating);
    const auto guest = SW_CO_TRY(std::move(stated));
    if (!guest.stopped)
        co_return std::unexpected(ProviderError::refused(
            fmt::format("{} is not stopped; a disk is copied only while nothing is writing to it. Shut it down first",
                guest.name)));

    auto describing = virsh({ "dumpxml", "--inactive", "--security-info", ref.id }, k_read_limit);
    auto described = co_await std::move(describing);
    const auto xml = SW_CO_TRY(std::move(described));
    const auto files = SW_CO_TRY(own_disk_files(xml));
    const auto disk = std::find_if(files.begin(), files.end(), [&](const DiskFile& file) { return file.slot == slot; });
    if (disk == files.end())
        co_return std::unexpected(disk_not_found(slot));

    auto asking = virsh({ "vol-dumpxml", "--", disk->file }, k_read_limit);
    auto asked = co_await std::move(asking);
    if (!asked)
        co_return std::unexpected(ProviderError::refused(fmt::format(
            "disk {} ({}) is not in a libvirt storage pool, so libvirt cannot copy it out", slot, disk->file)));
    if (asked->find("<backingStore>") != std::string::npos)
        co_return std::unexpected(ProviderError::refused(
            fmt::format("disk {} is built on top of another disk file, and would not be whole on its own", slot)));
    const auto volume = SW_CO_TRY(read_volume(*asked));

    // The copy goes to a part file beside the target, so a copy that breaks off never
    // leaves a half disk under the target's name.
    const fs::path part = part_file_name(target.native());
    Result<void> copied;
    if (!host().host) {
        auto downloading = virsh({ "vol-download", "--", disk->file, path_text(part) }, k_image_limit);
        auto downloaded = co_await std::move(downloading);
        if (!downloaded)
            copied = std::unexpected(std::move(downloaded).error());
    } else {
        auto downloading = download_over_ssh(host(), disk->file, part, target);
        copied = co_await std::move(downloading);
    }
    if (!copied) {
        remove_quietly(part);
        co_return std::unexpected(std::move(copied).error());
    }
    SW_CO_TRY(land(part, target));
    co_return volume.format;
}

namespace {

// Nothing when all went; else the left_on_host text that names what stays and how to remove it.
std::string unfinished_left_text(
    LibvirtProvider::UnfinishedLeft left, const std::string& store, const std::string& volume)
{
    const auto mark = unfinished_mark(volume);
    switch (left) {
    case LibvirtProvider::UnfinishedLeft::nothing:
        return {};
    case LibvirtProvider::UnfinishedLeft::mark:
        return left_on_host({ fmt::format("the empty volume {} on the pool {}", mark, store) },
            { fmt::format("virsh vol-delete --pool {} {}", store, mark) });
    case LibvirtProvider::UnfinishedLeft::volume_and_mark:
        break;
    }
    return left_on_host(
        { fmt::format("the unfinished copy {} on the pool {}, with its mark {} (the next copy to that name removes "
                      "both)",
            volume, store, mark) },
        { fmt::format("virsh vol-delete --pool {} {}", store, volume),
            fmt::format("virsh vol-delete --pool {} {}", store, mark) });
}

bool has_name(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The image to import: its size and its first bytes, which tell its name's ending.
struct ImportSource {
    std::uintmax_t size = 0;
    std::string first_bytes;
};

// How the copy into the new volume went: its path once whole, or the first failure and
// whether the volume may have been made.
struct ImportCopy {
    std::optional<ProviderError> failure;
    std::string path;
    // A volume whose making failed outright was not made; one cut off part-way may have been.
    bool volume_made = true;
};

// A name libvirt takes, a pool that takes new disk files and an image that can be read.
Async<ImportSource> check_import(
    LibvirtProvider& provider, const std::string& store, const fs::path& image, const std::string& name)
{
    if (!is_libvirt_name(name))
        co_return std::unexpected(ProviderError::invalid("not a file name libvirt takes"));
    auto checking = provider.check_disk_pool(store);
    auto checked = co_await std::move(checking);
    SW_CO_TRY(std::move(checked));
    std::error_code unreadable;
    ImportSource source { .size = fs::file_size(image, unreadable), .first_bytes = std::string(32, '\0') };
    if (unreadable)
        co_return std::unexpected(
            ProviderError::invalid(fmt::format("{} cannot be read: {}", path_text(image), unreadable.message())));
    std::ifstream file(image, std::ios::binary);
    file.read(source.first_bytes.data(), static_cast<std::streamsize>(source.first_bytes.size()));
    source.first_bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    co_return source;
}

// The pool's volume names, once libvirt has looked at the pool again.
Async<std::vector<std::string>> refreshed_volume_names(LibvirtProvider& provider, const std::string& store)
{
    auto refreshing = provider.virsh({ "pool-refresh", "--", store }, k_read_limit);
    (void)co_await std::move(refreshing);
    auto listing = provider.volume_names_in(store);
    auto listed = co_await std::move(listing);
    co_return listed;
}

ProviderError earlier_copy_not_removed(
    LibvirtProvider::UnfinishedLeft left, const std::string& store, const std::string& wanted)
{
    return ProviderError::refused(
        fmt::format("{} on {} is the unfinished copy of an earlier copy that was cut off, and it could not be "
                    "removed{}",
            wanted, store, unfinished_left_text(left, store, wanted)));
}

// The new volume made, the image uploaded into it, its path read and its mark deleted; ends at
// the first failure.
boost::asio::awaitable<ImportCopy> copy_image_into_volume(LibvirtProvider& provider, const std::string& store,
    const std::string& volume, const std::string& mark, const fs::path& image, std::uintmax_t size)
{
    ImportCopy copy;
    auto creating = provider.virsh(
        { "vol-create-as", "--format", "raw", "--", store, volume, std::to_string(size) }, k_change_limit);
    auto created = co_await std::move(creating);
    if (!created) {
        copy.volume_made = created.error().may_have_run();
        copy.failure = std::move(created).error();
        co_return copy;
    }
    // From here on a failure deletes the new volume: nobody else knows of it.
    auto uploading = provider.virsh_file({ "vol-upload", "--pool", store, "--", volume }, image, k_image_limit);
    auto uploaded = co_await std::move(uploading);
    if (!uploaded) {
        copy.failure = std::move(uploaded).error();
        co_return copy;
    }
    auto refreshing = provider.virsh({ "pool-refresh", "--", store }, k_read_limit);
    auto refreshed = co_await std::move(refreshing);
    // Its answer does not matter, but a stop while it ran does: the next wait would not begin.
    if (!refreshed && refreshed.error().was_stopped()) {
        copy.failure = std::move(refreshed).error();
        co_return copy;
    }
    auto locating = provider.virsh({ "vol-path", "--pool", store, "--", volume }, k_read_limit);
    auto located = co_await std::move(locating);
    if (!located) {
        copy.failure = std::move(located).error();
        co_return copy;
    }
    copy.path = std::string(text::trim_ascii_space(*located));
    if (!copy.path.starts_with('/')) {
        copy.failure = ProviderError::bad_answer("libvirt did not say where the disk file is");
        co_return copy;
    }
    auto unmarking = provider.virsh({ "vol-delete", "--pool", store, "--", mark }, k_change_limit);
    auto unmarked = co_await std::move(unmarking);
    if (!unmarked)
        copy.failure = std::move(unmarked).error();
    co_return copy;
}

// What the removal of an unfinished volume left, told on the failure that made it go.
void tell_unfinished_removal(ProviderError& failure, LibvirtProvider::UnfinishedLeft left, const std::string& store,
    const std::string& volume, const std::string& mark)
{
    failure.text += unfinished_left_text(left, store, volume);
    if (failure.was_stopped() && left == LibvirtProvider::UnfinishedLeft::nothing)
        failure.text += removed_from_host(
            { fmt::format("the unfinished copy {} and its mark {} on the pool {}", volume, mark, store) });
    if (left != LibvirtProvider::UnfinishedLeft::volume_and_mark)
        failure.undone();
}

} // namespace

Async<ImportedDisk> LibvirtProvider::disk_import(
    const std::string&, const std::string& store, const fs::path& image, const std::string& name)
{
    auto checking = check_import(*this, store, image, name);
    auto checked = co_await std::move(checking);
    const auto source = SW_CO_TRY(std::move(checked));
    auto listing = refreshed_volume_names(*this, store);
    auto listed = co_await std::move(listing);
    auto names = SW_CO_TRY(std::move(listed));
    const auto wanted = name_for_content(name, source.first_bytes);
    // A copy under this name that was cut off earlier, and could not be removed then, carries
    // its mark: it goes now, so the name is taken again rather than a numbered one beside it.
    if (has_name(names, wanted) && has_name(names, unfinished_mark(wanted))) {
        auto removing = remove_unfinished(store, wanted);
        const auto left = co_await std::move(removing);
        if (left != UnfinishedLeft::nothing)
            co_return std::unexpected(earlier_copy_not_removed(left, store, wanted));
        std::erase(names, wanted);
        std::erase(names, unfinished_mark(wanted));
    }
    const auto volume = free_volume_name(wanted, names);
    if (!volume)
        co_return std::unexpected(ProviderError::refused("no free name for the disk file"));

    // The volume is made with a mark beside it that says it is not whole yet, as a CD image's
    // copy is: when the copy is cut off and libvirt cannot be asked to delete the volume, the
    // mark stays with it.
    const std::string mark = unfinished_mark(*volume);
    auto marking = virsh({ "vol-create-as", "--format", "raw", "--", store, mark, "0" }, k_change_limit);
    auto marked = co_await std::move(marking);
    if (!marked && marked.error().may_have_run()) {
        // A mark left alone would take the name of the next copy's mark.
        co_await platform::clear_stop();
        auto unmarking = delete_volume(store, mark);
        co_await std::move(unmarking);
    }
    SW_CO_TRY(std::move(marked));
    auto copying = copy_image_into_volume(*this, store, *volume, mark, image, source.size);
    auto copy = co_await std::move(copying);
    if (!copy.failure)
        co_return ImportedDisk { .volume = copy.path, .task = std::nullopt };
    // A stop ends here too, so that the unfinished volume goes before the stop goes on.
    co_await platform::clear_stop();
    if (!copy.volume_made) {
        auto unmarking = delete_volume(store, mark);
        co_await std::move(unmarking);
        co_return std::unexpected(std::move(*copy.failure));
    }
    auto removing = remove_unfinished(store, *volume);
    const auto left = co_await std::move(removing);
    tell_unfinished_removal(*copy.failure, left, store, *volume, mark);
    co_return std::unexpected(std::move(*copy.failure));
}

// Deletes an imported volume that is not whole, then its mark; answers what stays.
boost::asio::awaitable<LibvirtProvider::UnfinishedLeft> LibvirtProvider::remove_unfinished(
    const std::string& store, const std::string& volume)
{
    auto deleting = delete_volume_once_free(store, volume);
    auto deleted = co_await std::move(deleting);
    if (!deleted)
        co_return UnfinishedLeft::volume_and_mark;
    auto unmarking = virsh({ "vol-delete", "--pool", store, "--", unfinished_mark(volume) }, k_change_limit);
    auto unmarked = co_await std::move(unmarking);
    co_return unmarked ? UnfinishedLeft::nothing : UnfinishedLeft::mark;
}

Async<MaybeTask> LibvirtProvider::import_remove(const std::string&, const std::string& volume)
{
    if (!volume.starts_with('/'))
        co_return std::unexpected(ProviderError::invalid("not a disk file of this connection"));
    const std::string reference = volume_reference(volume);
    auto listing = virsh({ "list", "--all", "--uuid" }, k_read_limit);
    auto listed = co_await std::move(listing);
    const auto guests = SW_CO_TRY(std::move(listed));
    for (const auto& line : name_lines(guests)) {
        if (!is_uuid(line))
            continue;
        auto describing = virsh({ "dumpxml", "--inactive", line }, k_read_limit);
        auto described = co_await std::move(describing);
        // Only a guest that went meanwhile is passed over: one whose description cannot be
        // read now may well use the volume.
        if (!described && described.error().kind == ProviderErrorKind::not_found)
            continue;
        const auto xml = SW_CO_TRY(std::move(described));
        if (xml.find(reference) != std::string::npos)
            co_return MaybeTask {};
    }
    auto deleting = virsh({ "vol-delete", "--", volume }, k_change_limit);
    auto deleted = co_await std::move(deleting);
    SW_CO_TRY(std::move(deleted));
    co_return MaybeTask {};
}

} // namespace stallwick::libvirt
