#pragma once

// Peers for the TLS and HTTPS tests, all on 127.0.0.1: throwaway certificates
// made with the openssl program, `openssl s_server` with one of them, and a
// small HTTPS server of our own (on a TLS listener) that echoes what it was
// sent.

#include "testing/peer_process.hpp"
#include "testing/tls_listener.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stallwick::proxmox::test_peers {

struct TestCertificate {
    std::filesystem::path certificate;
    std::filesystem::path key;
    std::string fingerprint; // as `openssl x509 -fingerprint -sha256` prints it: "AB:CD:..."
};

// A self-signed P-256 certificate for CN=localhost with the given
// subjectAltName ("DNS:localhost,IP:127.0.0.1"), valid for two days.
std::expected<TestCertificate, std::string> make_certificate(
    const std::filesystem::path& dir, const std::string& name, const std::string& alt_names);

// A certificate for localhost and 127.0.0.1 in a scratch folder of its own,
// made when this is made: for a whole test suite, made in SetUpTestSuite and
// dropped in TearDownTestSuite.
struct LoopbackCertificate {
    stallwick::testing::ScratchFolder folder { "stallwick-certificate" };
    std::expected<TestCertificate, std::string> certificate
        = make_certificate(folder.path(), "server", "DNS:localhost,IP:127.0.0.1");
};

// `openssl s_server` on 127.0.0.1 with the certificate, ready to accept.
// With `www`, it answers any GET with "HTTP/1.0 200 ok" and a status page.
std::expected<std::unique_ptr<stallwick::testing::PeerProcess>, std::string> start_s_server(
    const TestCertificate& certificate, std::uint16_t port, const std::filesystem::path& log);

enum class ServerMode {
    // Answers each request with its own bytes, and the SNI name in the header
    // X-Server-Name; "/status/NNN" picks the status.
    echo,
    silent, // completes the handshake, then never answers
    plain, // no TLS at all: writes an HTTP answer in the clear
    // The next two close the connection without TLS's closing message:
    ends_by_closing, // an HTTP/1.0 answer whose body ends with the connection
    cuts_body_short, // sends less body than its Content-Length promised
};

// Our own HTTPS server, serving one connection after the other until it is
// destroyed (which closes the sockets and joins the thread).
class TestHttpsServer {
public:
    static std::expected<std::unique_ptr<TestHttpsServer>, std::string> start(
        const TestCertificate& certificate, ServerMode mode);
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;
    ~TestHttpsServer();

    std::uint16_t port() const { return m_listener->port(); }

private:
    TestHttpsServer() = default;
    void answer(const stallwick::testing::TlsListener::Connection& connection);

    ServerMode m_mode = ServerMode::echo;
    std::unique_ptr<stallwick::testing::TlsListener> m_listener;
};

} // namespace stallwick::proxmox::test_peers
