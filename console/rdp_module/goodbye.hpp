#pragma once

#include "console/rdp_module/console_end.hpp"

namespace stallwick::rdp_module {

struct Session;
class Client;

// The owner closed the console: the client takes its leave of the host with the MCS
// Disconnect Provider Ultimatum, reason rn-user-requested (T.125 DomainMCSPDU 8 in X.224
// data inside a TPKT: MS-RDPBCGR 1.3.1.4.1), and FreeRDP ends TLS with its alert. The two
// leave in one piece (the socket is corked meanwhile): a host hangs up on the Ultimatum, and
// an ssh tunnel takes nothing more from the console once the host has ended its side, so an
// alert that came after would be lost. A host that does not take them in time is left
// without them.
End take_leave(const Session& session, Client& client);

} // namespace stallwick::rdp_module
