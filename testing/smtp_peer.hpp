#pragma once

// A mail server on 127.0.0.1 (Debian's aiosmtpd, run by /usr/bin/python3)
// with a throwaway certificate, keeping every message it takes as it arrived.

#include "testing/python_peer.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stallwick::testing {

class SmtpPeer {
public:
    enum class Security {
        starttls_required, // plain first; nothing but EHLO, NOOP, QUIT before STARTTLS
        implicit_tls, // TLS from the first byte
        starttls_offered, // offers STARTTLS but takes messages without it
    };
    struct Options {
        Security security = Security::starttls_required;
        // When set, a sign-in with exactly these is required before a message.
        std::optional<std::string> user;
        std::string password;
    };

    struct Received {
        std::string login; // "-" without a sign-in
        std::string mail_from;
        std::string rcpt_to; // the recipients, joined by ","
        bool over_tls = false;
        std::string hello; // the name given in EHLO
        std::string content; // the message's bytes as they arrived, dot-stuffing undone
    };

    // The reason the peer cannot run here (no /usr/bin/python3 with aiosmtpd, no openssl), or none.
    static std::optional<std::string> why_unavailable();

    static std::expected<std::unique_ptr<SmtpPeer>, std::string> start(Options options);

    std::uint16_t port() const { return m_peer->port(); }
    // The certificate the server shows, for SSL_CERT_FILE.
    const std::filesystem::path& certificate() const { return m_peer->certificate(); }

    // The messages taken so far, oldest first.
    std::vector<Received> messages() const;
    std::string log_text() const { return m_peer->log_text(); }

private:
    explicit SmtpPeer(std::unique_ptr<PythonPeer> peer)
        : m_peer(std::move(peer))
    {
    }

    std::unique_ptr<PythonPeer> m_peer;
};

} // namespace stallwick::testing
