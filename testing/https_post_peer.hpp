#pragma once

// An HTTPS server on 127.0.0.1 (Python's http.server, run by /usr/bin/python3)
// with a throwaway certificate, that keeps every POST it takes and answers
// each with one chosen status and an empty body.

#include "testing/python_peer.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stallwick::testing {

class HttpsPostPeer {
public:
    struct Received {
        std::string path; // with the query
        std::string content_type;
        std::string body;
    };

    // The reason the peer cannot run here (no /usr/bin/python3, no openssl), or none.
    static std::optional<std::string> why_unavailable();

    // With `plain`, the same server without TLS (an http:// address).
    static std::expected<std::unique_ptr<HttpsPostPeer>, std::string> start(unsigned status = 200, bool plain = false);

    std::uint16_t port() const { return m_peer->port(); }
    // The certificate the server shows, for SSL_CERT_FILE.
    const std::filesystem::path& certificate() const { return m_peer->certificate(); }

    // The posts taken so far, oldest first.
    std::vector<Received> posts() const;

private:
    explicit HttpsPostPeer(std::unique_ptr<PythonPeer> peer)
        : m_peer(std::move(peer))
    {
    }

    std::unique_ptr<PythonPeer> m_peer;
};

} // namespace stallwick::testing
