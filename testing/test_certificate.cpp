#include "testing/test_certificate.hpp"

#include "testing/peer_process.hpp"

namespace stallwick::testing {

std::expected<CertificateFiles, std::string> make_loopback_certificate(const std::filesystem::path& folder)
{
    CertificateFiles files { folder / "cert.pem", folder / "key.pem" };
    auto made = run_program({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", files.key.string(), "-out", files.certificate.string(), "-days", "2", "-subj",
        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1" });
    if (!made)
        return std::unexpected(made.error());
    return files;
}

} // namespace stallwick::testing
