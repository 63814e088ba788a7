#include "console/rdp_module/goodbye.hpp"

#include "console/rdp_module/client.hpp"
#include "console/rdp_module/session.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <span>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>

namespace stallwick::rdp_module {

namespace {

using Clock = std::chrono::steady_clock;

// How long the goodbye to the host may wait for the stream to take it.
constexpr auto k_goodbye_patience = std::chrono::seconds(2);

// Waits up to 100 ms for room to write on the link's socket.
void wait_writable(int socket)
{
    pollfd room { socket, POLLOUT, 0 };
    (void)::poll(&room, 1, 100);
}

// Writes `bytes` into the TLS stream to the host, behind what FreeRDP wrote before, and
// flushes what FreeRDP's buffering below TLS holds; false when the stream fails or has not
// taken them all by `until`.
bool send_rdp_bytes(const Session& session, std::span<const std::uint8_t> bytes, Clock::time_point until)
{
    if (session.tls == nullptr || session.tls->bio == nullptr)
        return false;
    BIO* stream = session.tls->bio;
    const int socket = session.console.socket();
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (Clock::now() > until)
            return false;
        ERR_clear_error();
        const int put = BIO_write(stream, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (put > 0) {
            sent += static_cast<std::size_t>(put);
            continue;
        }
        if (!BIO_should_retry(stream))
            return false;
        wait_writable(socket);
    }
    while (BIO_flush(stream) < 1) {
        if (!BIO_should_retry(stream) || Clock::now() > until)
            return false;
        wait_writable(socket);
    }
    return true;
}
} // namespace

End take_leave(const Session& session, Client& client)
{
    static constexpr std::array<std::uint8_t, 9> k_disconnect_ultimatum { 0x03, 0x00, 0x00, 0x09, 0x02, 0xF0, 0x80,
        0x21, 0x80 };
    const int socket = session.console.socket();
    const int on = 1;
    const int off = 0;
    ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof(on));
    (void)send_rdp_bytes(session, k_disconnect_ultimatum, Clock::now() + k_goodbye_patience);
    client.disconnect();
    ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &off, sizeof(off));
    return { STALLWICK_RDP_END_CLOSED, {} };
}

} // namespace stallwick::rdp_module
