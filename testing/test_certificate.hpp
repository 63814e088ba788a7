#pragma once

// A throwaway self-signed certificate for servers on this computer: made out
// for "localhost" and 127.0.0.1 unless other names are asked for, valid for
// two days. Clients trust it by taking its file as their trusted authorities
// (SSL_CERT_FILE) or by pinning its fingerprint.

#include <expected>
#include <filesystem>
#include <string>

namespace stallwick::testing {

struct CertificateFiles {
    std::filesystem::path certificate; // PEM
    std::filesystem::path key; // PEM, unencrypted
};

struct CertificateNames {
    std::string name = "cert"; // the files are "<name>.pem" and "<name>.key"
    std::string alt_names = "DNS:localhost,IP:127.0.0.1"; // its subjectAltName
};

// Writes the certificate and its P-256 key into `folder` with the openssl program.
std::expected<CertificateFiles, std::string> make_loopback_certificate(
    const std::filesystem::path& folder, const CertificateNames& names = {});

// What `openssl x509 -fingerprint -sha256` prints for the certificate: "AB:CD:...".
std::expected<std::string, std::string> certificate_fingerprint(const std::filesystem::path& certificate);

} // namespace stallwick::testing
