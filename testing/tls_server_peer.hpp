#pragma once

// `openssl s_server` on 127.0.0.1 with a throwaway self-signed certificate,
// for tests that read the certificate a server shows.

#include "testing/peer_process.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace stallwick::testing {

class TlsServerPeer {
public:
    enum class Validity {
        current, // valid for two days from now
        expired, // ended a day ago
    };
    enum class Answer {
        status_page, // any GET gets "HTTP/1.0 200 ok" and a status page
        unauthorized, // a GET of "/api2/json/version" gets "HTTP/1.0 401 Unauthorized"
    };
    struct Options {
        Validity validity = Validity::current;
        Answer answer = Answer::status_page;
    };

    // The reason the peer cannot run here (no openssl program), or none.
    static std::optional<std::string> why_unavailable();

    // Makes the certificate, starts the server on a free port and waits until it listens.
    static std::expected<std::unique_ptr<TlsServerPeer>, std::string> start(Options options);

    std::uint16_t port() const { return m_port; }

    // What `openssl x509 -fingerprint -sha256` prints for the certificate: "AB:CD:...".
    std::expected<std::string, std::string> certificate_fingerprint() const;

private:
    TlsServerPeer() = default;

    ScratchFolder m_folder { "stallwick-tls" };
    std::uint16_t m_port = 0;
    std::unique_ptr<PeerProcess> m_process; // stopped before the folder goes
};

} // namespace stallwick::testing
