#pragma once

// A temporary folder with a readings store in it, and a demo session, for the
// report and timetable tests.

#include "core/readings_store.hpp"
#include "core/session.hpp"
#include "mock/mock_provider.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace stallwick::core::testing {

class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "stallwick-report-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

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

inline std::string file_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace stallwick::core::testing
