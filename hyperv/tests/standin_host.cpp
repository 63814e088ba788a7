#include "hyperv/tests/standin_host.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace stallwick::hyperv::testing {

namespace fs = std::filesystem;

std::optional<std::string> StandinHost::why_unavailable()
{
    if (auto why = stallwick::testing::why_sshd_unavailable())
        return why;
    if (!stallwick::testing::program_on_path("ssh") || !stallwick::testing::program_on_path("ssh-keygen")
        || !stallwick::testing::program_on_path("ssh-keyscan"))
        return std::string("ssh is not installed (package openssh-client)");
    return std::nullopt;
}

std::expected<std::unique_ptr<StandinHost>, std::string> StandinHost::start(std::uint16_t port)
{
    std::unique_ptr<StandinHost> peer(new StandinHost());
    const fs::path& folder = peer->m_folder.path();
    peer->m_host = folder / "host";
    fs::create_directories(peer->m_host);
    // A copy for this host, so answer() replaces files here and leaves the fixtures as they are.
    fs::copy(fs::path(STALLWICK_HYPERV_FIXTURES) / "answers", peer->m_host / "answers");
    const fs::path user_key = folder / "user_key";
    for (const fs::path& key : { folder / "host_key", user_key }) {
        if (auto made = stallwick::testing::make_ssh_key(key); !made)
            return std::unexpected(made.error());
    }
    fs::copy_file(folder / "user_key.pub", folder / "authorized_keys");
    peer->m_wrapper = folder / "ssh";
    // The empty configuration and IdentitiesOnly keep the settings and agent keys of whoever runs
    // the tests out of the connection. The temporary stream closes at the end of the statement, so
    // the script is complete before it is made executable.
    std::ofstream(peer->m_wrapper) << fmt::format(
        "#!/bin/sh\nexec ssh -F /dev/null -o IdentitiesOnly=yes -i '{}' \"$@\"\n", user_key.string());
    fs::permissions(peer->m_wrapper, fs::perms::owner_all);
    peer->m_port = port != 0 ? port : stallwick::testing::free_loopback_port();
    const std::string config
        = fmt::format("Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile {}\nAuthorizedKeysFile {}\n"
                      "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                      "KbdInteractiveAuthentication no\nStrictModes no\nUsePAM no\nAllowTcpForwarding yes\n"
                      // A login shell that reads no start-up files before the stand-in.
                      "SetEnv SHLVL=1\n"
                      "Subsystem sftp /usr/lib/openssh/sftp-server\n"
                      "ForceCommand {} {}\n",
            peer->m_port, (folder / "host_key").string(), (folder / "sshd.pid").string(),
            (folder / "authorized_keys").string(), STALLWICK_PS_STANDIN, peer->m_host.string());
    auto process = stallwick::testing::start_sshd(folder, config, peer->m_port);
    if (!process)
        return std::unexpected(process.error());
    peer->m_process = std::move(*process);
    return peer;
}

std::expected<void, std::string> StandinHost::serve_files() const
{
    const fs::path server = "/usr/lib/openssh/sftp-server";
    if (!fs::exists(server))
        return std::unexpected("sftp-server is not installed (package openssh-sftp-server)");
    auto libraries = stallwick::testing::run_program({ "ldd", server.string() });
    if (!libraries)
        return std::unexpected(libraries.error());
    const fs::path root = m_host / "root";
    std::error_code error;
    for (const char* folder : { "usr/lib/openssh", "dev", "etc", "C:" })
        fs::create_directories(root / folder);
    // An ordinary empty file, enough for the path to open inside the root.
    std::ofstream(root / "dev" / "null");
    // sftp-server looks its user up.
    std::ofstream(root / "etc" / "passwd") << "root:x:0:0:root:/:/bin/sh\n";
    std::ofstream(root / "etc" / "group") << "root:x:0:\n";
    // Every absolute path ldd names, copied to the same place under the root.
    std::vector<fs::path> files { server };
    // From "libc.so.6 => /lib/libc.so.6 (0x7f00)" only the third word starts with a slash and is
    // kept. The loader's line begins with its path, so it is caught too.
    std::istringstream lines(*libraries);
    for (std::string word; lines >> word;) {
        if (word.starts_with('/'))
            files.emplace_back(word);
    }
    for (const auto& file : files) {
        // Without relative_path() the absolute path would replace root in the join, and the file
        // would be copied onto itself.
        const fs::path copy = root / file.relative_path();
        fs::create_directories(copy.parent_path());
        if (!fs::copy_file(file, copy, fs::copy_options::overwrite_existing, error))
            return std::unexpected(fmt::format("cannot copy {}: {}", file.string(), error.message()));
    }
    return {};
}

std::expected<std::string, std::string> StandinHost::host_key_fingerprint() const
{
    return stallwick::testing::ssh_key_fingerprint(m_folder.path() / "host_key.pub");
}

remote::RemoteHost StandinHost::remote(const fs::path& data_dir, std::optional<std::string> fingerprint) const
{
    remote::RemoteHost remote;
    remote.host = "127.0.0.1";
    remote.port = m_port;
    remote.user = "root";
    remote.fingerprint = std::move(fingerprint);
    remote.data_dir = data_dir;
    return remote;
}

void StandinHost::answer(const std::string& script, const std::string& lines) const
{
    std::ofstream(m_host / "answers" / (script + ".txt"), std::ios::binary) << lines;
}

// Empty when no answer is recorded under that name.
std::string StandinHost::answer_of(const std::string& script) const
{
    std::ifstream in(m_host / "answers" / (script + ".txt"), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void StandinHost::cue(const std::string& script, const std::string& word) const
{
    std::ofstream(m_host / ("cue-" + script)) << word << '\n';
}

std::vector<std::string> StandinHost::log() const
{
    std::vector<std::string> lines;
    std::ifstream in(m_host / "log");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Drops the line each loop session begins with. Lines for sftp sessions, unknown scripts and wrong
// commands stay in.
std::vector<std::string> StandinHost::scripts_run() const
{
    std::vector<std::string> lines;
    for (auto& line : log()) {
        if (line != "start")
            lines.push_back(std::move(line));
    }
    return lines;
}

// Each session overwrites the file, so this is the process started last, which may have ended
// already; empty before the first session.
std::optional<pid_t> StandinHost::standin_pid() const
{
    std::ifstream in(m_host / "pid");
    pid_t pid = 0;
    if (in >> pid)
        return pid;
    return std::nullopt;
}

} // namespace stallwick::hyperv::testing
