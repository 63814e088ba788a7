/*
 * Blocking TCP over IPv4, with each descriptor owned by one stream or listener and closed by its
 * destructor; -1 stands for no descriptor. Addresses are kept in host byte order and converted
 * only at the system calls. A stream comes from connecting out or from a listener's accept, and
 * both ways turn on TCP_NODELAY. System failures are returned as error codes taken from errno,
 * while reads, sends and accepts interrupted by a signal are repeated.
 */
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace stallwick::platform {

namespace {

// Call it straight after the failed call, since any later library call may overwrite errno.
std::error_code last_error()
{
    return { errno, std::generic_category() };
}

sockaddr_in to_sockaddr(SocketAddress address)
{
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address.ipv4);
    sa.sin_port = htons(address.port);
    return sa;
}

std::expected<SocketAddress, std::error_code> address_of(int fd, bool peer)
{
    sockaddr_in sa {};
    socklen_t len = sizeof sa;
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (rc != 0)
        return std::unexpected(last_error());
    return SocketAddress { ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port) };
}

} // namespace

std::error_code end_of_stream_error()
{
    return std::make_error_code(std::errc::connection_reset);
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept
{
    // Without this check, self-assignment would close the connection and leave the stream empty.
    if (this != &other) {
        close();
        m_fd = other.release();
    }
    return *this;
}

TcpStream::~TcpStream()
{
    close();
}

std::expected<TcpStream, std::error_code> TcpStream::connect(SocketAddress address)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(last_error());
    // From here the stream owns the descriptor, so each error return closes it. The error code is
    // built before that close runs, so the close cannot change the reported errno.
    TcpStream stream(fd);
    sockaddr_in sa = to_sockaddr(address);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return std::unexpected(last_error());
    // Small writes go out at once and do not wait for earlier data to be acknowledged. The result
    // is not checked, as the connection works without the option.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return stream;
}

// The caller must close the returned descriptor; this stream's destructor then does nothing.
int TcpStream::release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void TcpStream::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// The peer reads end of stream after the data already sent, while this side can still receive.
void TcpStream::shutdown_send()
{
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_WR);
}

// Ends both directions but keeps the descriptor open, so its number cannot be reused until
// close().
void TcpStream::shutdown_both()
{
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
}

std::expected<SocketAddress, std::error_code> TcpStream::local_address() const
{
    return address_of(m_fd, false);
}

std::expected<SocketAddress, std::error_code> TcpStream::peer_address() const
{
    return address_of(m_fd, true);
}

// Returns as soon as some bytes are there, perhaps fewer than asked for. Zero means the peer has
// finished sending, or that the buffer was empty.
std::expected<std::size_t, std::error_code> TcpStream::read_some(std::span<std::byte> buffer)
{
    for (;;) {
        ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return std::unexpected(last_error());
    }
}

// For 10 bytes arriving as 4 and then 6, the second read starts at offset 4. If the stream ends
// early the result is end_of_stream_error(), and the count of bytes already stored is not told.
std::expected<void, std::error_code> TcpStream::read_exact(std::span<std::byte> buffer)
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto n = read_some(buffer.subspan(done));
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            return std::unexpected(end_of_stream_error());
        done += *n;
    }
    return {};
}

std::expected<void, std::error_code> TcpStream::write_all(std::span<const std::byte> data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL: a peer that has gone must not end the process.
        ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            // Nothing was taken by the interrupted call, so `done` stays as it is and the same
            // bytes are offered again.
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

TcpListener::~TcpListener()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Port 0 lets the system choose a free port, which local_address() then reports.
std::expected<TcpListener, std::error_code> TcpListener::bind_loopback(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(last_error());
    TcpListener listener(fd);
    sockaddr_in sa = to_sockaddr({ k_loopback, port });
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return std::unexpected(last_error());
    if (::listen(fd, 8) != 0)
        return std::unexpected(last_error());
    return listener;
}

std::expected<SocketAddress, std::error_code> TcpListener::local_address() const
{
    return address_of(m_fd, false);
}

std::expected<TcpStream, std::error_code> TcpListener::accept()
{
    for (;;) {
        // The close-on-exec flag is asked for again here because an accepted socket does not
        // inherit it from the listener.
        int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return TcpStream(fd);
        }
        if (errno != EINTR)
            return std::unexpected(last_error());
    }
}

} // namespace stallwick::platform
