#pragma once

#include "console/rdp_module/console_end.hpp"

#include <freerdp/gdi/gdi.h>

namespace stallwick::rdp_module {

struct Session;
class Client;

// Takes the picture's size from FreeRDP's GDI picture.
void take_size(Session& session, rdpGdi* gdi);

// The session loop; returns why it ended.
End serve(Session& session, Client& client);

} // namespace stallwick::rdp_module
