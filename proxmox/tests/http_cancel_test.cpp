// A request raced against a timer, as callers put time limits of their own
// on it: the loser must stop promptly and give its connection back.

#include "proxmox/http_client.hpp"
#include "proxmox/tls.hpp"

#include "platform/socket.hpp"
#include "testing/run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <variant>

using namespace stallwick::proxmox;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

using Answer = std::expected<HttpResponse, HttpError>;

asio::awaitable<std::variant<Answer, std::monostate>> race(
    const HttpClient& client, std::string url, std::chrono::milliseconds limit)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto request = client.get(std::move(url));
    auto wait = timer.async_wait(asio::use_awaitable);
    auto both = std::move(request) || std::move(wait);
    auto first = co_await std::move(both);
    co_return first;
}

} // namespace

// The listener never accepts, so the request waits in the handshake until the
// race cancels it; its own limit (30 s) must not be what ends it.
TEST(HttpClientCancellation, ARequestCancelledByTheCallerStopsAtOnce)
{
    auto listener = stallwick::platform::TcpListener::bind_loopback(0);
    ASSERT_TRUE(listener);
    const auto port = listener->local_address().value().port;
    auto config = make_tls_config(SystemRoots {});
    ASSERT_TRUE(config) << config.error().text;
    auto client = new_http_client(*config, HttpLimits { 30s, 30s });
    ASSERT_TRUE(client) << client.error().text;
    const auto start = std::chrono::steady_clock::now();

    auto first = stallwick::testing::run(race(*client, "https://127.0.0.1:" + std::to_string(port) + "/", 300ms));

    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(first.index(), 1u);
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
}
