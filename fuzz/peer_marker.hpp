#pragma once

// The stand-in peer's records write "@M@" where a request's batch marker goes; the peer puts
// the marker it was sent there, and the targets compare with the same text.

#include <string>
#include <string_view>

namespace stallwick::fuzz {

inline std::string with_marker(std::string_view text, std::string_view marker)
{
    std::string out;
    for (;;) {
        const auto at = text.find("@M@");
        if (at == std::string_view::npos)
            break;
        out.append(text.substr(0, at));
        out.append(marker);
        text.remove_prefix(at + 3);
    }
    out.append(text);
    return out;
}

} // namespace stallwick::fuzz
