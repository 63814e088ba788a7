/*
 * Prints console targets and links for logs, and makes a connected pair of local TCP streams. The
 * printing half builds on quoted, and a link's text nests its target's text. The pairing half
 * needs no second thread, since the system completes a connection to a listening socket before
 * accept is called.
 */
#include "provider-api/console_link.hpp"

#include "provider-api/try.hpp"

#include <fmt/format.h>

namespace stallwick::provider {

namespace {

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    // A quote or backslash gets a backslash before it, so a"b becomes "a\"b"; other characters
    // pass unchanged.
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

} // namespace

std::string debug_text(const RdpTarget& target)
{
    return fmt::format("RdpTarget {{ vm_id: {}, server: {} }}", quoted(target.vm_id), quoted(target.server));
}

std::string debug_text(const ConsoleLink& link)
{
    std::string rdp = link.rdp ? fmt::format("Some({})", debug_text(*link.rdp)) : "None";
    return fmt::format("ConsoleLink(password: {}, rdp: {})", link.password ? "***" : "none", rdp);
}

std::expected<std::pair<platform::TcpStream, platform::TcpStream>, std::error_code> loopback_pair()
{
    // Port 0 lets the system pick a free port, which local_address then reports.
    auto listener = SW_TRY(platform::TcpListener::bind_loopback(0));
    auto listening_at = SW_TRY(listener.local_address());
    auto connecting = SW_TRY(platform::TcpStream::connect(listening_at));
    auto connecting_from = SW_TRY(connecting.local_address());
    for (;;) {
        auto accepted = SW_TRY(listener.accept());
        auto peer = accepted.peer_address();
        // A peer whose address cannot be read counts as a stranger too.
        if (peer && *peer == connecting_from)
            return std::pair { std::move(connecting), std::move(accepted) };
        // Someone else got in first; drop them and wait for our own end.
    }
}

} // namespace stallwick::provider
