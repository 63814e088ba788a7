#pragma once

// Small text helpers shared by the answer readers.

#include <string>
#include <string_view>
#include <vector>

namespace stallwick::proxmox {

// Every piece between separators, empty ones included.
std::vector<std::string> split_keeping_empty(std::string_view text, char separator);

} // namespace stallwick::proxmox
