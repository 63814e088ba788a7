#include "remote/tests/login_sshd.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/types.h>
#include <vector>

#include <fmt/format.h>

namespace stallwick::remote::testing {

namespace fs = std::filesystem;

std::optional<std::string> LoginSshd::why_unavailable()
{
    if (auto why = stallwick::testing::why_sshd_unavailable())
        return why;
    if (!stallwick::testing::program_on_path("ssh") || !stallwick::testing::program_on_path("ssh-keygen"))
        return std::string("ssh is not installed (package openssh-client)");
    return std::nullopt;
}

std::expected<std::unique_ptr<LoginSshd>, std::string> LoginSshd::start(
    std::uint16_t port, SftpService sftp, HomeKeys home_keys)
{
    std::unique_ptr<LoginSshd> peer(new LoginSshd());
    const fs::path& folder = peer->m_folder.path();
    peer->m_user_key = folder / "user_key";
    for (const fs::path& key : { folder / "host_key", peer->m_user_key }) {
        if (auto made = stallwick::testing::make_ssh_key(key); !made)
            return std::unexpected(made.error());
    }
    // The user key's public half is the whole list, so with home_keys off no other key is let in.
    fs::copy_file(folder / "user_key.pub", folder / "authorized_keys");
    // Settled before the config is written, because the number goes into its text.
    peer->m_port = port != 0 ? port : stallwick::testing::free_loopback_port();
    std::string config = fmt::format("Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile {}\nAuthorizedKeysFile {}\n"
                                     "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                                     "KbdInteractiveAuthentication no\nStrictModes no\nUsePAM no\n"
                                     // Keeps the account's ~/.bashrc off every remote command (see
                                     // testing/sshd_peer.cpp).
                                     "SetEnv SHLVL=1\n",
        peer->m_port, (folder / "host_key").string(), (folder / "sshd.pid").string(),
        (folder / "authorized_keys").string() + (home_keys == HomeKeys::on ? " .ssh/authorized_keys" : ""));
    // Without this line sshd turns down a request for sftp, though commands still run.
    if (sftp == SftpService::on)
        config += "Subsystem sftp internal-sftp\n";
    peer->m_ssh_with_key = folder / "ssh-with-key";
    // IdentitiesOnly keeps keys from an ssh agent from being offered, and "$@" hands on each
    // argument as it came, blanks included.
    auto script = fmt::format(
        "#!/bin/sh\nexec ssh -F /dev/null -o IdentitiesOnly=yes -i '{}' \"$@\"\n", peer->m_user_key.string());
    if (auto written = stallwick::testing::write_file(peer->m_ssh_with_key, script); !written)
        return std::unexpected(written.error());
    fs::permissions(peer->m_ssh_with_key, fs::perms::owner_all);
    auto process = stallwick::testing::start_sshd(folder, config, peer->m_port);
    if (!process)
        return std::unexpected(process.error());
    peer->m_process = std::move(*process);
    return peer;
}

namespace {

// The children of `parent` whose command is "sshd", from /proc.
std::vector<pid_t> sshd_children_of(pid_t parent)
{
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // The name in parentheses may itself hold blanks or parentheses, hence the first '(' and
        // the last ')'. From "812 (sshd) S 700" the fields after it give state S and parent 700.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos
            || line.substr(open + 1, close - open - 1) != "sshd")
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent)
            children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

} // namespace

int LoginSshd::cut_sessions() const
{
    std::vector<pid_t> found = sshd_children_of(m_process->pid());
    // Walks by index because the list grows meanwhile. With the listener at 100, its child 110 and
    // that one's child 112, found becomes 110, 112 and the answer is 2. The whole tree is gathered
    // before the first kill, since the children of a dead process get a new parent and could no
    // longer be found.
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const pid_t child : sshd_children_of(found[i]))
            found.push_back(child);
    }
    for (const pid_t pid : found)
        ::kill(pid, SIGKILL);
    return static_cast<int>(found.size());
}

int LoginSshd::sign_ins() const
{
    // A log that cannot be opened ends the loop at once and counts as 0.
    std::ifstream log(m_folder.path() / "sshd.log");
    int count = 0;
    for (std::string line; std::getline(log, line);)
        count += line.find("Accepted publickey") != std::string::npos ? 1 : 0;
    return count;
}

std::expected<std::string, std::string> LoginSshd::host_key_fingerprint() const
{
    return stallwick::testing::ssh_key_fingerprint(m_folder.path() / "host_key.pub");
}

std::vector<std::string> LoginSshd::sign_in_options() const
{
    return { "-F", "/dev/null", "-o", "IdentitiesOnly=yes", "-i", m_user_key.string() };
}

} // namespace stallwick::remote::testing
