#pragma once

// FreeRDP's callbacks around the connection: the picture it draws, and a new desktop size.

#include <freerdp/freerdp.h>

namespace stallwick::rdp_module {

BOOL pre_connect(freerdp* instance);
BOOL post_connect(freerdp* instance);
void post_disconnect(freerdp* instance);

} // namespace stallwick::rdp_module
