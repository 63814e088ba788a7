/*
 * Stands between an RDP client and a shadow server on loopback: it reads the client's
 * preconnection message, accepts its TLS, opens a TLS stream of its own to the shadow server and
 * relays records both ways. One thread accepts clients and serves them one after the other. What
 * it saw of a connection is published under the lock only when that connection has ended, and
 * waiting tests are then woken. The behaviour given at the start makes the relay leave plain
 * forwarding at set points, such as right after the sign-in. The poll loops sleep in short steps,
 * so that they notice the stop flag the destructor sets before it joins the thread.
 */
#include "testing/rdp_hyperv_adapter.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace stallwick::testing {

namespace {

using Bytes = RdpHyperVAdapter::Bytes;

constexpr int k_step_ms = 50;
// Counted afresh by each call of wait_readable, so a read_exact whose bytes trickle in can last
// longer than this.
constexpr auto k_read_patience = std::chrono::seconds(60);
// Compared before a chunk is added, so a kept stream can pass this size by less than one chunk.
constexpr std::size_t k_stream_kept = 256 * 1024;
// MCS Disconnect Provider Ultimatum, reason rn-user-requested: an RDP client's goodbye.
const RdpHyperVAdapter::Bytes k_disconnect_ultimatum { 0x03, 0x00, 0x00, 0x09, 0x02, 0xF0, 0x80, 0x21, 0x80 };

// Takes the oldest error off the calling thread's OpenSSL queue, so a second call gives the next
// one.
std::string ssl_error_text()
{
    const unsigned long code = ERR_get_error();
    if (code == 0)
        return "no OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// Waits until `fd` can be read, the limit passes or the adapter stops.
bool wait_readable(int fd, const std::atomic<bool>& stop)
{
    const auto until = std::chrono::steady_clock::now() + k_read_patience;
    while (!stop && std::chrono::steady_clock::now() < until) {
        pollfd wait { fd, POLLIN, 0 };
        // A hang-up or a socket error also makes poll answer above 0; the recv that follows then
        // reports it.
        const int ready = ::poll(&wait, 1, k_step_ms);
        if (ready > 0)
            return true;
        // A signal costs one round only; another poll error ends the wait.
        if (ready < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// Gathers `count` bytes over as many recv calls as it takes. False means the stream ended or
// failed, the wait ran out or the adapter stops; bytes read before that are gone from the socket.
bool read_exact(int fd, std::uint8_t* to, std::size_t count, const std::atomic<bool>& stop)
{
    while (count > 0) {
        if (!wait_readable(fd, stop))
            return false;
        const ssize_t got = ::recv(fd, to, count, 0);
        if (got <= 0)
            return false;
        to += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

// The first `count` bytes waiting on `fd`, left there.
std::optional<Bytes> peek(int fd, std::size_t count, const std::atomic<bool>& stop)
{
    Bytes bytes(count);
    const auto until = std::chrono::steady_clock::now() + k_read_patience;
    while (!stop && std::chrono::steady_clock::now() < until) {
        if (!wait_readable(fd, stop))
            return std::nullopt;
        const ssize_t got = ::recv(fd, bytes.data(), count, MSG_PEEK);
        if (got <= 0)
            return std::nullopt;
        // A peek gives what has come so far, so a shorter answer means that the rest is still on
        // its way.
        if (static_cast<std::size_t>(got) == count)
            return bytes;
        // The bytes left in the socket make poll answer at once, so without this pause the loop
        // would spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

// send may take only a part, so the loop goes on after what was taken. MSG_NOSIGNAL makes a closed
// connection an error return instead of a SIGPIPE that would end the test program.
bool write_all(int fd, const std::uint8_t* data, std::size_t count)
{
    while (count > 0) {
        const ssize_t put = ::send(fd, data, count, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        data += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

// Gives a connected socket the caller must close, or -1 with nothing left open.
int connect_loopback(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// The adapter's own X.224 exchange with the shadow server: asks for TLS or CredSSP and
// answers the protocol it selected.
std::expected<std::uint32_t, std::string> negotiate_with_shadow(int shadow, const std::atomic<bool>& stop)
{
    // A TPKT header with the length 0x0013 (19 bytes), then an X.224 connection request. The last
    // four bytes are the protocols asked for, lowest byte first: 3 is TLS (1) together with
    // CredSSP (2).
    const std::uint8_t request[] = { 0x03, 0x00, 0x00, 0x13, 0x0E, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08,
        0x00, 0x03, 0x00, 0x00, 0x00 };
    if (!write_all(shadow, request, sizeof(request)))
        return std::unexpected("the shadow server took no X.224 request");
    std::uint8_t header[4];
    if (!read_exact(shadow, header, 4, stop))
        return std::unexpected("the shadow server sent no X.224 confirm");
    // The TPKT length has its high byte first and counts its own header: 00 13 is 19, which leaves
    // 15 bytes for `rest`.
    const std::size_t length = std::size_t { header[2] } << 8 | header[3];
    if (length != 19)
        return std::unexpected(fmt::format("the shadow server's X.224 confirm has {} bytes", length));
    std::uint8_t rest[15];
    // `rest` begins at byte 4 of the packet, so rest[7] is byte 11, the type of the negotiation
    // answer; 0x02 says that a protocol was selected.
    if (!read_exact(shadow, rest, sizeof(rest), stop) || rest[7] != 0x02)
        return std::unexpected("the shadow server did not confirm a protocol");
    // Lowest byte first, unlike the TPKT length: 02 00 00 00 gives 2.
    return std::uint32_t { rest[11] } | std::uint32_t { rest[12] } << 8 | std::uint32_t { rest[13] } << 16
        | std::uint32_t { rest[14] } << 24;
}

// One TLS stream of the relay; reads give what one record held.
struct TlsSide {
    SSL* ssl = nullptr;
    int fd = -1;
    // SSL_set_fd does not hand the socket over to OpenSSL, so SSL_free leaves it open and it is
    // closed here.
    ~TlsSide()
    {
        if (ssl != nullptr)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }
    // Bytes OpenSSL has already taken off the socket do not show in poll, so the loops ask this
    // before they sleep. `ssl` must be set.
    bool has_pending() const { return SSL_pending(ssl) > 0; }

    enum class Read : unsigned char { data, nothing, closed_cleanly, failed };
    Read read(Bytes& into)
    {
        // A TLS record holds at most 16 KiB of plain text, so one read has room for a whole
        // record.
        into.resize(32 * 1024);
        const int got = SSL_read(ssl, into.data(), static_cast<int>(into.size()));
        if (got > 0) {
            into.resize(static_cast<std::size_t>(got));
            return Read::data;
        }
        // Callers may pass the chunk on after a read that gave nothing, so it must not keep the
        // zero bytes of the resize.
        into.clear();
        switch (SSL_get_error(ssl, got)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return Read::nothing;
        case SSL_ERROR_ZERO_RETURN:
            return Read::closed_cleanly;
        default:
            return Read::failed;
        }
    }
    bool write(const std::uint8_t* data, std::size_t count)
    {
        // An empty chunk counts as written without a call to OpenSSL; the relay passes one when a
        // read gave no data or the picture is being held.
        return count == 0 || SSL_write(ssl, data, static_cast<int>(count)) == static_cast<int>(count);
    }
};

// The shadow server's stream after the sign-in, cut at its PDUs (TPKT or fast-path) until the
// first fast-path PDU, the first update of the picture: that one and all after it are held
// back until `until`.
struct PictureHold {
    Bytes partial; // the start of a TPKT whose rest has not come
    // Everything from the first fast-path PDU on, in the order it came and no longer cut at PDUs.
    Bytes held;
    // Set when the first fast-path PDU shows, so having a value also means that the hold has
    // begun.
    std::optional<std::chrono::steady_clock::time_point> until;

    // What of the chunk goes on to the client now.
    Bytes take(const Bytes& chunk)
    {
        if (until) {
            held.insert(held.end(), chunk.begin(), chunk.end());
            return {};
        }
        partial.insert(partial.end(), chunk.begin(), chunk.end());
        // `at` moves over whole TPKTs only. With a TPKT of length 00 09 followed by a byte 00, it
        // goes from 0 to 9 and the hold begins there: nine bytes go to the client and the rest is
        // held.
        std::size_t at = 0;
        while (at < partial.size()) {
            // A TPKT starts with 0x03; any other first byte is taken for a fast-path PDU.
            if (partial[at] != 0x03) {
                until = std::chrono::steady_clock::now() + RdpHyperVAdapter::k_picture_hold;
                held.assign(partial.begin() + static_cast<std::ptrdiff_t>(at), partial.end());
                break;
            }
            if (partial.size() - at < 4)
                break;
            const std::size_t length = std::size_t { partial[at + 2] } << 8 | partial[at + 3];
            // An unfinished TPKT stays in `partial` for the next chunk. A length of 0 would leave
            // `at` where it is and the loop would never end.
            if (length < 4 || partial.size() - at < length)
                break;
            at += length;
        }
        Bytes now(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(at));
        // Once the hold has begun, each byte is either in `now` or in `held`, so nothing stays
        // behind; otherwise the unfinished tail does.
        partial.erase(partial.begin(), until ? partial.end() : partial.begin() + static_cast<std::ptrdiff_t>(at));
        return now;
    }
    bool due() const { return until && std::chrono::steady_clock::now() >= *until; }
};

// Waits until the client ends its stream (or the adapter stops).
void wait_for_hang_up(int client, const std::atomic<bool>& stop)
{
    while (!stop) {
        // POLLIN is not asked for, so data the client still sends is not read and does not end the
        // wait.
        pollfd hang { client, POLLRDHUP, 0 };
        if (::poll(&hang, 1, k_step_ms) > 0 && (hang.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
            return;
    }
}

// Reads what the client still sends until it ends its TLS (true when with a close_notify),
// its stream fails, or five seconds pass.
bool client_closes_cleanly(TlsSide& client, RdpHyperVAdapter::Seen& seen, const std::atomic<bool>& stop)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    Bytes chunk;
    while (!stop && std::chrono::steady_clock::now() < until) {
        pollfd wait { client.fd, POLLIN, 0 };
        if (!client.has_pending() && ::poll(&wait, 1, k_step_ms) <= 0)
            continue;
        switch (client.read(chunk)) {
        case TlsSide::Read::data:
            // Each record replaces the one before, so the last one ahead of the close is what the
            // test sees.
            seen.last_client_record = chunk;
            break;
        case TlsSide::Read::nothing:
            break;
        case TlsSide::Read::closed_cleanly:
            return true;
        case TlsSide::Read::failed:
            return false;
        }
    }
    return false;
}

// Takes the client's first record inside TLS, answers it with an HTTP error, and then reads
// what else comes until the client ends its stream (or the patience passes).
void answer_with_no_rdp(TlsSide& client, RdpHyperVAdapter::Seen& seen, const std::atomic<bool>& stop)
{
    Bytes chunk;
    const auto until = std::chrono::steady_clock::now() + k_read_patience;
    bool answered = false;
    while (!stop && std::chrono::steady_clock::now() < until) {
        pollfd wait { client.fd, POLLIN, 0 };
        if (!client.has_pending() && ::poll(&wait, 1, k_step_ms) <= 0)
            continue;
        const auto read = client.read(chunk);
        if (read == TlsSide::Read::closed_cleanly || read == TlsSide::Read::failed) {
            seen.close_notify = read == TlsSide::Read::closed_cleanly;
            seen.note = answered ? "the client hung up after the answer that is no RDP" : "the client hung up";
            return;
        }
        // Only the first data is answered. Later records are read and dropped, so that the end of
        // the stream behind them is reached.
        if (read != TlsSide::Read::data || answered)
            continue;
        const std::string_view http = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        answered = client.write(reinterpret_cast<const std::uint8_t*>(http.data()), http.size());
    }
    seen.note = "the client stayed after the answer that is no RDP";
}

} // namespace

std::expected<std::unique_ptr<RdpHyperVAdapter>, std::string> RdpHyperVAdapter::start(std::uint16_t shadow_port,
    const std::filesystem::path& certificate, const std::filesystem::path& key, Behaviour behaviour, std::uint16_t port)
{
    std::unique_ptr<RdpHyperVAdapter> adapter(new RdpHyperVAdapter());
    adapter->m_shadow_port = shadow_port;
    adapter->m_behaviour = behaviour;
    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    // Stored before the check, so that the destructor frees the one context that was made when the
    // other failed.
    adapter->m_server_context = server;
    adapter->m_client_context = client;
    if (server == nullptr || client == nullptr)
        return std::unexpected("no TLS context: " + ssl_error_text());
    if (SSL_CTX_use_certificate_chain_file(server, certificate.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(server, key.c_str(), SSL_FILETYPE_PEM) != 1)
        return std::unexpected(
            fmt::format("the shadow server's certificate {}: {}", certificate.string(), ssl_error_text()));
    // Without tickets or automatic retries a read never waits for data behind a handshake message.
    SSL_CTX_set_num_tickets(server, 0);
    SSL_CTX_set_options(client, SSL_OP_NO_TICKET);
    SSL_CTX_clear_mode(server, SSL_MODE_AUTO_RETRY);
    SSL_CTX_clear_mode(client, SSL_MODE_AUTO_RETRY);
    // Level 0 lifts OpenSSL's minimum strength for keys and ciphers on the side that faces the
    // shadow server.
    SSL_CTX_set_security_level(client, 0);

    adapter->m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A fixed port may still hold the connections of a server that just stopped.
    const int reuse = 1;
    if (adapter->m_listener >= 0)
        ::setsockopt(adapter->m_listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof(address);
    if (adapter->m_listener < 0 || ::bind(adapter->m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0
        || ::listen(adapter->m_listener, 8) != 0
        || ::getsockname(adapter->m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return std::unexpected(fmt::format("the adapter could not listen: {}", std::strerror(errno)));
    // When port 0 was asked for, the system chose a free one, and getsockname has put it into the
    // address.
    adapter->m_port = ntohs(address.sin_port);
    // Started last, since serve() uses the listener, the contexts and the behaviour. The plain
    // pointer stays good when the unique_ptr is moved, and the destructor joins the thread before
    // the object goes.
    adapter->m_thread = std::thread([raw = adapter.get()] { raw->serve(); });
    return adapter;
}

RdpHyperVAdapter::~RdpHyperVAdapter()
{
    m_stop = true;
    // The thread uses the listener and both contexts, so it must have ended before they are closed
    // and freed.
    if (m_thread.joinable())
        m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
    SSL_CTX_free(static_cast<SSL_CTX*>(m_server_context));
    SSL_CTX_free(static_cast<SSL_CTX*>(m_client_context));
    // This thread's OpenSSL state goes with it, before the program's clean-up.
    OPENSSL_thread_stop();
}

// `index` counts ended connections from 0, so index 0 waits until one has ended. The answer is a
// copy made under the lock, because the serving thread may add another record at any time.
std::optional<RdpHyperVAdapter::Seen> RdpHyperVAdapter::connection(std::size_t index, std::chrono::milliseconds limit)
{
    std::unique_lock guard(m_lock);
    if (!m_changed.wait_for(guard, limit, [&] { return m_seen.size() > index; }))
        return std::nullopt;
    return m_seen[index];
}

std::size_t RdpHyperVAdapter::ended() const
{
    std::lock_guard guard(m_lock);
    return m_seen.size();
}

void RdpHyperVAdapter::serve()
{
    while (!m_stop) {
        pollfd wait { m_listener, POLLIN, 0 };
        if (::poll(&wait, 1, k_step_ms) <= 0)
            continue;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Runs without the lock, so connection() and ended() are not blocked while a client is
        // served. Further clients wait in the listen queue meanwhile.
        Seen seen = serve_one(client);
        std::lock_guard guard(m_lock);
        m_seen.push_back(std::move(seen));
        m_changed.notify_all();
    }
    OPENSSL_thread_stop();
}

// Follows one client from its first byte to its end; `note` tells where it stopped. Every return
// closes the sockets through the TlsSide destructors.
RdpHyperVAdapter::Seen RdpHyperVAdapter::serve_one(int client_fd)
{
    Seen seen;
    TlsSide client;
    client.fd = client_fd;
    std::uint8_t size[4];
    if (!read_exact(client_fd, size, 4, m_stop)) {
        seen.note = "no preconnection message";
        return seen;
    }
    // The length comes lowest byte first and counts its own four bytes: 12 00 00 00 is 18, so 14
    // more are read.
    const std::uint32_t total = size[0] | size[1] << 8 | size[2] << 16 | std::uint32_t { size[3] } << 24;
    seen.preconnection.assign(size, size + 4);
    // A length below 4 would make the subtraction below wrap around, and the upper bound limits
    // what a client can make this allocate. A length of 0 becomes 4, and nothing more is read.
    seen.preconnection.resize(std::clamp<std::uint32_t>(total, 4, 4096));
    if (!read_exact(client_fd, seen.preconnection.data() + 4, seen.preconnection.size() - 4, m_stop)) {
        seen.note = "a short preconnection message";
        return seen;
    }
    // Only peeked at, because SSL_accept must still find these bytes in the socket.
    auto header = peek(client_fd, 5, m_stop);
    if (!header) {
        seen.note = "nothing after the preconnection message";
        return seen;
    }
    seen.next_byte = (*header)[0];
    // 0x16 opens a TLS handshake record, whose bytes 3 and 4 are its length, high byte first: 02
    // 00 is 512, so 517 bytes are peeked at. When they do not all come, client_hello stays empty
    // and the handshake is tried all the same.
    if ((*header)[0] == 0x16) {
        const std::size_t length = std::size_t { (*header)[3] } << 8 | (*header)[4];
        if (auto record = peek(client_fd, 5 + length, m_stop))
            seen.client_hello = std::move(*record);
    }
    client.ssl = SSL_new(static_cast<SSL_CTX*>(m_server_context));
    SSL_set_fd(client.ssl, client_fd);
    if (SSL_accept(client.ssl) != 1) {
        seen.note = "the client's TLS failed: " + ssl_error_text();
        return seen;
    }
    seen.tls_up = true;
    if (m_behaviour == Behaviour::no_rdp_after_tls) {
        answer_with_no_rdp(client, seen, m_stop);
        return seen;
    }

    // Declared after `client`, so it is destroyed first and the shadow server's socket closes
    // before the client's.
    TlsSide shadow;
    shadow.fd = connect_loopback(m_shadow_port);
    if (shadow.fd < 0) {
        seen.note = "the shadow server could not be reached";
        return seen;
    }
    // This exchange runs in the clear ahead of TLS, while the client sends its X.224 request
    // inside TLS after CredSSP. The selected protocol is kept to answer that request later.
    auto selected = negotiate_with_shadow(shadow.fd, m_stop);
    if (!selected) {
        seen.note = selected.error();
        return seen;
    }
    shadow.ssl = SSL_new(static_cast<SSL_CTX*>(m_client_context));
    SSL_set_fd(shadow.ssl, shadow.fd);
    if (SSL_connect(shadow.ssl) != 1) {
        seen.note = "TLS to the shadow server failed: " + ssl_error_text();
        return seen;
    }

    bool signed_in = false; // the client's X.224 request came: CredSSP is through
    Bytes chunk;
    std::optional<PictureHold> hold;
    if (m_behaviour == Behaviour::late_picture)
        hold.emplace();
    while (!m_stop) {
        // Looked at in each round, and a poll lasts 50 ms at most, so the held picture goes out
        // even when both sides are quiet.
        if (hold && hold->due()) {
            if (!client.write(hold->held.data(), hold->held.size())) {
                seen.note = "the client took no held picture";
                return seen;
            }
            hold.reset();
            m_picture_passed = true;
        }
        // The exchange clears the flag, so one request ends one connection and not the next as
        // well.
        if (m_end_tls.exchange(false)) {
            SSL_shutdown(client.ssl);
            SSL_shutdown(shadow.ssl);
            wait_for_hang_up(client.fd, m_stop);
            seen.note = "the adapter ended its TLS and kept its stream";
            return seen;
        }
        pollfd waits[] = { { client.fd, POLLIN, 0 }, { shadow.fd, POLLIN, 0 } };
        // When poll is skipped, the revents keep their initial 0, and only a side with pending
        // bytes is read in this round.
        const bool buffered = client.has_pending() || shadow.has_pending();
        if (!buffered && ::poll(waits, 2, k_step_ms) <= 0)
            continue;
        if (client.has_pending() || (waits[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const auto read = client.read(chunk);
            if (read == TlsSide::Read::closed_cleanly || read == TlsSide::Read::failed) {
                seen.close_notify = read == TlsSide::Read::closed_cleanly;
                seen.note = seen.close_notify ? "the client closed its TLS" : "the client's stream ended";
                SSL_shutdown(shadow.ssl);
                return seen;
            }
            // A CredSSP message is a DER sequence and begins with 0x30, so the first record that
            // begins with 0x03 is the client's X.224 request.
            if (read == TlsSide::Read::data && !signed_in && !chunk.empty() && chunk[0] == 0x03) {
                signed_in = true;
                seen.x224_request = chunk;
                ++m_signed_in;
                if (m_behaviour == Behaviour::drop_after_sign_in) {
                    seen.note = "dropped after the sign-in";
                    return seen;
                }
                if (m_behaviour == Behaviour::deaf_after_sign_in) {
                    // A poll without descriptors is a plain sleep: unlike the silent host, this
                    // one does not notice when the client hangs up.
                    while (!m_stop)
                        ::poll(nullptr, 0, k_step_ms);
                    seen.note = "the deaf host was stopped";
                    return seen;
                }
                if (m_behaviour == Behaviour::silent_after_sign_in) {
                    // Nothing more is read or answered until the client gives up.
                    wait_for_hang_up(client.fd, m_stop);
                    seen.note = "the client gave up on the silent host";
                    return seen;
                }
                // The client's request is not passed on, since the shadow server has already had
                // one. The confirm made here names the protocol the shadow server selected, lowest
                // byte first.
                const std::uint8_t confirm[] = { 0x03, 0x00, 0x00, 0x13, 0x0E, 0xD0, 0x00, 0x00, 0x12, 0x34, 0x00, 0x02,
                    0x00, 0x08, 0x00, static_cast<std::uint8_t>(*selected), static_cast<std::uint8_t>(*selected >> 8),
                    static_cast<std::uint8_t>(*selected >> 16), static_cast<std::uint8_t>(*selected >> 24) };
                if (!client.write(confirm, sizeof(confirm))) {
                    seen.note = "the client took no X.224 confirm";
                    return seen;
                }
                continue;
            }
            if (read == TlsSide::Read::data)
                seen.last_client_record = chunk;
            // Compared as a whole record and before the forwarding, so the shadow server does not
            // get this goodbye.
            if (m_behaviour == Behaviour::hang_up_on_goodbye && chunk == k_disconnect_ultimatum) {
                // The close_notify goes out ahead of the end of the write side; the reading side
                // stays open for the client's own close.
                SSL_shutdown(client.ssl);
                ::shutdown(client.fd, SHUT_WR);
                seen.close_notify = client_closes_cleanly(client, seen, m_stop);
                seen.note = "the adapter hung up on the client's goodbye";
                return seen;
            }
            if (signed_in && seen.client_stream.size() < k_stream_kept)
                seen.client_stream.insert(seen.client_stream.end(), chunk.begin(), chunk.end());
            if (!shadow.write(chunk.data(), chunk.size())) {
                seen.note = "the shadow server took no more";
                return seen;
            }
        }
        if (shadow.has_pending() || (waits[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const auto read = shadow.read(chunk);
            if (read == TlsSide::Read::closed_cleanly || read == TlsSide::Read::failed) {
                seen.note = "the shadow server ended the stream";
                // It may have ended on the client's goodbye, whose end of TLS comes next.
                seen.close_notify = client_closes_cleanly(client, seen, m_stop);
                // Sent only after the client's end was awaited, so a close_notify seen from the
                // client is not an answer to this one.
                SSL_shutdown(client.ssl);
                return seen;
            }
            if (!signed_in && seen.host_credssp.size() < k_stream_kept)
                seen.host_credssp.insert(seen.host_credssp.end(), chunk.begin(), chunk.end());
            // The bytes before the sign-in are CredSSP and do not start with 0x03, so they would
            // begin the hold at once.
            if (signed_in && hold)
                chunk = hold->take(chunk);
            if (!client.write(chunk.data(), chunk.size())) {
                seen.note = "the client took no more";
                return seen;
            }
        }
    }
    seen.note = "the adapter stopped";
    return seen;
}

} // namespace stallwick::testing
