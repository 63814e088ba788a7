#pragma once

// How the libvirt provider reaches a guest's VNC screen: straight to its TCP
// port on this computer, or through an ssh child on the host that forwards to
// the port (-W) or joins the screen's socket file (socat, else nc).

#include "libvirt/libvirt_host.hpp"
#include "libvirt/libvirt_xml.hpp"
#include "platform/child_process.hpp"
#include "platform/socket.hpp"
#include "provider-api/error.hpp"
#include "remote/remote_host.hpp"

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

namespace stallwick::libvirt {

// The remote command that joins standard input and output to the socket file on the host,
// the path shell-quoted in both places.
std::string socket_bridge_text(const std::string& socket_path);

// The ssh child of a console over ssh: "-W address:port", or the socket bridge as the remote
// command. Fails as virsh_ssh_command and virsh_tunnel_command do.
std::expected<platform::ChildRequest, provider::ProviderError> console_command(
    const LibvirtHost& remote, const VncAddress& screen);

// A blocking TCP stream to the screen's address and port on this computer, within 10 seconds.
// Kinds: unreachable "the console could not be reached: <reason>", timeout "reaching the
// console", bad_answer for an address that is no IP address.
boost::asio::awaitable<std::expected<platform::TcpStream, provider::ProviderError>> connect_to_screen(
    const VncAddress& screen);

} // namespace stallwick::libvirt
