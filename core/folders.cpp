#include "core/folders.hpp"

#include "platform/known_folders.hpp"
#include "provider-api/try.hpp"

#include <cstdlib>

namespace stallwick::core {

namespace {

// The folder a variable names, or the roaming folder's "stallwick". A set but
// empty variable still counts: it names the current working folder.
std::optional<std::filesystem::path> folder_from(const char* variable)
{
    if (const char* value = std::getenv(variable))
        return std::filesystem::path(value);
    auto roaming = platform::roaming_app_data();
    if (!roaming)
        return std::nullopt;
    return *roaming / "stallwick";
}

} // namespace

std::expected<std::filesystem::path, CoreError> config_dir()
{
    auto folder = folder_from("STALLWICK_CONFIG_DIR");
    if (!folder)
        return std::unexpected(CoreError::config("cannot find the settings folder"));
    return *folder;
}

std::expected<std::filesystem::path, CoreError> connections_path()
{
    auto folder = SW_TRY(config_dir());
    return folder / "connections.toml";
}

std::optional<std::filesystem::path> data_dir()
{
    return folder_from("STALLWICK_DATA_DIR");
}

} // namespace stallwick::core
