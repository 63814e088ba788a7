#include "libvirt/guest_lock.hpp"

#include "libvirt/virsh_text.hpp"
#include "platform/blocking.hpp"

#include <array>
#include <fmt/format.h>
#include <openssl/evp.h>

namespace stallwick::libvirt {

namespace fs = std::filesystem;
using provider::ProviderError;

namespace {

std::string address_key(const LibvirtHost& remote)
{
    const std::string address = fmt::format("{}\n{}\n{}", remote.uri, remote.host.value_or(""), remote.port);
    std::array<unsigned char, 32> digest {};
    unsigned int size = 0;
    if (EVP_Digest(address.data(), address.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        return "0000000000000000";
    std::string key;
    for (std::size_t i = 0; i < 8; ++i)
        key += fmt::format("{:02x}", digest[i]);
    return key;
}

} // namespace

std::expected<std::optional<fs::path>, ProviderError> guest_lock_file(const LibvirtHost& remote, std::string_view uuid)
{
    if (!is_uuid(uuid))
        return std::unexpected(ProviderError::invalid(fmt::format("\"{}\" is not a libvirt guest id", uuid)));
    if (remote.data_dir.empty())
        return std::optional<fs::path> {};
    return remote.data_dir / "guest-locks" / fmt::format("{}-{}.lock", uuid, address_key(remote));
}

provider::Async<GuestLock> lock_guest(
    const LibvirtHost& remote, std::string uuid, std::string name, std::chrono::milliseconds limit)
{
    const auto file = guest_lock_file(remote, uuid);
    if (!file)
        co_return std::unexpected(file.error());
    if (!*file)
        co_return GuestLock {};
    const fs::path path = **file;
    auto taking = platform::run_blocking(
        [&path, limit](const std::stop_token& stop) -> std::expected<platform::FileLock, std::error_code> {
            std::error_code made;
            fs::create_directories(path.parent_path(), made);
            if (made)
                return std::unexpected(made);
            platform::take_parents_owner(path.parent_path());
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
    co_return std::unexpected(ProviderError::invalid(fmt::format("{}: {}", path.string(), taken.error().message())));
}

} // namespace stallwick::libvirt
