#pragma once

#include <openssl/bio.h>

namespace stallwick::rdp_module {

// Looks at the plain stream inside TLS, between FreeRDP and its TLS layer: it notes how
// far CredSSP came, and in the Hyper-V way it mends the X.224 request that FreeRDP sends
// inside TLS, which asks for TLS and CredSSP (0x3) alone, to ask for CredSSP with Early
// User Authorization too (0xB). Both sides' bytes pass unchanged otherwise.
class StreamWatch {
public:
    // `inner` (FreeRDP's TLS BIO) behind the watch, or nullptr when it cannot be made.
    static BIO* wrap(BIO* inner);
};

} // namespace stallwick::rdp_module
