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

bool is_white_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_end(std::string_view text)
{
    while (!text.empty() && is_white_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string_view trim(std::string_view text)
{
    text = trim_end(text);
    while (!text.empty() && is_white_space(text.front()))
        text.remove_prefix(1);
    return text;
}

} // namespace stallwick::proxmox
