#include "proxmox/http_client.hpp"

#include "platform/stop.hpp"

#include "platform/blocking.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "proxmox/https_url.hpp"
#include "proxmox/idle_connections.hpp"
#include "proxmox/tls_session.hpp"
#include "proxmox/upload.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

namespace stallwick::proxmox {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using Result = std::expected<HttpResponse, HttpError>;
using provider::ProviderError;

// The project's version (CMakeLists.txt) comes from proxmox/CMakeLists.txt.
constexpr std::string_view k_user_agent = "Stallwick/" STALLWICK_VERSION;

struct HttpClient::Shared {
    Shared(TlsConfig tls_config, HttpLimits time_limits)
        : tls(std::move(tls_config))
        , limits(time_limits)
    {
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    // The connections it kept go with the client.
    ~Shared()
    {
        for (const auto& weak : services) {
            if (auto handle = weak.lock()) {
                const std::lock_guard lock(handle->mutex);
                if (handle->service != nullptr)
                    handle->service->forget(id);
            }
        }
    }

    // Notes a context the client keeps connections in.
    void remember(const IdleConnections& service) const
    {
        auto handle = service.handle();
        const std::lock_guard lock(mutex);
        std::erase_if(services, [](const auto& weak) { return weak.expired(); });
        if (std::ranges::none_of(services, [&](const auto& weak) { return weak.lock() == handle; }))
            services.push_back(handle);
    }

    TlsConfig tls;
    HttpLimits limits;
    // Tells this client's kept connections from those of any other, even one built later at
    // the same address.
    std::uint64_t id = next_id();
    mutable std::mutex mutex;
    mutable std::vector<std::weak_ptr<IdleServiceHandle>> services;

private:
    static std::uint64_t next_id()
    {
        static std::atomic<std::uint64_t> last { 0 };
        return ++last;
    }
};

namespace {

// Named once: g++ 12 mishandles temporaries inside co_await expressions.
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint64_t k_body_limit = 256ull << 20;
constexpr std::uint32_t k_header_limit = 64u << 10;

// System messages start upper-case ("Connection refused"); in a chain of
// causes they read as clauses.
std::string clause(std::string text)
{
    if (text.size() >= 2 && stallwick::text::is_ascii_upper(text[0]) && stallwick::text::is_ascii_lower(text[1]))
        text[0] = stallwick::text::ascii_to_lower(text[0]);
    return text;
}

std::string limit_text(Clock::duration limit)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (ms % 1000 == 0)
        return fmt::format("no answer within {} s", ms / 1000);
    return fmt::format("no answer within {} ms", ms);
}

HttpError failure(HttpErrorKind kind, const HttpsUrl& url, std::string step, std::string reason)
{
    HttpError error { kind, url.host, {}, std::nullopt };
    error.causes.push_back(std::move(step));
    error.causes.push_back(std::move(reason));
    return error;
}

bool is_token(std::string_view text)
{
    constexpr std::string_view k_extra = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::ranges::all_of(text, [&](char c) {
        return stallwick::text::is_ascii_alnum(c) || k_extra.find(c) != std::string_view::npos;
    });
}

bool is_header_value(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

http::verb verb_of(HttpMethod method)
{
    switch (method) {
    case HttpMethod::get:
        return http::verb::get;
    case HttpMethod::post:
        return http::verb::post;
    case HttpMethod::put:
        return http::verb::put;
    case HttpMethod::delete_:
        return http::verb::delete_;
    }
    return http::verb::get;
}

// Everything of the request but its body.
template <class Body>
std::expected<http::request<Body>, HttpError> build_head(
    const HttpRequest& request, const HttpsUrl& url, bool keep_open)
{
    http::request<Body> message { verb_of(request.method), url.target, 11 };
    const std::uint16_t usual_port = url.plain ? 80 : 443;
    message.set(http::field::host, url.port == usual_port ? url.host : fmt::format("{}:{}", url.host, url.port));
    message.set(http::field::user_agent, k_user_agent);
    message.keep_alive(keep_open);
    for (const auto& header : request.headers) {
        if (!is_token(header.name) || !is_header_value(header.value))
            return std::unexpected(HttpError { HttpErrorKind::bad_request, url.host,
                { fmt::format("the header \"{}\" cannot be sent", header.name) }, std::nullopt });
        message.set(header.name, header.value);
    }
    if (!request.content_type.empty()) {
        if (!is_header_value(request.content_type))
            return std::unexpected(HttpError {
                HttpErrorKind::bad_request, url.host, { "the content type cannot be sent" }, std::nullopt });
        message.set(http::field::content_type, request.content_type);
    }
    return message;
}

// Takes the body out of the request.
std::expected<http::request<http::string_body>, HttpError> build_request(
    HttpRequest& request, const HttpsUrl& url, bool keep_open)
{
    auto message = SW_TRY(build_head<http::string_body>(request, url, keep_open));
    message.body() = std::move(request.body);
    message.prepare_payload();
    return message;
}

std::string where(const HttpsUrl& url)
{
    return fmt::format("{}:{}", url.host, url.port);
}

bool timed_out(const beast::error_code& ec, Clock::time_point deadline)
{
    return ec == beast::error::timeout || Clock::now() >= deadline;
}

// Name lookup cannot be interrupted; its time counts against the whole limit.
asio::awaitable<std::expected<asio::ip::tcp::resolver::results_type, HttpError>> resolve(const HttpsUrl& url)
{
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    const std::string host = bare_host(url.host);
    const std::string port = std::to_string(url.port);
    auto [ec, results] = co_await resolver.async_resolve(host, port, k_tuple);
    if (ec)
        co_return std::unexpected(
            failure(HttpErrorKind::unreachable, url, fmt::format("looking up {}", host), clause(ec.message())));
    co_return results;
}

HttpError handshake_failure(TlsStream& stream, const HttpsUrl& url, const beast::error_code& ec)
{
    auto step = fmt::format("TLS handshake with {}", where(url));
    if (auto refusal = certificate_refusal(stream.native_handle())) {
        auto error = failure(HttpErrorKind::certificate, url, std::move(step), refusal->detail);
        error.certificate = refusal->problem;
        return error;
    }
    return failure(HttpErrorKind::unreachable, url, std::move(step), clause(ec.message()));
}

bool is_http_error(const beast::error_code& ec)
{
    return ec.category() == http::make_error_code(http::error::need_more).category();
}

// Servers that end the body with the connection often skip TLS's closing
// message; the answer is whole all the same.
bool ended_by_close(const beast::error_code& ec, http::response_parser<http::string_body>& parser)
{
    if (ec != asio::ssl::error::stream_truncated || !parser.is_header_done() || !parser.need_eof())
        return false;
    beast::error_code eof_ec;
    parser.put_eof(eof_ec);
    return !eof_ec;
}

HttpResponse response_from(http::response<http::string_body>& message)
{
    HttpResponse response;
    response.status = message.result_int();
    for (const auto& field : message)
        response.headers.push_back({ std::string(field.name_string()), std::string(field.value()) });
    response.body = std::move(message.body());
    return response;
}

// When a step must be done by, and the limit that set that moment (for the text).
struct Deadline {
    Clock::time_point at;
    Clock::duration limit;
};

HttpError step_failure(const beast::error_code& ec, const Deadline& deadline, const HttpsUrl& url, std::string step)
{
    if (timed_out(ec, deadline.at))
        return failure(HttpErrorKind::timeout, url, std::move(step), limit_text(deadline.limit));
    return failure(HttpErrorKind::unreachable, url, std::move(step), clause(ec.message()));
}

asio::awaitable<std::expected<void, HttpError>> open_connection(
    TlsStream& stream, const asio::ip::tcp::resolver::results_type& endpoints, const HttpsUrl& url, Deadline deadline)
{
    auto& transport = stream.next_layer();
    transport.expires_at(deadline.at);
    auto [connect_ec, endpoint] = co_await transport.async_connect(endpoints, k_tuple);
    if (connect_ec)
        co_return std::unexpected(step_failure(connect_ec, deadline, url, fmt::format("connecting to {}", where(url))));

    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, k_tuple);
    if (handshake_ec && timed_out(handshake_ec, deadline.at))
        co_return std::unexpected(
            step_failure(handshake_ec, deadline, url, fmt::format("TLS handshake with {}", where(url))));
    if (handshake_ec)
        co_return std::unexpected(handshake_failure(stream, url, handshake_ec));
    co_return std::expected<void, HttpError> {};
}

// A request that could not be sent: unreachable when the connection failed, bad_request when
// what was to be sent failed (an upload's file).
HttpError sending_failure(HttpErrorKind kind, const HttpsUrl& url, std::string reason)
{
    return failure(kind, url, fmt::format("sending the request to {}", where(url)), std::move(reason));
}

using Sent = std::expected<void, HttpError>;

// Writes a request whose body is in memory.
struct WholeBody {
    http::request<http::string_body>& message;

    template <class Stream> asio::awaitable<Sent> operator()(Stream& stream, const HttpsUrl& url)
    {
        auto [ec, written] = co_await http::async_write(stream, message, k_tuple);
        if (ec)
            co_return std::unexpected(sending_failure(HttpErrorKind::unreachable, url, clause(ec.message())));
        co_return Sent {};
    }
};

// Writes the head of a request, then its multipart body with the file read in
// pieces as they go out; at most one piece is in memory at any time. The file
// is read on the blocking pool, so a slow disk holds up no other connection.
struct StreamedBody {
    http::request<http::empty_body>& message;
    std::shared_ptr<MultipartUpload> upload;
    bool file_changed = false;

    template <class Stream> asio::awaitable<Sent> operator()(Stream& stream, const HttpsUrl& url)
    {
        auto lost = [&](const beast::error_code& ec) {
            return std::unexpected(sending_failure(HttpErrorKind::unreachable, url, clause(ec.message())));
        };
        http::request_serializer<http::empty_body> serializer { message };
        auto [head_ec, head_written] = co_await http::async_write_header(stream, serializer, k_tuple);
        if (head_ec)
            co_return lost(head_ec);
        auto [parts_ec, parts_written] = co_await asio::async_write(stream, asio::buffer(upload->head), k_tuple);
        if (parts_ec)
            co_return lost(parts_ec);
        // Shared with the pool's work, which holds both until its read is done.
        auto piece = std::make_shared<std::vector<char>>(k_upload_piece);
        std::uint64_t left = upload->file.size();
        while (left > 0) {
            const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece->size()));
            auto reading = platform::run_blocking(
                [file = upload, piece, wanted] { return file->file.read(std::span(piece->data(), wanted)); });
            auto got = co_await std::move(reading);
            if (!got || *got == 0) {
                // Sending less than announced would let the server take a
                // cut-short file for a whole one.
                file_changed = true;
                co_return std::unexpected(sending_failure(HttpErrorKind::bad_request, url,
                    got ? fmt::format("{} became shorter while it was sent", upload->file.path().string())
                        : got.error().text));
            }
            auto [piece_ec, piece_written]
                = co_await asio::async_write(stream, asio::buffer(piece->data(), *got), k_tuple);
            if (piece_ec)
                co_return lost(piece_ec);
            left -= *got;
        }
        auto [tail_ec, tail_written] = co_await asio::async_write(stream, asio::buffer(upload->tail), k_tuple);
        if (tail_ec)
            co_return lost(tail_ec);
        co_return Sent {};
    }
};

// What became of the connection an exchange ran on.
struct ExchangeEnd {
    bool reusable = false; // the whole answer was read and the server keeps the connection open
    bool answered = false; // some of an answer came, so the server had the request
};

// Over TLS or plain TCP alike.
template <class Stream, class Writer>
asio::awaitable<Result> exchange_on(
    Stream& stream, Writer& writer, const HttpsUrl& url, Deadline deadline, ExchangeEnd& end, bool& going_out)
{
    beast::get_lowest_layer(stream).expires_at(deadline.at);
    going_out = true;
    auto writing = writer(stream, url);
    auto written = co_await std::move(writing);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(k_body_limit);
    parser.header_limit(k_header_limit);
    if (!written) {
        // The file failed, not the server: the server would only wait for the
        // rest of the body, so the request ends here and its connection closes.
        if (written.error().kind == HttpErrorKind::bad_request)
            co_return std::unexpected(std::move(written).error());
        if (Clock::now() >= deadline.at)
            co_return std::unexpected(sending_failure(HttpErrorKind::timeout, url, limit_text(deadline.limit)));
        // A server may answer before it has read the whole body (a refused
        // upload) and close; its answer says more than the broken pipe.
        auto [early_ec, early] = co_await http::async_read(stream, buffer, parser, k_tuple);
        end.answered = parser.got_some() || buffer.size() > 0;
        if (!early_ec || ended_by_close(early_ec, parser))
            co_return response_from(parser.get());
        co_return std::unexpected(std::move(written).error());
    }

    auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, k_tuple);
    end.answered = parser.got_some() || buffer.size() > 0;
    end.reusable = !read_ec && parser.is_done() && parser.keep_alive() && buffer.size() == 0;
    if (read_ec && !ended_by_close(read_ec, parser)) {
        auto error = step_failure(read_ec, deadline, url, fmt::format("reading the answer of {}", where(url)));
        if (error.kind != HttpErrorKind::timeout && is_http_error(read_ec))
            error.kind = HttpErrorKind::bad_answer;
        error.request_sent = true;
        co_return std::unexpected(std::move(error));
    }
    co_return response_from(parser.get());
}

// Connections are kept over TLS, for requests whose body is in memory, by a client with an
// idle limit.
bool keeps_connections(const HttpClient::Shared& shared, const HttpsUrl& url)
{
    return !url.plain && shared.limits.idle > Clock::duration::zero();
}

template <class Writer> bool keeps_connections(const HttpClient::Shared& shared, const HttpsUrl& url, const Writer&)
{
    return std::is_same_v<Writer, WholeBody> && keeps_connections(shared, url);
}

// Looks the host up, connects (with TLS unless the address is plain) and
// lets the writer send the request, then reads the answer. Where the client keeps
// connections, an idle one to the server is used first and the connection is kept
// afterwards when the server lets it stay open.
template <class Writer>
asio::awaitable<Result> exchange_with(std::shared_ptr<const HttpClient::Shared> shared, const HttpRequest& request,
    const HttpsUrl& url, Writer& writer, bool& going_out)
{
    const auto start = Clock::now();
    const auto whole_limit = request.time_limit.value_or(shared->limits.request);
    const auto connect_limit = std::min(shared->limits.connect, whole_limit);
    const Deadline whole { start + whole_limit, whole_limit };
    const Deadline connect { start + connect_limit, connect_limit };
    const auto executor = co_await asio::this_coro::executor;
    const bool keeps = keeps_connections(*shared, url, writer);
    const IdleKey key { shared->id, url.host, url.port };
    IdleConnections* idle = nullptr;

    if (keeps) {
        idle = &asio::use_service<IdleConnections>(
            asio::query(executor, asio::execution::context_as<asio::execution_context&>));
        shared->remember(*idle);
        if (auto kept = idle->take(key)) {
            ExchangeEnd end;
            auto answer = co_await exchange_on(*kept, writer, url, whole, end, going_out);
            if (answer && end.reusable) {
                kept->next_layer().expires_never();
                idle->keep(key, std::move(kept), shared->limits.idle, executor);
            }
            // A server may close an idle connection just as a request goes out on it. Only a
            // request that changes nothing is sent once more: any other may have reached it.
            const bool closed_before = !answer && !end.answered && answer.error().kind != HttpErrorKind::timeout;
            if (!closed_before || request.method != HttpMethod::get || Clock::now() >= whole.at)
                co_return answer;
        }
    }

    auto resolved = co_await resolve(url);
    const auto endpoints = SW_CO_TRY(std::move(resolved));
    if (Clock::now() >= whole.at)
        co_return std::unexpected(failure(
            HttpErrorKind::timeout, url, fmt::format("looking up {}", bare_host(url.host)), limit_text(whole_limit)));

    if (url.plain) {
        beast::tcp_stream plain(executor);
        plain.expires_at(connect.at);
        auto [connect_ec, endpoint] = co_await plain.async_connect(endpoints, k_tuple);
        if (connect_ec)
            co_return std::unexpected(
                step_failure(connect_ec, connect, url, fmt::format("connecting to {}", where(url))));
        ExchangeEnd end;
        auto answer = co_await exchange_on(plain, writer, url, whole, end, going_out);
        beast::error_code ignored;
        plain.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        co_return answer;
    }

    auto session = new_tls_session(shared->tls, url.host);
    if (!session)
        co_return std::unexpected(failure(HttpErrorKind::unreachable, url,
            fmt::format("TLS handshake with {}", where(url)), std::move(session).error().text));
    beast::tcp_stream tcp(executor);
    auto stream = std::make_unique<TlsStream>(std::move(tcp), *session);

    auto opened = co_await open_connection(*stream, endpoints, url, connect);
    SW_CO_TRY(std::move(opened));
    ExchangeEnd end;
    auto answer = co_await exchange_on(*stream, writer, url, whole, end, going_out);
    if (keeps && answer && end.reusable) {
        stream->next_layer().expires_never();
        idle->keep(key, std::move(stream), shared->limits.idle, executor);
        co_return answer;
    }

    beast::error_code ignored;
    stream->next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return answer;
}

std::expected<HttpsUrl, HttpError> url_of(const HttpRequest& request)
{
    auto url = request.allow_plain ? parse_http_or_https_url(request.url) : parse_https_url(request.url);
    if (!url)
        return std::unexpected(
            HttpError { HttpErrorKind::bad_request, "", { std::move(url).error().text }, std::nullopt });
    return std::move(*url);
}

// Runs the exchange to its end. A request whose caller was stopped ends on the aborted step
// as any failed step does, or, when the stop landed between two steps, by the next step's
// co_await throwing operation_aborted. Either way the error says it was a stop, so that it is
// not told as an unreachable server, and a request that had begun to go out counts as sent:
// the server may have all of it. (The stop is asked of the task's state: awaiting a coroutine
// of a stopped task would throw.)
template <class Writer>
asio::awaitable<Result> exchange_to_end(
    std::shared_ptr<const HttpClient::Shared> shared, const HttpRequest& request, const HttpsUrl& url, Writer& writer)
{
    bool going_out = false;
    std::optional<Result> answer;
    try {
        auto exchanging = exchange_with(std::move(shared), request, url, writer, going_out);
        answer.emplace(co_await std::move(exchanging));
    } catch (const boost::system::system_error& thrown) {
        if (thrown.code() != asio::error::operation_aborted)
            throw;
        answer.emplace(std::unexpected(failure(HttpErrorKind::unreachable, url,
            going_out ? fmt::format("waiting for the answer of {}", where(url))
                      : fmt::format("sending the request to {}", where(url)),
            "stopped")));
    }
    const auto state = co_await asio::this_coro::cancellation_state;
    if (!*answer && platform::stopped(state)) {
        answer->error().stopped = true;
        answer->error().request_sent = answer->error().request_sent || going_out;
    }
    co_return std::move(*answer);
}

asio::awaitable<Result> exchange(std::shared_ptr<const HttpClient::Shared> shared, HttpRequest request)
{
    const auto url = SW_CO_TRY(url_of(request));
    auto message = SW_CO_TRY(build_request(request, url, keeps_connections(*shared, url)));
    WholeBody writer { message };
    auto exchanging = exchange_to_end(std::move(shared), request, url, writer);
    co_return co_await std::move(exchanging);
}

asio::awaitable<Result> exchange_upload(
    std::shared_ptr<const HttpClient::Shared> shared, HttpRequest request, std::shared_ptr<MultipartUpload> upload)
{
    const auto url = SW_CO_TRY(url_of(request));
    request.content_type = upload->content_type();
    auto message = SW_CO_TRY(build_head<http::empty_body>(request, url, false));
    message.content_length(upload->length());
    StreamedBody writer { message, upload };
    auto exchanging = exchange_to_end(std::move(shared), request, url, writer);
    auto answer = co_await std::move(exchanging);
    if (!answer && writer.file_changed)
        answer.error().kind = HttpErrorKind::bad_request;
    co_return answer;
}

} // namespace

std::string HttpError::chain_text() const
{
    std::string text;
    for (const auto& cause : causes) {
        if (!text.empty())
            text += ": ";
        text += cause;
    }
    return text;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const
{
    for (const auto& header : headers) {
        if (text::equals_ignoring_ascii_case(header.name, name))
            return std::string_view(header.value);
    }
    return std::nullopt;
}

std::string_view method_name(HttpMethod method)
{
    switch (method) {
    case HttpMethod::get:
        return "GET";
    case HttpMethod::post:
        return "POST";
    case HttpMethod::put:
        return "PUT";
    case HttpMethod::delete_:
        return "DELETE";
    }
    return "GET";
}

asio::awaitable<Result> HttpClient::send(HttpRequest request) const
{
    return exchange(m_shared, std::move(request));
}

asio::awaitable<Result> HttpClient::send_upload(HttpRequest request, std::shared_ptr<MultipartUpload> upload) const
{
    return exchange_upload(m_shared, std::move(request), std::move(upload));
}

asio::awaitable<Result> HttpClient::get(std::string url, std::vector<HttpHeader> headers) const
{
    HttpRequest request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    return exchange(m_shared, std::move(request));
}

const HttpLimits& HttpClient::limits() const
{
    return m_shared->limits;
}

std::expected<HttpClient, ProviderError> new_http_client(TlsConfig tls, HttpLimits limits)
{
    if (limits.connect <= Clock::duration::zero() || limits.request <= Clock::duration::zero())
        return std::unexpected(ProviderError::invalid("the time limits of an HTTP client must be longer than zero"));
    if (limits.idle < Clock::duration::zero())
        return std::unexpected(ProviderError::invalid("the idle limit of an HTTP client must not be below zero"));
    return HttpClient(std::make_shared<const HttpClient::Shared>(std::move(tls), limits));
}

} // namespace stallwick::proxmox
