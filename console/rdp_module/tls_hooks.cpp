#include "console/rdp_module/tls_hooks.hpp"

#include "console/rdp_module/handshake_watch.hpp"
#include "console/rdp_module/session.hpp"
#include "console/rdp_module/stream_watch.hpp"

#include <arpa/inet.h>
#include <cstddef>
#include <dlfcn.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <string_view>

#include <freerdp/crypto/tls.h>
#include <openssl/bio.h>
#include <openssl/err.h>

namespace stallwick::rdp_module {

std::string tls_server_name(const std::string& server)
{
    in_addr v4 {};
    in6_addr v6 {};
    if (::inet_pton(AF_INET, server.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, server.c_str(), &v6) == 1)
        return server;
    std::string_view name = server;
    if (name.ends_with('.'))
        name.remove_suffix(1);
    bool fits = !name.empty() && name.size() <= 253;
    std::size_t label = 0;
    for (std::size_t at = 0; fits && at <= name.size(); ++at) {
        if (at == name.size() || name[at] == '.') {
            fits = label >= 1 && label <= 63 && name[at - label] != '-' && name[at - 1] != '-';
            label = 0;
            continue;
        }
        const char c = name[at];
        fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        ++label;
    }
    return fits ? server : std::string("hyper-v");
}

} // namespace stallwick::rdp_module

using stallwick::rdp_module::HandshakeWatch;
using stallwick::rdp_module::Session;
using stallwick::rdp_module::StreamWatch;
using stallwick::rdp_module::t_session;

// FreeRDP's TLS client (its tls_connect, which its transport calls through the dynamic
// linker, so the module's comes first) sends the name FreeRDP dials as the ClientHello's
// server name: for a console that is the '|' of the adopted socket. The host's name goes
// in instead; once the handshake is through, the plain stream is watched (StreamWatch).
extern "C" __attribute__((visibility("default"))) int tls_connect(rdpTls* tls, BIO* underlying)
{
    using Connect = int(rdpTls*, BIO*);
    static Connect* const freerdp = reinterpret_cast<Connect*>(::dlsym(RTLD_NEXT, "tls_connect"));
    if (freerdp == nullptr)
        return -1;
    Session* session = t_session;
    if (session == nullptr || tls == nullptr)
        return freerdp(tls, underlying);
    tls->hostname = session->tls_name.data();
    BIO* below = HandshakeWatch::wrap(underlying);
    if (below == nullptr)
        return -1;
    session->tls_starting = tls;
    const int status = freerdp(tls, below);
    session->tls_starting = nullptr;
    session->heard.now();
    // No TLS object: FreeRDP could not set TLS up (its handshake failures leave one).
    if (status <= 0 && tls->ssl == nullptr && !session->failure) {
        const unsigned long code = ERR_peek_last_error();
        char reason[256] = "the TLS library refused the settings";
        if (code != 0)
            ERR_error_string_n(code, reason, sizeof(reason));
        session->failure = fmt::format("TLS could not be set up: {}", reason);
    }
    if (status > 0) {
        BIO* watched = StreamWatch::wrap(tls->bio);
        if (watched == nullptr)
            return -1;
        tls->bio = watched;
        session->tls = tls;
    }
    return status;
}
