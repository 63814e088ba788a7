#pragma once

// Why an RDP console ended, as rdp_module.h reads it, and the texts that say so.

#include "console/rdp_module/rdp_module.h"

#include <cstdint>
#include <string>

#include <winpr/wtypes.h>

namespace stallwick::rdp_module {

struct Session;
class Client;

// Why the console ended, as rdp_module.h reads it.
struct End {
    StallwickRdpEnd how = STALLWICK_RDP_END_TEXT;
    std::string text;
};

End ended_with(std::string text);

std::string size_refused_text(std::uint32_t width, std::uint32_t height);

// FreeRDP's last error as text: its sentence and its name.
std::string error_chain_text(UINT32 code);

// Why the session ended when FreeRDP gave up on it.
End session_end(Session& session, Client& client);

// Why FreeRDP's connect failed.
End connect_failure(Session& session, Client& client);

} // namespace stallwick::rdp_module
