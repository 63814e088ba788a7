#pragma once

#include "console/rdp_module/rdp_module.h"

#include <filesystem>

#include <freerdp/settings.h>

namespace stallwick::rdp_module {

// This console thread's preconnection blob, as FreeRDP holds it (see ConvertToUnicode).
extern thread_local const char* t_preconnection_blob;

// Sets FreeRDP up for the console `login` over `socket`, with its files in `scratch`;
// false when FreeRDP refuses a setting.
bool apply_settings(
    rdpSettings* settings, const StallwickRdpConsole& login, int socket, const std::filesystem::path& scratch);

} // namespace stallwick::rdp_module
