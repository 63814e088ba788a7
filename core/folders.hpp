#pragma once

// Where Stallwick keeps its settings and its data. Nothing here creates or
// looks at anything on disk.

#include "core/error.hpp"

#include <expected>
#include <filesystem>
#include <optional>

namespace stallwick::core {

// $STALLWICK_CONFIG_DIR when set (unchanged, even when empty), else the
// roaming application-data folder joined with "stallwick". Fails with kind
// config and "cannot find the settings folder" when there is no such folder.
std::expected<std::filesystem::path, CoreError> config_dir();

// "connections.toml" in config_dir(); its errors pass through.
std::expected<std::filesystem::path, CoreError> connections_path();

// $STALLWICK_DATA_DIR when set (unchanged, even when empty), else the roaming
// application-data folder joined with "stallwick"; none when neither exists.
std::optional<std::filesystem::path> data_dir();

} // namespace stallwick::core
