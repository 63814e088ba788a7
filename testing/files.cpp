/*
 * Gives tests a temporary folder, whole-file reads and writes, and a cap on file size; the folder
 * and the cap last as long as the object that made them.
 */
#include "testing/files.hpp"

#include <csignal>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace stallwick::testing {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(std::string_view prefix)
{
    // mkdtemp swaps the six X's for a unique ending inside this very string, so it must be
    // writable and holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort(); // a test cannot go on without its folder
    m_path = pattern;
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

std::string read_file(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Closing flushes the buffer, so an error that shows only then still reaches the check below.
    file.close();
    if (!file)
        return std::unexpected("cannot write " + path.string());
    return {};
}

FileSizeLimit::FileSizeLimit(unsigned long bytes)
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return;
    m_before_soft = limit.rlim_cur;
    // Ignored before the limit drops, because the signal's default action ends the process.
    m_previous = std::signal(SIGXFSZ, SIG_IGN);
    m_signal_set = true;
    limit.rlim_cur = bytes;
    m_in_force = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit()
{
    rlimit limit {};
    if (m_in_force && ::getrlimit(RLIMIT_FSIZE, &limit) == 0) {
        // The hard limit was left alone, so the soft one may rise again without privileges.
        limit.rlim_cur = m_before_soft;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (m_signal_set)
        std::signal(SIGXFSZ, m_previous);
}

} // namespace stallwick::testing
