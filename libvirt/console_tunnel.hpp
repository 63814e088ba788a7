#pragma once

// Carrying a guest's screen over an ssh child: the child's standard input and
// output become one end of a local TCP pair, whose other end the console
// client reads like any network connection.

#include "platform/child_process.hpp"
#include "platform/socket.hpp"
#include "provider-api/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <expected>

namespace stallwick::libvirt {

// Starts the command (ssh with "-W", or with a command that connects to a socket file) with
// its standard input and output piped and its error output dropped, and gives the console's
// end of the pair at once. A task of its own copies both ways; when either way ends (the
// console closed its end, or the child ended its output) the child's group is killed and
// reaped and the tunnel's end closed. Kind unreachable "the console could not be reached: {}"
// when no pair can be made, "{program} could not be run on this computer: {}" when the child
// cannot be started; no child is left running either way.
boost::asio::awaitable<std::expected<platform::TcpStream, provider::ProviderError>> open_console_tunnel(
    platform::ChildRequest command);

} // namespace stallwick::libvirt
