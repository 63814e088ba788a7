#include "testing/tls_listener.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

namespace stallwick::testing {

std::expected<std::unique_ptr<TlsListener>, std::string> TlsListener::start(const Options& options, Handler handler)
{
    std::signal(SIGPIPE, SIG_IGN); // a client that goes early must not end the test program
    std::unique_ptr<TlsListener> listener(new TlsListener());
    listener->m_options = options;
    listener->m_handler = std::move(handler);
    listener->m_context = SSL_CTX_new(TLS_server_method());
    if (listener->m_context == nullptr
        || SSL_CTX_use_certificate_chain_file(listener->m_context, options.certificate.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(listener->m_context, options.key.c_str(), SSL_FILETYPE_PEM) != 1)
        return std::unexpected("the TLS context could not be made from " + options.certificate.string());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd >= 0)
            ::close(fd);
        return std::unexpected(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
    }
    listener->m_listen_fd = fd;
    listener->m_port = ntohs(address.sin_port);
    listener->m_thread = std::thread([raw = listener.get()] { raw->serve(); });
    return listener;
}

TlsListener::~TlsListener()
{
    m_stopping = true;
    // shutdown() wakes a blocked accept() or read() on Linux.
    if (m_listen_fd >= 0)
        ::shutdown(m_listen_fd, SHUT_RDWR);
    if (const int client = m_client_fd.load(); client >= 0)
        ::shutdown(client, SHUT_RDWR);
    if (m_thread.joinable())
        m_thread.join();
    {
        const std::lock_guard lock(m_clients_mutex);
        for (const int client : m_client_fds)
            ::shutdown(client, SHUT_RDWR);
    }
    for (auto& thread : m_client_threads)
        thread.join();
    if (m_listen_fd >= 0)
        ::close(m_listen_fd);
    SSL_CTX_free(m_context);
}

void TlsListener::Connection::write_all(std::string_view data) const
{
    if (ssl != nullptr)
        SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    else
        (void)!::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}

void TlsListener::serve()
{
    while (!m_stopping) {
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (m_options.concurrent) {
            const std::lock_guard lock(m_clients_mutex);
            m_client_fds.insert(fd);
            m_client_threads.emplace_back([this, fd] { serve_and_close(fd); });
            continue;
        }
        m_client_fd = fd;
        // The destructor may have looked for a client just before this one came.
        if (m_stopping)
            ::shutdown(fd, SHUT_RDWR);
        serve_one(fd);
        wait_until_sent(fd);
        m_client_fd = -1;
        ::close(fd);
    }
}

void TlsListener::serve_and_close(int fd)
{
    if (m_stopping)
        ::shutdown(fd, SHUT_RDWR);
    serve_one(fd);
    wait_until_sent(fd);
    const std::lock_guard lock(m_clients_mutex);
    m_client_fds.erase(fd);
    ::close(fd);
}

namespace {

// Bytes sent on a connection that is still open and not yet acknowledged by the client; none
// once the connection is closed or reset.
int unacknowledged(int fd)
{
    tcp_info info {};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0
        || (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT))
        return 0;
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

} // namespace

// Closing a socket with unread input resets the connection at once, and the reset throws away
// whatever of the answer is still in the send queue. So the answer is let go first: the queue
// is empty once the client has acknowledged every byte, the handler's last ones included.
void TlsListener::wait_until_sent(int fd) const
{
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!m_stopping && unacknowledged(fd) > 0 && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TlsListener::serve_one(int fd)
{
    const auto accepted = std::chrono::steady_clock::now();
    if (m_options.handshake == Handshake::none) {
        m_handler(Connection { nullptr, fd, accepted });
        return;
    }
    SSL* ssl = SSL_new(m_context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1)
        m_handler(Connection { ssl, fd, accepted });
    SSL_free(ssl);
    ERR_clear_error();
}

} // namespace stallwick::testing
