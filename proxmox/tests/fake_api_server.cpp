/*
 * Serves canned HTTP answers over TLS and records what clients sent. The listener hands a
 * connection to serve_one, which calls serve_request until one answer ends it. Each round reads a
 * request, adds it to m_seen and then either streams the body to a route or picks an answer
 * through answer_for. m_mutex guards the tickets, counters, records and behaviour that tests read
 * or change while connections are being served. m_options is filled before the listener starts and
 * only read afterwards, so it is used without the lock.
 */
#include "proxmox/tests/fake_api_server.hpp"

#include "fixture_files.hpp"
#include "platform/text.hpp"
#include "proxmox/url_encoding.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <optional>

namespace stallwick::proxmox::testing {

namespace {

constexpr std::string_view k_prefix = "/api2/json";

std::string lower(std::string_view text)
{
    return stallwick::text::ascii_lower(text);
}

// With streamed_start set, request.body stays empty and the rest of the body is still unread on
// the connection.
struct ReadRequest {
    SeenRequest request;
    // Set when a route reads the body itself: the bytes that came with the head.
    std::optional<std::string> streamed_start;
};

// Collects bytes until the head is complete, parses it once, then goes on reading until the body
// is whole or a route claims it. Returns none when the connection ends or fails before that, even
// if part of a request had arrived.
std::optional<ReadRequest> read_request(SSL* ssl, const FakeRoutes* routes)
{
    std::string raw;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    SeenRequest request;
    std::size_t body_wanted = 0;
    while (true) {
        // Tested before the body length, so a route that claims a request gets it streamed even if
        // the whole body came with the head. The route sees the target as sent, still with
        // "/api2/json" in front. The text after the head may be empty.
        if (head_end != std::string::npos && routes != nullptr && routes->reads_body(request))
            return ReadRequest { std::move(request), raw.substr(head_end) };
        // Without a Content-Length header body_wanted stays 0, so the request is complete as soon
        // as its head is.
        if (head_end != std::string::npos && raw.size() >= head_end + body_wanted) {
            request.body = raw.substr(head_end, body_wanted);
            return ReadRequest { std::move(request), std::nullopt };
        }
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            return std::nullopt;
        raw.append(buffer, static_cast<std::size_t>(n));
        // The head is parsed only once; later rounds just add body bytes.
        if (head_end != std::string::npos)
            continue;
        const auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos)
            continue;
        // The 4 skips the blank line's "\r\n\r\n", so head_end is the index of the first body
        // byte.
        head_end = end + 4;
        std::size_t line_start = 0;
        bool first = true;
        while (line_start < end) {
            auto line_end = raw.find("\r\n", line_start);
            // The last header line ends at the "\r\n" found at end itself. That moves line_start
            // to end + 2 and stops the loop before the blank line.
            const std::string line = raw.substr(line_start, line_end - line_start);
            line_start = line_end + 2;
            if (first) {
                first = false;
                const auto space = line.find(' ');
                const auto second = line.find(' ', space + 1);
                request.method = line.substr(0, space);
                // For "GET /api2/json/version HTTP/1.1" the spaces are at 3 and 22, so the target
                // is the 18 characters from index 4.
                request.target = line.substr(space + 1, second - space - 1);
                continue;
            }
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            // Names are stored in lower case because the lookups here, such as "content-length"
            // and "csrfpreventiontoken", are exact. A repeated header keeps its last value.
            request.headers[lower(line.substr(0, colon))] = value;
        }
        if (auto length = request.headers.find("content-length"); length != request.headers.end())
            body_wanted = std::stoul(length->second);
    }
}

// Content-Length counts the bytes of body. The Connection line has to match k_close in
// serve_request letter for letter, since keep_alive cuts it out again there.
std::string http_answer(unsigned status, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

// Reached when a route says yes in reads_body but does not override this method.
FakeAnswer FakeRoutes::answer_streamed(const SeenRequest&, std::string_view, const ReadMore&)
{
    return { 500, R"({"message": "this route does not read bodies"})" };
}

std::expected<std::unique_ptr<FakeApiServer>, std::string> FakeApiServer::start(
    const test_peers::TestCertificate& certificate, FakeApiOptions options)
{
    std::unique_ptr<FakeApiServer> server(new FakeApiServer());
    // The options have to be in place before the listener starts, because a connection may call
    // serve_one at once.
    server->m_options = std::move(options);
    stallwick::testing::TlsListener::Options listening { certificate.certificate, certificate.key };
    listening.concurrent = server->m_options.keep_alive;
    // The raw pointer stays good when the unique_ptr is returned, as the object itself does not
    // move.
    auto listener = stallwick::testing::TlsListener::start(
        listening, [raw = server.get()](const auto& connection) { raw->serve_one(connection); });
    if (!listener)
        return std::unexpected("the fake API server: " + listener.error());
    server->m_listener = std::move(*listener);
    return server;
}

FakeApiServer::~FakeApiServer()
{
    {
        // m_stopping is set under the lock so that a slow request cannot miss it between testing
        // it and going to sleep. It comes before the listener is reset, because a thread held in
        // that wait ends only through this signal.
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_stop_signal.notify_all();
    m_listener.reset();
}

void FakeApiServer::set_behaviour(FakeBehaviour behaviour)
{
    const std::lock_guard lock(m_mutex);
    m_behaviour = behaviour;
}

std::vector<SeenRequest> FakeApiServer::seen() const
{
    const std::lock_guard lock(m_mutex);
    return m_seen;
}

int FakeApiServer::sign_ins() const
{
    const std::lock_guard lock(m_mutex);
    return m_sign_ins;
}

int FakeApiServer::connections() const
{
    const std::lock_guard lock(m_mutex);
    return m_connections;
}

int FakeApiServer::connections_ended() const
{
    const std::lock_guard lock(m_mutex);
    return m_connections_ended;
}

void FakeApiServer::serve_one(const stallwick::testing::TlsListener::Connection& connection)
{
    int number = 0;
    {
        const std::lock_guard lock(m_mutex);
        // Counted before any request is read, so numbers start at 1 and a connection that never
        // sends a whole request has one too.
        number = ++m_connections;
    }
    int answers = 0;
    AfterRequest after = AfterRequest::next;
    while ((after = serve_request(connection, number)) == AfterRequest::next) {
        // Without keep_alive the first answer ends the loop. With answers_per_connection at 2, the
        // count reaches 1 and goes on, then reaches 2 and stops.
        if (!m_options.keep_alive
            || (m_options.answers_per_connection != 0 && ++answers >= m_options.answers_per_connection))
            break;
    }
    // Leaving the loop by break keeps after at next, so TLS's closing message is still sent; only
    // drop goes without it.
    if (after != AfterRequest::drop)
        SSL_shutdown(connection.ssl);
    const std::lock_guard lock(m_mutex);
    ++m_connections_ended;
}

FakeApiServer::AfterRequest FakeApiServer::serve_request(
    const stallwick::testing::TlsListener::Connection& connection, int number)
{
    auto read = read_request(connection.ssl, m_options.routes.get());
    if (!read)
        return AfterRequest::drop;
    // For a streamed body this is the time its head was read, not the end of the upload.
    read->request.received = std::chrono::steady_clock::now();
    read->request.connection = number;
    read->request.opened = connection.accepted;
    // A streamed request skips take_over, failures, fixtures and the slow and breaks behaviours.
    // The sign-in check in answer_streamed still applies to it.
    if (read->streamed_start) {
        std::size_t index = 0;
        {
            const std::lock_guard lock(m_mutex);
            // An index is kept rather than a reference, because another connection may add to
            // m_seen and move its elements.
            index = m_seen.size();
            m_seen.push_back(read->request);
        }
        const std::string answer = answer_streamed(read->request, *read->streamed_start, connection.ssl);
        // Noted as the answer starts to go out: once it is whole, the client may look at once.
        note_answered(index);
        connection.write_all(answer);
        // The connection ends even with keep_alive: the route may have left body bytes unread, and
        // those would be taken for the next request.
        return AfterRequest::goodbye;
    }
    const auto* request = &read->request;
    std::unique_lock lock(m_mutex);
    const std::size_t index = m_seen.size();
    m_seen.push_back(*request);
    // One copy decides the slow, breaks and take_over cases, so set_behaviour cannot switch
    // between them halfway through a request.
    const FakeBehaviour behaviour = m_behaviour;
    // Released here because is_signed_in, answer_for and note_answered lock m_mutex themselves,
    // and it is not recursive.
    lock.unlock();
    if (behaviour == FakeBehaviour::normal && m_options.take_over && is_signed_in(*request)
        && m_options.take_over(*request, connection))
        return AfterRequest::drop;
    if (behaviour == FakeBehaviour::slow) {
        lock.lock();
        // The wait gives up the mutex while it sleeps, so the getters still work. Changing the
        // behaviour back does not wake it; only the destructor does.
        m_stop_signal.wait(lock, [this] { return m_stopping; });
        return AfterRequest::drop;
    }
    if (behaviour == FakeBehaviour::breaks)
        return AfterRequest::drop;
    std::string answer = answer_for(*request);
    if (m_options.keep_alive) {
        constexpr std::string_view k_close = "Connection: close\r\n";
        // With the header gone, HTTP/1.1 lets the client keep using the connection.
        if (const auto at = answer.find(k_close); at != std::string::npos)
            answer.erase(at, k_close.size());
    }
    note_answered(index);
    connection.write_all(answer);
    return AfterRequest::next;
}

void FakeApiServer::note_answered(std::size_t seen_index)
{
    const std::lock_guard lock(m_mutex);
    m_seen[seen_index].answered = std::chrono::steady_clock::now();
}

std::string FakeApiServer::answer_streamed(const SeenRequest& head, std::string_view first, SSL* ssl)
{
    // The sign-in is checked before the body is read, as a real server does.
    if (!head.target.starts_with(k_prefix) || !is_signed_in(head))
        return http_answer(401, R"({"message": "authentication failure"})");
    SeenRequest below = head;
    below.target = head.target.substr(k_prefix.size());
    // Gives 0 for a failed read as well as for the end of the connection, so a route can stop on 0
    // in both cases.
    const auto more = [ssl](std::span<char> into) -> std::size_t {
        const int n = SSL_read(ssl, into.data(), static_cast<int>(into.size()));
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    };
    // m_options.routes is not null here, since read_request sets streamed_start only when a route
    // asked for the body.
    const auto answer = m_options.routes->answer_streamed(below, first, more);
    return http_answer(answer.status, answer.body);
}

// Takes m_mutex itself, so no caller may hold it.
bool FakeApiServer::is_signed_in(const SeenRequest& request)
{
    const std::lock_guard lock(m_mutex);
    // When an Authorization header is present it alone decides: a wrong token is refused even
    // beside a good cookie, and a right one needs no CSRF header.
    if (const auto token = request.headers.find("authorization"); token != request.headers.end())
        return token->second == m_options.token_header;
    const auto cookie = request.headers.find("cookie");
    if (cookie == request.headers.end())
        return false;
    const std::string prefix = "PVEAuthCookie=";
    // The whole Cookie header has to equal one encoded ticket, so a second cookie in it makes the
    // match fail.
    const auto ticket = std::find_if(m_tickets.begin(), m_tickets.end(),
        [&](const std::string& issued) { return cookie->second == prefix + encode_component(issued); });
    if (ticket == m_tickets.end())
        return false;
    // Reached only with a matching ticket, so token requests and unknown tickets do not use up the
    // one refusal. Clearing m_tickets makes the client sign in again rather than just retry.
    if (m_behaviour == FakeBehaviour::refuse_ticket_once) {
        m_behaviour = FakeBehaviour::normal;
        m_tickets.clear();
        return false;
    }
    // Methods other than GET also need the CSRF value of the same ticket, such as
    // "csrf-root@pam:ticket:1".
    if (request.method == "GET")
        return true;
    const auto csrf = request.headers.find("csrfpreventiontoken");
    return csrf != request.headers.end() && csrf->second == "csrf-" + *ticket;
}

// Tries the sign-in route, the sign-in check, the test's own routes, the failures and the
// fixtures, in that order; the first that applies gives the answer.
std::string FakeApiServer::answer_for(const SeenRequest& request)
{
    if (!request.target.starts_with(k_prefix))
        return http_answer(404, R"({"message": "wrong prefix"})");
    const std::string target = request.target.substr(k_prefix.size());
    if (request.method == "POST" && target == "/access/ticket") {
        const std::string expected
            = encode_form({ { "username", m_options.user }, { "password", m_options.password } });
        // The body is compared as text, so the fields must come as username then password, encoded
        // as encode_form does it.
        if (request.body != expected)
            return http_answer(401, "");
        const std::lock_guard lock(m_mutex);
        ++m_sign_ins;
        // The running number makes each ticket differ from earlier ones, so older tickets stay
        // valid beside it.
        const std::string ticket = m_options.user + ":ticket:" + std::to_string(m_sign_ins);
        m_tickets.insert(ticket);
        return http_answer(
            200, R"({"data": {"ticket": ")" + ticket + R"(", "CSRFPreventionToken": "csrf-)" + ticket + R"("}})");
    }
    if (!is_signed_in(request))
        return http_answer(401, R"({"message": "authentication failure"})");
    if (m_options.routes) {
        SeenRequest below = request;
        below.target = target;
        if (auto answer = m_options.routes->answer(below))
            return http_answer(answer->status, answer->body);
    }
    // The target still has its query, so a fixture or failure for a request with a query must name
    // the query in its key.
    const std::string key = request.method + " " + target;
    // Looked up before the fixtures, so a test can make a path fail without removing its fixture.
    if (const auto failure = m_options.failures.find(key); failure != m_options.failures.end())
        return http_answer(failure->second, R"({"message": "failed on purpose"})");
    const auto fixture = m_options.fixtures.find(key);
    if (fixture == m_options.fixtures.end())
        return http_answer(404, R"({"message": "no such path )" + target + R"("})");
    return http_answer(200, fixture_text(fixture->second));
}

} // namespace stallwick::proxmox::testing
