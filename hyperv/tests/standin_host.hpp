#pragma once

// A Hyper-V host for tests: a loopback sshd whose every session runs the PowerShell stand-in
// (ps_standin) on a folder of recorded answers, and an ssh wrapper that signs in to it with
// a throwaway key. Tests point STALLWICK_SSH at the wrapper.

#include "remote/remote_host.hpp"
#include "testing/sshd_peer.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace stallwick::hyperv::testing {

class StandinHost {
public:
    static std::optional<std::string> why_unavailable();

    // Port 0: a free one. The recorded answers of hyperv/tests/fixtures/answers are copied in.
    static std::expected<std::unique_ptr<StandinHost>, std::string> start(std::uint16_t port = 0);

    std::uint16_t port() const { return m_port; }
    const std::filesystem::path& ssh_wrapper() const { return m_wrapper; }
    std::expected<std::string, std::string> host_key_fingerprint() const;

    // A connection to this host as root, its pinned files in `data_dir`.
    remote::RemoteHost remote(const std::filesystem::path& data_dir, std::optional<std::string> fingerprint) const;

    // Replaces the recorded answer of a script ("guests", "power", "guests-<id>" ...).
    void answer(const std::string& script, const std::string& lines) const;
    // The recorded answer of a script, as the host would write it.
    std::string answer_of(const std::string& script) const;
    // Changes the next run of a script (see ps_standin.cpp), or the next start ("start").
    void cue(const std::string& script, const std::string& word) const;
    // "start" for each process started, then "<script> <arguments>" for each script run.
    std::vector<std::string> log() const;
    // The scripts' lines of the log alone.
    std::vector<std::string> scripts_run() const;
    // Serves sftp from a root folder of its own (the system's sftp-server and its libraries
    // copied in), where the host's drive C: is drive().
    std::expected<void, std::string> serve_files() const;
    std::filesystem::path drive() const { return m_host / "root" / "C:"; }
    // The stand-in process of the newest session.
    std::optional<pid_t> standin_pid() const;

private:
    StandinHost() = default;

    stallwick::testing::ScratchFolder m_folder { "stallwick-hyperv-host" };
    std::filesystem::path m_host; // the stand-in's folder
    std::filesystem::path m_wrapper;
    std::uint16_t m_port = 0;
    std::unique_ptr<stallwick::testing::PeerProcess> m_process;
};

} // namespace stallwick::hyperv::testing
