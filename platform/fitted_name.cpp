/*
 * Asks the file system how long a name may be, and shortens a name so its tail still fits.
 */
#include "platform/fitted_name.hpp"

#include "platform/text.hpp"

#include <climits>
#include <unistd.h>

namespace stallwick::platform {

std::size_t longest_name(const std::filesystem::path& folder)
{
    const long longest = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 on failure and for no limit alike.
    return longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
}

std::string fitted_name(std::string name, std::string_view tail, std::size_t longest)
{
    // With 255 allowed and a 14-byte tail, 241 bytes remain for the name.
    if (name.size() + tail.size() > longest)
        name.resize(text::bytes_fitting(name, longest > tail.size() ? longest - tail.size() : 0));
    name += tail;
    return name;
}

} // namespace stallwick::platform
