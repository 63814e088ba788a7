#pragma once

// How a remote host is reached over ssh, and the one builder of every ssh
// command line: fixed options, the pinned known-hosts file and the quoting of
// words that must pass the remote shell. Nothing here starts a program.

#include "platform/child_process.hpp"
#include "provider-api/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::remote {

class SshSharing;

struct RemoteHost {
    std::optional<std::string> host; // none: this computer, no ssh at all
    std::uint16_t port = 22;
    std::optional<std::string> user;
    std::optional<std::string> fingerprint; // as normalize_ssh_fingerprint gives it
    std::filesystem::path data_dir; // holds the pinned known-hosts files
    // The session's one SSH connection, shared by all its ssh and sftp lines; none: each
    // line connects on its own.
    std::shared_ptr<const SshSharing> sharing;
};

// Kind invalid with the rule's text for a bad host or user; success when there is no host.
std::expected<void, provider::ProviderError> check_remote(const RemoteHost& remote);

// "ssh-host-<host with ':' as '_'>-<port>" in the data folder; none without host or fingerprint.
std::optional<std::filesystem::path> known_hosts_file(const RemoteHost& remote);

// The line of the pinned file: "host type blob\n", the host as "[host]:port" unless the port is 22.
std::string known_hosts_line(const RemoteHost& remote, std::string_view key_type, std::string_view blob);

// A path as one ssh option value: in double quotes, with '\' and '"' escaped and '%' doubled,
// so that ssh neither splits it at spaces nor expands it.
std::string ssh_option_path(const std::filesystem::path& path);

// Appends BatchMode, ConnectTimeout and StrictHostKeyChecking, with a pinned file the
// private UserKnownHostsFile and GlobalKnownHostsFile=/dev/null (no system-wide file), and
// with a sharing ControlMaster=auto, its ControlPath and ControlPersist.
void append_ssh_options(const RemoteHost& remote, std::vector<std::string>& arguments);

// $STALLWICK_SSH when set, else "ssh".
std::string ssh_program();

// ssh -T <options> -p <port> [-l <user>] -- <host>; the caller appends the remote command.
platform::ChildRequest ssh_command(
    const RemoteHost& remote, const std::string& host, std::uint16_t port, const std::optional<std::string>& user);

// check_remote, then the ssh command to the remote's host; kind invalid
// "this connection is not over SSH" when it has none.
std::expected<platform::ChildRequest, provider::ProviderError> remote_command(const RemoteHost& remote);

// A remote command that forwards standard input and output to address:port with "-W"
// (an IPv6 address in brackets). Kind invalid when the address fails is_host_name.
std::expected<platform::ChildRequest, provider::ProviderError> tunnel_command(
    const RemoteHost& remote, const std::string& address, std::uint16_t port);

// The word unchanged when it is non-empty and made only of letters, digits and + , - . / : = _;
// else in single quotes with each ' written as '\''.
std::string shell_quote(std::string_view text);

// The remote command line that runs `command` in the host's shell and ends with its status:
// "<command>; exit $?". The shell would run a lone command in its own place, and ssh tells a
// command that a signal ended only by its own code 255, as a lost connection; the shell ends
// with 128 + the signal's number instead (classify_run_error).
std::string remote_run_text(std::string_view command);

} // namespace stallwick::remote
