#pragma once

// A lock per guest that every Stallwick program of this user takes around a change of the
// guest's saved description: the desktop and the command line, or two commands, each read the
// description, change it and define it back, and without the lock the later define brings
// back what the earlier one removed. It is a file lock in the data folder, so it holds
// between programs as well as between two sessions of one.

#include "libvirt/libvirt_host.hpp"
#include "platform/file_lock.hpp"
#include "provider-api/provider.hpp"
#include "remote/remote_host.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace stallwick::libvirt {

// How long a change waits for another program's change of the same guest.
inline constexpr std::chrono::seconds k_guest_lock_wait(30);

// "guest-locks/<uuid>-<key>.lock" in the remote's data folder, the key the first 16 hex digits
// of the SHA-256 of the libvirt address, the ssh host and its port, so every connection saved
// for one libvirt shares the guest's lock. None without a data folder; kind invalid for an id
// that is not a UUID.
std::expected<std::optional<std::filesystem::path>, provider::ProviderError> guest_lock_file(
    const LibvirtHost& remote, std::string_view uuid);

// Held while it lives; empty when there is no data folder to keep the lock in.
using GuestLock = std::optional<platform::FileLock>;

// Takes the guest's lock, waiting on the blocking pool at most `limit` for another holder.
// Kind timeout "<name> is being changed by another Stallwick program; try again once that
// change is done" past the limit; kind invalid naming the lock file when it cannot be made.
provider::Async<GuestLock> lock_guest(
    const LibvirtHost& remote, std::string uuid, std::string name, std::chrono::milliseconds limit = k_guest_lock_wait);

} // namespace stallwick::libvirt
