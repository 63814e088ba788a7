#pragma once

// Moving disk images between this computer and a Proxmox VE server. A disk of
// a stopped virtual machine comes out over SSH, through the host's own storage
// tool (`pvesm export VOLUME raw+size -`): an unsigned 64-bit little-endian
// size, then that many raw bytes. A local image goes in by HTTPS upload as
// import content of a storage, and can be removed again.

#include "provider-api/provider.hpp"
#include "proxmox/proxmox_client.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace stallwick::proxmox {

// The host of an API base address: an IPv6 address without its brackets,
// anything else without its port.
std::string client_host(std::string_view base_url);

// 1 to 200 of letters, digits, '-', '.', '/', ':', '_', holding a ':' and not
// starting with '-': nothing in it a remote shell would read.
bool is_exportable_volume(std::string_view volume);
// Letters, digits, '-', '.', '_'.
bool is_ssh_user_name(std::string_view user);

// "pvesm export '{volume}' raw+size -", with "sudo -n " in front for any user
// but root.
std::string export_command(std::string_view volume, std::string_view user);

// The first line of ssh's error output that is not blank, as it stands, cut
// to 300 characters; empty when there is none.
std::string first_error_line(std::string_view error_output);

// Writes a disk of a stopped virtual machine into `target`: first into
// "{target}.part", renamed to `target` only when the whole disk has arrived.
// Any failure removes the part file and kills ssh, so nothing is ever left
// under the target's name but a whole disk. Answers "raw".
provider::Async<std::string> export_disk(std::shared_ptr<const ProxmoxClient> client, provider::GuestRef guest,
    std::string slot, std::filesystem::path target, std::optional<std::string> ssh_user);

// Uploads `image` into the storage as import content named `name`: the
// volume "{store}:import/{name}" and the upload's task.
provider::Async<provider::ImportedDisk> import_disk(std::shared_ptr<const ProxmoxClient> client, std::string node,
    std::string store, std::filesystem::path image, std::string name);

// Deletes an imported image again.
provider::Async<provider::MaybeTask> remove_import(
    std::shared_ptr<const ProxmoxClient> client, std::string node, std::string volume);

} // namespace stallwick::proxmox
