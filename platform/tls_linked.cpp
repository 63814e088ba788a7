// OpenSSL linked into the program: it is always there.

#include "platform/tls_library.hpp"

namespace stallwick::platform {

std::expected<void, LibraryError> open_tls_library()
{
    return {};
}

} // namespace stallwick::platform
