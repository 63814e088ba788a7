#pragma once

// Sorting a failed run of virsh into a provider error: the remote toolkit's
// sorting, told with virsh's and libvirt's words.

#include "provider-api/error.hpp"
#include "remote/run_errors.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stallwick::libvirt {

// What a refusal of access is told with, chosen by the kind of host the caller drives.
enum class AccessAdvice : std::uint8_t {
    libvirt_group, // ". For qemu:///system the user must be in the libvirt group" after the message
    none, // the message alone
};

// The words of virsh's failed runs: "virsh on <host>", "virsh is not installed on {this
// computer|that server} (the package is libvirt-clients)", "libvirt is not running there ..."
// and "libvirt went away part-way: ...", with the advice that `advice` chooses.
remote::RunWords virsh_words(AccessAdvice advice);

// remote::classify_run_error with virsh's words; `advice` follows the message of a refused
// access.
provider::ProviderError classify_virsh_error(std::optional<int> exit_code, std::string_view error_output,
    const std::optional<std::string>& over_ssh, AccessAdvice advice);

} // namespace stallwick::libvirt
