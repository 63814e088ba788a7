/*
 * Turns TLS session tickets off through a BIO filter, whose hook finds the TLS object in
 * t_session.
 */
#include "console/rdp_module/handshake_watch.hpp"

#include "console/rdp_module/session.hpp"
#include "console/rdp_module/tls_filter.hpp"

#include <openssl/ssl.h>

namespace stallwick::rdp_module {

namespace {

void no_ticket()
{
    if (t_session == nullptr || t_session->tls_starting == nullptr || t_session->tls_starting->ssl == nullptr)
        return;
    SSL_set_options(t_session->tls_starting->ssl, SSL_OP_NO_TICKET);
    // Cleared so the option is set once; later calls return at the check above.
    t_session->tls_starting = nullptr;
}

const TlsFilterHooks k_handshake_hooks { .name = "stallwick handshake watch", .before_call = no_ticket };

} // namespace

BIO* HandshakeWatch::wrap(BIO* inner)
{
    // Built on the first call and shared by every later wrap.
    static BIO_METHOD* const method = make_tls_filter(k_handshake_hooks);
    return push_tls_filter(method, k_handshake_hooks, inner);
}

} // namespace stallwick::rdp_module
