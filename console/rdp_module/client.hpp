#pragma once

#include <freerdp/freerdp.h>

namespace stallwick::rdp_module {

struct Session;

// Owns FreeRDP's instance and its context for one console.
class Client {
public:
    explicit Client(Session& session)
        : m_session(session)
    {
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // Makes FreeRDP's instance and context with the module's callbacks; false when FreeRDP cannot.
    bool create();
    // FreeRDP's connect; true when it is through.
    bool connect();

    // Ends the connection: FreeRDP ends TLS with its close_notify alert.
    void disconnect();

    freerdp* instance() const { return m_instance; }
    rdpContext* context() const { return m_instance->context; }
    rdpSettings* settings() const { return m_instance->settings; }

private:
    Session& m_session;
    freerdp* m_instance = nullptr;
    bool m_has_context = false;
    bool m_connected = false;
};

} // namespace stallwick::rdp_module
