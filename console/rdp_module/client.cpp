/*
 * Takes one FreeRDP instance from creation through connect to teardown. Two flags record how far
 * it got, so the destructor undoes just those steps. create() has to succeed before connect().
 */
#include "console/rdp_module/client.hpp"

#include "console/rdp_module/connection_callbacks.hpp"
#include "console/rdp_module/host_certificate.hpp"
#include "console/rdp_module/session.hpp"

#include <cstdlib>

namespace stallwick::rdp_module {

Client::~Client()
{
    if (m_instance == nullptr)
        return;
    // disconnect() clears this flag, so a connection it has already ended is not ended again here.
    if (m_connected)
        freerdp_disconnect(m_instance);
    if (m_has_context)
        freerdp_context_free(m_instance);
    freerdp_free(m_instance);
    std::free(m_session.adopted_hostname);
    std::free(m_session.target_name);
}

bool Client::create()
{
    m_instance = freerdp_new();
    if (m_instance == nullptr)
        return false;
    // FreeRDP allocates the context by this size, so it is set before freerdp_context_new;
    // otherwise there would be no room for the session pointer written below.
    m_instance->ContextSize = sizeof(ClientContext);
    m_instance->PreConnect = pre_connect;
    m_instance->PostConnect = post_connect;
    m_instance->PostDisconnect = post_disconnect;
    m_instance->VerifyX509Certificate = accept_certificate;
    if (!freerdp_context_new(m_instance))
        return false;
    m_has_context = true;
    reinterpret_cast<ClientContext*>(m_instance->context)->session = &m_session;
    return true;
}

bool Client::connect()
{
    m_connected = freerdp_connect(m_instance) != FALSE;
    return m_connected;
}

void Client::disconnect()
{
    if (m_connected)
        freerdp_disconnect(m_instance);
    m_connected = false;
}

} // namespace stallwick::rdp_module
