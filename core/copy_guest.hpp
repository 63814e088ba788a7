#pragma once

// Copying a stopped virtual machine from one open connection to another,
// possibly of another kind: each disk passes through a private staging
// folder on this computer, is turned into a format the target takes with
// qemu-img where needed, is sent to the target, and the new guest is made
// there as one guest_create change through the target session.

#include "core/error.hpp"
#include "provider-api/json_read.hpp"
#include "provider-api/records.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace stallwick::core {

class Session;

struct CopyRequest {
    std::string node; // the target's host that makes the guest and takes the images
    std::string store; // the target store for the new guest's disks
    std::string import_store; // the target store the images pass through
    std::optional<std::string> id; // none: the target's next free number
    std::string name;
    std::optional<std::string> network; // none: the new guest gets no network card
    bool windows = false;
    std::optional<std::string> ssh_user; // for the source's disk export
    bool operator==(const CopyRequest&) const = default;
};

// The JSON form: the field names as keys; node, store, import_store and name
// must be present, the optional texts may be absent or null, an absent
// windows is false.
nlohmann::ordered_json json_of(const CopyRequest& value);
provider::JsonResult<void> read_value(const nlohmann::json& value, CopyRequest& out);

// Makes the staging folder of one copy, with its missing parents:
// <local application data>/stallwick/transfer/<process id>-<name>.
// Fails with config "this computer has no folder for passing files through"
// when there is no local application-data folder, config "{path}: {reason}"
// when the folder cannot be made, and config for a name that is neither a
// guest name nor a guest id (so it cannot reach outside the folder).
std::expected<std::filesystem::path, CoreError> staging_dir(std::string_view name);

// Called with one line for each step of a copy.
using CopyProgress = std::function<void(std::string)>;

// Copies the stopped guest `ref` of `source` to `target` as `request` asks.
// Gives the new guest's id, or its name when no id is known. Fails with
// read_only when the target is read-only, config for a guest that is not a
// stopped virtual machine with a disk to copy and for the texts of the staging
// folder, of qemu-img and of the new guest, and with the providers' and the
// change runner's errors as they are. Whatever the outcome after the staging
// folder was made, the images sent to the target are removed again and the
// folder is deleted; the target's audit log gets "asked" and then "ok" or
// "failed: ...". The source guest is only read. Every argument is borrowed
// until the copy ends.
boost::asio::awaitable<std::expected<std::string, CoreError>> copy_guest_to(Session& source,
    const provider::GuestRef& ref, Session& target, const CopyRequest& request, const CopyProgress& progress);

} // namespace stallwick::core
