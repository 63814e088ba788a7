/*
 * Holds each thread's current session and finds a callback's session behind FreeRDP's context.
 */
#include "console/rdp_module/session.hpp"

namespace stallwick::rdp_module {

thread_local Session* t_session = nullptr;

Session& session_of(rdpContext* context)
{
    return *reinterpret_cast<ClientContext*>(context)->session;
}

} // namespace stallwick::rdp_module
