#pragma once

// The user's folders for application data, after the XDG base directory rules.

#include <filesystem>
#include <optional>

namespace stallwick::platform {

// The folder for settings that follow the user: $XDG_CONFIG_HOME, else ~/.config.
// None when the variable is unusable and no home folder can be found.
std::optional<std::filesystem::path> roaming_app_data();

// The folder for data that stays on this computer: $XDG_DATA_HOME, else ~/.local/share.
// None when the variable is unusable and no home folder can be found.
std::optional<std::filesystem::path> local_app_data();

// The user's home folder: $HOME when set and not empty, else the password database's entry
// of this user. None when neither has one.
std::optional<std::filesystem::path> home_folder();

} // namespace stallwick::platform
