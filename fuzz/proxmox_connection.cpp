// Proxmox VE answers as they come off a kept TLS connection, and the console websocket: a
// client of the program's own (ProxmoxClient, its HttpClient keeping connections) sends
// requests to a TLS server of this target on 127.0.0.1, which answers every request it reads
// with the next record of the input, byte for byte; then open_console asks for the guest's
// state and a grant and opens the websocket, whose answer and messages are records too, and
// the console end of the relay is read to its end.
//
// Input: a first byte (its low two bits: how many API requests come before the console; bit
// 2: sign in with a password instead of a token), then records parted by "@NEXT@". A record
// is a byte (bit 0: the server closes the connection after this answer) and the answer's
// bytes, in which "@KEY@" is the Sec-WebSocket-Accept of the request's key.
//
// Beyond "no crash": every request gives its data or an error with text; an answer of
// status 200 with one "data" member and its exact length gives that data; the relay hands
// on the start of what the server's data messages carry, in order, and ends once both sides
// have gone.

#include "fuzz/check.hpp"
#include "fuzz/target.hpp"
#include "platform/run_time_owner.hpp"
#include "platform/text.hpp"
#include "proxmox/console_bridge.hpp"
#include "proxmox/proxmox_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <deque>

namespace proxmox_connection_target {
namespace {

using namespace stallwick;
namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t k_records = 8;
const provider::GuestRef k_guest { "pve1", provider::GuestKind::vm, "100" };
const std::vector<std::string> k_paths { "/cluster/resources", "/nodes", "/version" };

struct Record {
    bool close = false;
    std::string bytes;
};

// The server's certificate and key, made once, and the pin of the client.
struct ServerIdentity {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    proxmox::Fingerprint pin;
};

const ServerIdentity& identity()
{
    static const ServerIdentity made = [] {
        ServerIdentity id;
        id.key = EVP_EC_gen("P-256");
        id.certificate = X509_new();
        X509_set_version(id.certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(id.certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(id.certificate), -60);
        X509_gmtime_adj(X509_getm_notAfter(id.certificate), 7 * 86400);
        X509_set_pubkey(id.certificate, id.key);
        X509_NAME* name = X509_get_subject_name(id.certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("pve1"), -1, -1, 0);
        X509_set_issuer_name(id.certificate, name);
        X509_sign(id.certificate, id.key, EVP_sha256());
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        X509_digest(id.certificate, EVP_sha256(), digest, &length);
        std::string text;
        for (unsigned i = 0; i < length; ++i)
            text += fmt::format("{}{:02X}", i ? ":" : "", digest[i]);
        auto pin = proxmox::parse_fingerprint(text);
        FUZZ_CHECK(pin.has_value(), text);
        id.pin = *pin;
        return id;
    }();
    return made;
}

std::string lower(std::string_view text)
{
    return text::ascii_lower(text);
}

// A header's value in a request head, none when it is not there.
std::optional<std::string> header_of(std::string_view head, std::string_view name)
{
    const std::string wanted = "\r\n" + lower(name) + ":";
    const std::string low = lower(head);
    const auto at = low.find(wanted);
    if (at == std::string::npos)
        return std::nullopt;
    const auto from = at + wanted.size();
    const auto end = head.find("\r\n", from);
    return std::string(text::trim_ascii_space(head.substr(from, end - from)));
}

std::string accept_key(std::string_view key)
{
    const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return reinterpret_cast<const char*>(encoded);
}

std::string with_key(std::string bytes, std::string_view head)
{
    const auto key = header_of(head, "Sec-WebSocket-Key");
    const std::string accept = key ? accept_key(*key) : std::string();
    for (auto at = bytes.find("@KEY@"); at != std::string::npos; at = bytes.find("@KEY@", at + accept.size()))
        bytes.replace(at, 5, accept);
    return bytes;
}

struct Server {
    std::deque<Record> records;
    std::string websocket; // what was sent after a websocket request
};

using TlsSocket = asio::ssl::stream<tcp::socket>;

// Reads one request, its head and its body; none when the connection ended first.
asio::awaitable<std::optional<std::string>> read_request(TlsSocket& tls, std::string& pending)
{
    std::array<char, 4096> chunk;
    for (;;) {
        if (const auto end = pending.find("\r\n\r\n"); end != std::string::npos) {
            const std::string head = pending.substr(0, end + 4);
            std::size_t body = 0;
            if (const auto length = header_of(head, "Content-Length"))
                body = std::strtoul(length->c_str(), nullptr, 10);
            if (pending.size() >= head.size() + body) {
                pending.erase(0, head.size() + body);
                co_return head;
            }
        }
        auto reading = tls.async_read_some(asio::buffer(chunk), k_tuple);
        auto [error, count] = co_await std::move(reading);
        if (error)
            co_return std::nullopt;
        pending.append(chunk.data(), count);
    }
}

// Ends the server's half and reads what still comes until the client goes, for at most a
// few seconds: closing with unread bytes would reset the connection and lose what was sent.
asio::awaitable<void> end_connection(TlsSocket& tls)
{
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ignored;
    tls.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer limit(tls.get_executor(), std::chrono::seconds(3));
    auto draining = [&]() -> asio::awaitable<void> {
        std::array<char, 4096> rest;
        for (;;) {
            auto reading = tls.next_layer().async_read_some(asio::buffer(rest), k_tuple);
            auto [error, count] = co_await std::move(reading);
            if (error)
                co_return;
        }
    };
    auto either = draining() || limit.async_wait(asio::use_awaitable);
    co_await std::move(either);
}

asio::awaitable<void> serve_connection(tcp::socket socket, asio::ssl::context& context, Server& server)
{
    TlsSocket tls(std::move(socket), context);
    auto shaking = tls.async_handshake(asio::ssl::stream_base::server, k_tuple);
    auto [shaken] = co_await std::move(shaking);
    if (shaken)
        co_return;
    std::string pending;
    for (bool first = true;; first = false) {
        // A server closes a connection that stays quiet: a client that waits for more of an
        // answer than was sent sees its end instead of its time limit.
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer idle(tls.get_executor(), first ? std::chrono::seconds(5) : std::chrono::milliseconds(250));
        auto reading = read_request(tls, pending) || idle.async_wait(asio::use_awaitable);
        const auto either = co_await std::move(reading);
        if (either.index() == 1) {
            co_await end_connection(tls);
            co_return;
        }
        const auto& head = std::get<0>(either);
        if (!head || server.records.empty())
            co_return;
        Record record = std::move(server.records.front());
        server.records.pop_front();
        const bool websocket = head->find("/vncwebsocket?") != std::string::npos;
        const std::string bytes = with_key(std::move(record.bytes), *head);
        auto writing = asio::async_write(tls, asio::buffer(bytes), k_tuple);
        auto [written, count] = co_await std::move(writing);
        if (websocket) {
            server.websocket.append(bytes, 0, count);
            // After the websocket's answer and messages the server goes, as a server does
            // that has sent all it had.
            co_await end_connection(tls);
            co_return;
        }
        if (written || record.close)
            co_return;
    }
}

asio::awaitable<void> accept_all(tcp::acceptor& acceptor, asio::ssl::context& context, Server& server)
{
    for (;;) {
        auto accepting = acceptor.async_accept(k_tuple);
        auto [error, socket] = co_await std::move(accepting);
        if (error)
            co_return;
        asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), context, server), asio::detached);
    }
}

template <typename T> T run_to_end(asio::io_context& loop, asio::awaitable<T> work)
{
    std::optional<T> result;
    asio::co_spawn(
        loop, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(work)); }, asio::detached);
    while (!result)
        FUZZ_CHECK(loop.run_one() > 0, "the event loop ran out of work before the result");
    return std::move(*result);
}

void check_error(const provider::ProviderError& error)
{
    FUZZ_CHECK(!error.text.empty(), "an error without text");
    FUZZ_CHECK(text::is_valid_utf8(error.text), error.text);
}

// The data an answer surely gives: status 200, its exact length, one "data" member.
std::optional<json> plain_data(const Record& record)
{
    const std::string_view bytes(record.bytes);
    const std::string_view first = "HTTP/1.1 200 OK\r\n";
    const auto end = bytes.find("\r\n\r\n");
    if (!bytes.starts_with(first) || end == std::string_view::npos)
        return std::nullopt;
    const std::string head(bytes.substr(0, end + 4));
    const std::string_view body = bytes.substr(end + 4);
    const auto length = header_of(head, "Content-Length");
    if (!length || *length != std::to_string(body.size()) || header_of(head, "Transfer-Encoding")
        || lower(head).find("\r\ncontent-length:") != lower(head).rfind("\r\ncontent-length:"))
        return std::nullopt;
    auto value = json::parse(body, nullptr, false);
    if (!value.is_object() || value.size() != 1 || !value.contains("data"))
        return std::nullopt;
    return value["data"];
}

// Reads the console end of the relay until it ends, after writing a few bytes to it.
asio::awaitable<std::string> read_console(tcp::socket& local)
{
    const std::string hello = "RFB 003.008\n";
    auto writing = asio::async_write(local, asio::buffer(hello), k_tuple);
    co_await std::move(writing);
    std::array<char, 16384> chunk;
    std::string read;
    for (;;) {
        auto reading = local.async_read_some(asio::buffer(chunk), k_tuple);
        auto [error, count] = co_await std::move(reading);
        read.append(chunk.data(), count);
        if (error)
            co_return read;
    }
}

// The payloads of the data frames (text, binary, continuation) a server's websocket answer
// carries after its head, in order, up to a close frame or the first frame a client must
// refuse (reserved bits, a mask, an unknown opcode, a long control frame, a length past 2^63):
// what a relay hands on is the start of these.
std::string data_payloads(std::string_view sent)
{
    const auto head_end = sent.find("\r\n\r\n");
    if (head_end == std::string_view::npos)
        return {};
    std::string_view rest = sent.substr(head_end + 4);
    std::string payloads;
    for (;;) {
        if (rest.size() < 2)
            return payloads;
        const auto first = static_cast<unsigned char>(rest[0]);
        const auto second = static_cast<unsigned char>(rest[1]);
        const unsigned opcode = first & 0x0f;
        const bool control = opcode >= 8;
        if ((first & 0x70) != 0 || (second & 0x80) != 0 || (opcode > 2 && opcode < 8) || opcode > 10)
            return payloads;
        std::uint64_t length = second & 0x7f;
        std::size_t header = 2;
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (rest.size() < header + extra)
            return payloads;
        if (extra > 0) {
            length = 0;
            for (std::size_t i = 0; i < extra; ++i)
                length = (length << 8) | static_cast<unsigned char>(rest[header + i]);
            header += extra;
        }
        if ((control && length > 125) || (length >> 63) != 0 || opcode == 8)
            return payloads;
        if (rest.size() - header < length)
            return payloads + std::string(rest.substr(header));
        if (!control)
            payloads.append(rest.substr(header, length));
        rest.remove_prefix(header + length);
    }
}

int proxmox_connection(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int requests = data[0] & 3;
    const bool password = (data[0] & 4) != 0;
    std::string_view input = fuzz::text_of(data + 1, size - 1);
    Server server;
    while (server.records.size() < k_records) {
        const auto next = input.find("@NEXT@");
        std::string_view piece = input.substr(0, next);
        Record record;
        if (!piece.empty()) {
            record.close = (piece[0] & 1) != 0;
            piece.remove_prefix(1);
        }
        record.bytes = std::string(piece);
        server.records.push_back(std::move(record));
        if (next == std::string_view::npos)
            break;
        input.remove_prefix(next + 6);
    }
    const std::vector<Record> sent(server.records.begin(), server.records.end());

    asio::io_context loop;
    asio::ssl::context context(asio::ssl::context::tls_server);
    SSL_CTX_use_certificate(context.native_handle(), identity().certificate);
    SSL_CTX_use_PrivateKey(context.native_handle(), identity().key);
    tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(loop, accept_all(acceptor, context, server), asio::detached);

    proxmox::Credentials credentials = proxmox::ApiToken { "fuzz@pam!lab=0a1b2c3d" };
    if (password)
        credentials = proxmox::Password { "root@pam", "secret" };
    const proxmox::HttpLimits limits { std::chrono::seconds(2), std::chrono::seconds(3), std::chrono::seconds(2) };
    auto created = proxmox::ProxmoxClient::create("127.0.0.1", acceptor.local_endpoint().port(), std::move(credentials),
        identity().pin, proxmox::ApiFlavour::proxmox_ve, limits);
    FUZZ_CHECK(created.has_value(), created.error().text);
    std::shared_ptr<const proxmox::ProxmoxClient> client = std::move(*created);

    for (int i = 0; i < requests; ++i) {
        const std::size_t left = server.records.size();
        const std::optional<json> expected
            = left > 0 && !password ? plain_data(sent[sent.size() - left]) : std::optional<json>();
        auto asking = client->send_request(proxmox::HttpMethod::get, k_paths[i % k_paths.size()]);
        const auto answer = run_to_end(loop, std::move(asking));
        fuzz::show(answer ? "answer: " + answer->dump() : "error: " + answer.error().text);
        if (!answer)
            check_error(answer.error());
        if (expected) {
            FUZZ_CHECK(answer.has_value(), answer.error().text);
            FUZZ_CHECK(*answer == *expected, answer->dump());
        }
    }

    auto opening = proxmox::open_console(client, k_guest);
    auto link = run_to_end(loop, std::move(opening));
    if (!link) {
        fuzz::show("console: " + link.error().text);
        check_error(link.error());
    } else {
        FUZZ_CHECK(link->password.has_value() && !link->rdp, "a Proxmox console is VNC with a password");
        tcp::socket local(loop);
        local.assign(tcp::v4(), link->stream.release());
        const std::string read = run_to_end(loop, read_console(local));
        const std::string sent = data_payloads(server.websocket);
        fuzz::show(fmt::format("console: {} bytes of {}", read.size(), sent.size()));
        FUZZ_CHECK(
            std::string_view(sent).starts_with(read), fmt::format("{:?}\n  is not the start of {:?}", read, sent));
        local.close();
        // Both sides have gone: the relay ends, having said its goodbye.
        asio::steady_timer limit(loop, std::chrono::seconds(9));
        bool late = false;
        limit.async_wait([&](const boost::system::error_code& error) { late = !error; });
        while (platform::owned_work(loop) > 0 && !late)
            loop.run_one();
        FUZZ_CHECK(platform::owned_work(loop) == 0, "the console relay did not end");
    }
    client.reset();
    return 0;
}

const fuzz::Registration k_registration({ .name = "proxmox_connection", .run = proxmox_connection });

} // namespace
} // namespace proxmox_connection_target
