/*
 * Splits text at each separator in one pass, so "a,,b" gives "a", "", "b" and empty text gives one
 * empty piece.
 */
#include "proxmox/text_helpers.hpp"

namespace stallwick::proxmox {

std::vector<std::string> split_keeping_empty(std::string_view text, char separator)
{
    std::vector<std::string> pieces;
    while (true) {
        const auto at = text.find(separator);
        pieces.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return pieces;
        text.remove_prefix(at + 1);
    }
}

} // namespace stallwick::proxmox
