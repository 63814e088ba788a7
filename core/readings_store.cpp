/*
 * Finds the database file in the data folder and opens it as a store with shared ownership,
 * turning failures into CoreError.
 */
#include "core/readings_store.hpp"

#include "core/folders.hpp"

namespace stallwick::core {

std::optional<std::filesystem::path> metrics_path()
{
    // Without a data folder there is no path at all, not a relative one.
    auto folder = data_dir();
    if (!folder)
        return std::nullopt;
    return *folder / "metrics.db";
}

std::expected<SharedStore, CoreError> open_metrics_store()
{
    auto path = metrics_path();
    if (!path)
        return std::unexpected(CoreError::config("no folder to keep the record of readings in"));
    auto store = metrics::MetricsStore::open(*path);
    if (!store)
        return std::unexpected(CoreError(std::move(store.error())));
    return SharedStore(std::move(*store));
}

} // namespace stallwick::core
