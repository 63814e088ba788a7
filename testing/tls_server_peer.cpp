/*
 * Runs a throwaway TLS server by driving the openssl program: start makes a P-256 key, a signing
 * request and a certificate in the peer's scratch folder, then launches s_server on them. Each
 * step reads files that earlier ones wrote, so the order is fixed, and the first failure ends
 * start with its error. The fingerprint is taken later from the same cert.pem the server was
 * given.
 */
#include "testing/tls_server_peer.hpp"

#include "testing/test_certificate.hpp"

#include <fmt/format.h>

namespace stallwick::testing {

namespace fs = std::filesystem;

std::optional<std::string> TlsServerPeer::why_unavailable()
{
    if (!program_on_path("openssl"))
        return std::string("openssl is not installed (package openssl)");
    return std::nullopt;
}

std::expected<std::unique_ptr<TlsServerPeer>, std::string> TlsServerPeer::start(Options options)
{
    std::unique_ptr<TlsServerPeer> peer(new TlsServerPeer());
    const fs::path& folder = peer->m_folder.path();
    const std::string key = (folder / "key.pem").string();
    const std::string certificate = (folder / "cert.pem").string();
    auto made_key
        = run_program({ "openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key });
    if (!made_key)
        return std::unexpected(made_key.error());
    const std::string request = (folder / "cert.csr").string();
    auto made_request
        = run_program({ "openssl", "req", "-new", "-key", key, "-out", request, "-subj", "/CN=localhost" });
    if (!made_request)
        return std::unexpected(made_request.error());
    // x509 takes a negative number of days (req does not): the certificate then ended yesterday.
    const std::string days = options.validity == Validity::current ? "2" : "-1";
    // Signing the request with the key it was made from is what makes the certificate self-signed.
    auto made_certificate = run_program(
        { "openssl", "x509", "-req", "-in", request, "-signkey", key, "-days", days, "-out", certificate });
    if (!made_certificate)
        return std::unexpected(made_certificate.error());

    peer->m_port = free_loopback_port();
    std::vector<std::string> argv { "openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", peer->m_port),
        "-cert", certificate, "-key", key, "-quiet" };
    std::optional<fs::path> served;
    if (options.answer == Answer::status_page) {
        argv.push_back("-www");
    } else {
        // With -HTTP the file under the asked path is sent as the whole answer.
        served = folder / "www";
        fs::create_directories(*served / "api2" / "json");
        auto written = write_file(
            *served / "api2" / "json" / "version", "HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
        if (!written)
            return std::unexpected(written.error());
        argv.push_back("-HTTP");
    }
    auto process = PeerProcess::start(argv, { .log = folder / "s_server.log", .working_folder = served });
    if (!process)
        return std::unexpected(process.error());
    // The peer owns the process before the wait, so if the server never listens, the early return
    // drops both together.
    peer->m_process = std::move(*process);
    if (auto ready = peer->m_process->wait_until_listening(peer->m_port); !ready)
        return std::unexpected("openssl s_server: " + ready.error());
    return peer;
}

std::expected<std::string, std::string> TlsServerPeer::certificate_fingerprint() const
{
    return testing::certificate_fingerprint(m_folder.path() / "cert.pem");
}

} // namespace stallwick::testing
