#pragma once

// The RDP console of a Hyper-V guest: FreeRDP on the console thread (in the
// RDP console module, opened when the first RDP console starts), reaching
// the guest through the host's console service (a preconnection message that
// names the guest, then TLS with any certificate, CredSSP with NTLM and the
// Windows account, then the RDP connection inside TLS). It publishes the
// desktop's picture to the handle, carries the owner's keys, pointer, wheel
// and typed text to the guest and follows changes of the desktop size. There
// is no clipboard on RDP consoles.

#include "console/console_handle.hpp"
#include "console/rdp_error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace stallwick::console {

struct RdpSettings {
    std::string server; // the host the client talks to
    std::string vm_id; // sent in the preconnection message to pick the guest's screen
    std::string user; // the Windows account of the host: a user name, or DOMAIN\user
    std::string password;
};

// How the connection begins. A Hyper-V host's console service takes the
// preconnection message and then TLS at once; an ordinary RDP server
// (the tests' peer) wants the usual X.224 negotiation first.
enum class RdpNegotiation : unsigned char { hyper_v, standard };

struct RdpOptions {
    RdpNegotiation negotiation = RdpNegotiation::hyper_v;
};

// The end text of a console whose host refused the Windows account.
inline constexpr std::string_view k_rdp_account_refused = "the host did not accept that Windows account or password";

// The end texts of a console whose user name, domain or password is longer than the RDP
// Client Info PDU holds (255 UTF-16 units each); nothing is sent to the host then.
inline constexpr std::string_view k_rdp_user_too_long
    = "the user name is too long for an RDP console: at most 255 characters";
inline constexpr std::string_view k_rdp_domain_too_long
    = "the domain is too long for an RDP console: at most 255 characters";
inline constexpr std::string_view k_rdp_password_too_long
    = "the password is too long for an RDP console: at most 255 characters";

// Which of the three texts above refuses the Windows account `user` (split as
// split_windows_account does) with `password`, checked in that order; nothing when all fit.
// An account is checked where it is given, before it is kept, and again by the console.
std::optional<std::string_view> rdp_login_refusal(std::string_view user, std::string_view password);

// True for an end text that the same account would meet again: a refused account, or one
// the Client Info PDU cannot carry.
bool is_rdp_login_end(std::string_view end_text);

// Starts the RDP client on its console thread and gives the handle at once.
ConsoleHandle open_rdp_console(
    platform::TcpStream stream, RdpSettings settings, ViewMode view, ConsoleEvents events, RdpOptions options = {});

// A Windows account split at its first backslash, when that is neither the
// first nor the last character: CORP\alice is alice of CORP, A\B\C is B\C of A.
struct WindowsAccount {
    std::string user;
    std::optional<std::string> domain;
    bool operator==(const WindowsAccount&) const = default;
};
WindowsAccount split_windows_account(std::string_view user);

// The error of a connection that failed with the given error text: account_refused with
// k_rdp_account_refused when the error speaks of a refused logon, else open_failed with
// "the console could not be opened: {error}".
RdpError console_open_error(std::string_view error);

} // namespace stallwick::console
