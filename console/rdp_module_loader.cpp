/*
 * Lists the folders to look in, opens the first module file found there and hands its entry point
 * to callers. rdp_module_entry ties the steps together under one mutex, so threads that ask at the
 * same time cannot open the module twice, and later calls get the same pointer. A failure leaves
 * nothing behind, so the next call searches again.
 */
#include "console/rdp_module_loader.hpp"

#include "provider-api/try.hpp"

#include <fmt/format.h>
#include <mutex>
#include <system_error>

namespace stallwick::console {

namespace {

RdpError unusable(std::string_view reason)
{
    return { RdpErrorKind::module_unusable, fmt::format("the RDP console module could not be loaded: {}", reason) };
}

} // namespace

std::vector<std::filesystem::path> rdp_module_folders()
{
    std::vector<std::filesystem::path> folders;
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    // When the link cannot be read, the search goes on with the installed folder alone.
    if (!error)
        folders.push_back(program.parent_path());
    folders.emplace_back(STALLWICK_RDP_MODULE_DIR);
    return folders;
}

RdpResult<RdpModule> open_rdp_module(std::span<const std::filesystem::path> folders)
{
    for (const auto& folder : folders) {
        const auto file = folder / k_rdp_module_file;
        std::error_code error;
        // The error is not looked at: a folder that cannot be examined counts as one without the
        // file.
        if (!std::filesystem::is_regular_file(file, error))
            continue;
        auto library = platform::SharedLibrary::open({ file.c_str() });
        // A file that is there but does not load ends the search: an unusable copy beside the
        // program hides an installed one.
        if (!library)
            return std::unexpected(unusable(library.error().text));
        StallwickRdpRun* run = nullptr;
        if (auto bound = library->bind(run, STALLWICK_RDP_ENTRY); !bound)
            return std::unexpected(unusable(fmt::format("{} (is it of another build?)", bound.error().text)));
        return RdpModule { std::move(*library), run };
    }
    std::string places;
    for (const auto& folder : folders)
        places += fmt::format("{}{}", places.empty() ? "" : " or ", folder.string());
    return std::unexpected(RdpError { RdpErrorKind::module_missing,
        fmt::format("the RDP console module is not installed: no {} in {}", k_rdp_module_file,
            places.empty() ? "any folder" : places) });
}

RdpResult<StallwickRdpRun*> rdp_module_entry()
{
    static std::mutex lock;
    // Never closed: FreeRDP is not made to be unloaded while its program runs.
    static RdpModule* opened = nullptr;
    std::lock_guard guard(lock);
    if (opened == nullptr)
        opened = new RdpModule(SW_TRY(open_rdp_module(rdp_module_folders())));
    return opened->run;
}

} // namespace stallwick::console
