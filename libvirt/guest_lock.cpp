/*
 * Takes a guest's lock, a file lock named after its UUID in the data folder, so that programs
 * sharing that folder change the guest one at a time. The path is worked out first; a blocking job
 * then makes the folder, checks whose it is and waits for the lock, and the coroutine turns a
 * failure into a message.
 */
#include "libvirt/guest_lock.hpp"

#include "libvirt/virsh_text.hpp"
#include "platform/blocking.hpp"
#include "platform/folder_owner.hpp"

#include <fmt/format.h>

namespace stallwick::libvirt {

namespace fs = std::filesystem;
using provider::ProviderError;

std::expected<std::optional<fs::path>, ProviderError> guest_lock_file(const LibvirtHost& remote, std::string_view uuid)
{
    // Checked first, because the text becomes part of a file name.
    if (!is_uuid(uuid))
        return std::unexpected(ProviderError::invalid(fmt::format("\"{}\" is not a libvirt guest id", uuid)));
    if (remote.data_dir.empty())
        return std::optional<fs::path> {};
    return remote.data_dir / "guest-locks" / fmt::format("{}.lock", uuid);
}

provider::Async<GuestLock> lock_guest(
    const LibvirtHost& remote, std::string uuid, std::string name, std::chrono::milliseconds limit)
{
    const auto file = guest_lock_file(remote, uuid);
    if (!file)
        co_return std::unexpected(file.error());
    // Without a data folder there is nothing to lock: the caller gets an empty GuestLock as a
    // success.
    if (!*file)
        co_return GuestLock {};
    const fs::path path = **file;
    const fs::path folder = path.parent_path();
    // Tells this job's own permission_denied from one that making the folder or taking the lock
    // reports.
    bool foreign_folder = false;
    // The job borrows locals by reference; they stay alive in the coroutine's frame while it
    // awaits the result.
    auto taking = platform::run_blocking(
        [&path, &folder, &foreign_folder, limit](
            const std::stop_token& stop) -> std::expected<platform::FileLock, std::error_code> {
            if (auto made = platform::make_folders(folder); !made)
                return std::unexpected(made.error());
            // A link or a stranger's folder in its place would put the lock somewhere else.
            foreign_folder = !platform::is_own_folder(folder);
            if (foreign_folder)
                return std::unexpected(std::make_error_code(std::errc::permission_denied));
            return platform::FileLock::acquire(path, limit, stop);
        });
    auto taken = co_await std::move(taking);
    if (taken)
        co_return GuestLock { std::move(*taken) };
    if (taken.error() == std::errc::timed_out)
        co_return std::unexpected(ProviderError::timeout(
            fmt::format("{} is being changed by another Stallwick program; try again once that change is done", name)));
    if (taken.error() == std::errc::operation_canceled)
        co_return std::unexpected(ProviderError::invalid(fmt::format(
            "the change of {} was stopped while it waited for another Stallwick program's change; nothing was changed",
            name)));
    // Tested before the general answer below, which would show only the error code's text.
    if (foreign_folder)
        co_return std::unexpected(ProviderError::invalid(
            fmt::format("{} is not a folder of this user's (a symbolic link or another user's folder); remove it",
                folder.string())));
    co_return std::unexpected(ProviderError::invalid(fmt::format("{}: {}", path.string(), taken.error().message())));
}

} // namespace stallwick::libvirt
