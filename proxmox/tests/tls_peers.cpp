/*
 * Gives the TLS tests their peers: a certificate with its fingerprint, an openssl child process,
 * and an HTTPS server with selectable behaviour. The certificate comes first, because both servers
 * are started from its files. For the HTTPS server, the listener hands each connection to a
 * handler that picks its reply by the mode fixed at start. Failures come back as error text, so a
 * test can report why a peer did not start.
 */
#include "proxmox/tests/tls_peers.hpp"

#include "testing/test_certificate.hpp"

#include <openssl/ssl.h>

namespace stallwick::proxmox::test_peers {

namespace fs = std::filesystem;
using stallwick::testing::PeerProcess;
using stallwick::testing::TlsListener;

namespace {

// Reads one request: the head up to the empty line, then Content-Length bytes.
std::optional<std::string> read_request(SSL* ssl)
{
    std::string request;
    char buffer[4096];
    std::size_t body_wanted = std::string::npos;
    std::size_t head_end = std::string::npos;
    while (true) {
        // Checked before reading, so a complete request returns without another SSL_read that
        // would wait for bytes the client never sends. A 50-byte head with Content-Length 5 is
        // complete at 55 bytes.
        if (head_end != std::string::npos && request.size() >= head_end + body_wanted)
            return request;
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            return std::nullopt;
        request.append(buffer, static_cast<std::size_t>(n));
        if (head_end != std::string::npos)
            continue;
        // Searches everything gathered so far, as the empty line may be split between two reads.
        auto end = request.find("\r\n\r\n");
        if (end == std::string::npos)
            continue;
        head_end = end + 4;
        body_wanted = 0;
        auto length_at = request.find("Content-Length: ");
        // The position test keeps the same text inside a body from being taken for the header.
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
    // For "GET /status/404" the space is at 3, the path starts at 4 and the three digits at 12.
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
    auto made = stallwick::testing::make_loopback_certificate(dir, { name, alt_names });
    if (!made)
        return std::unexpected(made.error());
    auto fingerprint = stallwick::testing::certificate_fingerprint(made->certificate);
    if (!fingerprint)
        return std::unexpected(fingerprint.error());
    return TestCertificate { made->certificate, made->key, *fingerprint };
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
    std::unique_ptr<TestHttpsServer> server(new TestHttpsServer());
    server->m_mode = mode;
    const auto handshake = mode == ServerMode::plain ? TlsListener::Handshake::none : TlsListener::Handshake::tls;
    // The handler holds a plain pointer to the heap object, which stays put when the unique_ptr is
    // returned. The mode is set beforehand because the handler reads it.
    auto listener = TlsListener::start({ certificate.certificate, certificate.key, handshake },
        [raw = server.get()](const auto& connection) { raw->answer(connection); });
    if (!listener)
        return std::unexpected("the test server: " + listener.error());
    server->m_listener = std::move(*listener);
    return server;
}

TestHttpsServer::~TestHttpsServer() = default;

void TestHttpsServer::answer(const TlsListener::Connection& connection)
{
    if (m_mode == ServerMode::plain) {
        // Written without reading the request or touching the TLS session, since this mode has no
        // handshake.
        connection.write_all("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi");
        return;
    }
    if (m_mode == ServerMode::silent) {
        char byte;
        // Discards input until the client closes or the read fails, which keeps the connection
        // open but unanswered.
        while (SSL_read(connection.ssl, &byte, 1) > 0) { }
        return;
    }
    auto request = read_request(connection.ssl);
    if (!request)
        return;
    switch (m_mode) {
    case ServerMode::ends_by_closing:
        // With no Content-Length, only the end of the connection marks the end of this body.
        connection.write_all("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it");
        return;
    case ServerMode::cuts_body_short:
        // Promises 100 bytes and sends 13.
        connection.write_all("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nnot all of it");
        return;
    default:
        connection.write_all(echo_answer(*request, SSL_get_servername(connection.ssl, TLSEXT_NAMETYPE_host_name)));
        // Sends TLS's closing message, which the two modes above leave out.
        SSL_shutdown(connection.ssl);
        return;
    }
}

} // namespace stallwick::proxmox::test_peers
