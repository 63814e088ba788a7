/*
 * Gives each test an empty metrics store on disk and a short way to run SQL on it.
 */
#include "testing/metrics_store_fixture.hpp"

namespace stallwick::testing {

void MetricsStoreFixture::open_empty_store()
{
    // Closed first, so no open store still uses the files being removed.
    store.reset();
    std::filesystem::remove_all(folder);
    auto opened = metrics::MetricsStore::open(file);
    ASSERT_TRUE(opened) << opened.error().display_text();
    store = std::move(*opened);
}

void MetricsStoreFixture::execute(const std::string& sql)
{
    store->with_database([&](metrics::Database& db) {
        auto done = db.execute(sql);
        // A failure here leaves only the lambda.
        ASSERT_TRUE(done) << done.error().display_text();
    });
}

} // namespace stallwick::testing
