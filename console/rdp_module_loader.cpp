#include "console/rdp_module_loader.hpp"

#include <fmt/format.h>
#include <mutex>
#include <system_error>

namespace stallwick::console {

std::vector<std::filesystem::path> rdp_module_folders()
{
    std::vector<std::filesystem::path> folders;
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
        folders.push_back(program.parent_path());
    folders.emplace_back(STALLWICK_RDP_MODULE_DIR);
    return folders;
}

std::expected<RdpModule, std::string> open_rdp_module(std::span<const std::filesystem::path> folders)
{
    for (const auto& folder : folders) {
        const auto file = folder / k_rdp_module_file;
        std::error_code error;
        if (!std::filesystem::is_regular_file(file, error))
            continue;
        auto library = platform::SharedLibrary::open({ file.c_str() });
        if (!library)
            return std::unexpected(fmt::format("the RDP console module could not be loaded: {}", library.error().text));
        StallwickRdpRun* run = nullptr;
        if (auto bound = library->bind(run, STALLWICK_RDP_ENTRY); !bound)
            return std::unexpected(fmt::format(
                "the RDP console module could not be loaded: {} (is it of another build?)", bound.error().text));
        return RdpModule { std::move(*library), run };
    }
    std::string places;
    for (const auto& folder : folders)
        places += fmt::format("{}{}", places.empty() ? "" : " or ", folder.string());
    return std::unexpected(fmt::format("the RDP console module is not installed: no {} in {}", k_rdp_module_file,
        places.empty() ? "any folder" : places));
}

std::expected<StallwickRdpRun*, std::string> rdp_module_entry()
{
    static std::mutex lock;
    // Never closed: FreeRDP is not made to be unloaded while its program runs.
    static RdpModule* opened = nullptr;
    std::lock_guard guard(lock);
    if (opened == nullptr) {
        auto module = open_rdp_module(rdp_module_folders());
        if (!module)
            return std::unexpected(std::move(module).error());
        opened = new RdpModule(std::move(*module));
    }
    return opened->run;
}

} // namespace stallwick::console
