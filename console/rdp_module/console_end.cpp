#include "console/rdp_module/console_end.hpp"

#include "console/rdp_module/client.hpp"
#include "console/rdp_module/session.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <sys/socket.h>
#include <utility>

#include <freerdp/error.h>
#include <freerdp/freerdp.h>

namespace stallwick::rdp_module {

End ended_with(std::string text)
{
    return { STALLWICK_RDP_END_TEXT, std::move(text) };
}

std::string size_refused_text(std::uint32_t width, std::uint32_t height)
{
    return fmt::format("the host gave a desktop size this program cannot show ({} x {})", width, height);
}

std::string error_chain_text(UINT32 code)
{
    if (code == FREERDP_ERROR_SUCCESS)
        return "the connection ended before it was ready";
    return fmt::format("{} ({})", freerdp_get_last_error_string(code), freerdp_get_last_error_name(code));
}

// Why the session ended when FreeRDP gave up on it. The host closed the console when it ended
// its TLS or the stream under it; the link's own socket tells the latter (FreeRDP's copy may
// be gone).
End session_end(Session& session, Client& client)
{
    const int socket = session.console.socket();
    if (session.failure)
        return ended_with(*session.failure);
    if (freerdp_get_disconnect_ultimatum(client.context()) != 0 || freerdp_error_info(client.instance()) != 0)
        return ended_with("the host ended the console");
    if (session.sign_in.host_ended_tls)
        return ended_with("the host closed the console");
    char byte = 0;
    const ssize_t peeked = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0)
        return ended_with("the host closed the console");
    if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return ended_with(fmt::format("the console connection was lost: {}", std::strerror(errno)));
    return ended_with(
        fmt::format("the console failed: {}", error_chain_text(freerdp_get_last_error(client.context()))));
}

End connect_failure(Session& session, Client& client)
{
    if (session.failure)
        return ended_with(*session.failure);
    const UINT32 code = freerdp_get_last_error(client.context());
    const bool before_tls = code == FREERDP_ERROR_TLS_CONNECT_FAILED
        || (!session.tls_up
            && (code == FREERDP_ERROR_SECURITY_NEGO_CONNECT_FAILED || code == FREERDP_ERROR_CONNECT_TRANSPORT_FAILED));
    if (before_tls)
        return ended_with(fmt::format("the host did not start TLS for the console: {}", error_chain_text(code)));
    // A host that checks the account and refuses it may answer the NTLM AUTHENTICATE by
    // ending the stream instead of with an error code. Once CredSSP is through the account
    // was taken: an end after that refused nothing, and the error's own words (read by the
    // program) tell what it was.
    if (session.sign_in.account_sent && !session.sign_in.done)
        return { STALLWICK_RDP_END_ACCOUNT_REFUSED, {} };
    // FreeRDP starts over once when the stream fails (which fails at once, see
    // accept_certificate), and its error is that start's: the stream's is the one told.
    const UINT32 cause = session.sign_in.stream_failed ? FREERDP_ERROR_CONNECT_TRANSPORT_FAILED : code;
    return { STALLWICK_RDP_END_OPEN_FAILED, error_chain_text(cause) };
}

} // namespace stallwick::rdp_module
