#pragma once

// A readings store in a scratch folder, and a demo session, for the report
// and timetable tests.

#include "core/readings_store.hpp"
#include "core/session.hpp"
#include "mock/mock_provider.hpp"
#include "testing/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace stallwick::core::testing {

using stallwick::testing::read_file;
using stallwick::testing::ScratchFolder;

inline SharedStore open_test_store(const std::filesystem::path& folder)
{
    auto store = metrics::MetricsStore::open(folder / "metrics.db");
    EXPECT_TRUE(store) << (store ? "" : store.error().display_text());
    return store ? SharedStore(std::move(*store)) : SharedStore();
}

inline std::unique_ptr<Session> demo_session(std::string name = "lab")
{
    return std::make_unique<Session>(std::move(name), Access::writable, mock::mock_lab(), nullptr);
}

inline mock::MockProvider& demo_of(Session& session)
{
    return static_cast<mock::MockProvider&>(session.provider());
}

} // namespace stallwick::core::testing
