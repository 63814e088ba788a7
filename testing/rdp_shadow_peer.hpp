#pragma once

// An RDP server for tests: freerdp-shadow-cli on 127.0.0.1 showing an X
// server of its own (Xvfb, or Xvnc, whose screen can change its size through
// RandR), signing in with NLA against a SAM file that holds one account.
// It wants the usual X.224 negotiation first (no preconnection message).

#include "testing/peer_process.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stallwick::testing {

class RdpShadowPeer {
public:
    enum class XServer : unsigned char { xvfb, xvnc };
    struct Options {
        XServer x_server = XServer::xvfb;
        std::uint16_t port = 0; // 0: a free one
        std::string user = "tester";
        std::string password = "Passw0rd!";
    };

    // The reason the peer cannot run here (a missing program), or none.
    static std::optional<std::string> why_unavailable(XServer x_server = XServer::xvfb);

    // Starts the X server (1024 x 768), then the RDP server, and waits until it listens.
    static std::expected<std::unique_ptr<RdpShadowPeer>, std::string> start(const Options& options);

    RdpShadowPeer(const RdpShadowPeer&) = delete;
    RdpShadowPeer& operator=(const RdpShadowPeer&) = delete;
    ~RdpShadowPeer();

    std::uint16_t port() const { return m_port; }
    // The X display, ":N".
    std::string display() const;
    std::string log_text() const;
    // The certificate and key the server shows in TLS (PEM), once it has written them.
    std::filesystem::path certificate() const;
    std::filesystem::path key() const;

    // Starts a program with DISPLAY set to the peer's display, stopped with the peer.
    std::expected<PeerProcess*, std::string> start_on_display(
        const std::vector<std::string>& argv, const std::string& log_name);
    // Runs a program with DISPLAY set to the peer's display; gives its output.
    std::expected<std::string, std::string> run_on_display(const std::vector<std::string>& argv) const;

private:
    RdpShadowPeer() = default;

    ScratchFolder m_folder { "stallwick-rdp-shadow" };
    int m_display = -1;
    std::uint16_t m_port = 0;
    std::vector<std::unique_ptr<PeerProcess>> m_processes; // stopped newest first, before the folder goes
};

} // namespace stallwick::testing
