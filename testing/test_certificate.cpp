/*
 * Runs the openssl program to make a self-signed certificate with its key, and to read a
 * certificate's fingerprint; failures come back as error text.
 */
#include "testing/test_certificate.hpp"

#include "testing/peer_process.hpp"

namespace stallwick::testing {

std::expected<CertificateFiles, std::string> make_loopback_certificate(
    const std::filesystem::path& folder, const CertificateNames& names)
{
    CertificateFiles files { folder / (names.name + ".pem"), folder / (names.name + ".key") };
    // With -nodes the key is stored unencrypted, so a server can load it without a passphrase. The
    // names go into subjectAltName because clients check the host there rather than in the CN.
    auto made = run_program({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", files.key.string(), "-out", files.certificate.string(), "-days", "2", "-subj",
        "/CN=localhost", "-addext", "subjectAltName=" + names.alt_names });
    if (!made)
        return std::unexpected(made.error());
    return files;
}

std::expected<std::string, std::string> certificate_fingerprint(const std::filesystem::path& certificate)
{
    auto printed = run_program({ "openssl", "x509", "-in", certificate.string(), "-noout", "-fingerprint", "-sha256" });
    if (!printed)
        return std::unexpected(printed.error());
    // "sha256 Fingerprint=AB:CD:...\n"
    const auto equals = printed->find('=');
    if (equals == std::string::npos)
        return std::unexpected("openssl x509 printed no fingerprint: " + *printed);
    std::string fingerprint = printed->substr(equals + 1);
    // openssl ends its line with a newline, which would spoil a comparison: "sha256
    // Fingerprint=AB:CD\n" gives "AB:CD".
    while (!fingerprint.empty() && (fingerprint.back() == '\n' || fingerprint.back() == '\r'))
        fingerprint.pop_back();
    return fingerprint;
}

} // namespace stallwick::testing
