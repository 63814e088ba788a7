#include "proxmox/tests/tls_peers.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace stallwick::proxmox::test_peers {

namespace fs = std::filesystem;
using stallwick::testing::PeerProcess;
using stallwick::testing::run_program;

namespace {

void write_all(SSL* ssl, int fd, const std::string& data)
{
    if (ssl != nullptr)
        SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    else
        (void)!::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}

// Reads one request: the head up to the empty line, then Content-Length bytes.
std::optional<std::string> read_request(SSL* ssl)
{
    std::string request;
    char buffer[4096];
    std::size_t body_wanted = std::string::npos;
    std::size_t head_end = std::string::npos;
    while (true) {
        if (head_end != std::string::npos && request.size() >= head_end + body_wanted)
            return request;
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            return std::nullopt;
        request.append(buffer, static_cast<std::size_t>(n));
        if (head_end != std::string::npos)
            continue;
        auto end = request.find("\r\n\r\n");
        if (end == std::string::npos)
            continue;
        head_end = end + 4;
        body_wanted = 0;
        auto length_at = request.find("Content-Length: ");
        if (length_at != std::string::npos && length_at < head_end)
            body_wanted = std::stoul(request.substr(length_at + 16));
    }
}

// The answer carries the request's bytes as its body, and the name the
// client sent by SNI, if any, in X-Server-Name.
std::string echo_answer(const std::string& request, const char* server_name)
{
    unsigned status = 200;
    auto path_at = request.find(' ');
    if (path_at != std::string::npos && request.compare(path_at + 1, 8, "/status/") == 0)
        status = static_cast<unsigned>(std::stoul(request.substr(path_at + 9, 3)));
    return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n" + "Content-Type: text/plain\r\n" + "X-Echo: yes\r\n"
        + (server_name != nullptr ? "X-Server-Name: " + std::string(server_name) + "\r\n" : std::string())
        + "Content-Length: " + std::to_string(request.size()) + "\r\n" + "Connection: close\r\n\r\n" + request;
}

} // namespace

std::expected<TestCertificate, std::string> make_certificate(
    const fs::path& dir, const std::string& name, const std::string& alt_names)
{
    TestCertificate made;
    made.certificate = dir / (name + ".pem");
    made.key = dir / (name + ".key");
    auto created = run_program({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", made.key.string(), "-out", made.certificate.string(), "-days", "2", "-subj",
        "/CN=localhost", "-addext", "subjectAltName=" + alt_names });
    if (!created)
        return std::unexpected(created.error());
    auto printed
        = run_program({ "openssl", "x509", "-in", made.certificate.string(), "-noout", "-fingerprint", "-sha256" });
    if (!printed)
        return std::unexpected(printed.error());
    // "sha256 Fingerprint=AB:CD:...\n"
    auto equals = printed->find('=');
    if (equals == std::string::npos)
        return std::unexpected("openssl x509 printed no fingerprint: " + *printed);
    made.fingerprint = printed->substr(equals + 1);
    while (!made.fingerprint.empty() && (made.fingerprint.back() == '\n' || made.fingerprint.back() == '\r'))
        made.fingerprint.pop_back();
    return made;
}

std::expected<std::unique_ptr<PeerProcess>, std::string> start_s_server(
    const TestCertificate& certificate, std::uint16_t port, const fs::path& log)
{
    std::vector<std::string> argv = { "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
        certificate.certificate.string(), "-key", certificate.key.string(), "-www", "-quiet" };
    auto server = PeerProcess::start(argv, { log, std::nullopt });
    if (!server)
        return server;
    auto listening = (*server)->wait_until_listening(port);
    if (!listening)
        return std::unexpected(listening.error());
    return server;
}

std::expected<std::unique_ptr<TestHttpsServer>, std::string> TestHttpsServer::start(
    const TestCertificate& certificate, ServerMode mode)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<TestHttpsServer> server(new TestHttpsServer());
    server->m_mode = mode;
    server->m_context = SSL_CTX_new(TLS_server_method());
    if (server->m_context == nullptr
        || SSL_CTX_use_certificate_chain_file(server->m_context, certificate.certificate.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(server->m_context, certificate.key.c_str(), SSL_FILETYPE_PEM) != 1)
        return std::unexpected("the test server's TLS context could not be made");

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd >= 0)
            ::close(fd);
        return std::unexpected(std::string("the test server could not listen: ") + std::strerror(errno));
    }
    server->m_listen_fd = fd;
    server->m_port = ntohs(address.sin_port);
    server->m_thread = std::thread([raw = server.get()] { raw->serve(); });
    return server;
}

TestHttpsServer::~TestHttpsServer()
{
    m_stopping = true;
    // shutdown() wakes a blocked accept() or read() on Linux.
    if (m_listen_fd >= 0)
        ::shutdown(m_listen_fd, SHUT_RDWR);
    int client = m_client_fd.load();
    if (client >= 0)
        ::shutdown(client, SHUT_RDWR);
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen_fd >= 0)
        ::close(m_listen_fd);
    SSL_CTX_free(m_context);
}

void TestHttpsServer::serve()
{
    while (!m_stopping) {
        int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        m_client_fd = fd;
        if (m_stopping)
            ::shutdown(fd, SHUT_RDWR);
        serve_one(fd);
        m_client_fd = -1;
        ::close(fd);
    }
}

void TestHttpsServer::serve_one(int fd)
{
    if (m_mode == ServerMode::plain) {
        write_all(nullptr, fd, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi");
        return;
    }
    SSL* ssl = SSL_new(m_context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1)
        answer(ssl, fd);
    SSL_free(ssl);
    ERR_clear_error();
}

void TestHttpsServer::answer(ssl_st* ssl, int fd)
{
    if (m_mode == ServerMode::silent) {
        char byte;
        while (SSL_read(ssl, &byte, 1) > 0) { }
        return;
    }
    auto request = read_request(ssl);
    if (!request)
        return;
    switch (m_mode) {
    case ServerMode::ends_by_closing:
        write_all(ssl, fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it");
        return;
    case ServerMode::cuts_body_short:
        write_all(ssl, fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nnot all of it");
        return;
    default:
        write_all(ssl, fd, echo_answer(*request, SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)));
        SSL_shutdown(ssl);
        return;
    }
}

} // namespace stallwick::proxmox::test_peers
