#pragma once

// A test fixture with a readings store of its own: metrics.db in a scratch
// folder, opened empty before each test and closed after it.

#include "metrics/metrics_store.hpp"
#include "testing/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace stallwick::testing {

class MetricsStoreFixture : public ::testing::Test {
protected:
    void SetUp() override { open_empty_store(); }
    void TearDown() override { store.reset(); }

    // Closes the store, removes its files and opens an empty one (for each case of a table).
    void open_empty_store();
    // Runs one statement on the store's database.
    void execute(const std::string& sql);

    ScratchFolder scratch { "stallwick-metrics" };
    const std::filesystem::path folder = scratch.path();
    const std::filesystem::path file = folder / "metrics.db";
    std::unique_ptr<metrics::MetricsStore> store;
};

} // namespace stallwick::testing
