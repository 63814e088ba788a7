#pragma once

// libvirtd with its QEMU driver (software emulation) for tests that need real
// guests: defined from our own domain XML, started, with VNC screens, pools,
// volumes and snapshots. It serves qemu:///system, so it needs root, and only
// one such daemon can run on a machine: the peer holds a lock file while it
// lives, and a second test waits for the first to finish. Its configuration,
// logs, pid file and storage pools live in a scratch folder of its own; the
// guest definitions are kept where libvirt keeps them for qemu:///system.
// When it goes it destroys and undefines every guest and pool that was not
// there when it started, then stops the daemon.

#include "testing/peer_process.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stallwick::testing {

class LibvirtdPeer {
public:
    // The reason the daemon cannot run here (a missing program, not root), or none.
    static std::optional<std::string> why_unavailable();

    // Waits for the machine's lock, prepares the host once (the qemu user and qemu.conf, when
    // missing), starts libvirtd and waits until virsh answers on qemu:///system.
    static std::expected<std::unique_ptr<LibvirtdPeer>, std::string> start();

    LibvirtdPeer(const LibvirtdPeer&) = delete;
    LibvirtdPeer& operator=(const LibvirtdPeer&) = delete;
    ~LibvirtdPeer();

    static constexpr const char* uri() { return "qemu:///system"; }
    // A folder of the peer's own, removed when it goes (after the pools that use it).
    const std::filesystem::path& folder() const { return m_folder.path(); }

    // virsh -c qemu:///system with the arguments; its output, or the failure with virsh's words.
    std::expected<std::string, std::string> virsh(const std::vector<std::string>& arguments) const;
    // virsh with a document on its standard input as /dev/stdin (written to a file first).
    std::expected<std::string, std::string> virsh_with_document(
        std::vector<std::string> arguments, const std::string& document) const;

    // A started dir pool in a folder of the peer; its folder path.
    std::expected<std::filesystem::path, std::string> make_pool(const std::string& name) const;

    // A small guest without disks (64 MiB, VNC on 127.0.0.1, started when asked), defined
    // from a document of the peer's own; its UUID.
    std::expected<std::string, std::string> define_tiny_guest(const std::string& name) const;

    std::string log_text() const;

    // The daemon dies at once (SIGKILL), as on a host that loses it mid-operation; it is reaped
    // before this returns. Guests and pools stay defined for the next start.
    void kill_daemon();
    // Starts the daemon again after kill_daemon and waits until virsh answers.
    std::expected<void, std::string> start_daemon_again();

private:
    LibvirtdPeer() = default;
    std::expected<void, std::string> launch();
    void remove_what_tests_made() const;
    // Guests and pools an earlier test run left behind (all tests name theirs "sw...").
    void remove_leftovers() const;

    int m_lock_fd = -1;
    ScratchFolder m_folder { "stallwick-libvirtd" };
    std::vector<std::string> m_guests_before; // UUIDs
    std::vector<std::string> m_pools_before;
    std::unique_ptr<PeerProcess> m_process;
};

} // namespace stallwick::testing
