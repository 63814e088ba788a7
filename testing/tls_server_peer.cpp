#include "testing/tls_server_peer.hpp"

#include <fmt/format.h>
#include <fstream>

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
        std::ofstream out(*served / "api2" / "json" / "version", std::ios::binary);
        out << "HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
        if (!out)
            return std::unexpected("cannot write the answer file");
        argv.push_back("-HTTP");
    }
    auto process = PeerProcess::start(argv, { .log = folder / "s_server.log", .working_folder = served });
    if (!process)
        return std::unexpected(process.error());
    peer->m_process = std::move(*process);
    if (auto ready = peer->m_process->wait_until_listening(peer->m_port); !ready)
        return std::unexpected("openssl s_server: " + ready.error());
    return peer;
}

std::expected<std::string, std::string> TlsServerPeer::certificate_fingerprint() const
{
    auto printed = run_program(
        { "openssl", "x509", "-in", (m_folder.path() / "cert.pem").string(), "-noout", "-fingerprint", "-sha256" });
    if (!printed)
        return std::unexpected(printed.error());
    // "sha256 Fingerprint=AB:CD:...\n"
    const auto equals = printed->find('=');
    if (equals == std::string::npos)
        return std::unexpected("openssl printed no fingerprint: " + *printed);
    std::string fingerprint = printed->substr(equals + 1);
    while (!fingerprint.empty() && (fingerprint.back() == '\n' || fingerprint.back() == '\r'))
        fingerprint.pop_back();
    return fingerprint;
}

} // namespace stallwick::testing
