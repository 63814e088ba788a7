#pragma once

// Files for tests: a scratch folder that goes with everything in it, and reading or
// writing a whole file in one call.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace stallwick::testing {

// A fresh folder under the system's temporary folder, removed with
// everything in it when it goes.
class ScratchFolder {
public:
    explicit ScratchFolder(std::string_view prefix = "stallwick-test");
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder();

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The whole file, byte for byte; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Creates or replaces the file with exactly `text`; fails with "cannot write <path>".
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text);

} // namespace stallwick::testing
