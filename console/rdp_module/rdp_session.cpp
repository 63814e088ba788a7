// The RDP console module: an RDP console's run on its thread, over FreeRDP 2,
// behind the C entry point of rdp_module.h. FreeRDP's headers stay in this folder.
//
// FreeRDP takes the console's stream as it is: a host name that begins with
// '|' makes it use the socket whose number is given as the port. It gets a
// dup() of the link's socket, so a shutdown() of the link's socket (by the
// watch of the connect) still wakes it, and each side closes its own
// descriptor.
//
// In the Hyper-V way FreeRDP writes the preconnection message with the
// guest's id, starts TLS at once, runs CredSSP, and only then sends the X.224
// request inside TLS. Where FreeRDP 2 puts on the wire what a Hyper-V host
// does not expect and has no setting for it, the module answers a call that
// FreeRDP makes through the dynamic linker (ConvertToUnicode,
// GetTimeZoneInformation, tls_connect; the module comes first in its own
// lookup scope) or watches the stream from a BIO of its own. Each pass of the session loop sends the owner's input,
// waits at most 5 ms for the host, lets FreeRDP decode what came into its GDI
// picture, and publishes the part that changed.
//
// The jobs have files of their own in this folder: the session the callbacks share
// (session.hpp), FreeRDP's client and its settings (client.hpp, client_settings.hpp), the
// watches in the TLS stream (tls_hooks.hpp, handshake_watch.hpp, stream_watch.hpp), the
// loop (session_loop.hpp) and the goodbye (goodbye.hpp). This file runs them in order.

#include "console/rdp_module/adopted_socket.hpp"
#include "console/rdp_module/client.hpp"
#include "console/rdp_module/client_settings.hpp"
#include "console/rdp_module/connect_watch.hpp"
#include "console/rdp_module/console_end.hpp"
#include "console/rdp_module/owner.hpp"
#include "console/rdp_module/rdp_module.h"
#include "console/rdp_module/scratch_folder.hpp"
#include "console/rdp_module/session.hpp"
#include "console/rdp_module/session_loop.hpp"
#include "console/rdp_module/tls_hooks.hpp"
#include "console/rdp_picture.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <freerdp/gdi/gdi.h>
#include <openssl/crypto.h>
#include <winpr/wlog.h>

namespace {

using namespace stallwick::rdp_module;
using stallwick::console::ChangedRect;
using stallwick::console::rdp_size_fits;
using stallwick::console::RdpPicture;

constexpr std::string_view k_redirected = "the host sent the console somewhere else, which is not followed";

// FreeRDP logs through its own logger, which at its finer levels shows what
// crosses the wire. It says nothing unless STALLWICK_RDP_LOG is set, and
// then only its warnings and errors.
void quiet_freerdp_log()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const char* wanted = std::getenv("STALLWICK_RDP_LOG");
        const bool loud = wanted != nullptr && *wanted != '\0';
        WLog_SetLogLevel(WLog_GetRoot(), loud ? WLOG_WARN : WLOG_OFF);
    });
}

void tune_socket(int socket)
{
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    const timeval limit { k_socket_limit_seconds, 0 };
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

End run(const StallwickRdpConsole& link)
{
    quiet_freerdp_log();
    const Owner console(link);
    const AdoptedSocket adopted(::dup(console.socket()));
    const int socket = adopted.fd();
    if (socket < 0)
        return ended_with(fmt::format("the host could not be reached: {}", std::strerror(errno)));
    tune_socket(socket);

    ScratchFolder scratch;
    Session session { console, link.server };
    session.hyper_v = link.hyper_v != 0;
    session.tls_name = tls_server_name(session.server);
    const SessionOfThisThread current(session);
    Client client(session);
    const bool ready
        = !scratch.path().empty() && client.create() && apply_settings(client.settings(), link, socket, scratch.path());
    std::memset(link.password, 0, std::strlen(link.password));
    if (!ready)
        return ended_with("the console could not be opened: FreeRDP could not be set up");
    // The link's own descriptor stays open until the console ends, unlike FreeRDP's.
    ConnectWatch watch(client.instance(), console.socket(), session.heard.last, console);
    const bool connected = client.connect();
    if (watch.stop())
        return ended_with(fmt::format(
            "the console could not be opened: the host said nothing for {} seconds", k_socket_limit_seconds));
    if (!connected)
        return connect_failure(session, client);
    session.connected = true;
    if (client.settings()->RedirectionFlags != 0)
        return ended_with(std::string(k_redirected));

    rdpGdi* gdi = client.context()->gdi;
    const auto width = static_cast<std::uint32_t>(gdi->width);
    const auto height = static_cast<std::uint32_t>(gdi->height);
    if (!rdp_size_fits(width, height))
        return ended_with(size_refused_text(width, height));
    // What the host drew while the connection was made (FreeRDP's picture is black elsewhere).
    const std::optional<ChangedRect> drawn = session.view.changed;
    take_size(session, gdi);
    RdpPicture& view = session.view;
    // The first picture is black, and no frame is ready for it: the first frame is the host's,
    // published by the loop once the host has drawn.
    std::vector<std::uint8_t> black(view.rgba.size(), 0);
    for (std::size_t at = 3; at < black.size(); at += 4)
        black[at] = 255;
    console.publish_frame(black, view.width, view.height, std::nullopt);
    view.changed = drawn;
    console.opened(view.width, view.height);
    return serve(session, client);
}

} // namespace

extern "C" __attribute__((visibility("default"))) void stallwick_rdp_run_1(const StallwickRdpConsole* link)
{
    End end;
    try {
        end = run(*link);
    } catch (const std::exception& error) {
        end = ended_with(fmt::format("the console failed: {}", error.what()));
    } catch (...) {
        end = ended_with("the console failed");
    }
    t_preconnection_blob = nullptr;
    // FreeRDP is gone; the TLS state OpenSSL keeps for this thread (its error queue, its
    // random generators) is let go now, before the owner hears that the console ended. Left
    // to the thread's exit, it could meet OpenSSL's own clean-up at the program's exit,
    // which leaks it or waits forever on a lock that clean-up took away.
    OPENSSL_thread_stop();
    link->ended(link->self, end.how, end.text.c_str());
}
