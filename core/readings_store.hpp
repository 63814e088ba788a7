#pragma once

// Opening the readings store of the data folder.

#include "core/error.hpp"
#include "metrics/metrics_store.hpp"

#include <expected>
#include <filesystem>
#include <memory>

namespace stallwick::core {

using SharedStore = std::shared_ptr<metrics::MetricsStore>;

// "metrics.db" in the data folder.
std::optional<std::filesystem::path> metrics_path();

// The store of "metrics.db" in data_dir(). Fails with config "no folder to keep the
// record of readings in" when there is no data folder, and with the metrics kind
// when the file cannot be used.
std::expected<SharedStore, CoreError> open_metrics_store();

} // namespace stallwick::core
