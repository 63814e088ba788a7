#pragma once

// A throwaway OpenSSH server on 127.0.0.1 with host keys of its own, for
// tests that read a host's SSH key. It must run as root (privilege
// separation) and takes no logins.

#include "testing/peer_process.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stallwick::testing {

// The pieces of every sshd a test starts.

// The reason sshd cannot run here (not installed, not root), or none.
std::optional<std::string> why_sshd_unavailable();

// Makes a key pair without a passphrase: `key` and `key`.pub.
std::expected<void, std::string> make_ssh_key(const std::filesystem::path& key, const std::string& type = "ed25519");

// What `ssh-keygen -lf` prints for the public key: "SHA256:...".
std::expected<std::string, std::string> ssh_key_fingerprint(const std::filesystem::path& public_key);

// Writes `config` to sshd_config in `folder` and starts sshd with it, logging to sshd.log
// there; waits until it listens on `port` (the config's Port).
std::expected<std::unique_ptr<PeerProcess>, std::string> start_sshd(
    const std::filesystem::path& folder, const std::string& config, std::uint16_t port);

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
