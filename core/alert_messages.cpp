#include "core/alert_messages.hpp"

#include "core/blocking.hpp"
#include "core/secrets.hpp"
#include "metrics/time_text.hpp"
#include "provider-api/try.hpp"
#include "proxmox/http_client.hpp"
#include "proxmox/tls.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <tuple>

namespace stallwick::core {

namespace {

using metrics::AlertEvent;
using nlohmann::json;

constexpr std::chrono::seconds k_send_limit { 20 };

std::string_view first_line_word(AlertEvent::What what)
{
    switch (what) {
    case AlertEvent::What::raised:
        return "New alert";
    case AlertEvent::What::worse:
        return "Now critical";
    case AlertEvent::What::resolved:
        return "Over";
    }
    return "New alert";
}

std::string_view severity_word(metrics::Severity severity)
{
    return severity == metrics::Severity::critical ? "critical" : "warning";
}

json optional_time(const std::optional<std::int64_t>& time)
{
    if (!time)
        return nullptr;
    return *time;
}

std::int64_t now_seconds()
{
    return static_cast<std::int64_t>(metrics::now_unix());
}

// Failure texts come from servers and libraries; they end up in notes and
// in mails of later reports, so they keep to one line.
std::string one_line(std::string_view text)
{
    return header_safe_text(text);
}

// ---- SMTP through libcurl ------------------------------------------------

void init_curl_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Upload {
    std::string text;
    std::size_t sent = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* argument)
{
    auto& upload = *static_cast<Upload*>(argument);
    const std::size_t room = size * count;
    const std::size_t left = upload.text.size() - upload.sent;
    const std::size_t n = std::min(room, left);
    std::memcpy(buffer, upload.text.data() + upload.sent, n);
    upload.sent += n;
    return n;
}

// The system's trusted authorities, found as OpenSSL finds them (SSL_CERT_FILE
// and SSL_CERT_DIR included), the same as the HTTPS client's.
CURLcode use_system_roots(CURL*, void* context, void*)
{
    if (SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(context)) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

struct SmtpJob {
    std::string server; // trimmed
    std::uint16_t port = 0;
    std::string security;
    std::string user; // trimmed; empty: no sign-in
    std::optional<std::string> password;
    std::string from;
    std::vector<std::string> to;
    std::string message;
    std::chrono::steady_clock::time_point deadline;
};

// A mail server that fails or does not answer is reported as a fault of the
// sending settings, which is where a person looks to fix it.
CoreError not_taken(const std::string& server, std::string_view reason)
{
    return CoreError::config(
        fmt::format("the mail server {} did not take the message: {}", one_line(server), one_line(reason)));
}

CoreError no_answer_in_time(const std::string& server)
{
    return CoreError::config(fmt::format("the mail server {} did not answer in time", one_line(server)));
}

std::expected<std::string, CoreError> smtp_url(const SmtpJob& job, const std::string& hello)
{
    std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
    if (!url)
        return std::unexpected(not_taken(job.server, "out of memory"));
    // A bare IPv6 address goes into the URL in brackets.
    const bool bare_ipv6 = job.server.find(':') != std::string::npos && !job.server.starts_with('[');
    const std::string host = bare_ipv6 ? "[" + job.server + "]" : job.server;
    const std::string port = std::to_string(job.port);
    // The URL's path is the name given in EHLO.
    const std::string path = "/" + hello;
    const char* scheme = job.security == "tls" ? "smtps" : "smtp";
    for (auto [part, value, flags] : { std::tuple { CURLUPART_SCHEME, scheme, 0u },
             std::tuple { CURLUPART_HOST, host.c_str(), 0u }, std::tuple { CURLUPART_PORT, port.c_str(), 0u },
             std::tuple { CURLUPART_PATH, path.c_str(), static_cast<unsigned>(CURLU_URLENCODE) } }) {
        if (CURLUcode code = curl_url_set(url.get(), part, value, flags); code != CURLUE_OK)
            return std::unexpected(not_taken(job.server, curl_url_strerror(code)));
    }
    char* text = nullptr;
    if (CURLUcode code = curl_url_get(url.get(), CURLUPART_URL, &text, 0); code != CURLUE_OK)
        return std::unexpected(not_taken(job.server, curl_url_strerror(code)));
    std::string out(text);
    curl_free(text);
    return out;
}

// OpenSSL keeps state per thread (its error queue, its random generators)
// that it frees only when told or when the thread ends; the blocking pool's
// threads outlive OpenSSL's own clean-up at exit, so each transfer frees its
// share when it is done.
struct OpenSslThreadRelease {
    OpenSslThreadRelease() = default;
    OpenSslThreadRelease(const OpenSslThreadRelease&) = delete;
    OpenSslThreadRelease& operator=(const OpenSslThreadRelease&) = delete;
    ~OpenSslThreadRelease() { OPENSSL_thread_stop(); }
};

std::expected<void, CoreError> run_smtp(SmtpJob job)
{
    const OpenSslThreadRelease release; // declared first: runs after the transfer is cleaned up
    init_curl_once();
    const std::string hello = hello_name(job.server, job.port);
    const std::string url = SW_TRY(smtp_url(job, hello));

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return std::unexpected(not_taken(job.server, "the mail client could not be started"));
    std::unique_ptr<curl_slist, CurlDeleter> recipients;
    for (const auto& address : job.to) {
        curl_slist* longer = curl_slist_append(recipients.get(), ("<" + address + ">").c_str());
        if (longer == nullptr)
            return std::unexpected(not_taken(job.server, "out of memory"));
        (void)recipients.release();
        recipients.reset(longer);
    }
    const std::string from = "<" + job.from + ">";
    Upload upload { std::move(job.message), 0 };
    char error_text[CURL_ERROR_SIZE] = {};

    const auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(job.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return std::unexpected(no_answer_in_time(job.server));

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_USE_SSL,
        job.security == "none" ? static_cast<long>(CURLUSESSL_NONE) : static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_system_roots);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(k_send_limit.count()));
    if (!job.user.empty()) {
        curl_easy_setopt(h, CURLOPT_USERNAME, job.user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, job.password ? job.password->c_str() : "");
    }
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.text.size()));

    const CURLcode code = curl_easy_perform(h);
    if (code == CURLE_OK)
        return {};
    if (code == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected(no_answer_in_time(job.server));
    const std::string_view reason = error_text[0] != '\0' ? std::string_view(error_text) : curl_easy_strerror(code);
    return std::unexpected(not_taken(job.server, reason));
}

std::string random_message_id(std::string_view from_address)
{
    std::random_device device;
    std::uniform_int_distribution<std::uint64_t> any;
    std::string_view domain = from_address.substr(from_address.rfind('@') + 1);
    return fmt::format("{:016x}.{:016x}@{}", any(device), any(device), domain);
}

// The reason phrase registered for an HTTP status, or none.
std::optional<std::string_view> status_reason(unsigned status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        return std::nullopt;
    }
}

// ---- Host names ------------------------------------------------------------

bool is_host_name(std::string_view name)
{
    if (name.empty() || name.size() > 253 || name.find('.') == std::string_view::npos || name.ends_with('.')
        || name.starts_with('.'))
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return name.find("..") == std::string_view::npos;
}

std::optional<std::string> local_address_towards(std::string_view server, std::uint16_t port)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string host(server);
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0)
        return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> results(found, &freeaddrinfo);
    for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        sockaddr_in any {};
        any.sin_family = AF_INET;
        sockaddr_in local {};
        socklen_t size = sizeof local;
        bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0
            && ::connect(fd, at->ai_addr, at->ai_addrlen) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0;
        ::close(fd);
        if (!ok)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr)
            return fmt::format("[{}]", text);
    }
    return std::nullopt;
}

} // namespace

std::string alert_subject(const AlertEvent& event)
{
    const metrics::Alert& alert = event.alert;
    if (event.what == AlertEvent::What::resolved)
        return fmt::format("Stallwick: Over: {} on {} ({})", alert.label, alert.connection, alert.text);
    return fmt::format(
        "Stallwick {}: {} on {}: {}", severity_word(alert.severity), alert.label, alert.connection, alert.text);
}

std::string alert_body(const AlertEvent& event)
{
    const metrics::Alert& alert = event.alert;
    return fmt::format("{}\r\n\r\nConnection: {}\r\nAbout: {}\r\nSeverity: {}\r\nWhat: {}\r\n\r\n"
                       "Sent by Stallwick on this computer. To stop these, open Alerts, Sending.\r\n",
        first_line_word(event.what), alert.connection, alert.label, severity_word(alert.severity), alert.text);
}

json alert_json(const metrics::Alert& alert)
{
    json out = json::object();
    out["id"] = alert.id;
    out["connection"] = alert.connection;
    out["resource"] = alert.resource;
    out["label"] = alert.label;
    out["rule"] = alert.rule;
    out["severity"] = severity_word(alert.severity);
    out["text"] = alert.text;
    out["raised"] = alert.raised;
    out["resolved"] = optional_time(alert.resolved);
    out["acknowledged"] = optional_time(alert.acknowledged);
    return out;
}

json webhook_body(const AlertEvent& event)
{
    json out = json::object();
    out["text"] = alert_subject(event);
    out["what"] = metrics::to_text(event.what);
    out["alert"] = alert_json(event.alert);
    return out;
}

AlertEvent test_event(std::int64_t now)
{
    AlertEvent event;
    event.what = AlertEvent::What::raised;
    event.alert.id = 0;
    event.alert.connection = "test";
    event.alert.resource = "connection";
    event.alert.label = "a test";
    event.alert.rule = "test";
    event.alert.severity = metrics::Severity::warning;
    event.alert.text = "This is a test from Stallwick; nothing is wrong.";
    event.alert.raised = now;
    return event;
}

std::string hello_name(std::string_view server, std::uint16_t port)
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && is_host_name(name))
        return name;
    if (auto address = local_address_towards(server, port))
        return *address;
    return "[127.0.0.1]";
}

boost::asio::awaitable<std::expected<void, CoreError>> send_alert_email(
    std::optional<std::string> password, Email email, std::string subject, std::string body)
{
    const auto deadline = std::chrono::steady_clock::now() + k_send_limit;
    const Mailbox from = SW_CO_TRY(parse_mailbox(email.from));
    const std::vector<Mailbox> to = SW_CO_TRY(parse_recipients(email.to));

    MailMessage message;
    message.from = from;
    message.to = to;
    message.subject = std::move(subject);
    message.body = std::move(body);
    message.date = now_seconds();
    message.message_id = random_message_id(from.address);

    SmtpJob job;
    job.server = std::string(trim_unicode_space(email.server));
    job.port = email.port;
    job.security = email.security;
    job.user = std::string(trim_unicode_space(email.user));
    if (!job.user.empty() && !password)
        co_return std::unexpected(CoreError::config(std::string(k_missing_mail_password)));
    job.password = std::move(password);
    job.from = from.address;
    for (const auto& mailbox : to)
        job.to.push_back(mailbox.address);
    job.message = mail_message_text(message);
    job.deadline = deadline;

    auto transfer = [job = std::move(job)]() mutable { return run_smtp(std::move(job)); };
    auto sent = co_await run_blocking(std::move(transfer));
    co_return sent;
}

boost::asio::awaitable<std::expected<void, CoreError>> send_alert_webhook(std::string url, json body)
{
    auto tls = proxmox::tls_config_for(std::nullopt);
    if (!tls)
        co_return std::unexpected(CoreError::config(std::move(tls).error()));
    auto client = proxmox::new_http_client(std::move(*tls), { .connect = k_send_limit, .request = k_send_limit });
    if (!client)
        co_return std::unexpected(CoreError::config(std::move(client).error()));

    proxmox::HttpRequest request;
    request.method = proxmox::HttpMethod::post;
    request.url = std::string(trim_unicode_space(url));
    // The sending settings take http:// addresses too; such a post goes without TLS.
    request.allow_plain = true;
    request.content_type = "application/json";
    // Texts from servers may hold bytes that are not UTF-8; they go out as U+FFFD.
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    auto posting = client->send(std::move(request));
    auto answer = co_await std::move(posting);
    if (!answer) {
        const auto& causes = answer.error().causes;
        const std::string innermost = causes.empty() ? answer.error().chain_text() : causes.back();
        co_return std::unexpected(CoreError::config("the web address did not take the alert: " + one_line(innermost)));
    }
    const unsigned status = answer->status;
    if (status >= 200 && status <= 299)
        co_return std::expected<void, CoreError> {};
    const std::string_view reason = status_reason(status).value_or("<unknown status code>");
    co_return std::unexpected(CoreError::config(fmt::format("the web address answered {} {}", status, reason)));
}

std::optional<std::string> mail_password(const Email& email, SecretStore& secrets)
{
    if (trim_unicode_space(email.user).empty())
        return std::nullopt;
    auto secret = secrets.read_secret(k_mail_password_key);
    if (!secret)
        return std::nullopt;
    return *secret;
}

boost::asio::awaitable<std::expected<std::string, CoreError>> send_test_alert(Sending sending, SecretStore& secrets)
{
    SW_CO_TRY(validate_sending(sending));
    const AlertEvent event = test_event(now_seconds());
    std::vector<std::string> notes;
    if (sending.email.on) {
        auto read_password = [&] { return mail_password(sending.email, secrets); };
        auto password = co_await run_blocking(read_password);
        auto subject = alert_subject(event);
        auto body = alert_body(event);
        auto sending_mail = send_alert_email(std::move(password), sending.email, std::move(subject), std::move(body));
        auto sent = co_await std::move(sending_mail);
        SW_CO_TRY(std::move(sent));
        notes.push_back("an email to " + std::string(trim_unicode_space(sending.email.to)));
    }
    if (sending.webhook.on) {
        auto post = webhook_body(event);
        auto posting = send_alert_webhook(sending.webhook.url, std::move(post));
        auto sent = co_await std::move(posting);
        SW_CO_TRY(std::move(sent));
        notes.emplace_back("a message to the web address");
    }
    if (notes.empty())
        co_return std::unexpected(CoreError::config(std::string(k_nothing_switched_on)));
    std::string text = "Sent ";
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (i > 0)
            text += " and ";
        text += notes[i];
    }
    co_return text + ".";
}

boost::asio::awaitable<SendReport> notify_alert(
    std::vector<AlertEvent> events, std::string connection, SharedStore store, SecretStore& secrets)
{
    SendReport report;
    auto read_sending = [&store] { return load_sending(*store); };
    const Sending sending = co_await run_blocking(read_sending);
    const std::int64_t now = now_seconds();
    report.quiet = is_quiet(sending, connection, now);
    report.events = std::move(events);
    if (report.events.empty() || (!sending.email.on && !sending.webhook.on))
        co_return report;

    std::optional<std::string> password;
    if (sending.email.on) {
        auto read_password = [&] { return mail_password(sending.email, secrets); };
        password = co_await run_blocking(read_password);
    }

    std::vector<std::string> notes;
    for (const AlertEvent& event : report.events) {
        if (is_quiet(sending, event.alert.connection, now))
            continue;
        if (sending.email.on) {
            auto subject = alert_subject(event);
            auto body = alert_body(event);
            auto sending_mail = send_alert_email(password, sending.email, std::move(subject), std::move(body));
            auto sent = co_await std::move(sending_mail);
            if (!sent)
                notes.push_back("Alert not sent by email: " + sent.error().display_text());
        }
        if (sending.webhook.on) {
            auto post = webhook_body(event);
            auto posting = send_alert_webhook(sending.webhook.url, std::move(post));
            auto sent = co_await std::move(posting);
            if (!sent)
                notes.push_back("Alert not sent to the web address: " + sent.error().display_text());
        }
    }
    for (auto& note : notes) {
        if (report.not_sent.empty() || report.not_sent.back() != note)
            report.not_sent.push_back(std::move(note));
    }
    co_return report;
}

} // namespace stallwick::core
