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

// While it lives, this process may write no more than `bytes` to any file, with SIGXFSZ
// ignored, so a longer write fails with "File too large". Both are put back when it goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long bytes);
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit();

    // False when the limit could not be set: the test cannot go on then.
    bool in_force() const { return m_in_force; }

private:
    unsigned long m_before_soft = 0;
    void (*m_previous)(int) = nullptr;
    bool m_signal_set = false;
    bool m_in_force = false;
};

} // namespace stallwick::testing
