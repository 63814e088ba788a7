/*
 * Builds the ssh requests for a virsh host and the text of the virsh command to run there. Both
 * request functions refuse a bad host through check_virsh_host before the remote toolkit composes
 * anything. remote_virsh_text checks nothing itself and only quotes.
 */
#include "libvirt/virsh_command.hpp"

#include "provider-api/try.hpp"
#include "remote/ssh_checks.hpp"

#include <fmt/format.h>

namespace stallwick::libvirt {

using provider::ProviderError;

std::expected<void, ProviderError> check_virsh_host(const LibvirtHost& remote)
{
    if (!is_hostless_uri(remote.uri))
        return std::unexpected(ProviderError::invalid(
            fmt::format("\"{}\" is not a libvirt address Stallwick will use (such as qemu:///system)", remote.uri)));
    return remote::check_remote(remote);
}

std::expected<platform::ChildRequest, ProviderError> virsh_ssh_command(const LibvirtHost& remote)
{
    SW_TRY(check_virsh_host(remote));
    return remote::remote_command(remote);
}

std::expected<platform::ChildRequest, ProviderError> virsh_tunnel_command(
    const LibvirtHost& remote, const std::string& address, std::uint16_t port)
{
    // A bad address is refused before the host, as tunnel_command refuses it.
    if (!remote::is_host_name(address))
        return remote::tunnel_command(remote, address, port);
    SW_TRY(check_virsh_host(remote));
    return remote::tunnel_command(remote, address, port);
}

std::string remote_virsh_text(std::string_view uri, const std::vector<std::string>& arguments, VirshLocale locale)
{
    std::string text = locale == VirshLocale::c_utf8 ? "LC_ALL=C.UTF-8" : "LC_ALL=C";
    // The address comes before the arguments, so that the first argument stands as virsh's
    // subcommand. With no arguments the text ends after the address, which starts a virsh that
    // reads its commands from its input.
    text += " virsh -c " + remote::shell_quote(uri);
    for (const auto& argument : arguments) {
        text += ' ';
        text += remote::shell_quote(argument);
    }
    return text;
}

} // namespace stallwick::libvirt
