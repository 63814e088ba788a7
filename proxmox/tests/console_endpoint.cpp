/*
 * Plays the server's side of a console for the tests: it answers the POST that grants a port and
 * ticket, then turns the GET that follows into a websocket over the TLS connection already
 * accepted. The mode picks what happens at each step, from a working screen or an echo to
 * refusals, silence and a malformed frame. Each websocket runs on an io_context of its own, inside
 * the call that took the request, and its record is stored only when it has ended. Grants, records
 * and the release flag are shared with the test's thread under one mutex. A test that uses a
 * holding mode calls release() to let the held request go before the time limit.
 */
#include "proxmox/tests/console_endpoint.hpp"

#include "mock/vnc_server.hpp"
#include "provider-api/console_link.hpp"
#include "proxmox/url_encoding.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stop_token>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace stallwick::proxmox::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Errors arrive as the first element of the awaited result instead of being thrown, so the loops
// below test ec to see that a connection has ended.
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);

// An asynchronous stream over the stand-in's OpenSSL session, so that Beast
// can speak websocket over the TLS connection the stand-in accepted. The
// socket is switched to non-blocking; OpenSSL's "want read" and "want write"
// become waits on the descriptor. One thread runs it, so a read and a write
// never call OpenSSL at the same time.
class SslFdStream {
public:
    using executor_type = asio::any_io_executor;

    // The duplicate lets the wait object close its own descriptor without closing the
    // connection's.
    SslFdStream(asio::io_context& io, SSL* ssl, int fd)
        : m_ssl(ssl)
        , m_wait(io, ::dup(fd))
    {
        // Duplicated descriptors share their status flags, so this makes the socket under the TLS
        // session non-blocking too. Without it SSL_read_ex would block the only thread instead of
        // reporting "want read".
        m_wait.non_blocking(true);
    }

    executor_type get_executor() { return m_wait.get_executor(); }
    // Closes this stream's copy of the descriptor only.
    void close()
    {
        beast::error_code ignored;
        m_wait.close(ignored);
    }

    template <class Buffers, class Token> auto async_read_some(const Buffers& buffers, Token&& token)
    {
        // Naming m_wait ties the operation to its executor, so io.run() does not return while a
        // transfer is still pending.
        return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
            Transfer<Buffers, true> { this, buffers }, token, m_wait);
    }
    template <class Buffers, class Token> auto async_write_some(const Buffers& buffers, Token&& token)
    {
        return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
            Transfer<Buffers, false> { this, buffers }, token, m_wait);
    }

private:
    // One read or write as a small state machine: it is called again after the post and after
    // every wait, and then tries the same OpenSSL call with the same buffer, as OpenSSL expects of
    // a repeated write.
    template <class Buffers, bool reading> struct Transfer {
        SslFdStream* stream;
        Buffers buffers;
        bool started = false;

        template <class Self> void operator()(Self& self, beast::error_code ec = {})
        {
            // Never complete inside the initiating call.
            if (!started) {
                // Set before the move, because the flag travels with the operation. Set
                // afterwards, the posted copy would still see false and post itself again without
                // end.
                started = true;
                asio::post(stream->get_executor(), std::move(self));
                return;
            }
            // An error here comes from the wait itself, for example when the descriptor was closed
            // meanwhile.
            if (ec) {
                self.complete(ec, 0);
                return;
            }
            // One buffer per call is enough: a "some" operation may move less than it was given,
            // and the caller asks again for the rest.
            const auto first = beast::buffers_front(buffers);
            if (first.size() == 0) {
                self.complete({}, 0);
                return;
            }
            std::size_t done = 0;
            int result = 0;
            if constexpr (reading)
                result = SSL_read_ex(stream->m_ssl, first.data(), first.size(), &done);
            else
                result = SSL_write_ex(stream->m_ssl, first.data(), first.size(), &done);
            if (result == 1) {
                self.complete({}, done);
                return;
            }
            // Either direction can want either kind of readiness, since a TLS read may have to
            // send and a TLS write may have to receive.
            switch (SSL_get_error(stream->m_ssl, result)) {
            case SSL_ERROR_WANT_READ:
                stream->m_wait.async_wait(asio::posix::descriptor_base::wait_read, std::move(self));
                return;
            case SSL_ERROR_WANT_WRITE:
                stream->m_wait.async_wait(asio::posix::descriptor_base::wait_write, std::move(self));
                return;
            // The peer ended the TLS session in an orderly way, which is reported as end of stream
            // and not as a failure.
            case SSL_ERROR_ZERO_RETURN:
                self.complete(asio::error::eof, 0);
                return;
            default:
                // OpenSSL's error queue belongs to the thread, and an entry left in it could make
                // a later SSL_get_error misjudge a call that did nothing wrong.
                ERR_clear_error();
                self.complete(asio::error::connection_reset, 0);
                return;
            }
        }
    };

    // Borrowed from the connection and not freed here, so the connection must outlive this stream.
    SSL* m_ssl;
    asio::posix::stream_descriptor m_wait; // a copy of the descriptor, for waiting only
};

// The stand-in closes the connection itself once the handler returns.
void beast_close_socket(SslFdStream& stream)
{
    stream.close();
}

// Beast finds this overload by the stream's type when a websocket has finished closing. It sends
// no TLS shutdown and just reports success, through the executor and not from inside the call.
template <class Handler> void async_teardown(beast::role_type, SslFdStream& stream, Handler&& handler)
{
    asio::post(stream.get_executor(),
        [handler = std::forward<Handler>(handler)]() mutable { std::move(handler)(beast::error_code {}); });
}

using Websocket = websocket::stream<SslFdStream>;

void answer(const stallwick::testing::TlsListener::Connection& connection, unsigned status, const std::string& body)
{
    // The reason phrase is X for every status, so a client can go only by the number and the body.
    connection.write_all("HTTP/1.1 " + std::to_string(status)
        + " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n" + body);
}

// Connects to the stand-in's own port until its queue of connections not yet
// taken is full (the listener's backlog is 16), and some more, which the
// system then leaves unanswered, as it will the next one.
std::vector<int> fill_backlog(int served_fd)
{
    // The local address of an accepted connection is the address and port the listener serves, so
    // no port has to be passed in. If it cannot be read, the result is empty and nothing is
    // queued.
    sockaddr_in own {};
    socklen_t length = sizeof own;
    std::vector<int> queued;
    if (::getsockname(served_fd, reinterpret_cast<sockaddr*>(&own), &length) != 0)
        return queued;
    for (int i = 0; i < 24; ++i) {
        // Non-blocking, so connect returns at once even when the full queue leaves the attempt
        // pending. That is also why its result is ignored.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&own), sizeof own);
        // The sockets stay open and pass to the caller, who has to close them.
        queued.push_back(fd);
    }
    return queued;
}

// Sends nothing and reads what comes until the client drops the connection
// (true), or for at most 60 seconds.
bool waits_for_hang_up(int fd)
{
    // Fixed once, so a client that keeps sending cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char discarded[4096];
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd waiting { fd, POLLIN, 0 };
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to go on.
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            continue;
        // Reads the raw socket past the TLS session, so what is discarded is still encrypted and
        // only the end of the TCP connection counts as hanging up.
        const ssize_t read = ::recv(fd, discarded, sizeof discarded, 0);
        if (read == 0 || (read < 0 && errno == ECONNRESET))
            return true;
        if (read < 0 && errno != EINTR && errno != EAGAIN)
            return false;
    }
}

bool is_path_of(const std::string& target, std::string_view ending)
{
    // Without a '?' find gives npos, and substr then keeps the whole target. With
    // "/api2/json/nodes/pve1/qemu/100/vncwebsocket?port=5901" the comparison sees only the part
    // before the '?'.
    const auto query = target.find('?');
    const std::string_view path = std::string_view(target).substr(0, query);
    return path.starts_with("/api2/json/nodes/") && path.ends_with(ending);
}

beast::http::request<beast::http::empty_body> upgrade_request(const SeenRequest& request)
{
    beast::http::request<beast::http::empty_body> upgrade { beast::http::verb::get, request.target, 11 };
    for (const auto& [name, value] : request.headers)
        upgrade.set(name, value);
    return upgrade;
}

asio::awaitable<void> client_to_screen(Websocket& ws, asio::ip::tcp::socket& screen, SeenConsole& seen)
{
    beast::flat_buffer message;
    for (;;) {
        auto reading = ws.async_read(message, k_tuple);
        auto [ec, read] = co_await std::move(reading);
        if (ec) {
            // True only if the websocket's closing handshake took place. A connection that just
            // drops gives another error and leaves false.
            seen.closed_by_client = ec == websocket::error::closed;
            co_return;
        }
        auto writing = asio::async_write(screen, message.data(), k_tuple);
        auto [write_ec, written] = co_await std::move(writing);
        if (write_ec)
            co_return;
        // async_read appends to the buffer, so without this the next round would send the earlier
        // bytes to the screen again.
        message.consume(message.size());
    }
}

asio::awaitable<void> screen_to_client(Websocket& ws, asio::ip::tcp::socket& screen)
{
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        auto reading = screen.async_read_some(asio::buffer(buffer), k_tuple);
        auto [ec, read] = co_await std::move(reading);
        if (ec)
            break;
        // Each piece read from the screen leaves as one message of at most 65536 bytes, binary
        // because serve() set that before.
        auto sending = ws.async_write(asio::buffer(buffer.data(), read), k_tuple);
        auto [send_ec, sent] = co_await std::move(sending);
        if (send_ec)
            co_return;
    }
    auto closing = ws.async_close(websocket::close_code::normal, k_tuple);
    co_await std::move(closing);
}

asio::awaitable<void> echo(Websocket& ws, SeenConsole& seen)
{
    // The greeting alone goes out as text, to show that the client takes both kinds. Echoes are
    // binary whatever kind came in.
    ws.text(true);
    auto greeting = ws.async_write(asio::buffer(std::string_view(k_server_text)), k_tuple);
    co_await std::move(greeting);
    ws.binary(true);
    beast::flat_buffer message;
    for (;;) {
        auto reading = ws.async_read(message, k_tuple);
        auto [ec, read] = co_await std::move(reading);
        if (ec) {
            seen.closed_by_client = ec == websocket::error::closed;
            co_return;
        }
        // The buffer is empty before each read, so the count is the size of this one message.
        seen.messages.push_back({ ws.got_binary(), read });
        auto sending = ws.async_write(message.data(), k_tuple);
        auto [send_ec, sent] = co_await std::move(sending);
        if (send_ec)
            co_return;
        message.consume(message.size());
    }
}

// Written past the websocket, straight onto the TLS stream: Beast would not send such a frame.
asio::awaitable<void> bad_length_frames(Websocket& ws, SeenConsole& seen)
{
    const std::string_view before = k_before_bad_frame;
    std::string frames;
    frames += '\x82'; // final binary frame
    // A single length byte holds sizes up to 125, so the text before the bad frame must not be
    // longer. The mask bit stays clear, as it must in frames from a server.
    frames += static_cast<char>(before.size());
    frames += before;
    // A length byte of 0x7f (127) says that the real length follows in eight bytes, highest first.
    frames += "\x82\x7f";
    // The top bit is set and the lowest byte is 0x20, so a reader that dropped the top bit would
    // take this for a frame of 32 bytes. The explicit count of 8 is needed because the literal
    // contains zero bytes.
    frames += std::string("\x80\x00\x00\x00\x00\x00\x00\x20", 8);
    frames += k_after_bad_frame;
    auto writing = asio::async_write(ws.next_layer(), asio::buffer(frames), k_tuple);
    auto [write_ec, written] = co_await std::move(writing);
    if (write_ec)
        co_return;
    // Goes on reading until the client reacts, because its close frame carries the code to be
    // recorded.
    beast::flat_buffer message;
    for (;;) {
        auto reading = ws.async_read(message, k_tuple);
        auto [ec, read] = co_await std::move(reading);
        if (ec) {
            seen.closed_by_client = ec == websocket::error::closed;
            seen.close_code = ws.reason().code;
            co_return;
        }
        message.consume(message.size());
    }
}

asio::awaitable<void> serve(Websocket& ws, const SeenRequest& request, ConsoleEndpointMode mode,
    asio::ip::tcp::socket& screen, SeenConsole& seen)
{
    using namespace asio::experimental::awaitable_operators;
    // Has to be set before the accept, since it adds the subprotocol to the handshake's response.
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(beast::http::field::sec_websocket_protocol, "binary");
    }));
    const auto upgrade = upgrade_request(request);
    auto accepting = ws.async_accept(upgrade, k_tuple);
    auto [accept_ec] = co_await std::move(accepting);
    if (accept_ec)
        co_return;
    ws.binary(true);
    if (mode == ConsoleEndpointMode::close_at_once) {
        auto closing = ws.async_close(websocket::close_code::normal, k_tuple);
        co_await std::move(closing);
        co_return;
    }
    if (mode == ConsoleEndpointMode::echo) {
        auto echoing = echo(ws, seen);
        co_await std::move(echoing);
        co_return;
    }
    if (mode == ConsoleEndpointMode::big_message) {
        std::string big(k_big_message_size, '\0');
        // The pattern repeats every 251 bytes, which does not line up with power-of-two block
        // sizes: byte 251 is 0 again and byte 256 is 5, so a lost or repeated block of 256 shows
        // up.
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i % 251);
        auto sending = ws.async_write(asio::buffer(big), k_tuple);
        auto [send_ec, sent] = co_await std::move(sending);
        if (send_ec)
            co_return;
        auto closing = ws.async_close(websocket::close_code::normal, k_tuple);
        co_await std::move(closing);
        co_return;
    }
    if (mode == ConsoleEndpointMode::bad_length) {
        auto bad = bad_length_frames(ws, seen);
        co_await std::move(bad);
        co_return;
    }
    // The first direction to finish cancels the other, so serve() ends when either the client or
    // the screen is gone.
    auto joined = client_to_screen(ws, screen, seen) || screen_to_client(ws, screen);
    co_await std::move(joined);
}

} // namespace

// Returns true once the request has been dealt with here, and false, with nothing written, for a
// request that is not part of the console.
bool ConsoleEndpoint::take_over(
    const SeenRequest& request, const stallwick::testing::TlsListener::Connection& connection)
{
    if (request.method == "POST" && is_path_of(request.target, "/vncproxy")) {
        if (request.body != "websocket=1") {
            answer(connection, 400, R"({"message": "websocket=1 was not asked for"})");
            return true;
        }
        {
            // Counted before the answer goes out, so a client holding a grant is already in the
            // count. The lock ends with this block because hold_until_released() takes the same
            // mutex.
            const std::lock_guard lock(m_mutex);
            ++m_grants;
        }
        std::vector<int> queued;
        // The queue must be full before the answer is sent, since the client may connect for its
        // websocket as soon as it has the ticket.
        if (m_mode == ConsoleEndpointMode::full_backlog)
            queued = fill_backlog(connection.fd);
        answer(connection, 200,
            R"({"data": {"port": ")" + std::to_string(k_console_port) + R"(", "ticket": ")" + k_console_ticket
                + R"(", "user": "root@pam"}})");
        // The grant is already out, and staying in this call keeps the request's handler busy
        // while the client tries its next connection.
        if (m_mode == ConsoleEndpointMode::silent_tls || m_mode == ConsoleEndpointMode::full_backlog)
            hold_until_released();
        for (const int fd : queued)
            ::close(fd);
        return true;
    }
    if (request.method == "GET" && is_path_of(request.target, "/vncwebsocket")) {
        serve_websocket(request, connection);
        return true;
    }
    return false;
}

void ConsoleEndpoint::serve_websocket(
    const SeenRequest& request, const stallwick::testing::TlsListener::Connection& connection)
{
    // Drops the ten characters of "/api2/json", so the record starts at "/nodes/". take_over() has
    // checked that prefix, so the target is long enough.
    SeenConsole seen { request.target.substr(10), request.headers, {}, false };
    const std::string query
        = "?port=" + std::to_string(k_console_port) + "&vncticket=" + encode_component(k_console_ticket);
    // The comparison is made on the encoded text, so a ticket sent with a bare '/' or '+' is
    // refused as well. Refused attempts are recorded too.
    if (!request.target.ends_with(query) || m_mode == ConsoleEndpointMode::refuse) {
        answer(connection, 401, R"({"message": "wrong console port or ticket"})");
    } else if (m_mode == ConsoleEndpointMode::forbid) {
        answer(connection, 403, R"({"message": "no console for you"})");
    } else if (m_mode == ConsoleEndpointMode::silent_handshake) {
        seen.hung_up = waits_for_hang_up(connection.fd);
    } else {
        // Declared before the websocket and the screen so that it is destroyed after them. Only
        // this thread runs it, which SslFdStream relies on.
        asio::io_context io;
        Websocket ws(io, connection.ssl, connection.fd);
        asio::ip::tcp::socket screen(io);
        std::thread vnc_server;
        if (m_mode == ConsoleEndpointMode::screen) {
            auto pair = provider::loopback_pair();
            if (!pair)
                return;
            // release() gives up the descriptor, and the asio socket owns it from here. The pair's
            // other end goes to the VNC server's thread.
            screen.assign(asio::ip::tcp::v4(), pair->first.release());
            vnc_server = std::thread(mock::fake_vnc_server, "web", std::move(pair->second),
                std::make_shared<mock::SharedConsoleCounts>(), std::stop_token {});
        }
        // The coroutine holds references to these locals. They stay valid because io.run() returns
        // only when it has finished.
        asio::co_spawn(io, serve(ws, request, m_mode, screen, seen), asio::detached);
        io.run();
        beast::error_code ignored;
        // Must come before the join: the server's stop token can never be triggered, so closing
        // this end is the only signal it gets.
        screen.close(ignored);
        if (vnc_server.joinable())
            vnc_server.join();
    }
    {
        // Stored only now, so whoever waits for a record finds it complete.
        const std::lock_guard lock(m_mutex);
        m_seen.push_back(std::move(seen));
    }
    m_ended.notify_all();
}

void ConsoleEndpoint::hold_until_released()
{
    std::unique_lock lock(m_mutex);
    // The condition is checked before waiting, so a release() that came first is not missed. The
    // flag is not cleared again, so later holds return at once.
    m_released_signal.wait_for(lock, std::chrono::seconds(60), [&] { return m_released; });
}

void ConsoleEndpoint::release()
{
    {
        const std::lock_guard lock(m_mutex);
        m_released = true;
    }
    m_released_signal.notify_all();
}

std::vector<SeenConsole> ConsoleEndpoint::wait_for_ended(std::size_t count) const
{
    std::unique_lock lock(m_mutex);
    // When the 20 seconds run out, the records so far are still returned, so the caller has to
    // check how many there are.
    m_ended.wait_for(lock, std::chrono::seconds(20), [&] { return m_seen.size() >= count; });
    return m_seen;
}

std::vector<SeenConsole> ConsoleEndpoint::seen() const
{
    const std::lock_guard lock(m_mutex);
    // The copy is made under the lock, so the caller can read it while another websocket is being
    // recorded.
    return m_seen;
}

int ConsoleEndpoint::grants() const
{
    const std::lock_guard lock(m_mutex);
    return m_grants;
}

} // namespace stallwick::proxmox::testing
