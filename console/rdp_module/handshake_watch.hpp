#pragma once

#include <openssl/bio.h>

namespace stallwick::rdp_module {

// Between FreeRDP's TLS and the socket while the handshake begins. OpenSSL puts its
// write buffer in front of this BIO when it starts the handshake, which reaches it as a
// control call before the ClientHello is made: the TLS object is told then to ask for no
// session ticket (FreeRDP has no setting for that; it never resumes a session either).
// Otherwise everything passes through.
class HandshakeWatch {
public:
    // `inner` (the socket's BIO) behind the watch, or nullptr when it cannot be made.
    static BIO* wrap(BIO* inner);
};

} // namespace stallwick::rdp_module
