/*
 * Turns one API call into an HTTP request, sends it through a RequestSender and reduces the
 * outcome to JSON data or a ProviderError. send_request and send_reading meet in
 * send_reading_with, which gets a ticket from usable_ticket when a password is used, then lets
 * send_with build the headers, send, and pass the answer to an AnswerReader. send_once and
 * upload_file bypass that path and sign with whatever ticket is cached. The methods are const, so
 * the ticket, the last sign-in failure and the attempt counter are mutable members shared by
 * concurrent calls, and m_ticket_lock stays held across the whole sign-in exchange.
 */
#include "proxmox/proxmox_client.hpp"

#include "platform/blocking.hpp"
#include "provider-api/try.hpp"
#include "proxmox/api_answer.hpp"
#include "proxmox/api_url.hpp"
#include "proxmox/connect_error.hpp"
#include "proxmox/upload.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace stallwick::proxmox {

using provider::ProviderError;

namespace {

constexpr std::string_view k_form_type = "application/x-www-form-urlencoded";
constexpr std::string_view k_second_step_text
    = "the server wants a second sign-in step, which Stallwick does not do yet; use an API token";

// Adapts the concrete HttpClient to the RequestSender interface, so ProxmoxClient holds one
// pointer type whichever sender it was given.
class HttpSender final : public RequestSender {
public:
    explicit HttpSender(HttpClient client)
        : m_client(std::move(client))
    {
    }
    boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const override
    {
        return m_client.send(std::move(request));
    }
    boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send_upload(
        HttpRequest request, std::shared_ptr<MultipartUpload> upload) const override
    {
        return m_client.send_upload(std::move(request), std::move(upload));
    }

private:
    HttpClient m_client;
};

// Cuts at the first '='; without one, find gives npos and substr returns the whole text. The view
// points into the caller's string and must not outlive it.
std::string_view token_id_of(std::string_view token)
{
    return token.substr(0, token.find('='));
}

// Splits at the same first '=' as token_id_of, so a later '=' stays in the secret: "id=a=b" gives
// "a=b".
std::string_view token_secret_of(std::string_view token)
{
    const auto equals = token.find('=');
    return equals == std::string_view::npos ? std::string_view {} : token.substr(equals + 1);
}

void replace_all(std::string& text, std::string_view secret)
{
    // An empty needle is found at every position, so without this return the loop would insert
    // stars without end.
    if (secret.empty())
        return;
    // The search resumes 3 bytes on, just past the "***" written. Starting at the same place would
    // match again for ever if the secret were itself "*".
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
}

} // namespace

// The default for senders that override only send. It sends nothing and reports the refusal as an
// ordinary HttpError, which upload_file handles like any other failed sending.
boost::asio::awaitable<std::expected<HttpResponse, HttpError>> RequestSender::send_upload(
    HttpRequest, std::shared_ptr<MultipartUpload>) const
{
    co_return std::unexpected(
        HttpError { HttpErrorKind::bad_request, "", { "this sender does not stream uploads" }, std::nullopt });
}

ProxmoxClient::ProxmoxClient(std::string host, std::uint16_t port, std::string base_url, Credentials credentials,
    ApiFlavour flavour, std::shared_ptr<const RequestSender> sender)
    : m_host(std::move(host))
    , m_port(port)
    , m_base_url(std::move(base_url))
    , m_credentials(std::move(credentials))
    , m_flavour(flavour)
    , m_sender(std::move(sender))
{
}

std::expected<std::shared_ptr<ProxmoxClient>, ProviderError> ProxmoxClient::create(std::string_view host,
    std::uint16_t port, Credentials credentials, const std::optional<Fingerprint>& pin, ApiFlavour flavour,
    HttpLimits limits)
{
    // The result is dropped: with_sender builds the address again. Checking here makes a bad host
    // or port fail before any TLS settings or HTTP client are made.
    SW_TRY(api_base_url(host, port));
    auto tls = tls_config_for(pin);
    if (!tls)
        return std::unexpected(ProviderError::untrusted(std::move(tls).error().text));
    auto http = new_http_client(*tls, limits);
    if (!http)
        return std::unexpected(ProviderError::unreachable(std::move(http).error().text));
    auto client = SW_TRY(
        with_sender(host, port, std::move(credentials), flavour, std::make_shared<HttpSender>(std::move(*http))));
    // Moved only now, because new_http_client above still needed the settings. The console thus
    // gets the very settings the HTTP client was built from.
    client->m_console_tls = std::move(*tls);
    return client;
}

std::expected<std::shared_ptr<ProxmoxClient>, ProviderError> ProxmoxClient::with_sender(std::string_view host,
    std::uint16_t port, Credentials credentials, ApiFlavour flavour, std::shared_ptr<const RequestSender> sender)
{
    std::string base_url = SW_TRY(api_base_url(host, port));
    if (const auto* token = std::get_if<ApiToken>(&credentials))
        SW_TRY(check_api_token(token->text));
    // The constructor is private, so std::make_shared could not call it; plain new inside this
    // static member can.
    return std::shared_ptr<ProxmoxClient>(new ProxmoxClient(
        std::string(host), port, std::move(base_url), std::move(credentials), flavour, std::move(sender)));
}

std::string ProxmoxClient::token_header_value() const
{
    const auto* token = std::get_if<ApiToken>(&m_credentials);
    if (token == nullptr)
        return {};
    const bool is_ve = m_flavour == ApiFlavour::proxmox_ve;
    // The two flavours differ in the prefix and in the separator between id and secret. The stored
    // text "user@realm!name=secret" passes unchanged behind "PVEAPIToken=", but for the Backup
    // Server becomes "PBSAPIToken=user@realm!name:secret".
    return fmt::format("{}={}{}{}", is_ve ? "PVEAPIToken" : "PBSAPIToken", token_id_of(token->text), is_ve ? '=' : ':',
        token_secret_of(token->text));
}

std::string ProxmoxClient::login_name() const
{
    if (const auto* token = std::get_if<ApiToken>(&m_credentials))
        return std::string(token_id_of(token->text));
    return std::get<Password>(m_credentials).user;
}

// Waits for a sign-in that is under way, then returns a copy, so the caller's ticket stays intact
// when m_ticket is replaced after the guard is released. Empty if no sign-in has succeeded yet.
boost::asio::awaitable<std::optional<SignInTicket>> ProxmoxClient::cached_ticket() const
{
    auto locking = m_ticket_lock.lock();
    const auto guard = co_await std::move(locking);
    co_return m_ticket;
}

std::vector<HttpHeader> ProxmoxClient::sign_in_headers(
    HttpMethod method, const std::optional<SignInTicket>& ticket) const
{
    if (std::holds_alternative<ApiToken>(m_credentials))
        return { { "Authorization", token_header_value() } };
    // A password client without a ticket sends no sign-in headers at all; the server then decides
    // what to answer.
    if (!ticket)
        return {};
    const std::string_view cookie = m_flavour == ApiFlavour::proxmox_ve ? "PVEAuthCookie" : "PBSAuthCookie";
    std::vector<HttpHeader> headers { { "Cookie", fmt::format("{}={}", cookie, encode_component(ticket->ticket)) } };
    // The server asks for the CSRF token only on calls that change something, so POST, PUT and
    // DELETE carry it beside the cookie and GET does not.
    if (method != HttpMethod::get)
        headers.push_back({ "CSRFPreventionToken", ticket->csrf_token });
    return headers;
}

ProviderError ProxmoxClient::without_secret(ProviderError error) const
{
    // A server that echoes the sign-in form gives the password back encoded.
    const std::string_view secret = std::holds_alternative<ApiToken>(m_credentials)
        ? token_secret_of(std::get<ApiToken>(m_credentials).text)
        : std::string_view(std::get<Password>(m_credentials).password);
    replace_all(error.text, secret);
    replace_all(error.text, encode_component(secret));
    return error;
}

// Every parameter is taken by value because the coroutine may still be suspended after the
// caller's own objects have changed; send_reading_with relies on this to keep its copies for a
// second sending.
boost::asio::awaitable<std::expected<void, ProviderError>> ProxmoxClient::send_with(HttpMethod method, std::string path,
    std::vector<FormField> form, std::optional<SignInTicket> ticket, AnswerReader read) const
{
    HttpRequest request;
    request.method = method;
    request.url = m_base_url + path;
    request.headers = sign_in_headers(method, ticket);
    // Only PUT and POST have a body here, so form fields given with GET or DELETE are silently
    // dropped. A caller must put those into the path.
    if (method == HttpMethod::put || method == HttpMethod::post) {
        request.content_type = std::string(k_form_type);
        request.body = encode_form(form);
    }
    auto sending = m_sender->send(std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer)
        co_return std::unexpected(unanswered(method, answer.error()));
    auto done = read(*answer);
    // The reader sees the raw answer and may quote it in its error, so the secret is hidden here,
    // once for all readers.
    if (!done)
        co_return std::unexpected(without_secret(std::move(done).error()));
    co_return std::expected<void, ProviderError> {};
}

ProviderError ProxmoxClient::unanswered(HttpMethod method, const HttpError& error) const
{
    // Only a request that both changes something and left completely leaves the outcome open. A
    // GET is never counted, and neither is a POST that failed while connecting, since request_sent
    // is then false.
    const bool change_sent = method != HttpMethod::get && error.request_sent;
    if (error.stopped) {
        return ProviderError::stopped(
            error.request_sent ? "waiting for the server's answer" : "the server was asked", change_sent);
    }
    auto failure = without_secret(connect_error_text(error));
    // A change that went out whole and got no answer may have been made.
    if (change_sent)
        failure.maybe_made();
    return failure;
}

namespace {

// Keeps the "data" value of the answer in `data`.
AnswerReader document_reader(nlohmann::json& data)
{
    // Captures `data` by reference, so the caller's variable must live until the sending has been
    // awaited; send_once and send_request keep it in their own coroutine frames. A second call
    // overwrites what the first one stored.
    return [&data](const HttpResponse& answer) -> std::expected<void, ProviderError> {
        auto read = read_answer(answer);
        if (!read)
            return std::unexpected(std::move(read).error());
        data = std::move(*read);
        return {};
    };
}

} // namespace

// Never signs in and never renews: a 401 goes straight back to the caller as an error.
boost::asio::awaitable<ApiResult> ProxmoxClient::send_once(
    HttpMethod method, std::string path, std::vector<FormField> form) const
{
    std::optional<SignInTicket> ticket;
    if (std::holds_alternative<Password>(m_credentials)) {
        auto reading = cached_ticket();
        ticket = co_await std::move(reading);
    }
    nlohmann::json data;
    auto sending = send_with(method, std::move(path), std::move(form), std::move(ticket), document_reader(data));
    auto sent = co_await std::move(sending);
    SW_CO_TRY(std::move(sent));
    co_return std::move(data);
}

boost::asio::awaitable<std::expected<void, ProviderError>> ProxmoxClient::sign_in_locked() const
{
    const auto* password = std::get_if<Password>(&m_credentials);
    if (password == nullptr)
        co_return std::expected<void, ProviderError> {};
    // Counted before the request goes out, so that callers queued on the lock can tell an attempt
    // was made whatever its outcome.
    ++m_sign_in_attempts;
    HttpRequest request;
    request.method = HttpMethod::post;
    request.url = m_base_url + "/access/ticket";
    request.content_type = std::string(k_form_type);
    const std::vector<FormField> fields { { "username", password->user }, { "password", password->password } };
    request.body = encode_form(fields);
    auto sending = m_sender->send(std::move(request));
    auto answer = co_await std::move(sending);
    // Stores a copy of the error for callers waiting in usable_ticket, then returns it. Each error
    // passed in that may quote the server or the connection has been through without_secret first.
    auto failed = [this](ProviderError error) {
        m_last_sign_in_failure = error;
        return std::unexpected(std::move(error));
    };
    // A stopped sign-in says nothing of the password: it is not kept for the next one.
    if (!answer && answer.error().stopped)
        co_return std::unexpected(ProviderError::stopped("signing in to the server", false));
    if (!answer)
        co_return failed(without_secret(connect_error_text(answer.error())));
    // Tested ahead of read_answer so that a refused password gets a plain text instead of the
    // general one for a 401.
    if (answer->status == 401)
        co_return failed(ProviderError::auth("wrong user name or password"));
    auto data = read_answer(*answer);
    if (!data)
        co_return failed(without_secret(std::move(data).error()));
    const auto ticket = data->find("ticket");
    const auto csrf = data->find("CSRFPreventionToken");
    // nlohmann's find returns end() on a value that is not an object, so the two lookups above are
    // harmless for any JSON. An answer that succeeds but lacks either text is taken as a request
    // for a second step, and m_ticket is left as it was.
    if (!data->is_object() || ticket == data->end() || csrf == data->end() || !ticket->is_string()
        || !csrf->is_string())
        co_return failed(ProviderError::auth(std::string(k_second_step_text)));
    m_ticket = SignInTicket { ticket->get<std::string>(), csrf->get<std::string>() };
    m_last_sign_in_failure.reset();
    co_return std::expected<void, ProviderError> {};
}

// Signs in even when a ticket is cached, unlike usable_ticket.
boost::asio::awaitable<std::expected<void, ProviderError>> ProxmoxClient::sign_in() const
{
    auto locking = m_ticket_lock.lock();
    const auto guard = co_await std::move(locking);
    auto signing_in = sign_in_locked();
    co_return co_await std::move(signing_in);
}

boost::asio::awaitable<std::expected<SignInTicket, ProviderError>> ProxmoxClient::usable_ticket(
    std::optional<SignInTicket> refused) const
{
    // Must be read before waiting for the lock, and is atomic for that reason. If it was 4 and
    // another caller fails meanwhile, this one finds 5 and takes over that failure; a caller
    // arriving later reads 5 both times and tries afresh.
    const std::uint64_t attempts_before = m_sign_in_attempts.load();
    auto locking = m_ticket_lock.lock();
    const auto guard = co_await std::move(locking);
    // If two requests are refused with ticket A, the first to get the lock still finds A and signs
    // in for B; the second then finds B, which differs from A, and uses it. With `refused` empty
    // any cached ticket passes.
    if (m_ticket && m_ticket != refused)
        co_return *m_ticket;
    // Someone signed in while this one waited, and failed: the same password
    // would fail again.
    if (m_sign_in_attempts.load() != attempts_before && m_last_sign_in_failure)
        co_return std::unexpected(*m_last_sign_in_failure);
    auto signing_in = sign_in_locked();
    auto signed_in = co_await std::move(signing_in);
    SW_CO_TRY(std::move(signed_in));
    // Filled by the successful sign-in above. That holds for passwords only: sign_in_locked
    // succeeds for a token without setting a ticket, so token clients must not come here.
    co_return *m_ticket;
}

boost::asio::awaitable<ApiResult> ProxmoxClient::send_request(
    HttpMethod method, std::string path, std::vector<FormField> form) const
{
    nlohmann::json data;
    auto sending = send_reading_with(method, std::move(path), std::move(form), document_reader(data));
    auto sent = co_await std::move(sending);
    SW_CO_TRY(std::move(sent));
    co_return std::move(data);
}

boost::asio::awaitable<std::expected<void, ProviderError>> ProxmoxClient::send_reading(
    HttpMethod method, std::string path, AnswerReader read) const
{
    auto sending = send_reading_with(method, std::move(path), {}, std::move(read));
    co_return co_await std::move(sending);
}

boost::asio::awaitable<std::expected<void, ProviderError>> ProxmoxClient::send_reading_with(
    HttpMethod method, std::string path, std::vector<FormField> form, AnswerReader read) const
{
    // Each call is made in a statement of its own and awaited in the next, so
    // no argument object lives inside a co_await expression.
    if (std::holds_alternative<ApiToken>(m_credentials)) {
        auto only = send_with(method, std::move(path), std::move(form), std::nullopt, std::move(read));
        co_return co_await std::move(only);
    }
    auto getting = usable_ticket(std::nullopt);
    auto got = co_await std::move(getting);
    auto ticket = SW_CO_TRY(std::move(got));
    // Path, form, ticket and reader are copied, not moved, as all four may be needed again below:
    // the ticket as the refused one, the rest for the second sending.
    auto sending = send_with(method, path, form, ticket, read);
    auto first = co_await std::move(sending);
    if (first || first.error().kind != provider::ProviderErrorKind::auth)
        co_return first;
    // Only a 401 gives kind auth here: this ticket was refused.
    auto renewing = usable_ticket(std::move(ticket));
    auto renewed = co_await std::move(renewing);
    auto fresh = SW_CO_TRY(std::move(renewed));
    auto second = send_with(method, std::move(path), std::move(form), std::move(fresh), std::move(read));
    // The second result is final, even if it is another 401, so a server that refuses every ticket
    // cannot cause a loop.
    co_return co_await std::move(second);
}

boost::asio::awaitable<ApiResult> ProxmoxClient::upload_file(std::string path, std::filesystem::path file,
    std::string file_name, std::vector<FormField> fields, std::chrono::steady_clock::duration time_limit) const
{
    // A fresh ticket for a long transfer.
    auto signing_in = sign_in();
    auto signed_in = co_await std::move(signing_in);
    SW_CO_TRY(std::move(signed_in));
    // Opening the file may wait on its disk too.
    auto laying_out = platform::run_blocking([&] { return multipart_upload(fields, file, file_name); });
    auto laid_out = co_await std::move(laying_out);
    auto upload = SW_CO_TRY(std::move(laid_out));

    std::optional<SignInTicket> ticket;
    if (std::holds_alternative<Password>(m_credentials)) {
        // Read only after the file is laid out, so a ticket that another call renewed in the
        // meantime is the one used.
        auto reading = cached_ticket();
        ticket = co_await std::move(reading);
    }
    HttpRequest request;
    request.method = HttpMethod::post;
    request.url = m_base_url + path;
    request.headers = sign_in_headers(HttpMethod::post, ticket);
    request.time_limit = time_limit;
    auto sending = m_sender->send_upload(std::move(request), std::make_shared<MultipartUpload>(std::move(upload)));
    auto answer = co_await std::move(sending);
    // An upload counts as a change: if it went out whole and no answer came, the error says it may
    // have been made.
    if (!answer)
        co_return std::unexpected(unanswered(HttpMethod::post, answer.error()));
    auto data = read_answer(*answer);
    if (!data)
        co_return std::unexpected(without_secret(std::move(data).error()));
    co_return std::move(*data);
}

} // namespace stallwick::proxmox
