/*
 * Supplies the wording for failed virsh runs and leaves the sorting itself to the remote toolkit.
 */
#include "libvirt/virsh_errors.hpp"

namespace stallwick::libvirt {

remote::RunWords virsh_words(AccessAdvice advice)
{
    // The advice begins with its own ". " because it continues a finished message; for
    // AccessAdvice::none it is empty, which adds nothing.
    return remote::RunWords {
        .program = "virsh",
        .missing_here = "virsh is not installed on this computer (the package is libvirt-clients)",
        .missing_there = "virsh is not installed on that server (the package is libvirt-clients)",
        .service = "libvirt",
        .access_advice
        = advice == AccessAdvice::libvirt_group ? ". For qemu:///system the user must be in the libvirt group" : "",
    };
}

provider::ProviderError classify_virsh_error(std::optional<int> exit_code, std::string_view error_output,
    const std::optional<std::string>& over_ssh, AccessAdvice advice)
{
    return remote::classify_run_error(exit_code, error_output, over_ssh, virsh_words(advice));
}

} // namespace stallwick::libvirt
