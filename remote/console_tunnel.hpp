#pragma once

// Carrying a guest's screen over an ssh child: the child's standard input and
// output become one end of a local TCP pair, whose other end the console
// client reads like any network connection.

#include "platform/child_process.hpp"
#include "platform/socket.hpp"
#include "provider-api/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>

namespace stallwick::remote {

// Starts the command (ssh with "-W", or with a command that connects to a socket file) with
// its standard input and output piped and its error output dropped, and gives the console's
// end of the pair at once. A task of its own copies both ways, each until its own end: when
// the console ends its stream (after its goodbye), the child's input ends, so ssh passes on
// the rest and tells the host; when the child ends its output, the console's stream ends for
// reading and the console may still say goodbye. Once both ways and the child have ended, or
// 3 seconds after the first way did, or half a second after the child has read what the console
// sent once the run time's owner has stopped the task (a stop of the program; 1.5 seconds at
// most), the child's group is killed and reaped and the tunnel's end closed. `rides_on` (the session's
// shared ssh connection) is held until then, and the run time's end lets the tunnel finish by
// itself before it cancels it (the task says goodbye). Kind unreachable "the console could not be reached: {}" when no
// pair can be made, "{program} could not be run on this computer: {}" when the child cannot be started; no child is
// left running either way.
boost::asio::awaitable<std::expected<platform::TcpStream, provider::ProviderError>> open_console_tunnel(
    platform::ChildRequest command, std::shared_ptr<const void> rides_on = {});

} // namespace stallwick::remote
