// The Hyper-V provider's hardware changes: disks added, grown, moved and removed, network cards
// added and removed, the CD changed, and CD images copied to the host. Slots, names and paths
// are checked here before anything is sent.

#include "hyperv/answer_readers.hpp"
#include "hyperv/embedded_scripts.hpp"
#include "hyperv/file_copy.hpp"
#include "hyperv/hyperv_provider.hpp"
#include "hyperv/script_args.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <fmt/format.h>

namespace stallwick::hyperv {

namespace fs = std::filesystem;
using namespace provider;
using nlohmann::json;

namespace {

// 14400 seconds is four hours. disk_move passes this limit where the other guest changes in this
// part pass k_change_limit.
constexpr std::chrono::seconds k_move_limit { 14400 };
// Five characters leave room for one character in front of the four of ".iso".
constexpr std::size_t k_min_image_name = 5;
constexpr std::size_t k_max_image_name = 120;

// Turns the yes or no of is_slot_name into a result that SW_CO_TRY can pass on, so a bad slot ends
// the calling coroutine before a script is sent. Success says that the name has the right form,
// not that the guest has such a disk or card.
std::expected<void, ProviderError> check_slot(std::string_view slot)
{
    if (is_slot_name(slot))
        return {};
    return std::unexpected(ProviderError::invalid(fmt::format(
        "\"{}\" is not a disk, CD drive or network card of a Hyper-V guest (such as scsi0-1 or net0)", slot)));
}

// Decides from the name alone, without looking at a file. "a.iso" passes with exactly five
// characters, ".iso" is too short, "-a.iso" fails on its first character and "my disk.iso" on the
// space.
bool is_cd_image_name(std::string_view name)
{
    // The length is tested first because front() must not be called on an empty string.
    if (name.size() < k_min_image_name || name.size() > k_max_image_name)
        return false;
    // Only the copy used for the comparison is in lower case, so "A.ISO" passes and media_add
    // sends it on as written.
    if (name.front() == '-' || name.front() == '.' || !text::ascii_lower(name).ends_with(".iso"))
        return false;
    // Slashes, backslashes, colons and quotes all fail here, so an accepted name holds no folder
    // or drive part.
    for (const char c : name) {
        const bool allowed = text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

} // namespace

Async<MaybeTask> HyperVProvider::disk_add(const GuestRef& ref, const std::string& store, Bytes size)
{
    SW_CO_TRY(check_disk_size(size));
    SW_CO_TRY(check_name(store, "storage folder"));
    auto changing = guest_change(
        ref, scripts::disk_add, json { { "store", store }, { "size", size } }, "add disk", k_change_limit);
    co_return co_await std::move(changing);
}

// Only the new size is looked at here; nothing in this method compares it with the size the disk
// has now.
Async<MaybeTask> HyperVProvider::disk_grow(const GuestRef& ref, const std::string& slot, Bytes new_size)
{
    SW_CO_TRY(check_disk_size(new_size));
    SW_CO_TRY(check_slot(slot));
    auto changing = guest_change(
        ref, scripts::disk_grow, json { { "slot", slot }, { "size", new_size } }, "grow disk", k_change_limit);
    co_return co_await std::move(changing);
}

// The script gets a plain true or false under "delete": true for DeleteVolume::remove, false for
// any other value.
Async<MaybeTask> HyperVProvider::disk_remove(const GuestRef& ref, const std::string& slot, DeleteVolume volume)
{
    SW_CO_TRY(check_slot(slot));
    auto changing = guest_change(ref, scripts::disk_remove,
        json { { "slot", slot }, { "delete", volume == DeleteVolume::remove } }, "remove disk", k_change_limit);
    co_return co_await std::move(changing);
}

Async<MaybeTask> HyperVProvider::disk_move(const GuestRef& ref, const std::string& slot, const std::string& store)
{
    SW_CO_TRY(check_slot(slot));
    SW_CO_TRY(check_name(store, "storage folder"));
    auto changing = guest_change(
        ref, scripts::disk_move, json { { "slot", slot }, { "store", store } }, "move disk", k_move_limit);
    co_return co_await std::move(changing);
}

Async<MaybeTask> HyperVProvider::card_add(const GuestRef& ref, const std::string& network)
{
    SW_CO_TRY(check_switch_name(network));
    auto changing
        = guest_change(ref, scripts::card_add, json { { "switch", network } }, "add network card", k_change_limit);
    co_return co_await std::move(changing);
}

Async<MaybeTask> HyperVProvider::card_remove(const GuestRef& ref, const std::string& slot)
{
    SW_CO_TRY(check_slot(slot));
    auto changing
        = guest_change(ref, scripts::card_remove, json { { "slot", slot } }, "remove network card", k_change_limit);
    co_return co_await std::move(changing);
}

// Without a volume the "iso" key is still sent, as a JSON null, and there is no name to check.
Async<MaybeTask> HyperVProvider::media_set(const GuestRef& ref, const std::optional<std::string>& volume)
{
    if (volume)
        SW_CO_TRY(check_name(*volume, "CD image"));
    auto changing = guest_change(
        ref, scripts::cd_set, json { { "iso", volume ? json(*volume) : json(nullptr) } }, "change CD", k_change_limit);
    co_return co_await std::move(changing);
}

// Checks what it can tell from the arguments first, then the node, then the image file, and only
// then starts to copy. No guest takes part, so it calls copy_file_to_host and writes its own task
// record instead of using guest_change.
Async<MaybeTask> HyperVProvider::media_add(
    const std::string& node, const std::string& store, const fs::path& image, const std::string& name)
{
    if (!is_cd_image_name(name))
        co_return std::unexpected(ProviderError::invalid(
            fmt::format("\"{}\" is not a CD image name Stallwick copies (letters, digits, . _ -, ending .iso)", name)));
    SW_CO_TRY(check_name(store, "storage folder"));
    auto checking = check_node(node);
    auto checked = co_await std::move(checking);
    SW_CO_TRY(std::move(checked));
    std::error_code error;
    // The overload with an error code reports a missing or unreadable file through that code
    // instead of throwing. The size found is used twice, as the script's "size" and as the length
    // given to the copy, so both start from one reading.
    const auto size = fs::file_size(image, error);
    if (error)
        co_return std::unexpected(
            ProviderError::invalid(fmt::format("{} cannot be read: {}", image.string(), error.message())));

    const auto started = unix_now();
    auto copying = copy_file_to_host(
        *this, scripts::cd_image_add, json { { "store", store }, { "name", name }, { "size", size } }, image, size);
    auto copied = co_await std::move(copying);
    // The record is made before the result is tested, so a failed copy is in the task list too.
    // The GuestRef here only carries the node and the image name into the record.
    auto handle = new_task_record("add CD image", GuestRef { node, GuestKind::vm, name }, started, copied);
    if (!copied)
        co_return std::unexpected(std::move(copied).error());
    co_return MaybeTask { std::move(handle) };
}

} // namespace stallwick::hyperv
