#pragma once

// OpenSSL, for TLS, certificates, digests and the VNC password's DES. A program built to
// open it on first use (tls_lazy.cpp) loads the system's libssl only when a command first
// needs it; elsewhere it is linked and always there.

#include "platform/shared_library.hpp"

#include <expected>

namespace stallwick::platform {

// Opens OpenSSL if that has not been done; callers that can report an error call it
// before their first OpenSSL function. Error: "could not load libssl.so.3: {reason}" or
// "libssl.so.3: no symbol {name}". A call into OpenSSL without it that finds the library
// missing ends the program with that text on standard error.
std::expected<void, LibraryError> open_tls_library();

} // namespace stallwick::platform
