#pragma once

// The SSH side of a Proxmox VE host for disk copies out: a loopback sshd
// whose remote PATH holds a stand-in for the host's storage tool, and an ssh
// wrapper that signs in to it with the test's key and pinned host key.
//
// The stand-in answers `pvesm export VOLUME raw+size -` with the stream kept
// for VOLUME and writes one line per run to calls(). A few volume names act:
// "...-missing" fails as an unknown volume, "...-endless" sends its stream and
// then zeros for ever, "...-dropped" sends the first MiB of its stream (after
// the size) and then kills its sshd session, as a dropped connection does.

#include "testing/peer_process.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace stallwick::proxmox::testing {

// A "raw+size" stream: `declared` as 8 bytes little-endian, then `disk`.
std::string raw_size_stream(const std::string& disk, std::uint64_t declared);

class PvesmHost {
public:
    // The reason the host cannot run here (no sshd, not root), or none.
    static std::optional<std::string> why_unavailable();
    static std::expected<std::unique_ptr<PvesmHost>, std::string> start();
    PvesmHost(const PvesmHost&) = delete;
    PvesmHost& operator=(const PvesmHost&) = delete;
    ~PvesmHost();

    // What `pvesm export` writes for the volume ("local-lvm:vm-100-disk-0").
    void add_stream(const std::string& volume, const std::string& stream);
    // A whole disk: its stream announces exactly its size.
    void add_disk(const std::string& volume, const std::string& disk);

    // The program to name in STALLWICK_SSH.
    std::filesystem::path ssh_program() const { return m_folder.path() / "ssh"; }
    // Each run's arguments, one line each: "export local-lvm:vm-100-disk-0 raw+size -".
    std::string calls() const;

private:
    PvesmHost() = default;

    stallwick::testing::ScratchFolder m_folder { "stallwick-pvesm-host" };
    std::uint16_t m_port = 0;
    std::unique_ptr<stallwick::testing::PeerProcess> m_sshd; // stopped before the folder goes
};

} // namespace stallwick::proxmox::testing
