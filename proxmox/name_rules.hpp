#pragma once

// Text rules for the names the Proxmox VE provider puts into API paths and
// recognises in answers. Each is a plain predicate on bytes; none fails.

#include <string_view>

namespace stallwick::proxmox {

enum class MediaVolumeKind : unsigned char { cd_image, template_ };

// A node name: 1 to 63 ASCII letters, digits or '-'.
bool is_host_name(std::string_view text);
// 1 to 100 bytes; an ASCII letter first, then letters, digits, '-', '.', '_'.
bool is_storage_id(std::string_view text);
// "rootfs", or "mp", "scsi", "sata", "virtio", "ide" and one or two digits.
bool is_disk_slot(std::string_view text);
// "net" and one or two digits whose value is below 32.
bool is_card_slot(std::string_view text);
// "store:iso/name" (CD image) or "store:vztmpl/name" (template): the store an
// id, the name 1 to 200 of letters, digits, '+', '-', '.', '_', not starting '.'.
bool is_media_volume(std::string_view text, MediaVolumeKind kind);
// "a:import/b.qcow2" (or ".raw", ".vmdk"), both sides 1 to 150 of letters,
// digits, '.', '-', '_'.
bool is_import_volume(std::string_view text);
// 1 to 15 ASCII letters, digits, '.', '-', '_'.
bool is_network_name(std::string_view text);

} // namespace stallwick::proxmox
