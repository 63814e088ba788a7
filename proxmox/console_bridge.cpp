#include "proxmox/console_bridge.hpp"

#include "platform/run_time_owner.hpp"
#include "platform/strands.hpp"
#include "provider-api/try.hpp"
#include "proxmox/https_url.hpp"
#include "proxmox/inventory_readers.hpp"
#include "proxmox/json_members.hpp"
#include "proxmox/pve_paths.hpp"
#include "proxmox/tls_session.hpp"
#include "proxmox/url_encoding.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

namespace stallwick::proxmox {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace provider;
using boost::asio::awaitable;

namespace {

using Client = std::shared_ptr<const ProxmoxClient>;
using Websocket = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;
using LocalStream = asio::ip::tcp::socket;

// Named once: g++ 12 mishandles temporaries inside co_await expressions.
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto k_step_limit = std::chrono::seconds(8);
constexpr std::size_t k_local_read = 16384;
constexpr std::string_view k_opening = "opening the console";
// The ALPN list "http/1.1" alone, length-prefixed.
constexpr std::array<unsigned char, 9> k_http11_alpn = { 8, 'h', 't', 't', 'p', '/', '1', '.', '1' };

struct SignInHeader {
    beast::http::field name;
    std::string value;
};

// The token, or the ticket the client holds now (copied under its lock),
// without signing in again.
std::expected<SignInHeader, ProviderError> console_sign_in(
    const ProxmoxClient& client, const std::optional<SignInTicket>& ticket)
{
    SignInHeader header;
    if (auto token = client.token_header_value(); !token.empty()) {
        header = { beast::http::field::authorization, std::move(token) };
    } else {
        if (!ticket)
            return std::unexpected(ProviderError::auth("not signed in"));
        header = { beast::http::field::cookie, "PVEAuthCookie=" + encode_component(ticket->ticket) };
    }
    if (!is_header_value_text(header.value))
        return std::unexpected(ProviderError::auth("the sign-in has characters a header cannot carry"));
    return header;
}

bool names_the_certificate(std::string_view text)
{
    return text.find("certificate") != std::string_view::npos || text.find("fingerprint") != std::string_view::npos;
}

ProviderError handshake_error(Websocket& ws, const beast::error_code& ec)
{
    const auto refusal = certificate_refusal(ws.next_layer().native_handle());
    std::string text = refusal ? refusal->detail : ec.message();
    if (names_the_certificate(text))
        return ProviderError::untrusted(std::move(text));
    return ProviderError::unreachable(std::move(text));
}

// Resolves the host and connects, within the step's limit.
awaitable<std::expected<void, ProviderError>> connect_tcp(Websocket& ws, std::string host, std::uint16_t port)
{
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto resolving = resolver.async_resolve(host, std::to_string(port), k_tuple);
    auto [resolve_ec, endpoints] = co_await std::move(resolving);
    if (resolve_ec)
        co_return std::unexpected(ProviderError::unreachable(resolve_ec.message()));
    auto& tcp = beast::get_lowest_layer(ws);
    tcp.expires_after(k_step_limit);
    auto connecting = tcp.async_connect(endpoints, k_tuple);
    auto [connect_ec, endpoint] = co_await std::move(connecting);
    if (connect_ec == beast::error::timeout)
        co_return std::unexpected(ProviderError::timeout(std::string(k_opening)));
    if (connect_ec)
        co_return std::unexpected(ProviderError::unreachable(connect_ec.message()));
    beast::error_code ignored;
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return std::expected<void, ProviderError> {};
}

awaitable<std::expected<void, ProviderError>> shake_hands(
    Websocket& ws, const SignInHeader& sign_in, const std::string& host_header, const std::string& target)
{
    auto& tcp = beast::get_lowest_layer(ws);
    tcp.expires_after(k_step_limit);
    auto tls_handshake = ws.next_layer().async_handshake(asio::ssl::stream_base::client, k_tuple);
    auto [tls_ec] = co_await std::move(tls_handshake);
    if (tls_ec == beast::error::timeout)
        co_return std::unexpected(ProviderError::timeout(std::string(k_opening)));
    if (tls_ec)
        co_return std::unexpected(handshake_error(ws, tls_ec));

    // From here the websocket keeps its own time: 8 seconds for the handshake
    // (and the closing one), no idle limit.
    tcp.expires_never();
    websocket::stream_base::timeout limits {};
    limits.handshake_timeout = k_step_limit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.set_option(websocket::stream_base::decorator([sign_in](websocket::request_type& request) {
        request.set(sign_in.name, sign_in.value);
        request.set(beast::http::field::sec_websocket_protocol, "binary");
    }));
    websocket::response_type answer;
    auto ws_handshake = ws.async_handshake(answer, host_header, target, k_tuple);
    auto [ws_ec] = co_await std::move(ws_handshake);
    if (!ws_ec)
        co_return std::expected<void, ProviderError> {};
    if (ws_ec == beast::error::timeout)
        co_return std::unexpected(ProviderError::timeout(std::string(k_opening)));
    if (answer.result_int() == 401)
        co_return std::unexpected(ProviderError::auth("the server did not accept this sign-in for the console"));
    if (answer.result_int() == 403)
        co_return std::unexpected(ProviderError::forbidden("this login may not open the console"));
    co_return std::unexpected(ProviderError::refused("the console would not open: " + ws_ec.message()));
}

// Every message of the server, text or binary, goes to the console client as
// it is, in pieces of at most k_local_read bytes as they come: a message of
// any size is carried (a screen update may well pass the websocket's usual
// 16 MiB limit on a message) without being held whole. When the server is
// gone, the console client's half is woken by shutting the local stream,
// which also shows the client the end.
awaitable<void> server_to_console(Websocket& ws, LocalStream& local)
{
    // No practical limit, since nothing is kept beyond one piece; but not none: Beast's frame
    // reader refuses a 64-bit length with its top bit set (which the protocol forbids) only
    // through this limit, and with none it would take the bytes after such a header as data.
    ws.read_message_max(static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()));
    std::vector<std::uint8_t> piece(k_local_read, 0);
    for (;;) {
        auto reading = ws.async_read_some(asio::buffer(piece), k_tuple);
        auto [read_ec, read] = co_await std::move(reading);
        if (read_ec)
            break;
        auto writing = asio::async_write(local, asio::buffer(piece.data(), read), k_tuple);
        auto [write_ec, written] = co_await std::move(writing);
        if (write_ec)
            break;
    }
    beast::error_code ignored;
    local.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    local.cancel(ignored);
}

// Each local read becomes one binary message of the bytes read. When the
// console client is done, the close message goes out; the server's answer to
// it ends the other half's read.
awaitable<void> console_to_server(Websocket& ws, LocalStream& local)
{
    std::vector<std::uint8_t> buffer(k_local_read, 0);
    for (;;) {
        auto reading = local.async_read_some(asio::buffer(buffer), k_tuple);
        auto [read_ec, read] = co_await std::move(reading);
        if (read_ec || read == 0)
            break;
        auto sending = ws.async_write(asio::buffer(buffer.data(), read), k_tuple);
        auto [send_ec, sent] = co_await std::move(sending);
        if (send_ec)
            break;
    }
    const websocket::close_reason no_reason {};
    auto closing = ws.async_close(no_reason, k_tuple);
    auto [close_ec] = co_await std::move(closing);
    (void)close_ec;
}

// Runs on a strand of its own until either side ends; nobody waits for it, but a
// run time that ends lets it say its goodbye to the server first (OwnedEnd::says_goodbye).
// The websocket allows one read and one write at a time, which is what the
// two halves do.
awaitable<void> console_bridge(std::unique_ptr<Websocket> ws, LocalStream local)
{
    using namespace asio::experimental::awaitable_operators;
    ws->binary(true);
    ws->auto_fragment(false);
    auto both_halves = server_to_console(*ws, local) && console_to_server(*ws, local);
    co_await std::move(both_halves);
    beast::error_code ignored;
    local.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

std::string connection_host(std::string_view host)
{
    while (host.starts_with('['))
        host.remove_prefix(1);
    while (host.ends_with(']'))
        host.remove_suffix(1);
    return std::string(host);
}

Async<ConsoleLink> console_of(Client client, GuestRef guest)
{
    const auto path = SW_CO_TRY(guest_path(guest));
    auto asking_state = client->send_request(HttpMethod::get, path + "/status/current");
    auto state_answer = co_await std::move(asking_state);
    const auto state_data = SW_CO_TRY(std::move(state_answer));
    const auto current = SW_CO_TRY(read_guest_status(state_data, guest));
    if (current.state.kind == PowerState::Kind::stopped)
        co_return std::unexpected(
            ProviderError::refused(fmt::format("guest {} is not running", guest_ref_text(guest))));

    auto asking_grant = client->send_request(HttpMethod::post, path + "/vncproxy", { { "websocket", "1" } });
    auto grant_answer = co_await std::move(asking_grant);
    const auto grant_data = SW_CO_TRY(std::move(grant_answer));
    const auto grant = SW_CO_TRY(read_console_grant(grant_data));

    const std::string host_header = fmt::format("{}:{}", client->host(), client->port());
    const std::string target = console_target(path, grant);
    if (auto address = parse_https_url("https://" + host_header + target); !address)
        co_return std::unexpected(ProviderError::unreachable("console address: " + address.error().text));
    std::optional<SignInTicket> ticket;
    if (client->token_header_value().empty()) {
        auto reading = client->cached_ticket();
        ticket = co_await std::move(reading);
    }
    const auto sign_in = SW_CO_TRY(console_sign_in(*client, ticket));
    if (!client->console_tls())
        co_return std::unexpected(ProviderError::unreachable("this connection has no TLS settings for a console"));

    const std::string host = connection_host(client->host());
    auto session = new_tls_session(*client->console_tls(), host);
    if (!session)
        co_return std::unexpected(ProviderError::unreachable(std::move(session).error().text));
    SSL_set_alpn_protos(*session, k_http11_alpn.data(), k_http11_alpn.size());
    // The bridge goes on by itself, even while the task that opened it blocks (a screenshot).
    const auto strand = platform::independent_strand(co_await asio::this_coro::executor);
    // The TLS stream owns the session from here.
    auto ws = std::make_unique<Websocket>(beast::tcp_stream(strand), *session);

    auto connecting = connect_tcp(*ws, host, client->port());
    auto connected = co_await std::move(connecting);
    SW_CO_TRY(std::move(connected));
    auto opening = shake_hands(*ws, sign_in, host_header, target);
    auto opened = co_await std::move(opening);
    SW_CO_TRY(std::move(opened));

    auto pair = loopback_pair();
    if (!pair)
        co_return std::unexpected(ProviderError::unreachable(pair.error().message()));
    LocalStream local(strand);
    beast::error_code local_ec;
    local.assign(asio::ip::tcp::v4(), pair->second.release(), local_ec);
    if (!local_ec)
        local.non_blocking(true, local_ec);
    if (local_ec)
        co_return std::unexpected(ProviderError::unreachable(local_ec.message()));

    platform::spawn_owned(
        strand, console_bridge(std::move(ws), std::move(local)), {}, platform::OwnedEnd::says_goodbye);
    co_return ConsoleLink { std::move(pair->first), grant.ticket, std::nullopt };
}

} // namespace

bool is_header_value_text(std::string_view text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 32 || byte > 126))
            return false;
    }
    return true;
}

Async<ConsoleLink> open_console(std::shared_ptr<const ProxmoxClient> client, GuestRef guest)
{
    return console_of(std::move(client), std::move(guest));
}

} // namespace stallwick::proxmox
