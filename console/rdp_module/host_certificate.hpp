#pragma once

#include <cstddef>

#include <freerdp/freerdp.h>

namespace stallwick::rdp_module {

// Any certificate is accepted: the stream reaches the host only through the
// SSH tunnel of its connection, whose host key is pinned. TLS itself still
// checks that the host holds the key of the certificate it shows. Called
// after the handshake and before CredSSP, which takes its target name from
// the settings: the host's name goes in there in place of the '|' name until
// CredSSP has taken it. FreeRDP starts over on its own when the stream fails
// while it connects, with the host name and port of the settings: by then
// they are the '|' name again and a port that names no socket, so that start
// fails at once instead of dialling the host around the tunnel (or writing to
// a descriptor number another thread has since been given).
int accept_certificate(freerdp* instance, const BYTE* pem, size_t length, const char*, UINT16, DWORD);

} // namespace stallwick::rdp_module
