#pragma once

// The form fields that make a new virtual machine or container on a Proxmox VE
// host, and the slot and size rules the disk changes share with them. All
// plain computation on texts and numbers; every failure is kind invalid but
// where a comment says otherwise.

#include "provider-api/error.hpp"
#include "provider-api/records.hpp"
#include "provider-api/requests.hpp"
#include "proxmox/url_encoding.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::proxmox {

// The fields of POST /nodes/{node}/qemu, in the order they are sent.
// `disk_suffix` is "" or ",format=qcow2" (see disk_format_suffix).
std::expected<std::vector<FormField>, provider::ProviderError> vm_parameters(
    const provider::NewGuest& guest, std::string_view id, std::string_view disk_suffix);
// The fields of POST /nodes/{node}/lxc, in the order they are sent.
std::expected<std::vector<FormField>, provider::ProviderError> container_parameters(
    const provider::NewGuest& guest, std::string_view id);

// ",format=qcow2" for the file-based storage types (dir, nfs, cifs, btrfs,
// cephfs, glusterfs), else "".
std::string disk_format_suffix(const std::optional<std::string>& storage_type);
// The storage `store` of host `node` in the cluster's storage list, checked
// to take virtual machine disks: not_found "storage \"{}\" on {}", invalid
// "storage \"{}\" does not take virtual machine disks".
std::expected<const provider::Storage*, provider::ProviderError> disk_store_on(
    const std::vector<provider::Storage>& stores, std::string_view node, std::string_view store);

// A free slot for a new disk of a virtual machine, on the bus of its first
// disk that is not a CD (scsi when none); refused "the guest has no free {}
// slot left".
std::expected<std::string, provider::ProviderError> next_disk_slot(const std::vector<provider::GuestDisk>& disks);

// The size in GiB; invalid "Proxmox makes disks in whole GiB" unless whole.
std::expected<std::uint64_t, provider::ProviderError> whole_gib(provider::Bytes size);

} // namespace stallwick::proxmox
