#pragma once

// Pieces of the libvirt provider's disk copies out of and into a host's
// storage pools (disk_export, disk_import and import_remove, kept in
// disk_copy.cpp with the provider's other operations).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::libvirt {

// How a domain description names the volume as a file: "file='<path>'", the path escaped
// for XML as libvirt writes it.
std::string volume_reference(std::string_view path);

// The name a new volume gets in a pool whose volumes are `names`: the given one when it is
// free, else "<stem>-<n><ending>" for the first free n from 1 to 999, the name split at its
// last '.' (a name without one, or with its only '.' in front, is all stem). None when all
// are taken.
std::optional<std::string> free_volume_name(const std::string& name, const std::vector<std::string>& names);

// The name a volume of these first bytes is made under: a name ending in ".qcow2" or ".vmdk"
// whose bytes do not begin as that format does gets ".raw" in place of that ending, so that a
// guest made on the volume reads it as what it is; every other name stays.
std::string name_for_content(const std::string& name, std::string_view first_bytes);

// The remote command of a download over ssh: virsh writes the volume to descriptor 3, which
// is ssh's standard output (the local part file), every word shell-quoted.
std::string remote_download_text(const std::string& uri, const std::string& source);

// "<part>" for a copy into `target`: "<target>.part" beside it.
std::string part_file_name(std::string_view target);

} // namespace stallwick::libvirt
