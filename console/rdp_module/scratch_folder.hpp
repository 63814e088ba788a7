#pragma once

#include "console/rdp_module/rdp_module.h"

#include <filesystem>
#include <stdlib.h>
#include <system_error>

namespace stallwick::rdp_module {

// A folder of our own for the files FreeRDP's TLS layer insists on (its
// certificate store, never consulted: certificates are the console's call).
class ScratchFolder {
public:
    ScratchFolder()
    {
        std::error_code error;
        auto base = std::filesystem::temp_directory_path(error);
        if (error)
            base = "/tmp";
        std::string pattern = (base / STALLWICK_RDP_SCRATCH_PREFIX "XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace stallwick::rdp_module
