/*
 * Fetches the identity a new server shows, over SSH or HTTPS depending on the kind, and returns it
 * as fingerprint text. The SSH path runs ssh-keyscan as a child process and picks one key from its
 * output. The HTTPS path makes one request with a TLS configuration that records the certificate,
 * then reads that record. Failures come back as values, with the cause mapped to a kind of
 * provider error.
 */
#include "core/probe.hpp"

#include "platform/child_process.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "proxmox/api_url.hpp"
#include "proxmox/connect_error.hpp"
#include "proxmox/fingerprint.hpp"
#include "proxmox/http_client.hpp"
#include "proxmox/tls.hpp"
#include "remote/ssh_checks.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <vector>

namespace stallwick::core {

using provider::ProviderError;

namespace {

using Probed = std::expected<std::string, CoreError>;

constexpr std::uint16_t k_ssh_port = 22;

bool is_ssh_kind(provider::ProviderKind kind)
{
    return kind == provider::ProviderKind::libvirt || kind == provider::ProviderKind::hyperv;
}

// The fingerprint of the first Ed25519 key line, else of the first key line.
std::optional<std::string> pick_host_key(std::string_view output)
{
    std::optional<std::string> first;
    while (!output.empty()) {
        // The last line may lack a line break: find then gives npos, the line takes all that is
        // left and the emptied output ends the loop.
        const auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view {} : output.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.starts_with('#'))
            continue;
        auto key = remote::key_fingerprint(line);
        if (!key)
            continue;
        // An RSA line followed by an Ed25519 line returns the Ed25519 key; RSA followed by ECDSA
        // falls through to the RSA key kept in first.
        if (key->key_type == "ssh-ed25519")
            return std::move(key->fingerprint);
        if (!first)
            first = std::move(key->fingerprint);
    }
    return first;
}

boost::asio::awaitable<Probed> probe_ssh(std::string host_text, std::uint16_t port, ProbeLimits limits)
{
    const std::string host(text::trim_ascii_space(host_text));
    if (port == 0)
        port = k_ssh_port;
    if (!remote::is_host_name(host))
        co_return std::unexpected(ProviderError::invalid(fmt::format("\"{}\" is not a host name or address", host)));

    platform::ChildRequest request;
    request.program = remote::keyscan_program();
    // "-T 8" limits a connection attempt to eight seconds, while time_limit bounds the whole run.
    // "--" ends the options, so the host is not read as one.
    request.arguments = { "-T", "8", "-p", std::to_string(port), "--", host };
    request.time_limit = limits.keyscan;
    auto ran = co_await platform::run_child(std::move(request));
    // Asked first, since the general failure below would report a timeout as unreachable.
    if (!ran && ran.error().kind == platform::ChildErrorKind::timed_out)
        co_return std::unexpected(ProviderError::timeout(fmt::format("asking {} for its SSH key", host)));
    if (!ran)
        co_return std::unexpected(
            ProviderError::unreachable(fmt::format("ssh-keyscan could not be run: {}", ran.error().text)));

    // The scanner's exit status and its error output say nothing reliable:
    // it fails when one of several key types is missing, and still prints the others.
    auto key = pick_host_key(text::utf8_lossy(ran->output));
    if (!key)
        co_return std::unexpected(
            ProviderError::unreachable(fmt::format("{} port {} gave no SSH key (is SSH running there?)", host, port)));
    co_return std::move(*key);
}

boost::asio::awaitable<Probed> probe_https(std::string host, std::uint16_t port)
{
    const std::string base = SW_CO_TRY(proxmox::api_base_url(host, port));
    // The configuration and its record belong together: seen is filled by the handshake, so it is
    // read after the request has come back.
    auto tls = proxmox::recording_tls_config();
    if (!tls)
        co_return std::unexpected(ProviderError::unreachable(std::move(tls).error().text));
    auto client = proxmox::new_http_client(tls->config);
    if (!client)
        co_return std::unexpected(ProviderError::unreachable(std::move(client).error().text));

    // No sign-in of any kind; whatever the status, the handshake has happened.
    std::string url = base + "/version";
    auto answer = co_await client->get(std::move(url));
    if (!answer)
        co_return std::unexpected(proxmox::connect_error_text(answer.error()));
    auto seen = tls->seen->get();
    if (!seen)
        co_return std::unexpected(ProviderError::bad_answer("the server showed no certificate"));
    co_return proxmox::format_fingerprint(*seen);
}

} // namespace

boost::asio::awaitable<std::expected<std::string, CoreError>> probe_fingerprint(
    provider::ProviderKind kind, std::string host, std::uint16_t port, ProbeLimits limits)
{
    // Kinds not named in is_ssh_kind go to HTTPS, where limits has no effect.
    if (is_ssh_kind(kind))
        co_return co_await probe_ssh(std::move(host), port, limits);
    co_return co_await probe_https(std::move(host), port);
}

} // namespace stallwick::core
