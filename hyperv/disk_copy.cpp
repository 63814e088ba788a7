// Disk images between this computer and the Hyper-V host over sftp: a stopped guest's disk
// copied off the host, an image sent into a storage folder for a new guest, and such an image
// removed again. None of them records a task.

#include "hyperv/answer_readers.hpp"
#include "hyperv/embedded_scripts.hpp"
#include "hyperv/file_copy.hpp"
#include "hyperv/hyperv_provider.hpp"
#include "hyperv/script_args.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "remote/sftp_copy.hpp"

#include <fmt/format.h>

#include <system_error>

namespace stallwick::hyperv {

using namespace provider;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The shortest name is one character before ".vhdx", as in "a.vhdx".
constexpr std::size_t k_image_name_shortest = 6;
constexpr std::size_t k_image_name_longest = 120;

// "vhdx" or "vpc" by the extension of the file's name, in any letter case.
std::optional<std::string> image_format(std::string_view host_path)
{
    // The folder is cut off first, so that a dot in it is not taken for the extension:
    // "D:\v1.vhdx\disk" has none, while "D:\vms\Web.VHDX" gives "vhdx".
    const auto slash = host_path.find_last_of("\\/");
    const std::string_view file = slash == std::string_view::npos ? host_path : host_path.substr(slash + 1);
    const auto dot = file.rfind('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    const std::string extension = text::ascii_lower(file.substr(dot + 1));
    if (extension == "vhdx")
        return "vhdx";
    // "vpc" is what qemu-img calls the .vhd format.
    if (extension == "vhd")
        return "vpc";
    return std::nullopt;
}

// Takes a bare file name: the characters allowed leave out both slashes and ':', so the name
// cannot lead out of the storage folder.
bool is_image_name(std::string_view name)
{
    if (name.size() < k_image_name_shortest || name.size() > k_image_name_longest)
        return false;
    if (name.front() == '-' || name.front() == '.' || !text::ascii_lower(name).ends_with(".vhdx"))
        return false;
    for (const char c : name) {
        const bool fits = text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
        if (!fits)
            return false;
    }
    return true;
}

std::uint64_t local_length(const fs::path& file)
{
    // On failure file_size gives the largest value of its type, hence the test of error; a file
    // that cannot be measured counts as 0 bytes.
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : size;
}

} // namespace

// Asks the host for the disk's path and size, copies the file to target over sftp and gives the
// format word of the image that arrived. The last parameter is ignored.
Async<std::string> HyperVProvider::disk_export(
    const GuestRef& ref, const std::string& slot, const fs::path& target, const std::optional<std::string>&)
{
    if (!is_slot_name(slot))
        co_return std::unexpected(ProviderError::invalid(fmt::format(
            "\"{}\" is not a disk, CD drive or network card of a Hyper-V guest (such as scsi0-1 or net0)", slot)));
    auto checking = check_guest_ref(ref);
    auto checked = co_await std::move(checking);
    auto id = SW_CO_TRY(std::move(checked));
    auto looking = read_script(scripts::disk_lookup, json { { "id", std::move(id) }, { "slot", slot } });
    auto looked = co_await std::move(looking);
    const auto answer = SW_CO_TRY(std::move(looked));
    // find gives end() on an answer that is no object, so that case ends as bad_answer too.
    const auto path = answer.find("path");
    const auto size = answer.find("size");
    // A signed size passes if it is not negative, which keeps the later read as std::uint64_t
    // exact.
    const bool told = path != answer.end() && path->is_string() && size != answer.end()
        && (size->is_number_unsigned() || (size->is_number_integer() && size->get<std::int64_t>() >= 0));
    if (!told)
        co_return std::unexpected(ProviderError::bad_answer("the host did not say where the disk is"));
    const auto host_path = path->get<std::string>();
    const auto expected = size->get<std::uint64_t>();
    // Settled before the copy, so a disk with another extension, such as .avhdx, is refused before
    // its bytes are moved.
    const auto format = image_format(host_path);
    if (!format)
        co_return std::unexpected(
            ProviderError::unsupported(fmt::format("copying {}, which is not a .vhdx or .vhd file", host_path)));
    const auto remote_path = SW_CO_TRY(sftp_path(host_path));
    auto copying = remote::sftp_copy(k_copy_limit, remote(), remote::SftpDirection::get, target, remote_path);
    auto copied = co_await std::move(copying);
    SW_CO_TRY(std::move(copied));
    // A transfer without an error is not enough: the local length must equal the size the host
    // named before the copy. On a mismatch target is removed, and a failure of that removal is
    // ignored so that the caller still gets the byte counts.
    const auto arrived = local_length(target);
    if (arrived != expected) {
        std::error_code ignored;
        fs::remove(target, ignored);
        co_return std::unexpected(
            ProviderError::refused(fmt::format("only {} of {} bytes of {} arrived", arrived, expected, host_path)));
    }
    co_return *format;
}

Async<ImportedDisk> HyperVProvider::disk_import(
    const std::string& node, const std::string& store, const fs::path& image, const std::string& name)
{
    if (!is_image_name(name))
        co_return std::unexpected(
            ProviderError::invalid(fmt::format("\"{}\" is not a disk image name Hyper-V takes (it ends .vhdx)", name)));
    SW_CO_TRY(check_name(store, "storage folder"));
    auto asking = host_name();
    auto asked = co_await std::move(asking);
    const auto host = SW_CO_TRY(std::move(asked));
    if (text::ascii_lower(node) != text::ascii_lower(host))
        co_return std::unexpected(ProviderError::not_found(fmt::format("this connection has no host called {}", node)));
    std::error_code error;
    // Measured once, before the copy: the preparing script gets this size as an argument, and
    // copy_file_to_host hands the same figure to the finishing script.
    const auto size = fs::file_size(image, error);
    if (error)
        co_return std::unexpected(
            ProviderError::invalid(fmt::format("{} cannot be read: {}", image.string(), error.message())));
    auto copying = copy_file_to_host(
        *this, scripts::disk_take_in, json { { "store", store }, { "name", name }, { "size", size } }, image, size);
    auto copied = co_await std::move(copying);
    const auto answer = SW_CO_TRY(std::move(copied));
    const auto path = answer.find("path");
    if (path == answer.end() || !path->is_string())
        co_return std::unexpected(ProviderError::bad_answer("the host did not say where the disk went"));
    auto volume = path->get<std::string>();
    {
        // The lock covers just the insert. Paths are kept in lower case because Windows file names
        // ignore letter case, so import_remove finds an image however its path is spelled.
        std::lock_guard guard(m_shared->mutex);
        m_shared->imported_images.insert(text::ascii_lower(volume));
    }
    co_return ImportedDisk { std::move(volume), std::nullopt };
}

Async<MaybeTask> HyperVProvider::import_remove(const std::string&, const std::string& volume)
{
    {
        // Forgotten before the host is asked, also when the removal then fails.
        std::lock_guard guard(m_shared->mutex);
        // erase tests and forgets in one step under the lock, so of two calls for the same path at
        // most one goes on to the host. The other is refused as invalid, and so is a second try
        // after a failed removal.
        if (m_shared->imported_images.erase(text::ascii_lower(volume)) == 0)
            co_return std::unexpected(
                ProviderError::invalid(fmt::format("{} is not a disk image Stallwick brought in", volume)));
    }
    auto removing = run_script(scripts::image_remove, json { { "path", volume } });
    auto removed = co_await std::move(removing);
    SW_CO_TRY(std::move(removed));
    co_return MaybeTask {};
}

} // namespace stallwick::hyperv
