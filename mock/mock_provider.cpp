#include "mock/mock_provider.hpp"
#include "provider-api/try.hpp"

#include "mock/vnc_server.hpp"
#include "platform/run_time_owner.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <thread>

namespace stallwick::mock {

using namespace provider;

MockProvider::MockProvider()
    : m_console_counts(std::make_shared<SharedConsoleCounts>())
    , m_lab(seed_lab())
{
}

std::unique_ptr<MockProvider> mock_lab()
{
    return std::make_unique<MockProvider>();
}

void MockProvider::set_switched_off(bool on)
{
    std::lock_guard guard(m_switched_off_lock);
    m_switched_off = on;
}

MockConsoleCounts MockProvider::console_counts() const
{
    return m_console_counts->read();
}

std::expected<void, ProviderError> MockProvider::guard() const
{
    bool off;
    {
        std::lock_guard guard(m_switched_off_lock);
        off = m_switched_off;
    }
    if (off)
        return std::unexpected(ProviderError::unreachable("mock server is switched off"));
    return {};
}

Async<ConsoleLink> MockProvider::console(const GuestRef& ref)
{
    SW_CO_TRY(guard());
    auto name = with_lab([&](MockLab& lab) -> Result<std::string> {
        const MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        auto state = g->record.state.kind;
        if (state != PowerState::Kind::running && state != PowerState::Kind::paused)
            return std::unexpected(ProviderError::refused("guest " + guest_ref_text(ref) + " is not running"));
        return g->record.name.value_or("");
    });
    SW_CO_TRY(name);
    auto pair = loopback_pair();
    if (!pair)
        co_return std::unexpected(ProviderError::unreachable(pair.error().message()));
    // The server's thread is work of this run time: its end stops the server, even one blocked
    // writing to a console that reads nothing, and waits for the thread (within its limit), so
    // nothing of the server is still running when the program ends.
    const auto executor = co_await boost::asio::this_coro::executor;
    try {
        auto& context = boost::asio::query(executor, boost::asio::execution::context);
        auto ticket = platform::owned_thread_ticket(context);
        std::thread([name = std::move(*name), stream = std::move(pair->second), counts = m_console_counts,
                        stop = platform::owned_work_stop(context), ticket = std::move(ticket)]() mutable {
            fake_vnc_server(std::move(name), std::move(stream), std::move(counts), std::move(stop));
            ticket.reset();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread, no server: the client would wait for a greeting forever.
        co_return std::unexpected(
            ProviderError::unreachable(std::string("the demo console could not start: ") + e.what()));
    }
    co_return ConsoleLink { std::move(pair->first), std::nullopt, std::nullopt };
}

} // namespace stallwick::mock
