/*
 * Runs a real sshd on loopback in which the remote command pvesm is a shell script that plays back
 * prepared streams. start() builds everything in one folder: keys, script, sshd settings and an
 * ssh wrapper that reaches this server. Tests put stream files into that folder with add_stream()
 * or add_disk() before an export asks for them. The script appends its arguments to a log in the
 * same folder, which calls() returns.
 */
#include "proxmox/tests/pvesm_host.hpp"

#include "testing/files.hpp"
#include "testing/sshd_peer.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace stallwick::proxmox::testing {

namespace fs = std::filesystem;
using stallwick::testing::read_file;
using stallwick::testing::write_file;

namespace {

// Stream files are named after the volume with ':' and '/' turned into '_'.
std::string stream_file_name(std::string volume)
{
    // Must match the `tr ':/' '__'` in the script, or the export looks for another file:
    // "local:iso/a" is stored as local_iso_a.stream.
    std::ranges::replace(volume, ':', '_');
    std::ranges::replace(volume, '/', '_');
    return volume + ".stream";
}

// Passed through fmt, so {0} is the folder and doubled braces are literal ones. The end of the
// volume name picks a fault: missing, endless or dropped. The last sends 1048584 bytes, the 8 of
// the size header and 1 MiB of disk, before killing sshd.
constexpr const char* k_pvesm = R"sh(#!/bin/sh
[ "$1" = export ] && [ "$3" = raw+size ] && [ "$4" = - ] || {{ echo "pvesm: unexpected arguments: $*" >&2; exit 2; }}
echo "$*" >> {0}/calls
stream="{0}/$(echo "$2" | tr ':/' '__').stream"
case "$2" in
  *-missing) echo "storage '${{2%%:*}}' has no volume '${{2#*:}}'" >&2; exit 1 ;;
  *-endless) cat "$stream"; exec cat /dev/zero ;;
  *-dropped)
    head -c 1048584 "$stream"
    # Drops the connection: the session's sshd goes.
    p=$PPID
    while [ "$(cat /proc/$p/comm)" != sshd ]; do p=$(cut -d' ' -f4 /proc/$p/stat); done
    kill -9 $p; exit 0 ;;
esac
exec cat "$stream"
)sh";

} // namespace

std::string raw_size_stream(const std::string& disk, std::uint64_t declared)
{
    // The size goes in front as 8 bytes, lowest first: 258 becomes 2, 1 and six zeros. `declared`
    // is separate from the disk so a test can announce a size that differs from it.
    std::string stream(8, '\0');
    for (std::size_t i = 0; i < 8; ++i)
        stream[i] = static_cast<char>((declared >> (8 * i)) & 0xff);
    return stream + disk;
}

std::optional<std::string> PvesmHost::why_unavailable()
{
    return stallwick::testing::why_sshd_unavailable();
}

std::expected<std::unique_ptr<PvesmHost>, std::string> PvesmHost::start()
{
    std::unique_ptr<PvesmHost> host(new PvesmHost());
    const fs::path& dir = host->m_folder.path();
    for (const auto& key : { dir / "host_key", dir / "user_key" }) {
        if (auto made = stallwick::testing::make_ssh_key(key); !made)
            return std::unexpected(made.error());
    }
    std::error_code error;
    fs::copy_file(dir / "user_key.pub", dir / "authorized_keys", error);
    fs::create_directory(dir / "bin", error);
    if (error)
        return std::unexpected(dir.string() + ": " + error.message());
    if (auto written = write_file(dir / "bin" / "pvesm", fmt::format(k_pvesm, dir.string())); !written)
        return std::unexpected(written.error());
    fs::permissions(dir / "bin" / "pvesm", fs::perms::owner_all);

    // Chosen before the settings are written, because sshd, the known_hosts line and the ssh
    // wrapper all need the same port.
    host->m_port = stallwick::testing::free_loopback_port();
    // SHLVL=1 keeps the account's ~/.bashrc off the remote commands (see testing/sshd_peer.cpp).
    const std::string config
        = fmt::format("Port {0}\nListenAddress 127.0.0.1\nHostKey {1}/host_key\nPidFile {1}/sshd.pid\n"
                      "AuthorizedKeysFile {1}/authorized_keys\nPermitRootLogin prohibit-password\n"
                      "PasswordAuthentication no\nKbdInteractiveAuthentication no\nStrictModes no\nUsePAM no\n"
                      "SetEnv PATH={1}/bin:/usr/bin:/bin SHLVL=1\n",
            host->m_port, dir.string());
    auto sshd = stallwick::testing::start_sshd(dir, config, host->m_port);
    if (!sshd)
        return std::unexpected(sshd.error());
    host->m_sshd = std::move(*sshd);

    // ssh as the provider starts it, with the test's key, port and known host added.
    if (auto written = write_file(
            dir / "known_hosts", fmt::format("[127.0.0.1]:{} {}", host->m_port, read_file(dir / "host_key.pub")));
        !written)
        return std::unexpected(written.error());
    // The caller's own arguments come last through "$@", so the options given here stand in front
    // of them. -F /dev/null keeps the account's ssh settings out.
    if (auto written = write_file(host->ssh_program(),
            fmt::format("#!/bin/sh\nexec ssh -F /dev/null -o IdentitiesOnly=yes -i {0}/user_key "
                        "-o UserKnownHostsFile={0}/known_hosts -o StrictHostKeyChecking=yes -p {1} \"$@\"\n",
                dir.string(), host->m_port));
        !written)
        return std::unexpected(written.error());
    fs::permissions(host->ssh_program(), fs::perms::owner_all);
    return host;
}

PvesmHost::~PvesmHost() = default;

void PvesmHost::add_stream(const std::string& volume, const std::string& stream)
{
    (void)write_file(m_folder.path() / stream_file_name(volume), stream);
}

void PvesmHost::add_disk(const std::string& volume, const std::string& disk)
{
    add_stream(volume, raw_size_stream(disk, disk.size()));
}

std::string PvesmHost::calls() const
{
    const fs::path file = m_folder.path() / "calls";
    // The log appears with the first accepted export, so no file means no calls yet.
    return fs::exists(file) ? read_file(file) : std::string();
}

} // namespace stallwick::proxmox::testing
