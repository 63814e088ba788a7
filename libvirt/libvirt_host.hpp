#pragma once

// Where a libvirt daemon is reached: the host it runs on (this computer, or one over ssh) and
// the address virsh is given there.

#include "remote/remote_host.hpp"

#include <string>
#include <string_view>

namespace stallwick::libvirt {

struct LibvirtHost : remote::RemoteHost {
    // virsh's -c address on the host; checked with is_hostless_uri.
    std::string uri = "qemu:///system";
};

// The same host at `uri`.
inline LibvirtHost at_address(remote::RemoteHost remote, std::string uri)
{
    return LibvirtHost { std::move(remote), std::move(uri) };
}

// An address without a host of its own, as virsh on the host is given it: a scheme of a-z and
// 0-9, then ":///", then at most 200 characters of letters, digits, '-', '.', '/' and '_'.
bool is_hostless_uri(std::string_view text);

} // namespace stallwick::libvirt
