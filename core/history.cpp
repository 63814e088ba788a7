/*
 * Asks the provider first and falls back to the local store only on unsupported, so any other
 * failure is reported instead of being hidden behind local readings.
 */
#include "core/history.hpp"

#include "core/blocking.hpp"
#include "core/session.hpp"
#include "metrics/readings.hpp"
#include "metrics/time_text.hpp"

namespace stallwick::core {

boost::asio::awaitable<std::expected<provider::History, CoreError>> load_history(
    Session& session, metrics::MetricsStore& store, provider::MetricTarget target, provider::Range range)
{
    auto served = co_await session.provider().history(target, range);
    if (served)
        co_return provider::History { std::move(target), range, provider::HistorySource::server, std::move(*served) };
    if (served.error().kind != provider::ProviderErrorKind::unsupported)
        co_return std::unexpected(CoreError(std::move(served.error())));

    const auto now = static_cast<std::int64_t>(metrics::now_unix());
    const std::string& connection = session.name();
    // The captured references stay valid during the read because this coroutine waits for it, with
    // target in its frame. The session and the store must outlive the call.
    auto read_store = [&store, &connection, &target, range, now] {
        return metrics::sample_history(store, connection, target, range, now);
    };
    auto kept = co_await run_blocking(read_store);
    if (!kept)
        co_return std::unexpected(CoreError(std::move(kept.error())));
    // The target can be moved only now, after the read that borrowed it has ended.
    co_return provider::History { std::move(target), range, provider::HistorySource::local, std::move(*kept) };
}

} // namespace stallwick::core
