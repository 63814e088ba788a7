#pragma once

// A peer written in Python, run by Debian's /usr/bin/python3 in a scratch folder of its
// own with a throwaway certificate. Its script takes the port, the certificate, the key
// and the folder as its first four arguments, then its own, and prints READY once it
// listens: the peer is waited for by that line, since a probe that never speaks TLS
// would stall a listener that shakes hands inside accept().

#include "testing/peer_process.hpp"
#include "testing/test_certificate.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::testing {

inline constexpr const char* k_python = "/usr/bin/python3";

class PythonPeer {
public:
    struct Script {
        std::string_view name; // "smtpd": written as smtpd.py, logged to smtpd.log
        std::string_view text;
        std::vector<std::string> arguments; // after the port, certificate, key and folder
        std::string_view who; // leads the failure when it does not start: "aiosmtpd"
    };

    // The reason it cannot run here (no /usr/bin/python3, no openssl), or none.
    static std::optional<std::string> why_unavailable();

    // Makes the folder and the certificate, starts the script on a free port and waits for READY.
    static std::expected<std::unique_ptr<PythonPeer>, std::string> start(
        std::string_view folder_prefix, const Script& script);
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    const std::filesystem::path& folder() const { return m_folder.path(); }
    // The certificate the server shows, for SSL_CERT_FILE.
    const std::filesystem::path& certificate() const { return m_certificate.certificate; }
    std::uint16_t port() const { return m_port; }
    std::string log_text() const { return m_process ? m_process->log_text() : std::string(); }

private:
    explicit PythonPeer(std::string_view folder_prefix)
        : m_folder(folder_prefix)
    {
    }

    ScratchFolder m_folder;
    CertificateFiles m_certificate;
    std::uint16_t m_port = 0;
    std::unique_ptr<PeerProcess> m_process; // stopped before the folder goes
};

} // namespace stallwick::testing
