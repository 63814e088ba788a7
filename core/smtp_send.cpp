/*
 * Sends one mail over SMTP with libcurl, which is loaded on first use through a table of function
 * pointers. send_alert_email checks the addresses and the password, builds the message and packs
 * it with the settings into an SmtpJob, which run_blocking hands to run_smtp. There load_curl must
 * succeed before anything touches curl_api(); then the URL and options are set, and curl's result
 * code becomes success or a config error. A stop token can end the transfer midway. mail_password
 * reads the stored password and keeps "no sign-in" apart from a failed read.
 */
#include "core/smtp_send.hpp"

#include "core/blocking.hpp"
#include "core/mail_text.hpp"
#include "core/secrets.hpp"
#include "metrics/time_text.hpp"
#include "platform/shared_library.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <tuple>

namespace stallwick::core {

namespace {

// The time for one mail, counted from the start of send_alert_email, so waiting for a pool thread
// and loading the library use it up too.
constexpr std::chrono::seconds k_send_limit { 20 };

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

// libcurl is opened when the first mail is sent: only mail needs it, and it brings in some
// thirty libraries that every run would otherwise load at start. Its TLS context belongs to
// the OpenSSL it brings in, which is not the program's where OpenSSL is linked into it, so
// the one OpenSSL function called on that context is taken from curl's library too.
#define SW_CURL_FUNCTIONS(X)                                                                                           \
    X(curl_global_init)                                                                                                \
    X(curl_easy_init)                                                                                                  \
    X(curl_easy_cleanup)                                                                                               \
    X(curl_url)                                                                                                        \
    X(curl_url_cleanup)                                                                                                \
    X(curl_url_set)                                                                                                    \
    X(curl_url_get)                                                                                                    \
    X(curl_url_strerror)                                                                                               \
    X(curl_free)                                                                                                       \
    X(curl_slist_append)                                                                                               \
    X(curl_slist_free_all)                                                                                             \
    X(curl_easy_setopt)                                                                                                \
    X(curl_easy_perform)                                                                                               \
    X(curl_easy_strerror)                                                                                              \
    X(SSL_CTX_set_default_verify_paths)

// Each listed name becomes a pointer member with the type of the function declared in the headers,
// so calls through the table are checked against the real signatures. decltype does not evaluate
// its operand, so this needs nothing from libcurl at link time.
struct CurlApi {
// The leading :: is needed because the member has the same name as the function whose type it
// takes.
#define SW_CURL_FIELD(name)                                                                                            \
    decltype(&::name) name = nullptr; // NOLINT(bugprone-macro-parentheses): a name, not an expression
    SW_CURL_FUNCTIONS(SW_CURL_FIELD)
#undef SW_CURL_FIELD
};

// Null until load_curl has bound every function; after that it is neither changed nor freed.
const CurlApi* s_curl = nullptr;

// Loads and initialises libcurl once. Error: "mail cannot be sent: could not load …".
std::expected<void, CoreError> load_curl()
{
    static std::once_flag once;
    // The first attempt decides for the whole run: its failure text is kept and given again for
    // later mails, without another try at loading.
    static std::optional<std::string> failure;
    std::call_once(once, [] {
        auto opened = platform::SharedLibrary::open({ "libcurl.so.4", "libcurl.so" });
        if (!opened) {
            failure = std::move(opened).error().text;
            return;
        }
        auto api = std::make_unique<CurlApi>();
// The return leaves the call_once lambda, so one missing function fails the whole load and s_curl
// stays null. The half-filled table is freed by its unique_ptr.
#define SW_CURL_BIND(name)                                                                                             \
    if (auto bound = opened->bind(api->name, #name); !bound) {                                                         \
        failure = std::move(bound).error().text;                                                                       \
        return;                                                                                                        \
    }
        SW_CURL_FUNCTIONS(SW_CURL_BIND)
#undef SW_CURL_BIND
        api->curl_global_init(CURL_GLOBAL_DEFAULT);
        // libcurl's global state is never cleaned up, so the library stays loaded for the
        // program's life, never closed, not even at exit.
        platform::keep_for_program_life(std::move(*opened));
        // Set last, after binding and global initialisation, so a non-null pointer means a table
        // that is ready for use.
        s_curl = api.release();
    });
    if (failure)
        return std::unexpected(CoreError::config(fmt::format("mail cannot be sent: {}", *failure)));
    return {};
}

// Only called once load_curl succeeded.
const CurlApi& curl_api()
{
    return *s_curl;
}

// The pointer's type picks the matching clean-up call. unique_ptr does not run its deleter on
// null, so an empty holder never reaches curl_api().
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_api().curl_easy_cleanup(handle); }
    void operator()(CURLU* url) const { curl_api().curl_url_cleanup(url); }
    void operator()(curl_slist* list) const { curl_api().curl_slist_free_all(list); }
};

// The first `sent` bytes of the text have been handed to curl. `sent` never exceeds the text's
// size, which keeps the subtraction in read_upload from wrapping around.
struct Upload {
    std::string text;
    std::size_t sent = 0;
};

// curl calls this repeatedly and takes the returned count as the bytes supplied. A message of
// 40000 bytes with room for 16384 at a time goes out as 16384, 16384 and 7232; a further call
// would return 0, which means the end of the data.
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
    // OpenSSL answers 1 on success. Any result other than CURLE_OK makes curl give up the
    // connection.
    if (curl_api().SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(context)) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// Owns its data by value, so a transfer on a pool thread depends on nothing in the coroutine that
// queued it.
struct SmtpJob {
    std::string server; // trimmed
    std::uint16_t port = 0;
    // "tls" encrypts from the first byte (smtps) and "none" stays plain. Any other value starts
    // plain and then requires the switch to TLS, so the transfer fails if the server does not
    // offer it.
    std::string security;
    std::string user; // trimmed; empty: no sign-in
    // Set whenever `user` is not empty; send_alert_email refuses the job otherwise.
    std::optional<std::string> password;
    std::string from;
    std::vector<std::string> to;
    std::string message;
    // On the steady clock, so setting the system time does not move it.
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

CoreError send_stopped(const std::string& server)
{
    return CoreError::config(fmt::format("sending to the mail server {} was stopped", one_line(server)));
}

// libcurl asks this about once a second while it waits (for the connection, the greeting, an
// answer) and more often while data moves; non-zero ends the transfer.
int abort_once_stopped(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // `token` points at the stop token in run_smtp's frame, which stays alive until
    // curl_easy_perform returns.
    return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
}

std::expected<std::string, CoreError> smtp_url(const SmtpJob& job, const std::string& hello)
{
    std::unique_ptr<CURLU, CurlDeleter> url(curl_api().curl_url());
    if (!url)
        return std::unexpected(not_taken(job.server, "out of memory"));
    // A bare IPv6 address goes into the URL in brackets.
    const bool bare_ipv6 = job.server.find(':') != std::string::npos && !job.server.starts_with('[');
    // "::1" becomes "[::1]", which keeps its colons apart from the one before the port. A server
    // already given in brackets is left as it is.
    const std::string host = bare_ipv6 ? "[" + job.server + "]" : job.server;
    const std::string port = std::to_string(job.port);
    // The URL's path is the name given in EHLO.
    const std::string path = "/" + hello;
    const char* scheme = job.security == "tls" ? "smtps" : "smtp";
    // The parts are set one by one so that curl checks each, and the first one it rejects ends the
    // build with curl's reason. Only the path is encoded on the way in; curl decodes it again for
    // EHLO.
    for (auto [part, value, flags] : { std::tuple { CURLUPART_SCHEME, scheme, 0u },
             std::tuple { CURLUPART_HOST, host.c_str(), 0u }, std::tuple { CURLUPART_PORT, port.c_str(), 0u },
             std::tuple { CURLUPART_PATH, path.c_str(), static_cast<unsigned>(CURLU_URLENCODE) } }) {
        if (CURLUcode code = curl_api().curl_url_set(url.get(), part, value, flags); code != CURLUE_OK)
            return std::unexpected(not_taken(job.server, curl_api().curl_url_strerror(code)));
    }
    char* text = nullptr;
    if (CURLUcode code = curl_api().curl_url_get(url.get(), CURLUPART_URL, &text, 0); code != CURLUE_OK)
        return std::unexpected(not_taken(job.server, curl_api().curl_url_strerror(code)));
    // curl allocated `text`, so it is copied out and then given back through curl_free, not free
    // or delete.
    std::string out(text);
    curl_api().curl_free(text);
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

// Runs one transfer on the calling thread and blocks until it has ended. The strings, the
// recipient list and the upload are locals because curl keeps pointers to several of them and
// reads them during curl_easy_perform.
std::expected<void, CoreError> run_smtp(SmtpJob job, std::stop_token stop)
{
    const OpenSslThreadRelease release; // declared first: runs after the transfer is cleaned up
    // A job that comes to its turn on the pool once stopped connects to nothing.
    if (stop.stop_requested())
        return std::unexpected(send_stopped(job.server));
    SW_TRY(load_curl());
    // May look up the server's name and block, which is acceptable on a pool thread but not in the
    // coroutine.
    const std::string hello = hello_name(job.server, job.port);
    const std::string url = SW_TRY(smtp_url(job, hello));

    std::unique_ptr<CURL, CurlDeleter> curl(curl_api().curl_easy_init());
    if (!curl)
        return std::unexpected(not_taken(job.server, "the mail client could not be started"));
    std::unique_ptr<curl_slist, CurlDeleter> recipients;
    for (const auto& address : job.to) {
        // On failure this returns null and leaves the old list alone, so `recipients` keeps owning
        // it until the result is known.
        curl_slist* longer = curl_api().curl_slist_append(recipients.get(), ("<" + address + ">").c_str());
        if (longer == nullptr)
            return std::unexpected(not_taken(job.server, "out of memory"));
        (void)recipients.release();
        // From the second address on, `longer` is the same head that `recipients` held. Without
        // the release above, reset would free the very list it was just given.
        recipients.reset(longer);
    }
    const std::string from = "<" + job.from + ">";
    Upload upload { std::move(job.message), 0 };
    // Zeroed so that an empty first byte after the transfer means curl left no detailed text.
    char error_text[CURL_ERROR_SIZE] = {};

    // Worked out only now, so earlier delays count: 3 s spent waiting for a thread leave about
    // 17000 ms. The check for zero matters because curl takes a timeout of 0 as no limit at all.
    // The cast drops fractions, so 0.4 ms left counts as none.
    const auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(job.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return std::unexpected(no_answer_in_time(job.server));

    // CAINFO and CAPATH are cleared so that curl's built-in paths do not apply and
    // use_system_roots supplies the authorities. NOSIGNAL keeps curl from using signals, which do
    // not suit a program with several threads. NOPROGRESS must be 0, or curl would not call
    // abort_once_stopped.
    CURL* h = curl.get();
    // A variadic function pointer: the compiler does not convert the values to what curl expects.
    // Each must already have the type curl reads for its option, hence 1L instead of 1, the cast
    // to curl_off_t for the size and the typed null pointers.
    const auto set = curl_api().curl_easy_setopt;
    set(h, CURLOPT_URL, url.c_str());
    set(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_ERRORBUFFER, error_text);
    set(h, CURLOPT_USE_SSL,
        job.security == "none" ? static_cast<long>(CURLUSESSL_NONE) : static_cast<long>(CURLUSESSL_ALL));
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    set(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(h, CURLOPT_SSL_CTX_FUNCTION, use_system_roots);
    set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
    set(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(k_send_limit.count()));
    set(h, CURLOPT_NOPROGRESS, 0L);
    set(h, CURLOPT_XFERINFOFUNCTION, abort_once_stopped);
    set(h, CURLOPT_XFERINFODATA, static_cast<void*>(&stop));
    // Without a user no credentials are set, and curl sends the mail without signing in.
    if (!job.user.empty()) {
        set(h, CURLOPT_USERNAME, job.user.c_str());
        set(h, CURLOPT_PASSWORD, job.password ? job.password->c_str() : "");
    }
    set(h, CURLOPT_MAIL_FROM, from.c_str());
    set(h, CURLOPT_MAIL_RCPT, recipients.get());
    set(h, CURLOPT_UPLOAD, 1L);
    set(h, CURLOPT_READFUNCTION, read_upload);
    set(h, CURLOPT_READDATA, &upload);
    set(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.text.size()));

    const CURLcode code = curl_api().curl_easy_perform(h);
    if (code == CURLE_OK)
        return {};
    // abort_once_stopped is the callback that ends a transfer this way, so the code means a stop
    // and not a fault of the server.
    if (code == CURLE_ABORTED_BY_CALLBACK)
        return std::unexpected(send_stopped(job.server));
    // Reached through the overall limit, the connect limit or a server that stays silent for too
    // long.
    if (code == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected(no_answer_in_time(job.server));
    // The error buffer usually says more than the code's general text, which is the fallback when
    // the buffer is empty.
    const std::string_view reason
        = error_text[0] != '\0' ? std::string_view(error_text) : curl_api().curl_easy_strerror(code);
    return std::unexpected(not_taken(job.server, reason));
}

// Joins two random 64-bit numbers, each as 16 hex digits padded with zeros (255 gives
// 00000000000000ff), and puts the sender's domain after the @.
std::string random_message_id(std::string_view from_address)
{
    std::random_device device;
    std::uniform_int_distribution<std::uint64_t> any;
    // Takes what follows the last @. Without one, rfind gives npos, and npos + 1 wraps to 0, so
    // the whole text is used.
    std::string_view domain = from_address.substr(from_address.rfind('@') + 1);
    return fmt::format("{:016x}.{:016x}@{}", any(device), any(device), domain);
}

// ---- Host names ------------------------------------------------------------

bool is_host_name(std::string_view name)
{
    // Requires a dot inside the name, so a short name such as "box" is turned down and hello_name
    // falls back to an address. The character check and the search for ".." then rule out
    // underscores, spaces and empty labels.
    if (name.empty() || name.size() > 253 || name.find('.') == std::string_view::npos || name.ends_with('.')
        || name.starts_with('.'))
        return false;
    for (char c : name) {
        const bool ok = text::is_ascii_alnum(c) || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return name.find("..") == std::string_view::npos;
}

// Finds the IPv4 address this machine would use to reach the server and gives it in brackets.
// Connecting a datagram socket makes the kernel choose a route and a local address without sending
// a packet. Gives nothing when the lookup fails or no address found can be used.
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
    // Frees the address list on every way out, including the return from inside the loop.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> results(found, &freeaddrinfo);
    for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        sockaddr_in any {};
        any.sin_family = AF_INET;
        sockaddr_in local {};
        socklen_t size = sizeof local;
        // The steps depend on each other, and && stops at the first that fails. The result is kept
        // in `ok` so that the socket is closed either way before it is looked at.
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

// Chooses the name for EHLO: the machine's own name if it is a full one, else its address towards
// the server, else the loopback address, so there is always something to greet with.
std::string hello_name(std::string_view server, std::uint16_t port)
{
    // One byte less than the buffer is offered and the buffer starts zeroed, so even a cut-off
    // name ends in a zero.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && is_host_name(name))
        return name;
    if (auto address = local_address_towards(server, port))
        return *address;
    return "[127.0.0.1]";
}

// The parameters are taken by value, so they live in the coroutine's frame until the transfer is
// done. Bad addresses and a missing password fail here, before a pool thread is used.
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
    job.server = std::string(text::trim_unicode_space(email.server));
    job.port = email.port;
    job.security = email.security;
    job.user = std::string(text::trim_unicode_space(email.user));
    // Only an absent password is refused; one that is present but empty goes through to the
    // server.
    if (!job.user.empty() && !password)
        co_return std::unexpected(CoreError::config(std::string(k_missing_mail_password)));
    job.password = std::move(password);
    job.from = from.address;
    for (const auto& mailbox : to)
        job.to.push_back(mailbox.address);
    job.message = mail_message_text(message);
    job.deadline = deadline;

    // Mutable because the job is moved out of the closure, which can therefore do its work only
    // once.
    auto transfer
        = [job = std::move(job)](std::stop_token stop) mutable { return run_smtp(std::move(job), std::move(stop)); };
    auto sent = co_await run_blocking(std::move(transfer));
    co_return sent;
}

std::expected<std::optional<std::string>, CoreError> mail_password(
    const Email& email, SecretStore& secrets, const std::stop_token& stop)
{
    // Trimmed as in send_alert_email, so a user of nothing but spaces means no sign-in in both
    // places. The secret store is then not asked at all.
    if (text::trim_unicode_space(email.user).empty())
        return std::nullopt;
    auto secret = secrets.read_secret(k_mail_password_key, stop);
    if (!secret)
        return std::unexpected(
            CoreError::secret("the mail password could not be read: " + secret.error().display_text()));
    return *secret;
}

} // namespace stallwick::core
