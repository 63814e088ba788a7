/*
 * Runs a throwaway sshd on loopback for tests that sign in over ssh. Starting it makes fresh keys
 * and a configuration in the peer's own folder, launches the daemon and returns once its port
 * accepts connections. The fingerprint and the sign-in options are then read from that same
 * folder, so they hold for this one peer.
 */
#include "libvirt/tests/login_sshd.hpp"

#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace stallwick::libvirt::testing {

namespace fs = std::filesystem;
using stallwick::testing::PeerProcess;
using stallwick::testing::run_program;

namespace {
// An absolute path, because sshd refuses to run when called by a bare name.
constexpr const char* k_sshd = "/usr/sbin/sshd";
}

// Gives the first reason found, or nullopt when the peer can run, so callers ask this before
// start().
std::optional<std::string> LoginSshd::why_unavailable()
{
    if (::access(k_sshd, X_OK) != 0)
        return std::string("sshd is not installed (package openssh-server)");
    if (!stallwick::testing::program_on_path("ssh") || !stallwick::testing::program_on_path("ssh-keygen"))
        return std::string("ssh is not installed (package openssh-client)");
    if (::geteuid() != 0)
        return std::string("sshd needs root for its privilege separation");
    return std::nullopt;
}

std::expected<std::unique_ptr<LoginSshd>, std::string> LoginSshd::start(std::uint16_t port)
{
    std::unique_ptr<LoginSshd> peer(new LoginSshd());
    const fs::path& folder = peer->m_folder.path();
    peer->m_user_key = folder / "user_key";
    for (const fs::path& key : { folder / "host_key", peer->m_user_key }) {
        // ssh-keygen also writes a .pub file beside each key; authorized_keys and
        // host_key_fingerprint() depend on those.
        auto made = run_program({ "ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "stallwick-test", "-f", key });
        if (!made)
            return std::unexpected(made.error());
    }
    fs::copy_file(folder / "user_key.pub", folder / "authorized_keys");
    ::mkdir("/run/sshd", 0755);
    peer->m_port = port != 0 ? port : stallwick::testing::free_loopback_port();
    const fs::path config_file = folder / "sshd_config";
    {
        std::ofstream out(config_file);
        // Root gets in by key only. StrictModes is off because sshd would otherwise check the
        // owner and modes of authorized_keys and the folders above it.
        out << fmt::format("Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile {}\nAuthorizedKeysFile {}\n"
                           "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                           "KbdInteractiveAuthentication no\nStrictModes no\nUsePAM no\n",
            peer->m_port, (folder / "host_key").string(), (folder / "sshd.pid").string(),
            (folder / "authorized_keys").string());
        if (!out)
            return std::unexpected("cannot write " + config_file.string());
    }
    // -D keeps sshd in the foreground, so the process started here remains the daemon itself; -e
    // sends its messages to standard error.
    auto process = PeerProcess::start(
        { k_sshd, "-D", "-e", "-f", config_file.string() }, { .log = folder / "sshd.log", .working_folder = {} });
    if (!process)
        return std::unexpected(process.error());
    peer->m_process = std::move(*process);
    if (auto ready = peer->m_process->wait_until_listening(peer->m_port); !ready)
        return std::unexpected("sshd: " + ready.error());
    return peer;
}

std::expected<std::string, std::string> LoginSshd::host_key_fingerprint() const
{
    auto listed = run_program({ "ssh-keygen", "-lf", (m_folder.path() / "host_key.pub").string() });
    if (!listed)
        return std::unexpected(listed.error());
    const auto start = listed->find("SHA256:");
    if (start == std::string::npos)
        return std::unexpected("ssh-keygen printed no fingerprint: " + *listed);
    // From "256 SHA256:abc name (ED25519)", start is 4 and the next blank is at 14, so 10
    // characters are taken: "SHA256:abc".
    return listed->substr(start, listed->find(' ', start) - start);
}

std::vector<std::string> LoginSshd::sign_in_options() const
{
    // No ssh configuration file is read and no other key from an agent is offered, so the outcome
    // doesn't depend on who runs the test.
    return { "-F", "/dev/null", "-o", "IdentitiesOnly=yes", "-i", m_user_key.string() };
}

} // namespace stallwick::libvirt::testing
