#pragma once

// Small text helpers shared by the answer readers.

#include <string>
#include <string_view>
#include <vector>

namespace stallwick::proxmox {

// Every piece between separators, empty ones included.
std::vector<std::string> split_keeping_empty(std::string_view text, char separator);
bool is_white_space(char c);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

} // namespace stallwick::proxmox
