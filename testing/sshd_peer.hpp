#pragma once

// A throwaway OpenSSH server on 127.0.0.1 with host keys of its own, for
// tests that read a host's SSH key. It must run as root (privilege
// separation) and takes no logins.

#include "testing/peer_process.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stallwick::testing {

class SshdPeer {
public:
    // The reason the peer cannot run here (a missing program, not root), or none.
    static std::optional<std::string> why_unavailable();

    // Makes one host key per type ("ed25519", "rsa", "ecdsa"), starts sshd on
    // a free port and waits until it listens.
    static std::expected<std::unique_ptr<SshdPeer>, std::string> start(std::vector<std::string> key_types);

    std::uint16_t port() const { return m_port; }

    // What `ssh-keygen -lf` prints for the host key of that type: "SHA256:...".
    std::expected<std::string, std::string> host_key_fingerprint(const std::string& key_type) const;

private:
    SshdPeer() = default;

    ScratchFolder m_folder { "stallwick-sshd" };
    std::uint16_t m_port = 0;
    std::unique_ptr<PeerProcess> m_process; // stopped before the folder goes
};

} // namespace stallwick::testing
