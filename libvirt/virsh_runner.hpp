#pragma once

// The one way the libvirt provider runs virsh: on this computer, or on the
// host through ssh with every word shell-quoted, under a time limit, with
// failed runs sorted into provider errors.

#include "libvirt/remote_host.hpp"
#include "provider-api/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace stallwick::libvirt {

// Gives virsh's standard output (as UTF-8, bad bytes replaced) when it exits with 0. Fails
// with the check_remote refusal (nothing started), unreachable "{virsh|ssh} could not be run
// on this computer: ...", timeout "libvirt did not answer \"<subcommand>\" in N seconds"
// (the child killed), or classify_virsh_error's verdict on a non-zero exit.
boost::asio::awaitable<std::expected<std::string, provider::ProviderError>> run_virsh(const RemoteHost& remote,
    std::vector<std::string> arguments, std::chrono::seconds limit, std::optional<std::string> input = std::nullopt);

} // namespace stallwick::libvirt
