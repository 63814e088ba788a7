#pragma once

// Between the TLS settings and the HTTPS client: one OpenSSL session per
// connection, and what a failed handshake says about the certificate.

#include "proxmox/tls.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct ssl_st;

namespace stallwick::proxmox {

// A new session over the settings' context for a connection to `host` (a
// name, an IPv4 address or a bracketed IPv6 address). It names the host by
// SNI when it is a name, and under SystemRoots requires the certificate to be
// made out for it. The caller owns the session (SSL_free). Fails with kind
// invalid when there is no host, unreachable when OpenSSL fails.
std::expected<ssl_st*, provider::ProviderError> new_tls_session(const TlsConfig& config, std::string_view host);

struct CertificateRefusal {
    CertificateProblem problem = CertificateProblem::other;
    std::string detail; // OpenSSL's words, e.g. "self-signed certificate"
};

// Why the session's handshake refused the server's certificate, or nothing
// when the certificate was not the reason.
std::optional<CertificateRefusal> certificate_refusal(const ssl_st* session);

} // namespace stallwick::proxmox
