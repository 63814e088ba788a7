// A bridge freed while a request is still out past the time free waits for it: the
// request's task is stopped where it waits and let go, so what it holds (here, the
// session with its provider) goes with it, at once or once the request's blocking
// work has ended.

#include "core/session.hpp"
#include "ffi/bridge.h"
#include "ffi/bridge_sessions.hpp"
#include "platform/blocking.hpp"
#include "testing/empty_provider.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace stallwick {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto k_patience = 60s;

struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    void pass()
    {
        std::unique_lock held(lock);
        entered = true;
        changed.notify_all();
        changed.wait_for(held, k_patience, [this] { return open; });
    }
    bool wait_entered()
    {
        std::unique_lock held(lock);
        return changed.wait_for(held, k_patience, [this] { return entered; });
    }
    void let_go()
    {
        const std::lock_guard held(lock);
        open = true;
        changed.notify_all();
    }
};

// A server whose guest list takes long: on a timer of the run time, or on the blocking pool.
class SlowProvider final : public testing::EmptyProvider {
public:
    SlowProvider(std::shared_ptr<std::atomic<bool>> gone, Gate* blocking)
        : EmptyProvider("slow")
        , m_gone(std::move(gone))
        , m_blocking(blocking)
    {
    }
    ~SlowProvider() override { *m_gone = true; }

    provider::Async<std::vector<provider::Guest>> guests() override
    {
        if (m_blocking) {
            co_await platform::run_blocking([gate = m_blocking] { gate->pass(); });
        } else {
            asio::steady_timer timer(co_await asio::this_coro::executor, 10min);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return std::vector<provider::Guest> {};
    }

private:
    std::shared_ptr<std::atomic<bool>> m_gone;
    Gate* m_blocking;
};

void ignore(void*, const char*)
{
}

bool wait_until(const std::atomic<bool>& flag)
{
    const auto deadline = std::chrono::steady_clock::now() + k_patience;
    while (!flag && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return flag;
}

class BridgeFree : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = fs::temp_directory_path() / ("bridge-free-" + std::to_string(::getpid()));
        fs::create_directories(m_folder);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    // Frees a bridge whose inventory waits in the provider; answers whether the provider went.
    std::shared_ptr<std::atomic<bool>> free_while_waiting(Gate* blocking)
    {
        auto gone = std::make_shared<std::atomic<bool>>(false);
        BridgeHandle* bridge
            = bridge_create((m_folder / "config").c_str(), (m_folder / "data").c_str(), 1, &ignore, nullptr);
        EXPECT_NE(bridge, nullptr);
        ffi::adopt_session(bridge,
            std::make_shared<core::Session>(
                "slow", core::Access::read_only, std::make_unique<SlowProvider>(gone, blocking), nullptr));
        bridge_request(bridge, 1, R"({"op":"inventory","connection":"slow"})");
        if (blocking) {
            EXPECT_TRUE(blocking->wait_entered());
        }
        bridge_free(bridge);
        return gone;
    }

    fs::path m_folder;
};

TEST_F(BridgeFree, ARequestPastTheLimitIsLetGoWithTheRunTime)
{
    const auto gone = free_while_waiting(nullptr);
    EXPECT_TRUE(*gone);
}

TEST_F(BridgeFree, ARequestWithBlockingWorkOutIsLetGoOnceThatWorkEnds)
{
    Gate gate;
    const auto gone = free_while_waiting(&gate);
    EXPECT_FALSE(*gone);
    gate.let_go();
    EXPECT_TRUE(wait_until(*gone));
}

} // namespace
} // namespace stallwick
