#pragma once

#include <freerdp/freerdp.h>

namespace stallwick::rdp_module {

// Makes FreeRDP draw the host's pointer into the session's picture.
void register_pointer(rdpContext* context);

} // namespace stallwick::rdp_module
