#pragma once

// What FreeRDP's callbacks share with the session loop for one console, all on the
// console thread.

#include "console/rdp_framing.hpp"
#include "console/rdp_module/owner.hpp"
#include "console/rdp_picture.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <freerdp/crypto/tls.h>
#include <freerdp/freerdp.h>
#include <freerdp/settings.h>

namespace stallwick::rdp_module {

struct Session;

// FreeRDP allocates the context with room for what follows its own part.
struct ClientContext {
    rdpContext base;
    Session* session;
};

// What the callbacks share with the loop, all on the console thread.
// What the module sees of the plain stream inside TLS (stream_watch.hpp).
struct SignIn {
    bool account_sent = false; // CredSSP carried the NTLM AUTHENTICATE with the account
    bool done = false; // CredSSP is through: the first RDP PDU went out after it
    bool request_mended = false; // the X.224 request inside TLS asked for 0xB
    bool stream_failed = false; // a read of the stream inside TLS failed or found its end
    bool host_ended_tls = false; // the host ended its TLS with a close_notify alert
};

// When the host was last heard from while the connection is made.
struct Heard {
    std::atomic<std::chrono::steady_clock::rep> last { std::chrono::steady_clock::now().time_since_epoch().count() };
    void now() { last.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
};

struct Session {
    const Owner& console;
    std::string server;
    bool hyper_v = false;
    std::string tls_name; // the host's name in the TLS ClientHello
    std::optional<std::string> failure; // an end text a callback chose
    bool resized = false;
    bool tls_up = false; // the host's certificate was seen: CredSSP comes next
    SignIn sign_in;
    Heard heard;
    rdpTls* tls_starting = nullptr; // FreeRDP's TLS client until its handshake begins
    rdpTls* tls = nullptr; // FreeRDP's TLS client once its handshake is through
    bool connected = false; // FreeRDP's connect is through: the session loop runs
    stallwick::console::RdpHostFraming host_framing; // what the host sends while the connection is made
    // CredSSP's target name: the host's name stands in the settings in place of FreeRDP's
    // '|' name from the handshake until CredSSP has taken it (its first message).
    rdpSettings* settings = nullptr;
    char* adopted_hostname = nullptr; // FreeRDP's '|' name while the host's stands in for it
    char* target_name = nullptr; // the host's name, once the '|' name is back
    void put_back_adopted_name()
    {
        if (adopted_hostname == nullptr || settings == nullptr)
            return;
        target_name = settings->ServerHostname;
        settings->ServerHostname = std::exchange(adopted_hostname, nullptr);
    }
    stallwick::console::RdpPicture view; // what the owner is shown; its changes are in the GDI picture too
};

// The console whose FreeRDP runs on this thread, for the hooks that FreeRDP calls
// without a context of ours.
extern thread_local Session* t_session;

class SessionOfThisThread {
public:
    explicit SessionOfThisThread(Session& session) { t_session = &session; }
    SessionOfThisThread(const SessionOfThisThread&) = delete;
    SessionOfThisThread& operator=(const SessionOfThisThread&) = delete;
    ~SessionOfThisThread() { t_session = nullptr; }
};

Session& session_of(rdpContext* context);

} // namespace stallwick::rdp_module
