#pragma once

// A throwaway self-signed certificate for servers on this computer: made out
// for "localhost" and 127.0.0.1, valid for two days. Clients trust it by
// taking its file as their trusted authorities (SSL_CERT_FILE).

#include <expected>
#include <filesystem>
#include <string>

namespace stallwick::testing {

struct CertificateFiles {
    std::filesystem::path certificate; // PEM
    std::filesystem::path key; // PEM, unencrypted
};

// Writes "cert.pem" and "key.pem" into `folder` with the openssl program.
std::expected<CertificateFiles, std::string> make_loopback_certificate(const std::filesystem::path& folder);

} // namespace stallwick::testing
