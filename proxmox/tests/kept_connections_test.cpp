// The API client keeps its TLS connections open between requests, against a stand-in server
// that answers several requests on one connection as a real one does.

#include "proxmox/fingerprint.hpp"
#include "proxmox/idle_connections.hpp"
#include "proxmox/proxmox_client.hpp"
#include "proxmox/tests/fake_api_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

using namespace stallwick::proxmox;
using namespace stallwick::proxmox::testing;
using stallwick::provider::ProviderErrorKind;
using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr auto k_kept_patience = 20s;

// Runs `work` on a context of its own and stops the context once it is done, as the programs
// do, so kept connections do not hold the run; answers whether the work ended in time.
bool run_kept(const std::function<asio::awaitable<void>()>& work)
{
    asio::io_context context;
    bool done = false;
    asio::co_spawn(context, work(), [&](const std::exception_ptr& failure) {
        done = true;
        context.stop();
        if (failure)
            std::rethrow_exception(failure);
    });
    context.run_for(60s);
    return done;
}

// Waits on the context for `ready`, looking every few milliseconds, at most k_kept_patience.
asio::awaitable<bool> kept_wait_for(const std::function<bool()>& ready)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + k_kept_patience;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= give_up)
            co_return false;
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

// Whether every socket of this process connected to `port` has something to read: the server's
// goodbye has reached the client's end. A server's close is on its way for a while after the
// server made it, the longer the busier the machine.
bool goodbye_reached_clients(std::uint16_t port)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        struct stat about { };
        if (::fstat(fd, &about) != 0 || !S_ISSOCK(about.st_mode))
            continue;
        sockaddr_in peer {};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET
            || ntohs(peer.sin_port) != port)
            continue;
        pollfd watch { fd, POLLIN, 0 };
        if (::poll(&watch, 1, 0) != 1)
            return false;
    }
    return true;
}

class KeptConnections : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_certificate = std::make_unique<test_peers::LoopbackCertificate>(); }
    static void TearDownTestSuite() { s_certificate.reset(); }

    void start_server(int answers_per_connection = 0)
    {
        ASSERT_TRUE(s_certificate->certificate) << s_certificate->certificate.error();
        FakeApiOptions options;
        options.fixtures
            = { { "GET /nodes", "nodes.json" }, { "POST /nodes/pve1/qemu/100/status/start", "task.json" } };
        options.keep_alive = true;
        options.answers_per_connection = answers_per_connection;
        auto server = FakeApiServer::start(*s_certificate->certificate, options);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
    }

    std::shared_ptr<ProxmoxClient> client(
        Credentials credentials, std::optional<Fingerprint> pin = right_pin(), HttpLimits limits = k_api_limits) const
    {
        auto made = ProxmoxClient::create(
            "127.0.0.1", m_server->port(), std::move(credentials), pin, ApiFlavour::proxmox_ve, limits);
        if (!made)
            throw std::runtime_error(made.error().text);
        return *made;
    }
    static std::optional<Fingerprint> right_pin() { return parse_fingerprint(s_certificate->certificate->fingerprint); }
    static Credentials token() { return ApiToken { "ops@pve!ci=secret" }; }

    int requests_for(const std::string& method, const std::string& target) const
    {
        int count = 0;
        for (const auto& seen : m_server->seen())
            count += seen.method == method && seen.target == "/api2/json" + target ? 1 : 0;
        return count;
    }

    static inline std::unique_ptr<test_peers::LoopbackCertificate> s_certificate;
    std::unique_ptr<FakeApiServer> m_server;
};

TEST_F(KeptConnections, OneConnectionCarriesASessionsRequests)
{
    start_server();
    const auto pve = client(Password { "root@pam", "pw" });
    ASSERT_TRUE(run_kept([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            auto nodes = co_await pve->send_request(HttpMethod::get, "/nodes");
            EXPECT_TRUE(nodes && nodes->is_array()) << (nodes ? "" : nodes.error().text);
        }
        auto task = co_await pve->send_request(HttpMethod::post, "/nodes/pve1/qemu/100/status/start");
        EXPECT_TRUE(task) << (task ? "" : task.error().text);
    }));
    EXPECT_EQ(m_server->sign_ins(), 1);
    EXPECT_EQ(m_server->seen().size(), 7u);
    EXPECT_EQ(m_server->connections(), 1);
    EXPECT_EQ(m_server->seen().back().headers.count("connection"), 0u) << "HTTP/1.1 keeps the connection";
    // The server notes where each request came and when: one after the other, each answered
    // before the next was read.
    const auto seen = m_server->seen();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(seen[i].target);
        EXPECT_EQ(seen[i].connection, 1);
        EXPECT_LE(seen[i].received, seen[i].answered);
        if (i > 0) {
            EXPECT_LE(seen[i - 1].answered, seen[i].received);
        }
    }
}

TEST_F(KeptConnections, RequestsInFlightTogetherEachHaveAConnection)
{
    start_server();
    const auto pve = client(token());
    ASSERT_TRUE(run_kept([&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        int answered = 0;
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(
                executor,
                [&]() -> asio::awaitable<void> {
                    auto nodes = co_await pve->send_request(HttpMethod::get, "/nodes");
                    EXPECT_TRUE(nodes) << (nodes ? "" : nodes.error().text);
                    ++answered;
                },
                asio::detached);
        }
        EXPECT_TRUE(co_await kept_wait_for([&] { return answered == 3; }));
        // All three are idle now; the next request takes one of them.
        auto again = co_await pve->send_request(HttpMethod::get, "/nodes");
        EXPECT_TRUE(again);
    }));
    EXPECT_EQ(m_server->connections(), 3);
    EXPECT_EQ(requests_for("GET", "/nodes"), 4);
    // The three that ran together came on three connections; the last on one of those.
    const auto seen = m_server->seen();
    ASSERT_EQ(seen.size(), 4u);
    std::set<int> together;
    for (std::size_t i = 0; i < 3; ++i)
        together.insert(seen[i].connection);
    EXPECT_EQ(together, (std::set<int> { 1, 2, 3 }));
    EXPECT_TRUE(together.contains(seen[3].connection));
}

TEST_F(KeptConnections, AServerThatClosesIdleConnectionsIsStillAnswered)
{
    // Each connection ends after one answer, without "Connection: close".
    start_server(1);
    const auto pve = client(token());
    ASSERT_TRUE(run_kept([&]() -> asio::awaitable<void> {
        auto first = co_await pve->send_request(HttpMethod::get, "/nodes");
        EXPECT_TRUE(first);
        EXPECT_TRUE(co_await kept_wait_for(
            [&] { return m_server->connections_ended() == 1 && goodbye_reached_clients(m_server->port()); }));
        // The closed connection is noticed before a change goes out on it.
        auto task = co_await pve->send_request(HttpMethod::post, "/nodes/pve1/qemu/100/status/start");
        EXPECT_TRUE(task) << (task ? "" : task.error().text);
        // Right after an answer the server's goodbye may still be on its way: a read goes again
        // on a new connection when the kept one turns out closed.
        for (int i = 0; i < 5; ++i) {
            auto nodes = co_await pve->send_request(HttpMethod::get, "/nodes");
            EXPECT_TRUE(nodes) << (nodes ? "" : nodes.error().text);
        }
    }));
    EXPECT_EQ(requests_for("POST", "/nodes/pve1/qemu/100/status/start"), 1);
    EXPECT_EQ(m_server->connections(), 7);
}

TEST_F(KeptConnections, OnlyAReadIsSentAgainAfterAKeptConnectionBroke)
{
    start_server();
    const auto pve = client(token());
    ASSERT_TRUE(run_kept([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await pve->send_request(HttpMethod::get, "/nodes"));
        // The server now takes each request and closes the connection without a word.
        m_server->set_behaviour(FakeBehaviour::breaks);
        auto task = co_await pve->send_request(HttpMethod::post, "/nodes/pve1/qemu/100/status/start");
        EXPECT_FALSE(task);
        if (!task) {
            EXPECT_EQ(task.error().kind, ProviderErrorKind::unreachable) << task.error().text;
        }

        m_server->set_behaviour(FakeBehaviour::normal);
        EXPECT_TRUE(co_await pve->send_request(HttpMethod::get, "/nodes"));
        m_server->set_behaviour(FakeBehaviour::breaks);
        auto nodes = co_await pve->send_request(HttpMethod::get, "/nodes");
        EXPECT_FALSE(nodes);
    }));
    // The change was sent once; the last read twice: on the kept connection, then on a new one.
    EXPECT_EQ(requests_for("POST", "/nodes/pve1/qemu/100/status/start"), 1);
    EXPECT_EQ(requests_for("GET", "/nodes"), 4);
}

TEST_F(KeptConnections, AnotherClientNeverGetsAKeptConnection)
{
    start_server();
    Fingerprint wrong = *right_pin();
    wrong[0] ^= 0xFF;
    const auto trusted = client(token());
    const auto other = client(token(), wrong);
    ASSERT_TRUE(run_kept([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await trusted->send_request(HttpMethod::get, "/nodes"));
        // Same server, same context, a connection idle: the other pin is still checked.
        auto refused = co_await other->send_request(HttpMethod::get, "/nodes");
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error().kind, ProviderErrorKind::untrusted) << refused.error().text;
        }
        EXPECT_TRUE(co_await trusted->send_request(HttpMethod::get, "/nodes"));
    }));
    EXPECT_EQ(requests_for("GET", "/nodes"), 2);
    // The refused handshake never became a connection the server counts.
    EXPECT_EQ(m_server->connections(), 1);
}

TEST_F(KeptConnections, IdleConnectionsCloseAfterTheirTimeAndWithTheirClient)
{
    start_server();
    HttpLimits short_idle = k_api_limits;
    short_idle.idle = 200ms;
    auto quick = client(token(), right_pin(), short_idle);
    auto lasting = client(token());
    ASSERT_TRUE(run_kept([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await quick->send_request(HttpMethod::get, "/nodes"));
        EXPECT_TRUE(co_await kept_wait_for([&] { return m_server->connections_ended() == 1; }));

        EXPECT_TRUE(co_await lasting->send_request(HttpMethod::get, "/nodes"));
        const auto executor = co_await asio::this_coro::executor;
        auto& idle = asio::use_service<IdleConnections>(
            asio::query(executor, asio::execution::context_as<asio::execution_context&>));
        EXPECT_EQ(idle.size(), 1u);
        lasting.reset();
        EXPECT_EQ(idle.size(), 0u);
        EXPECT_TRUE(co_await kept_wait_for([&] { return m_server->connections_ended() == 2; }));
    }));
    EXPECT_EQ(m_server->connections(), 2);
}

} // namespace
