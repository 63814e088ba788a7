/*
 * Decides, by allowed characters and length, whether a text may be given to virsh as its
 * connection address.
 */
#include "libvirt/libvirt_host.hpp"

#include "platform/text.hpp"

namespace stallwick::libvirt {

bool is_hostless_uri(std::string_view text)
{
    constexpr std::string_view separator = ":///";
    const auto at = text.find(separator);
    if (at == std::string_view::npos || at == 0)
        return false;
    for (const char c : text.substr(0, at)) {
        if (!text::is_ascii_digit(c) && !text::is_ascii_lower(c))
            return false;
    }
    const auto rest = text.substr(at + separator.size());
    if (rest.size() > 200)
        return false;
    for (const char c : rest) {
        if (!text::is_ascii_letter(c) && !text::is_ascii_digit(c)
            && std::string_view("-./_").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

} // namespace stallwick::libvirt
