/*
 * Makes SSH host keys with ssh-keygen, writes a configuration that names them and runs sshd in the
 * foreground on it. The free functions are the single steps, and SshdPeer::start joins them in the
 * order they depend on: folder, keys, port, configuration, process. Each step hands its error text
 * up, and a peer is returned only once its server listens. Fingerprints are read from the public
 * key files, without asking the server.
 */
#include "testing/sshd_peer.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace stallwick::testing {

namespace fs = std::filesystem;

namespace {

// Must be an absolute path: sshd runs itself again for its connections and refuses to start
// otherwise.
constexpr const char* k_sshd = "/usr/sbin/sshd";

// Both start() and host_key_fingerprint() find a key by this name, such as "host_ed25519", so the
// type alone identifies it.
fs::path host_key(const fs::path& folder, const std::string& key_type)
{
    return folder / ("host_" + key_type);
}

} // namespace

std::optional<std::string> why_sshd_unavailable()
{
    if (::access(k_sshd, X_OK) != 0)
        return std::string("sshd is not installed (package openssh-server)");
    if (::geteuid() != 0)
        return std::string("sshd needs root for its privilege separation");
    return std::nullopt;
}

std::expected<void, std::string> make_ssh_key(const fs::path& key, const std::string& type)
{
    // The empty -N stops ssh-keygen from asking for a passphrase. It would also ask before
    // overwriting, so `key` should not exist yet.
    auto made = run_program({ "ssh-keygen", "-q", "-t", type, "-N", "", "-C", "stallwick-test", "-f", key.string() });
    if (!made)
        return std::unexpected(made.error());
    return {};
}

std::expected<std::string, std::string> ssh_key_fingerprint(const fs::path& public_key)
{
    auto listed = run_program({ "ssh-keygen", "-lf", public_key.string() });
    if (!listed)
        return std::unexpected(listed.error());
    // "256 SHA256:abc... comment (ED25519)"
    const auto start = listed->find("SHA256:");
    if (start == std::string::npos)
        return std::unexpected("ssh-keygen printed no fingerprint: " + *listed);
    const auto end = listed->find(' ', start);
    // In "256 SHA256:abc me (ED25519)" start is 4 and end 14, which gives "SHA256:abc". Without a
    // space, end is npos and the difference still reaches past the text, so the rest is taken.
    return listed->substr(start, end - start);
}

std::expected<std::unique_ptr<PeerProcess>, std::string> start_sshd(
    const fs::path& folder, const std::string& config, std::uint16_t port)
{
    // sshd insists on its privilege separation folder, which /run does not keep.
    ::mkdir("/run/sshd", 0755);
    const fs::path config_file = folder / "sshd_config";
    if (auto written = write_file(config_file, config); !written)
        return std::unexpected(written.error());
    // With -D sshd does not detach, so the process held here is the server itself and not a parent
    // that has already left. With -e it logs to standard error instead of the system log.
    auto process = PeerProcess::start(
        { k_sshd, "-D", "-e", "-f", config_file.string() }, { .log = folder / "sshd.log", .working_folder = {} });
    if (!process)
        return std::unexpected(process.error());
    if (auto ready = (*process)->wait_until_listening(port); !ready)
        return std::unexpected("sshd: " + ready.error());
    return process;
}

std::optional<std::string> SshdPeer::why_unavailable()
{
    if (auto why = why_sshd_unavailable())
        return why;
    if (!program_on_path("ssh-keygen"))
        return std::string("ssh-keygen is not installed (package openssh-client)");
    return std::nullopt;
}

std::expected<std::unique_ptr<SshdPeer>, std::string> SshdPeer::start(std::vector<std::string> key_types)
{
    std::unique_ptr<SshdPeer> peer(new SshdPeer());
    const fs::path& folder = peer->m_folder.path();
    std::string config;
    // An empty list would write no HostKey line, and sshd would then fall back to the computer's
    // own host keys.
    for (const auto& type : key_types) {
        const fs::path key = host_key(folder, type);
        if (auto made = make_ssh_key(key, type); !made)
            return std::unexpected(made.error());
        config += fmt::format("HostKey {}\n", key.string());
    }
    peer->m_port = free_loopback_port();
    // No authorized keys file, no passwords and no keyboard-interactive questions: a client gets
    // as far as seeing the host key, but has nothing to sign in with.
    config += fmt::format("Port {}\nListenAddress 127.0.0.1\nPidFile {}\nAuthorizedKeysFile none\n"
                          "PasswordAuthentication no\nKbdInteractiveAuthentication no\nStrictModes no\nUsePAM no\n"
                          // A remote command's bash reads ~/.bashrc when it sees itself started by sshd
                          // at the first shell level; starting it at the second keeps a slow .bashrc
                          // of the account that runs the tests off every command.
                          "SetEnv SHLVL=1\n",
        peer->m_port, (folder / "sshd.pid").string());
    auto process = start_sshd(folder, config, peer->m_port);
    if (!process)
        return std::unexpected(process.error());
    peer->m_process = std::move(*process);
    return peer;
}

std::expected<std::string, std::string> SshdPeer::host_key_fingerprint(const std::string& key_type) const
{
    fs::path public_key = host_key(m_folder.path(), key_type);
    // Appends to the file name, as ssh-keygen does: "host_rsa" becomes "host_rsa.pub". For a type
    // that start() was not given there is no such file, and ssh-keygen's failure is returned.
    public_key += ".pub";
    return ssh_key_fingerprint(public_key);
}

} // namespace stallwick::testing
