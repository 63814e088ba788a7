// A bridge freed while a request's work is still on the blocking pool, and a
// program that then ends: that work finishes while the program's statics are
// being destroyed, and must find the stopped run time it answers to still
// there. Run under AddressSanitizer, a run time destroyed at exit is a
// heap-use-after-free here.
//
// The order is made, not waited for: this file's statics are set up before the
// libraries' (it is linked first), so they go after them, and their destructor
// is where the held work is let go and seen to its end.

#include "core/session.hpp"
#include "ffi/bridge.h"
#include "ffi/bridge_sessions.hpp"
#include "platform/blocking.hpp"
#include "provider-api/provider.hpp"
#include "testing/empty_provider.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include <stdlib.h>

namespace {

namespace asio = boost::asio;
using namespace stallwick;
using provider::Async;

constexpr auto k_limit = std::chrono::seconds(60);

// The one piece of blocking work: it starts, then waits to be let go.
class Gate {
public:
    void hold()
    {
        std::unique_lock lock(m_lock);
        m_started = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, k_limit, [this] { return m_open; });
    }
    bool wait_started()
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, k_limit, [this] { return m_started; });
    }
    void open()
    {
        std::lock_guard lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_started = false;
    bool m_open = false;
};

Gate g_gate;

// Lets the held work go, then waits until both threads of the blocking pool
// have taken new work, so the held work's hand-over to its run time is over.
struct LateRelease {
    LateRelease() = default;
    LateRelease(const LateRelease&) = delete;
    LateRelease& operator=(const LateRelease&) = delete;
    ~LateRelease()
    {
        if (!armed)
            return;
        g_gate.open();
        asio::io_context context;
        std::barrier both(2);
        for (int i = 0; i < 2; ++i) {
            asio::co_spawn(
                context,
                [&both]() -> asio::awaitable<void> {
                    co_await platform::run_blocking([&both] { both.arrive_and_wait(); });
                },
                asio::detached);
        }
        context.run_for(k_limit);
        std::fputs("bridge_exit_test: the held work ended during exit\n", stderr);
    }
    bool armed = false;
};

LateRelease g_late_release;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "bridge_exit_test: %s\n", what);
    std::exit(1);
}

// A server whose guest list waits on the gate, on the blocking pool.
class HeldProvider final : public testing::EmptyProvider {
public:
    HeldProvider()
        : EmptyProvider("held")
    {
    }

    Async<std::vector<provider::Guest>> guests() override
    {
        co_await platform::run_blocking([] { g_gate.hold(); });
        co_return std::vector<provider::Guest> {};
    }
};

void ignore_answer(void*, const char*)
{
}

} // namespace

int main()
{
    char folder_template[] = "/tmp/bridge-exit-XXXXXX";
    const char* folder = ::mkdtemp(folder_template);
    if (folder == nullptr)
        fail("no scratch folder");
    const std::string config = std::string(folder) + "/config";
    const std::string data = std::string(folder) + "/data";
    BridgeHandle* bridge = bridge_create(config.c_str(), data.c_str(), 1, &ignore_answer, nullptr);
    if (bridge == nullptr)
        fail("the bridge did not start");
    ffi::adopt_session(bridge,
        std::make_shared<core::Session>("held", core::Access::read_only, std::make_unique<HeldProvider>(), nullptr));
    bridge_request(bridge, 1, R"({"op":"inventory","connection":"held"})");
    if (!g_gate.wait_started())
        fail("the guest list never reached the blocking pool");
    g_late_release.armed = true;
    // Gives the request its time to end, then keeps its run time stopped.
    bridge_free(bridge);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
