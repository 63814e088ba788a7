// The answers the module gives first to two of winpr's calls that FreeRDP makes through the
// dynamic linker (the module comes first in its own lookup scope).

#include "console/rdp_module/client_settings.hpp"

#include <cstring>
#include <dlfcn.h>

#include <winpr/string.h>
#include <winpr/timezone.h>

using stallwick::rdp_module::t_preconnection_blob;

// FreeRDP fills the Client Info PDU's time zone from GetTimeZoneInformation when it writes
// the PDU, over whatever the settings hold. The module's own answer comes first in the
// module's lookup scope: no zone (bias 0, empty names), so none of this computer's leaks.
extern "C" __attribute__((visibility("default"))) DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION zone)
{
    if (zone != nullptr)
        std::memset(zone, 0, sizeof(*zone));
    return 0; // TIME_ZONE_ID_UNKNOWN
}

// FreeRDP sizes the preconnection message from the units ConvertToUnicode answers for the
// guest's id, which count its closing zero, and adds that zero once more: the message
// would say n + 2 units and carry one unit past the id's end. For that one text the answer
// here leaves the closing zero out (it is still in the buffer), so the message holds the
// id and one closing zero, counted once. Every other conversion is winpr's own.
extern "C" __attribute__((visibility("default"))) int ConvertToUnicode(
    UINT code_page, DWORD flags, LPCSTR text, int bytes, LPWSTR* wide, int units)
{
    using Convert = int(UINT, DWORD, LPCSTR, int, LPWSTR*, int);
    static Convert* const winpr = reinterpret_cast<Convert*>(::dlsym(RTLD_NEXT, "ConvertToUnicode"));
    if (winpr == nullptr)
        return 0;
    const int converted = winpr(code_page, flags, text, bytes, wide, units);
    const bool preconnection_blob
        = text != nullptr && text == t_preconnection_blob && bytes == -1 && wide != nullptr && units == 0;
    return preconnection_blob && converted > 0 ? converted - 1 : converted;
}
