/*
 * Builds ssh commands as lists of separate arguments and quotes the words that a second parser
 * will read. remote_command checks host and user before ssh_command lays out the options, with
 * "--" and the host last; tunnel_command relies on that ending to put its own option in front. The
 * pinned file ties this to the key scan: ssh is pointed at the path from known_hosts_file, and
 * known_hosts_line gives the text ssh must find there. ssh_option_path quotes for ssh's own option
 * parser and shell_quote for the remote shell, so neither can stand in for the other.
 */
#include "remote/remote_host.hpp"

#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "remote/ssh_checks.hpp"
#include "remote/ssh_sharing.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace stallwick::remote {

using provider::ProviderError;

namespace {

// Leaving a character out costs only a pair of quotes; adding one that the shell gives a meaning
// to would change the command.
bool is_bare_shell_character(char c)
{
    return text::is_ascii_alnum(c) || std::string_view("+,-./:=_").find(c) != std::string_view::npos;
}

// "fe80::1" becomes "[fe80::1]", so that the colon before the port can be told from the address's
// own.
std::string bracketed_if_ipv6(const std::string& address)
{
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

} // namespace

std::expected<void, ProviderError> check_remote(const RemoteHost& remote)
{
    if (!remote.host)
        return {};
    if (!is_host_name(*remote.host))
        return std::unexpected(
            ProviderError::invalid(fmt::format("\"{}\" is not a host name or address", *remote.host)));
    if (remote.user && !is_ssh_user(*remote.user))
        return std::unexpected(ProviderError::invalid("the SSH user name has characters Stallwick will not send"));
    return {};
}

std::optional<std::filesystem::path> known_hosts_file(const RemoteHost& remote)
{
    if (!remote.host || !remote.fingerprint)
        return std::nullopt;
    // The port is part of the name, so two servers behind one address keep separate files. Host
    // "::1" with port 22 gives "ssh-host-__1-22".
    std::string name = "ssh-host-" + *remote.host;
    for (char& c : name) {
        if (c == ':')
            c = '_';
    }
    return remote.data_dir / fmt::format("{}-{}", name, remote.port);
}

std::string known_hosts_line(const RemoteHost& remote, std::string_view key_type, std::string_view blob)
{
    const std::string host = remote.host.value_or("");
    // ssh looks a host up in exactly this form: "nas" on port 22, but "[nas]:2222" on port 2222.
    // With the other form the strict check would not find the key.
    const std::string pattern = remote.port == 22 ? host : fmt::format("[{}]:{}", host, remote.port);
    return fmt::format("{} {} {}\n", pattern, key_type, blob);
}

std::string ssh_option_path(const std::filesystem::path& path)
{
    std::string quoted = "\"";
    for (char c : path.string()) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        // ssh reads '%' as the start of a token such as %h; doubled, it stands for itself. The
        // path /my "x"/5% comes out as "/my \"x\"/5%%".
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

void append_ssh_options(const RemoteHost& remote, std::vector<std::string>& arguments)
{
    // BatchMode makes ssh fail where it would ask for a password, and the strict check makes it
    // refuse an unknown key instead of asking. Options on the command line win over the user's ssh
    // configuration.
    for (const char* option : { "BatchMode=yes", "ConnectTimeout=10", "StrictHostKeyChecking=yes" }) {
        arguments.emplace_back("-o");
        arguments.emplace_back(option);
    }
    // With both files set, only the pinned key can vouch for the host. Without a fingerprint, ssh
    // keeps to its usual known-hosts files.
    if (const auto pinned = known_hosts_file(remote)) {
        arguments.emplace_back("-o");
        arguments.push_back("UserKnownHostsFile=" + ssh_option_path(*pinned));
        arguments.emplace_back("-o");
        arguments.emplace_back("GlobalKnownHostsFile=/dev/null");
    }
    if (const auto control = remote.sharing ? remote.sharing->control_path() : std::nullopt) {
        arguments.emplace_back("-o");
        arguments.emplace_back("ControlMaster=auto");
        arguments.emplace_back("-o");
        arguments.push_back("ControlPath=" + ssh_option_path(*control));
        arguments.emplace_back("-o");
        arguments.push_back(fmt::format("ControlPersist={}", SshSharing::k_persist_seconds));
    }
}

std::string ssh_program()
{
    const char* value = std::getenv("STALLWICK_SSH");
    return value != nullptr && *value != '\0' ? std::string(value) : std::string("ssh");
}

platform::ChildRequest ssh_command(
    const RemoteHost& remote, const std::string& host, std::uint16_t port, const std::optional<std::string>& user)
{
    platform::ChildRequest request;
    request.program = ssh_program();
    request.arguments.emplace_back("-T");
    append_ssh_options(remote, request.arguments);
    request.arguments.emplace_back("-p");
    request.arguments.push_back(std::to_string(port));
    if (user) {
        request.arguments.emplace_back("-l");
        request.arguments.push_back(*user);
    }
    // ssh takes whatever follows the host as the remote command, so every option has to come
    // before this point.
    request.arguments.emplace_back("--");
    request.arguments.push_back(host);
    return request;
}

std::expected<platform::ChildRequest, ProviderError> remote_command(const RemoteHost& remote)
{
    SW_TRY(check_remote(remote));
    if (!remote.host)
        return std::unexpected(ProviderError::invalid("this connection is not over SSH"));
    return ssh_command(remote, *remote.host, remote.port, remote.user);
}

std::expected<platform::ChildRequest, ProviderError> tunnel_command(
    const RemoteHost& remote, const std::string& address, std::uint16_t port)
{
    if (!is_host_name(address))
        return std::unexpected(ProviderError::invalid(fmt::format("\"{}\" is not a host name or address", address)));
    auto request = remote_command(remote);
    if (!request)
        return request;
    auto& arguments = request->arguments;
    auto end_of_options = arguments.end() - 2; // "--" and the host close every ssh line
    const std::string target = fmt::format("{}:{}", bracketed_if_ipv6(address), port);
    arguments.insert(end_of_options, { "-W", target });
    return request;
}

std::string shell_quote(std::string_view text)
{
    // An empty word has to be quoted, or it would vanish from the shell's line.
    bool bare = !text.empty();
    for (char c : text) {
        if (!is_bare_shell_character(c)) {
            bare = false;
            break;
        }
    }
    if (bare)
        return std::string(text);
    std::string quoted = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string remote_run_text(std::string_view command)
{
    // The command goes in as it is, so its words must already have passed shell_quote where they
    // need it.
    return fmt::format("{}; exit $?", command);
}

} // namespace stallwick::remote
