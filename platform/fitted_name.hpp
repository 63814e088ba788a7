#pragma once

// A file name made of a name and a tail (".lock", ".<pid>-<count>-<random>.tmp") that fits in
// the folder it goes in: names beside a file fit wherever the file's own name does.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace stallwick::platform {

// The longest name `folder` takes, in bytes ("" is the working folder; NAME_MAX when the
// system does not say).
std::size_t longest_name(const std::filesystem::path& folder);

// `name` followed by `tail`, with `name` cut short where the whole would be longer than
// `longest` bytes (before a character, not inside one; to nothing when `tail` alone fills it).
std::string fitted_name(std::string name, std::string_view tail, std::size_t longest);

} // namespace stallwick::platform
