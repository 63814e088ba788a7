#pragma once

// The remote command line of a virsh run over ssh, the check of the host it runs on, and the
// locale virsh runs in.

#include "libvirt/libvirt_host.hpp"
#include "platform/child_process.hpp"
#include "provider-api/error.hpp"
#include "remote/remote_host.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::libvirt {

// Kind invalid "\"<uri>\" is not a libvirt address Stallwick will use (such as qemu:///system)"
// for an address that fails is_hostless_uri, then remote::check_remote's refusal.
std::expected<void, provider::ProviderError> check_virsh_host(const LibvirtHost& remote);

// check_virsh_host, then remote::remote_command: the ssh command to the remote's host.
std::expected<platform::ChildRequest, provider::ProviderError> virsh_ssh_command(const LibvirtHost& remote);

// check_virsh_host, then remote::tunnel_command.
std::expected<platform::ChildRequest, provider::ProviderError> virsh_tunnel_command(
    const LibvirtHost& remote, const std::string& address, std::uint16_t port);

// The locale virsh runs in: C keeps its messages in the English the error sorting reads;
// C.UTF-8 keeps them so too and also prints names beyond ASCII in its tables as they are,
// where C escapes them beyond repair. A host without C.UTF-8 falls back to C.
enum class VirshLocale : std::uint8_t { c, c_utf8 };

// "LC_ALL=C virsh -c <uri> <arguments>", every word shell-quoted: the remote command of a
// virsh run over ssh (given to remote_run_text).
std::string remote_virsh_text(
    std::string_view uri, const std::vector<std::string>& arguments, VirshLocale locale = VirshLocale::c);

} // namespace stallwick::libvirt
