/*
 * Settings and data folders are found the same way: the XDG variable is tried first, and the home
 * folder is looked up only when that gives nothing. Nothing is created or checked on disk, so a
 * returned path may not exist. Results are not cached; each call reads the environment again.
 */
#include "platform/known_folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace stallwick::platform {

namespace {

// The XDG rules: an empty value counts as unset, and a relative path is invalid and ignored.
std::optional<std::filesystem::path> xdg_folder(const char* variable)
{
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    std::filesystem::path folder(value);
    if (!folder.is_absolute())
        return std::nullopt;
    return folder;
}

std::optional<std::filesystem::path> home_from_password_database()
{
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    passwd entry {};
    passwd* found = nullptr;
    for (;;) {
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit: the buffer doubles, say from 4096 to 8192, and the
        // lookup runs again. Errors and a missing user both leave `found` null.
        if (rc != ERANGE)
            break;
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
        return std::nullopt;
    // pw_dir points into `buffer`, so the path must copy it before returning.
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> xdg_or_home(const char* variable, std::string_view below_home)
{
    if (auto folder = xdg_folder(variable))
        return folder;
    auto home = home_folder();
    if (!home)
        return std::nullopt;
    // `below_home` must be relative: an absolute one would replace the home folder.
    return *home / below_home;
}

} // namespace

std::optional<std::filesystem::path> home_folder()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        return std::filesystem::path(home);
    return home_from_password_database();
}

std::optional<std::filesystem::path> roaming_app_data()
{
    return xdg_or_home("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_app_data()
{
    return xdg_or_home("XDG_DATA_HOME", ".local/share");
}

} // namespace stallwick::platform
