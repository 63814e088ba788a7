#pragma once

// A history of readings of one target: the server's own when its provider keeps
// one, else what the local readings store wrote down.

#include "core/error.hpp"
#include "metrics/metrics_store.hpp"
#include "provider-api/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>

namespace stallwick::core {

class Session;

// Asks the session's provider for the target's history over `range` (source
// server). When the provider answers unsupported, reads the store for the
// session's connection up to now (source local; no readings is an empty list).
// Fails with any other provider error unchanged, without reading the store, or
// with the store's error as kind metrics. The store read runs on the blocking pool.
boost::asio::awaitable<std::expected<provider::History, CoreError>> load_history(
    Session& session, metrics::MetricsStore& store, provider::MetricTarget target, provider::Range range);

} // namespace stallwick::core
