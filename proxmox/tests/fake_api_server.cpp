#include "proxmox/tests/fake_api_server.hpp"

#include "fixture_files.hpp"
#include "proxmox/url_encoding.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

namespace stallwick::proxmox::testing {

namespace {

constexpr std::string_view k_prefix = "/api2/json";

void write_all(SSL* ssl, const std::string& data)
{
    SSL_write(ssl, data.data(), static_cast<int>(data.size()));
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<SeenRequest> read_request(SSL* ssl)
{
    std::string raw;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    SeenRequest request;
    std::size_t body_wanted = 0;
    while (true) {
        if (head_end != std::string::npos && raw.size() >= head_end + body_wanted) {
            request.body = raw.substr(head_end, body_wanted);
            return request;
        }
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            return std::nullopt;
        raw.append(buffer, static_cast<std::size_t>(n));
        if (head_end != std::string::npos)
            continue;
        const auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos)
            continue;
        head_end = end + 4;
        std::size_t line_start = 0;
        bool first = true;
        while (line_start < end) {
            auto line_end = raw.find("\r\n", line_start);
            const std::string line = raw.substr(line_start, line_end - line_start);
            line_start = line_end + 2;
            if (first) {
                first = false;
                const auto space = line.find(' ');
                const auto second = line.find(' ', space + 1);
                request.method = line.substr(0, space);
                request.target = line.substr(space + 1, second - space - 1);
                continue;
            }
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            request.headers[lower(line.substr(0, colon))] = value;
        }
        if (auto length = request.headers.find("content-length"); length != request.headers.end())
            body_wanted = std::stoul(length->second);
    }
}

std::string http_answer(unsigned status, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

std::expected<std::unique_ptr<FakeApiServer>, std::string> FakeApiServer::start(
    const test_peers::TestCertificate& certificate, FakeApiOptions options)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<FakeApiServer> server(new FakeApiServer());
    server->m_options = std::move(options);
    server->m_context = SSL_CTX_new(TLS_server_method());
    if (server->m_context == nullptr
        || SSL_CTX_use_certificate_chain_file(server->m_context, certificate.certificate.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(server->m_context, certificate.key.c_str(), SSL_FILETYPE_PEM) != 1)
        return std::unexpected("the fake API server's TLS context could not be made");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd >= 0)
            ::close(fd);
        return std::unexpected(std::string("the fake API server could not listen: ") + std::strerror(errno));
    }
    server->m_listen_fd = fd;
    server->m_port = ntohs(address.sin_port);
    server->m_thread = std::thread([raw = server.get()] { raw->serve(); });
    return server;
}

FakeApiServer::~FakeApiServer()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_stop_signal.notify_all();
    if (m_listen_fd >= 0)
        ::shutdown(m_listen_fd, SHUT_RDWR);
    if (const int client = m_client_fd.load(); client >= 0)
        ::shutdown(client, SHUT_RDWR);
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen_fd >= 0)
        ::close(m_listen_fd);
    SSL_CTX_free(m_context);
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

void FakeApiServer::serve()
{
    while (!m_stopping) {
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        m_client_fd = fd;
        if (m_stopping)
            ::shutdown(fd, SHUT_RDWR);
        serve_one(fd);
        m_client_fd = -1;
        ::close(fd);
    }
}

void FakeApiServer::serve_one(int fd)
{
    SSL* ssl = SSL_new(m_context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        if (auto request = read_request(ssl)) {
            std::unique_lock lock(m_mutex);
            m_seen.push_back(*request);
            const FakeBehaviour behaviour = m_behaviour;
            lock.unlock();
            if (behaviour == FakeBehaviour::slow) {
                lock.lock();
                m_stop_signal.wait(lock, [this] { return m_stopping.load(); });
            } else if (behaviour != FakeBehaviour::breaks) {
                write_all(ssl, answer_for(*request));
                SSL_shutdown(ssl);
            }
        }
    }
    SSL_free(ssl);
    ERR_clear_error();
}

bool FakeApiServer::is_signed_in(const SeenRequest& request)
{
    const std::lock_guard lock(m_mutex);
    if (const auto token = request.headers.find("authorization"); token != request.headers.end())
        return token->second == m_options.token_header;
    const auto cookie = request.headers.find("cookie");
    if (cookie == request.headers.end())
        return false;
    const std::string prefix = "PVEAuthCookie=";
    const auto ticket = std::find_if(m_tickets.begin(), m_tickets.end(),
        [&](const std::string& issued) { return cookie->second == prefix + encode_component(issued); });
    if (ticket == m_tickets.end())
        return false;
    if (m_behaviour == FakeBehaviour::refuse_ticket_once) {
        m_behaviour = FakeBehaviour::normal;
        m_tickets.clear();
        return false;
    }
    if (request.method == "GET")
        return true;
    const auto csrf = request.headers.find("csrfpreventiontoken");
    return csrf != request.headers.end() && csrf->second == "csrf-" + *ticket;
}

std::string FakeApiServer::answer_for(const SeenRequest& request)
{
    if (!request.target.starts_with(k_prefix))
        return http_answer(404, R"({"message": "wrong prefix"})");
    const std::string target = request.target.substr(k_prefix.size());
    if (request.method == "POST" && target == "/access/ticket") {
        const std::string expected
            = encode_form({ { "username", m_options.user }, { "password", m_options.password } });
        if (request.body != expected)
            return http_answer(401, "");
        const std::lock_guard lock(m_mutex);
        ++m_sign_ins;
        const std::string ticket = m_options.user + ":ticket:" + std::to_string(m_sign_ins);
        m_tickets.insert(ticket);
        return http_answer(
            200, R"({"data": {"ticket": ")" + ticket + R"(", "CSRFPreventionToken": "csrf-)" + ticket + R"("}})");
    }
    if (!is_signed_in(request))
        return http_answer(401, R"({"message": "authentication failure"})");
    const std::string key = request.method + " " + target;
    if (const auto failure = m_options.failures.find(key); failure != m_options.failures.end())
        return http_answer(failure->second, R"({"message": "failed on purpose"})");
    const auto fixture = m_options.fixtures.find(key);
    if (fixture == m_options.fixtures.end())
        return http_answer(404, R"({"message": "no such path )" + target + R"("})");
    return http_answer(200, fixture_text(fixture->second));
}

} // namespace stallwick::proxmox::testing
