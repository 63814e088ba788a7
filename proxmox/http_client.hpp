#pragma once

// An HTTPS client for the Proxmox interfaces, run on the caller's executor, every failure a
// value. With an idle limit it keeps connections open between requests; else one connection
// per request.

#include "proxmox/tls.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::proxmox {

struct MultipartUpload;

enum class HttpMethod : std::uint8_t { get, post, put, delete_ };

struct HttpHeader {
    std::string name;
    std::string value;
    bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
    HttpMethod method = HttpMethod::get;
    // "https://host:port/path?query"; the host may be a name, an IPv4
    // address or a bracketed IPv6 address; without a port, 443.
    std::string url;
    std::vector<HttpHeader> headers;
    // Sent with this Content-Type when not empty, e.g.
    // "application/x-www-form-urlencoded" or "application/json".
    std::string content_type;
    std::string body;
    // Replaces the client's whole-request limit for this request.
    std::optional<std::chrono::steady_clock::duration> time_limit;
    // Lets `url` be an http:// address, sent without TLS. Only for posts to an address a
    // person gave for that; never for a server that signs in.
    bool allow_plain = false;
};

struct HttpResponse {
    unsigned status = 0;
    std::vector<HttpHeader> headers; // in the order received
    std::string body;

    // The first header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind : std::uint8_t {
    bad_request, // the request could not be formed (a URL that is not https://..., unless allowed plain)
    unreachable, // name lookup, connection, handshake or exchange failed
    certificate, // the server's certificate was refused (see `certificate`)
    timeout, // a time limit ran out
    bad_answer, // the server's answer is not readable HTTP
};

// A failed request. `causes` runs from the outermost step to the innermost
// reason, e.g. {"connecting to 127.0.0.1:9", "connection refused"}.
struct HttpError {
    HttpErrorKind kind = HttpErrorKind::unreachable;
    std::string host; // the host of the address, as written; empty for bad_request
    std::vector<std::string> causes;
    std::optional<CertificateProblem> certificate; // set when kind is certificate
    // The whole request had gone out (a stopped one: had begun to): the server may have acted on it.
    bool request_sent = false;
    bool stopped = false; // the caller was stopped (cancelled) while the request ran

    // The causes joined by ": ".
    std::string chain_text() const;
};

struct HttpLimits {
    // TCP connection and TLS handshake together.
    std::chrono::steady_clock::duration connect = std::chrono::seconds(15);
    // Everything from name lookup to the last byte of the answer.
    std::chrono::steady_clock::duration request = std::chrono::seconds(120);
    // How long a TLS connection is kept open after an answer for the next request to the same
    // server; zero closes it after each answer.
    std::chrono::steady_clock::duration idle = std::chrono::steady_clock::duration::zero();
};

class HttpClient {
public:
    // Sends one request and reads the whole answer, whatever its status. It goes on a kept
    // connection to the server when one is idle (see HttpLimits::idle), else on a new one;
    // requests that run together each have their own. A GET whose kept connection turns out
    // closed before any answer came is sent again on a new one; no other request is ever
    // sent twice. The client may be destroyed while requests run; they keep what they need.
    boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

    // Sends `upload` as the request's body, its file read from disk in pieces
    // of k_upload_piece bytes as they go out; the request's own body and
    // content type are not used. A file that ends before its announced size
    // fails the request (kind bad_request) and the connection is dropped. Uploads always
    // go on a connection of their own.
    boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send_upload(
        HttpRequest request, std::shared_ptr<MultipartUpload> upload) const;

    boost::asio::awaitable<std::expected<HttpResponse, HttpError>> get(
        std::string url, std::vector<HttpHeader> headers = {}) const;

    const HttpLimits& limits() const;

    struct Shared;

private:
    explicit HttpClient(std::shared_ptr<const Shared> shared)
        : m_shared(std::move(shared))
    {
    }
    friend std::expected<HttpClient, provider::ProviderError> new_http_client(TlsConfig tls, HttpLimits limits);

    std::shared_ptr<const Shared> m_shared;
};

// A client over the given TLS settings that sends the user agent
// "Stallwick/{version}" and applies the given time limits; kind invalid for a
// limit that is not longer than zero.
std::expected<HttpClient, provider::ProviderError> new_http_client(TlsConfig tls, HttpLimits limits = {});

// "GET", "POST", "PUT", "DELETE".
std::string_view method_name(HttpMethod method);

} // namespace stallwick::proxmox
