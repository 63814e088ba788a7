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

// "guest-locks/<uuid>.lock" in the remote's data folder: the guest's UUID alone, so every
// connection to one libvirt (on this computer, over ssh, under any name or address) meets the
// same lock; two guests of one UUID on two hosts only wait for each other. None without a data
// folder; kind invalid for an id that is not a UUID.
std::expected<std::optional<std::filesystem::path>, provider::ProviderError> guest_lock_file(
    const LibvirtHost& remote, std::string_view uuid);

// Held while it lives; empty when there is no data folder to keep the lock in.
using GuestLock = std::optional<platform::FileLock>;

// Takes the guest's lock, waiting on the blocking pool at most `limit` for another holder.
// Kind timeout "<name> is being changed by another Stallwick program; try again once that
// change is done" past the limit; kind invalid naming the lock file when it cannot be made or
// is refused, or naming the folder of locks when that is a symbolic link or another user's.
// The folder and the lock file this makes take the owner and group of the folder they are in.
provider::Async<GuestLock> lock_guest(
    const LibvirtHost& remote, std::string uuid, std::string name, std::chrono::milliseconds limit = k_guest_lock_wait);

} // namespace stallwick::libvirt
