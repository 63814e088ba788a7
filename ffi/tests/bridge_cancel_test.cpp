// bridge_cancel: a running request is stopped where it waits and answered once, that it was
// stopped; the id of a request that is not running is ignored.

#include "core/session.hpp"
#include "ffi/bridge.h"
#include "ffi/bridge_sessions.hpp"
#include "ffi/tests/bridge_client.hpp"
#include "testing/empty_provider.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace stallwick {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A server whose guest list never comes; says when the list was asked for and when the wait ended.
class WaitingProvider final : public testing::EmptyProvider {
public:
    WaitingProvider(std::shared_ptr<std::atomic<int>> asked, std::shared_ptr<std::atomic<int>> ended)
        : EmptyProvider("waiting")
        , m_asked(std::move(asked))
        , m_ended(std::move(ended))
    {
    }

    // The asked counter goes up before the coroutine first suspends, so a test that sees the count
    // knows its request has got as far as the provider.
    provider::Async<std::vector<provider::Guest>> guests() override
    {
        ++*m_asked;
        // Counts in its destructor, so the end is recorded whether the wait runs out, throws on
        // cancellation or the coroutine frame is destroyed.
        struct Ends {
            std::atomic<int>& count;
            ~Ends() { ++count; }
        } ends { *m_ended };
        // Far longer than the 60 s limits of the tests, so within them the wait ends only by being
        // stopped.
        asio::steady_timer timer(co_await asio::this_coro::executor, 10min);
        co_await timer.async_wait(asio::use_awaitable);
        co_return std::vector<provider::Guest> {};
    }

private:
    std::shared_ptr<std::atomic<int>> m_asked;
    std::shared_ptr<std::atomic<int>> m_ended;
};

bool wait_until(const std::atomic<int>& count, int wanted)
{
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (count < wanted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // Read once more after the loop, so a count reached during the last sleep still passes.
    return count >= wanted;
}

// Hands a ready session named "slow" to a bridge of its own, so requests reach WaitingProvider by
// that connection name without a connections file. The counters are shared between the fixture and
// the provider, so the tests can read them while the session owns the provider.
class BridgeCancel : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = fs::temp_directory_path() / ("bridge-cancel-" + std::to_string(::getpid()));
        fs::create_directories(m_folder);
        m_client = std::make_unique<ffi::testing::BridgeClient>(m_folder);
        ffi::adopt_session(m_client->handle(),
            std::make_shared<core::Session>(
                "slow", core::Access::read_only, std::make_unique<WaitingProvider>(m_asked, m_ended), nullptr));
    }
    void TearDown() override
    {
        // The bridge is freed first, so the folder is not removed from under a running one.
        m_client.reset();
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    fs::path m_folder;
    std::shared_ptr<std::atomic<int>> m_asked = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> m_ended = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<ffi::testing::BridgeClient> m_client;
};

TEST_F(BridgeCancel, AWaitingRequestEndsAndIsAnsweredThatItWasStopped)
{
    const auto id = m_client->send(R"({"op":"inventory","connection":"slow"})");
    // Without this wait the cancel could come before guests() is reached, and the test would not
    // show that a waiting request can be stopped.
    ASSERT_TRUE(wait_until(*m_asked, 1));
    bridge_cancel(m_client->handle(), id);
    const auto answer = m_client->wait(id, 60s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(
        *answer, R"({"error":{"kind":"config","text":"the request was stopped"},"id":)" + std::to_string(id) + "}");
    // The answer alone does not show that the provider's own wait ended, so its counter is checked
    // as well.
    EXPECT_TRUE(wait_until(*m_ended, 1));
}

TEST_F(BridgeCancel, OnlyTheRequestOfThatIdStops)
{
    const auto stopped = m_client->send(R"({"op":"inventory","connection":"slow"})");
    const auto kept = m_client->send(R"({"op":"inventory","connection":"slow"})");
    // Both requests must be waiting in the provider, or a count of 1 further down would not show
    // that the second was spared.
    ASSERT_TRUE(wait_until(*m_asked, 2));
    bridge_cancel(m_client->handle(), stopped);
    // Ids that are not running: answered already, or never sent.
    const auto answered = m_client->send(R"({"op":"connections"})");
    ASSERT_TRUE(m_client->wait(answered, 60s));
    bridge_cancel(m_client->handle(), answered);
    bridge_cancel(m_client->handle(), 987654);
    ASSERT_TRUE(m_client->wait(stopped, 60s));
    EXPECT_TRUE(wait_until(*m_ended, 1));
    // wait_until accepts 1 or more; the exact check shows that the kept request did not end along
    // with the stopped one.
    EXPECT_EQ(*m_ended, 1);
    // The other one still waits, until it too is stopped.
    bridge_cancel(m_client->handle(), kept);
    const auto answer = m_client->wait(kept, 60s);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("the request was stopped"), std::string::npos) << *answer;
    EXPECT_TRUE(wait_until(*m_ended, 2));
}

} // namespace
} // namespace stallwick
