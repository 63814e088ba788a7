// Copying a stopped guest between connections. Every local file of a copy
// lives in its staging folder; a file reaches its final name only once it
// is complete (the exporter and qemu-img write "<name>.part" first), so a
// half-written image is never converted or sent.

#include "core/copy_guest.hpp"

#include "core/session.hpp"
#include "platform/child_process.hpp"
#include "platform/known_folders.hpp"
#include "platform/stop.hpp"
#include "platform/text.hpp"
#include "platform/within.hpp"
#include "provider-api/try.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace stallwick::core {

using namespace provider;
namespace fs = std::filesystem;

namespace {

template <class T> using Async = boost::asio::awaitable<CoreResult<T>>;

constexpr auto k_task_limit = std::chrono::seconds(43200);
constexpr auto k_remove_limit = std::chrono::seconds(300);
// qemu-img runs until it ends: converting a big disk takes as long as it
// takes. The child layer wants a limit, so it gets one no conversion reaches.
constexpr auto k_conversion_limit = std::chrono::hours(24 * 7);
constexpr std::size_t k_max_format_length = 16;

bool is_copied_disk(const GuestDisk& disk)
{
    if (disk.is_cd || !disk.volume)
        return false;
    // Each bus name is also the shortest slot it allows ("virtio" needs six characters).
    constexpr std::string_view buses[] = { "virtio", "scsi", "sata", "ide", "vd", "sd", "hd" };
    return std::ranges::any_of(buses, [&](std::string_view bus) { return disk.slot.starts_with(bus); });
}

bool is_uefi(const GuestConfig& config)
{
    return std::ranges::any_of(config.settings, [](const Setting& setting) {
        const auto& [key, value] = setting;
        if (key == "bios")
            return value == "ovmf";
        if (key == "Generation")
            return value == "2";
        if (key == "firmware")
            return value.contains("efi") || text::ascii_lower(value).contains("ovmf");
        return false;
    });
}

std::string import_bus(std::string_view slot)
{
    if (slot.starts_with("vd") || slot.starts_with("virtio"))
        return "virtio";
    if (slot.starts_with("scsi"))
        return "scsi";
    if (slot.starts_with("hd") || slot.starts_with("ide"))
        return "ide";
    return "sata";
}

// The source server names the format it wrote; that word becomes part of a
// file name and of qemu-img's command line, so only a short lower-case word
// of letters and digits is taken.
bool is_format_word(std::string_view format)
{
    if (format.empty() || format.size() > k_max_format_length)
        return false;
    return std::ranges::all_of(format, [](char c) { return text::is_ascii_lower(c) || text::is_ascii_digit(c); });
}

fs::path part_of(const fs::path& file)
{
    fs::path part = file;
    part += ".part";
    return part;
}

fs::path with_extension(fs::path file, std::string_view extension)
{
    file.replace_extension(extension);
    return file;
}

void remove_quietly(const fs::path& file)
{
    std::error_code ignored;
    fs::remove(file, ignored);
}

std::expected<void, CoreError> rename_complete(const fs::path& part, const fs::path& file)
{
    std::error_code error;
    fs::rename(part, file, error);
    if (error)
        return std::unexpected(CoreError::config(fmt::format("{}: {}", file.string(), error.message())));
    return {};
}

boost::asio::awaitable<std::expected<platform::ChildResult, platform::ChildError>> run_qemu_img(
    std::vector<std::string> arguments)
{
    platform::ChildRequest request;
    request.program = "qemu-img";
    request.arguments = std::move(arguments);
    request.time_limit = k_conversion_limit;
    co_return co_await platform::run_child(std::move(request));
}

// The format an exported image is handled as. A source names the format it wrote, but a name
// of an image container whose first bytes are not that container's (the demo lab's practice
// disk is plain text, whatever it is called) is plain bytes: raw, so the raw rule applies to it.
std::string format_by_content(const fs::path& file, const std::string& named)
{
    struct Container {
        std::string_view format;
        std::vector<std::string_view> headers;
    };
    const Container containers[] = {
        { "qcow2", { "QFI\xfb" } },
        { "vmdk", { "KDMV", "# Disk DescriptorFile" } },
        { "vhdx", { "vhdxfile" } },
    };
    const auto container = std::ranges::find_if(containers, [&](const Container& c) { return c.format == named; });
    if (container == std::end(containers))
        return named;
    std::string first(32, '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(first.data(), static_cast<std::streamsize>(first.size()));
    first.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    const bool holds = std::ranges::any_of(
        container->headers, [&](std::string_view header) { return std::string_view(first).starts_with(header); });
    return holds ? named : std::string("raw");
}

bool ended_well(const std::expected<platform::ChildResult, platform::ChildError>& ran)
{
    return ran && ran->exit_code == 0;
}

// qemu-img killed because the copy was stopped.
bool qemu_img_stopped(const std::expected<platform::ChildResult, platform::ChildError>& ran)
{
    return !ran && ran.error().kind == platform::ChildErrorKind::cancelled;
}

CoreError conversion_stopped(std::string_view from, std::string_view to)
{
    return CoreError(ProviderError::stopped(fmt::format("qemu-img turned the disk from {} into {}", from, to), false));
}

// Keys of the copies running in this program. Two copies with one key would
// share a staging folder, and the first to end would delete the other's files.
std::mutex g_running_lock;
std::set<std::string> g_running;

// The staging folder of one running copy: claimed for its key, and removed
// with everything in it when it goes, also when the copy is abandoned.
class StagingFolder {
public:
    static std::expected<std::unique_ptr<StagingFolder>, CoreError> claim(const std::string& key)
    {
        {
            std::lock_guard guard(g_running_lock);
            if (!g_running.insert(key).second)
                return std::unexpected(CoreError::config(fmt::format("another copy making {} is still running", key)));
        }
        auto folder = staging_dir(key);
        if (!folder) {
            release(key);
            return std::unexpected(std::move(folder).error());
        }
        return std::unique_ptr<StagingFolder>(new StagingFolder(key, std::move(*folder)));
    }

    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
        release(m_key);
    }

    const fs::path& path() const { return m_path; }

private:
    StagingFolder(std::string key, fs::path path)
        : m_key(std::move(key))
        , m_path(std::move(path))
    {
    }

    static void release(const std::string& key)
    {
        std::lock_guard guard(g_running_lock);
        g_running.erase(key);
    }

    std::string m_key;
    fs::path m_path;
};

// What one copy works with once its checks have passed.
struct CopyRun {
    Session& source;
    const GuestRef& ref;
    Session& target;
    const CopyRequest& request;
    const CopyProgress& progress;
    std::string label;
    std::optional<std::string> new_id;
    std::string base_name;
    fs::path folder;
    std::vector<std::string> imported; // volume ids on the target, in disk order
};

// Turns the image into `format` with qemu-img; gives the new file.
Async<fs::path> convert_image(const fs::path& file, const std::string& from, const std::string& to)
{
    const fs::path output = with_extension(file, to + "-converted");
    const fs::path part = part_of(output);
    std::vector<std::string> arguments { "convert", "-f", from, "-O", to };
    if (to == "vhdx") {
        arguments.push_back("-o");
        arguments.push_back("subformat=dynamic");
    }
    arguments.push_back(file.string());
    arguments.push_back(part.string());
    auto ran = co_await run_qemu_img(std::move(arguments));
    if (qemu_img_stopped(ran)) {
        remove_quietly(part);
        co_return std::unexpected(conversion_stopped(from, to));
    }
    if (!ran)
        co_return std::unexpected(CoreError::config(
            fmt::format("the disk is kept as {} and the other side takes {}; turning one into the other needs "
                        "qemu-img (from QEMU) on this computer",
                from, to)));
    if (ran->exit_code != 0) {
        remove_quietly(part);
        const std::string said = text::utf8_lossy(ran->error_output);
        co_return std::unexpected(CoreError::config(
            fmt::format("the disk could not be turned from {} into {}: {}", from, to, text::trim_ascii_space(said))));
    }
    if (auto renamed = rename_complete(part, output); !renamed) {
        remove_quietly(part);
        co_return std::unexpected(std::move(renamed).error());
    }
    remove_quietly(file);
    co_return output;
}

// Exports disk n of count, brings it into a format the target takes and sends it.
Async<void> send_disk(CopyRun& run, const GuestDisk& disk, std::size_t n, std::size_t count)
{
    fs::path file = run.folder / fmt::format("disk-{}", n);
    run.progress(fmt::format("Copying {}: reading disk {} of {} from {}…", run.label, n, count, run.source.name()));
    const fs::path exported_part = part_of(file);
    auto exported = co_await run.source.provider().disk_export(run.ref, disk.slot, exported_part, run.request.ssh_user);
    if (!exported)
        co_return std::unexpected(CoreError(std::move(exported).error()));
    if (!is_format_word(*exported))
        co_return std::unexpected(CoreError(ProviderError::bad_answer(
            fmt::format("{} wrote disk {} of {} in a format without a usable name", run.source.name(), n, count))));
    SW_CO_TRY(rename_complete(exported_part, file));
    std::string format = format_by_content(file, *exported);

    const std::vector<std::string> formats = run.target.provider().disk_formats();
    const auto takes = [&](std::string_view f) { return std::ranges::find(formats, f) != formats.end(); };

    // A raw image is made smaller as qcow2 when the target takes that; if
    // that fails the raw image goes on as it is.
    if (format == "raw" && takes("qcow2")) {
        const fs::path output = with_extension(file, "qcow2");
        const fs::path part = part_of(output);
        std::vector<std::string> arguments { "convert", "-f", "raw", "-O", "qcow2", file.string(), part.string() };
        auto ran = co_await run_qemu_img(std::move(arguments));
        if (qemu_img_stopped(ran)) {
            remove_quietly(part);
            co_return std::unexpected(conversion_stopped("raw", "qcow2"));
        }
        if (ended_well(ran) && rename_complete(part, output)) {
            remove_quietly(file);
            file = output;
            format = "qcow2";
        } else {
            remove_quietly(part);
        }
    }

    if (formats.empty())
        co_return std::unexpected(CoreError::config(fmt::format("{} takes in no disk images", run.target.name())));
    if (!takes(format)) {
        const std::string& wanted = formats.front();
        run.progress(fmt::format("Copying {}: turning disk {} of {} into {}…", run.label, n, count, wanted));
        auto converted = co_await convert_image(file, format, wanted);
        file = SW_CO_TRY(std::move(converted));
        format = wanted;
    }

    run.progress(fmt::format("Copying {}: sending disk {} of {} to {}…", run.label, n, count, run.target.name()));
    const std::string image_name = count == 1 && !run.new_id ? fmt::format("{}.{}", run.base_name, format)
                                                             : fmt::format("{}-{}.{}", run.base_name, n, format);
    auto imported
        = co_await run.target.provider().disk_import(run.request.node, run.request.import_store, file, image_name);
    if (!imported)
        co_return std::unexpected(CoreError(std::move(imported).error()));
    run.imported.push_back(imported->volume);
    if (imported->task) {
        const TaskHandle handle = *imported->task;
        auto waited = co_await run.target.wait_for_task(handle, k_task_limit);
        SW_CO_TRY(std::move(waited));
    }
    remove_quietly(file);
    co_return std::expected<void, CoreError> {};
}

NewGuest new_guest_of(const CopyRun& run, const GuestHardware& hardware, bool uefi, const std::string& first_slot)
{
    const CopyRequest& request = run.request;
    NewGuest guest;
    guest.node = request.node;
    guest.kind = GuestKind::vm;
    guest.id = run.new_id;
    guest.name = request.name;
    guest.description = fmt::format("Copied from {} on {} by Stallwick.", run.label, run.source.name());
    guest.cpus = hardware.cpus.value_or(0) == 0 ? 1 : *hardware.cpus;
    guest.memory = hardware.memory.value_or(k_gib);
    guest.disk_store = request.store;
    guest.disk_size = k_gib;
    guest.network = request.network;
    guest.os = request.windows ? OsFamily::windows : OsFamily::linux_;
    guest.firmware = uefi ? Firmware::uefi : Firmware::bios;
    if (request.network && hardware.cards.size() > 1)
        guest.extra_networks.assign(hardware.cards.size() - 1, *request.network);
    guest.import_disks = run.imported;
    guest.import_bus = import_bus(first_slot);
    return guest;
}

// Every disk, then the new guest made from them.
Async<void> copy_disks_and_create(
    CopyRun& run, const std::vector<GuestDisk>& disks, const GuestHardware& hardware, bool uefi)
{
    for (std::size_t i = 0; i < disks.size(); ++i) {
        auto sent = co_await send_disk(run, disks[i], i + 1, disks.size());
        if (!sent)
            co_return sent;
    }
    run.progress(fmt::format("Copying {}: making {} on {}…", run.label, run.request.name, run.target.name()));
    Change create { change::GuestCreate { new_guest_of(run, hardware, uefi, disks.front().slot) } };
    auto answer = co_await run.target.run_change(std::move(create), Confirmation::given, k_task_limit);
    const auto made = SW_CO_TRY(std::move(answer));
    switch (made.state.kind) {
    case TaskState::Kind::ok:
        co_return std::expected<void, CoreError> {};
    case TaskState::Kind::failed:
        co_return std::unexpected(
            CoreError::config(fmt::format("the other side could not make the guest: {}", made.state.detail)));
    case TaskState::Kind::unknown:
        if (!made.state.detail.empty())
            co_return std::unexpected(CoreError(
                ProviderError::invalid(fmt::format("making the guest on the other side: {}", made.state.detail))
                    .maybe_made()));
        break;
    case TaskState::Kind::running:
        break;
    }
    co_return std::unexpected(CoreError::config("the other side gave no result for making the guest"));
}

// Every disk and the new guest, or the error of a stop that came while something other than a
// child of the copy's own was awaited (such a wait ends by throwing).
Async<void> copy_or_stop(CopyRun& run, const std::vector<GuestDisk>& disks, const GuestHardware& hardware, bool uefi)
{
    try {
        auto copying = copy_disks_and_create(run, disks, hardware, uefi);
        co_return co_await std::move(copying);
    } catch (const boost::system::system_error& failure) {
        if (failure.code() != boost::asio::error::operation_aborted)
            throw;
    }
    co_return std::unexpected(
        CoreError(ProviderError::stopped(fmt::format("{} was copied to {}", run.label, run.target.name()), false)));
}

// One image sent to the target, given back: gone, unless a guest there uses it now.
boost::asio::awaitable<bool> remove_one_imported(CopyRun& run, const std::string& volume)
{
    auto removing = run.target.provider().import_remove(run.request.node, volume);
    auto limited = platform::within(std::move(removing), k_remove_limit);
    auto removed = co_await std::move(limited);
    if (!removed || !*removed)
        co_return false;
    if (!**removed)
        co_return true;
    const TaskHandle handle = ***removed;
    auto waiting = run.target.wait_for_task(handle, k_remove_limit);
    auto waited = co_await std::move(waiting);
    co_return waited.has_value();
}

// How a stopped copy is told what became of the images it sent.
enum class Telling : std::uint8_t { quiet, what_went };

// Removes the images sent to the target; nothing here can fail the copy. With what_went, gives
// the words that say which went and which stay.
boost::asio::awaitable<std::string> remove_imported(CopyRun& run, Telling telling)
{
    std::vector<std::string> removed;
    std::vector<std::string> left;
    for (const std::string& volume : run.imported) {
        auto removing = remove_one_imported(run, volume);
        const bool gone = co_await std::move(removing);
        (gone ? removed : left).push_back(volume);
    }
    std::string words;
    if (telling == Telling::quiet)
        co_return words;
    if (!removed.empty())
        words += fmt::format(". The disk images sent to {} went again, unless a guest there uses them now: {}",
            run.target.name(), fmt::join(removed, ", "));
    if (!left.empty())
        words += fmt::format(
            ". Left on {}, as it could not be asked to remove them: {}", run.target.name(), fmt::join(left, ", "));
    co_return words;
}

// The target's host and stores, looked up before anything is read or sent, so that a mistyped
// one is named at once. A connection that cannot list them is left to tell at the import.
boost::asio::awaitable<std::expected<void, CoreError>> check_target(Session& target, const CopyRequest& request)
{
    const auto unlisted = [](const CoreError& error) {
        return error.kind == CoreErrorKind::provider && error.provider_error.kind == ProviderErrorKind::unsupported;
    };
    auto listed_nodes = co_await target.nodes();
    if (!listed_nodes && !unlisted(listed_nodes.error()))
        co_return std::unexpected(std::move(listed_nodes).error());
    if (listed_nodes
        && std::ranges::none_of(*listed_nodes, [&](const Node& node) { return node.name == request.node; }))
        co_return std::unexpected(CoreError::config(
            fmt::format("{} has no host called {}; nothing was copied", target.name(), request.node)));
    auto listed_stores = co_await target.storages();
    if (!listed_stores && !unlisted(listed_stores.error()))
        co_return std::unexpected(std::move(listed_stores).error());
    if (!listed_stores)
        co_return std::expected<void, CoreError> {};
    for (const auto* store : { &request.store, &request.import_store }) {
        const auto found = std::ranges::find_if(*listed_stores,
            [&](const Storage& storage) { return storage.name == *store && storage.node == request.node; });
        if (found == listed_stores->end())
            co_return std::unexpected(CoreError::config(fmt::format(
                "{} on {} has no storage called {}; nothing was copied", request.node, target.name(), *store)));
        // The new guest's disks go to its store; a store that says what it holds must hold them.
        if (store == &request.store && !found->content.empty()
            && std::ranges::find(found->content, "images") == found->content.end())
            co_return std::unexpected(CoreError::config(
                fmt::format("storage {} on {} holds no guests' disks; nothing was copied", *store, request.node)));
    }
    co_return std::expected<void, CoreError> {};
}

// A number the target already gives a guest, found before anything is read or sent: the new
// guest could not be made with it after the disks went. A connection that cannot list its
// guests is left to tell when the guest is made.
boost::asio::awaitable<std::expected<void, CoreError>> check_id_free(Session& target, const std::string& id)
{
    auto listed = co_await target.guests();
    if (!listed) {
        const CoreError& error = listed.error();
        if (error.kind == CoreErrorKind::provider && error.provider_error.kind == ProviderErrorKind::unsupported)
            co_return std::expected<void, CoreError> {};
        co_return std::unexpected(std::move(listed).error());
    }
    if (std::ranges::any_of(*listed, [&](const Guest& guest) { return guest.guest.id == id; }))
        co_return std::unexpected(CoreError::config(
            fmt::format("{} already has a guest numbered {}; nothing was copied", target.name(), id)));
    co_return std::expected<void, CoreError> {};
}

void add_words(CoreError& error, const std::string& words)
{
    if (error.kind == CoreErrorKind::provider)
        error.provider_error.text += words;
    else
        error.detail += words;
}

} // namespace

nlohmann::ordered_json json_of(const CopyRequest& value)
{
    auto optional = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    auto form = nlohmann::ordered_json::object();
    form["node"] = value.node;
    form["store"] = value.store;
    form["import_store"] = value.import_store;
    form["id"] = optional(value.id);
    form["name"] = value.name;
    form["network"] = optional(value.network);
    form["windows"] = value.windows;
    form["ssh_user"] = optional(value.ssh_user);
    return form;
}

JsonResult<void> read_value(const nlohmann::json& value, CopyRequest& out)
{
    out = CopyRequest {};
    return ObjectReader(value, "struct CopyRequest")
        .required("node", out.node)
        .required("store", out.store)
        .required("import_store", out.import_store)
        .optional("id", out.id)
        .required("name", out.name)
        .optional("network", out.network)
        .defaulted("windows", out.windows)
        .optional("ssh_user", out.ssh_user)
        .finish();
}

std::expected<fs::path, CoreError> staging_dir(std::string_view name)
{
    // The name is one path component: nothing that could climb out of the
    // transfer folder or name another one.
    if (!is_guest_name(name) && !is_guest_id(name))
        return std::unexpected(
            CoreError::config(fmt::format("\"{}\" cannot name a folder for passing files through", name)));
    auto local = platform::local_app_data();
    if (!local)
        return std::unexpected(CoreError::config("this computer has no folder for passing files through"));
    std::error_code error;
    // Absolute, so no path handed to qemu-img can be read as an option.
    fs::path folder = fs::absolute(*local / "stallwick" / "transfer" / fmt::format("{}-{}", ::getpid(), name), error);
    if (!error)
        fs::create_directories(folder, error);
    if (error)
        return std::unexpected(CoreError::config(fmt::format("{}: {}", folder.string(), error.message())));
    return folder;
}

boost::asio::awaitable<std::expected<std::string, CoreError>> copy_guest_to(
    Session& source, const GuestRef& ref, Session& target, const CopyRequest& request, const CopyProgress& progress)
{
    if (target.is_read_only())
        co_return std::unexpected(CoreError::read_only(target.name()));
    if (ref.kind != GuestKind::vm)
        co_return std::unexpected(CoreError::config("only a virtual machine can be copied to another connection"));
    auto checking = check_target(target, request);
    auto checked = co_await std::move(checking);
    SW_CO_TRY(std::move(checked));

    auto found = co_await source.guest(ref);
    const auto guest = SW_CO_TRY(std::move(found));
    const std::string label = guest.name.value_or(ref.id);
    if (guest.state.kind != PowerState::Kind::stopped)
        co_return std::unexpected(CoreError::config(fmt::format(
            "{} is not stopped. Shut it down first: a disk is copied only while nothing is writing to it", label)));

    auto read_hardware = co_await source.hardware(ref);
    const auto hardware = SW_CO_TRY(std::move(read_hardware));
    std::vector<GuestDisk> disks;
    std::ranges::copy_if(hardware.disks, std::back_inserter(disks), is_copied_disk);
    if (disks.empty())
        co_return std::unexpected(CoreError::config(fmt::format("{} has no disk to copy", label)));

    auto config = co_await source.guest_config(ref);
    const bool uefi = config && is_uefi(*config);

    std::optional<std::string> new_id = request.id;
    if (!new_id) {
        // A next id that is not a guest id counts as none, like a failed ask.
        auto next = co_await target.next_guest_id();
        if (next && is_guest_id(*next))
            new_id = std::move(*next);
    }
    const std::string key = new_id.value_or(request.name);
    // The key names the staging folder and the images, so it is checked
    // before anything is written: a request's id or name is held to the
    // rules of the new guest now rather than only when it is made.
    if (new_id && !is_guest_id(*new_id))
        co_return std::unexpected(CoreError(ProviderError::invalid(std::string(k_guest_id_rule))));
    if (!new_id && !is_guest_name(request.name))
        co_return std::unexpected(CoreError(ProviderError::invalid(std::string(k_guest_name_rule))));
    if (new_id) {
        auto checking_id = check_id_free(target, *new_id);
        auto id_checked = co_await std::move(checking_id);
        SW_CO_TRY(std::move(id_checked));
    }

    const std::string audit_target = fmt::format("new guest {} on {}", request.name, request.node);
    const std::string audit_operation = fmt::format("copy of {} from {}", label, source.name());
    target.audit(audit_target, audit_operation, "asked");
    const auto owed = target.owe_outcome(audit_target, audit_operation);

    auto claimed = StagingFolder::claim(key);
    if (!claimed) {
        target.audit(audit_target, audit_operation, "failed: " + claimed.error().display_text());
        co_return std::unexpected(std::move(claimed).error());
    }
    std::unique_ptr<StagingFolder> folder = std::move(*claimed);

    CopyRun run { source, ref, target, request, progress, label, new_id,
        new_id ? fmt::format("stallwick-{}", *new_id) : request.name, folder->path(), {} };
    auto copying = copy_or_stop(run, disks, hardware, uefi);
    auto copied = co_await std::move(copying);
    // A stopped copy ends here too: what it sent goes before the stop goes on.
    co_await platform::clear_stop();
    const bool told_to_stop = !copied && copied.error().was_stopped();
    auto removing = remove_imported(run, told_to_stop ? Telling::what_went : Telling::quiet);
    const std::string removal = co_await std::move(removing);
    folder.reset();

    if (!copied) {
        CoreError failure = std::move(copied).error();
        add_words(failure, removal);
        failure.of_change = failure.kind == CoreErrorKind::provider;
        target.audit(audit_target, audit_operation, failure_outcome(failure));
        co_return std::unexpected(std::move(failure));
    }
    target.audit(audit_target, audit_operation, "ok");
    co_return key;
}

} // namespace stallwick::core
