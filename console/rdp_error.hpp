#pragma once

// Why an RDP console did not run, or ended other than by its owner's close: a kind and the
// text the console ends with. The module's side of an end (rdp_module/rdp_module.h) comes
// across its C boundary as a StallwickRdpEnd and a text, and is read into one of these.

#include <expected>
#include <string>

namespace stallwick::console {

enum class RdpErrorKind : unsigned char {
    module_missing, // no RDP console module in any of the folders looked in
    module_unusable, // the module found does not load or is of another build
    guest_id, // the guest's id is not well-formed UTF-8
    login_too_long, // the user name, domain or password does not fit the Client Info PDU
    account_refused, // the host did not accept the Windows account
    open_failed, // the connection to the host could not be made
    failed, // any other end the module told: the host ended it, the link broke, FreeRDP failed
};

struct [[nodiscard]] RdpError {
    RdpErrorKind kind = RdpErrorKind::failed;
    std::string text;

    bool operator==(const RdpError&) const = default;
};

template <class T> using RdpResult = std::expected<T, RdpError>;

} // namespace stallwick::console
