#pragma once

// The HTTPS client of the Proxmox VE and Backup Server providers: builds each
// request of the JSON interface under "/api2/json", signs it in with an API
// token or a cached ticket, and reads the answer into its "data" value or a
// provider error. A ticket refused with 401 is renewed once; nothing else is
// retried. A password or token secret never appears in an error text.

#include "provider-api/error.hpp"
#include "proxmox/async_lock.hpp"
#include "proxmox/credentials.hpp"
#include "proxmox/fingerprint.hpp"
#include "proxmox/http_client.hpp"
#include "proxmox/url_encoding.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::proxmox {

enum class ApiFlavour : std::uint8_t { proxmox_ve, backup_server };

struct SignInTicket {
    std::string ticket;
    std::string csrf_token;
    bool operator==(const SignInTicket&) const = default;
};

// Where requests go; the real one is an HttpClient, tests may put a recorder
// in its place.
class RequestSender {
public:
    virtual ~RequestSender() = default;
    virtual boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const = 0;
    // The request with `upload` as its body, streamed; a sender that cannot
    // stream fails with bad_request.
    virtual boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send_upload(
        HttpRequest request, std::shared_ptr<MultipartUpload> upload) const;
};

// Connect limit 8 s, whole request 30 s; a connection is kept 15 s after an answer, longer
// than the desktop waits between two refreshes.
inline constexpr HttpLimits k_api_limits { std::chrono::seconds(8), std::chrono::seconds(30),
    std::chrono::seconds(15) };

using ApiResult = std::expected<nlohmann::json, provider::ProviderError>;

// Reads one answer of the interface (see api_answer.hpp) into whatever the caller keeps.
using AnswerReader = std::function<std::expected<void, provider::ProviderError>(const HttpResponse&)>;

class ProxmoxClient {
public:
    // Checks the host, builds the TLS settings (the pin, else the system's
    // authorities) and the HTTP client, and checks an API token's form. Sends
    // nothing. Errors: unreachable (host, HTTP client), untrusted (TLS), auth
    // (token form). The limits stay at k_api_limits but for tests.
    static std::expected<std::shared_ptr<ProxmoxClient>, provider::ProviderError> create(std::string_view host,
        std::uint16_t port, Credentials credentials, const std::optional<Fingerprint>& pin, ApiFlavour flavour,
        HttpLimits limits = k_api_limits);
    // The same over another sender, for tests; the host is still checked.
    static std::expected<std::shared_ptr<ProxmoxClient>, provider::ProviderError> with_sender(std::string_view host,
        std::uint16_t port, Credentials credentials, ApiFlavour flavour, std::shared_ptr<const RequestSender> sender);

    ProxmoxClient(const ProxmoxClient&) = delete;
    ProxmoxClient& operator=(const ProxmoxClient&) = delete;

    // One call of the interface: `path` below the base address, starting with
    // '/', its names already checked or passed through encode_component. Form
    // fields go as the body of PUT and POST. With a password, signs in first
    // when no ticket is cached and once more after a 401.
    boost::asio::awaitable<ApiResult> send_request(
        HttpMethod method, std::string path, std::vector<FormField> form = {}) const;
    // The same call with the answer handed to `read` instead of read_answer, so a large answer
    // need not become one document. `read` may be called for an answer that is then refused
    // and sent again (a ticket renewed); only its last call counts.
    boost::asio::awaitable<std::expected<void, provider::ProviderError>> send_reading(
        HttpMethod method, std::string path, AnswerReader read) const;
    // One sending with the sign-in headers of the moment.
    boost::asio::awaitable<ApiResult> send_once(HttpMethod method, std::string path, std::vector<FormField> form) const;
    // Trades the password for a ticket and caches it; nothing for a token.
    boost::asio::awaitable<std::expected<void, provider::ProviderError>> sign_in() const;
    // Sends a local file as a multipart form: the text fields first, then the
    // file under `file_name` in the part "filename", read from disk in pieces
    // as it goes. With a password it signs in afresh first. `time_limit`
    // replaces the 30-second request limit. Sent once: no re-sign-in, no
    // retry. invalid when the file cannot be opened or its size read.
    boost::asio::awaitable<ApiResult> upload_file(std::string path, std::filesystem::path file, std::string file_name,
        std::vector<FormField> fields, std::chrono::steady_clock::duration time_limit) const;

    // "PVEAPIToken=user@realm!name=secret" (Backup Server: "PBSAPIToken=id:secret").
    std::string token_header_value() const;
    // The user name, or the token id.
    std::string login_name() const;
    const std::string& host() const { return m_host; }
    std::uint16_t port() const { return m_port; }
    const std::string& base_url() const { return m_base_url; }
    boost::asio::awaitable<std::optional<SignInTicket>> cached_ticket() const;
    // The TLS settings the console websocket is opened with: the same check
    // as the API's. None for a client over another sender.
    const std::optional<TlsConfig>& console_tls() const { return m_console_tls; }

private:
    ProxmoxClient(std::string host, std::uint16_t port, std::string base_url, Credentials credentials,
        ApiFlavour flavour, std::shared_ptr<const RequestSender> sender);

    std::vector<HttpHeader> sign_in_headers(HttpMethod method, const std::optional<SignInTicket>& ticket) const;
    // With the ticket lock held.
    boost::asio::awaitable<std::expected<void, provider::ProviderError>> sign_in_locked() const;
    // A ticket to send with: the cached one unless it is `refused`, else a
    // fresh one. Callers that wait while another signs in take that one's
    // ticket, or its failure, so simultaneous sign-ins are one.
    boost::asio::awaitable<std::expected<SignInTicket, provider::ProviderError>> usable_ticket(
        std::optional<SignInTicket> refused) const;
    boost::asio::awaitable<std::expected<void, provider::ProviderError>> send_with(HttpMethod method, std::string path,
        std::vector<FormField> form, std::optional<SignInTicket> ticket, AnswerReader read) const;
    boost::asio::awaitable<std::expected<void, provider::ProviderError>> send_reading_with(
        HttpMethod method, std::string path, std::vector<FormField> form, AnswerReader read) const;
    // The error with every occurrence of the password or token secret hidden.
    provider::ProviderError without_secret(provider::ProviderError error) const;
    // A request that got no answer, as a provider's error.
    provider::ProviderError unanswered(HttpMethod method, const HttpError& error) const;

    std::string m_host;
    std::uint16_t m_port;
    std::string m_base_url;
    Credentials m_credentials;
    ApiFlavour m_flavour;
    std::shared_ptr<const RequestSender> m_sender;
    std::optional<TlsConfig> m_console_tls;
    // Guards the three fields below. Held while a sign-in is on its way, so
    // requests that need a ticket then wait for that one.
    mutable AsyncLock m_ticket_lock;
    mutable std::optional<SignInTicket> m_ticket;
    mutable std::optional<provider::ProviderError> m_last_sign_in_failure;
    mutable std::atomic<std::uint64_t> m_sign_in_attempts { 0 };
};

} // namespace stallwick::proxmox
