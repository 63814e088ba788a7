#pragma once

// Finding and opening the RDP console module (rdp_module/rdp_module.h). Only an RDP
// console that starts opens it; every other run of the program leaves FreeRDP unloaded.

#include "console/rdp_error.hpp"
#include "console/rdp_module/rdp_module.h"
#include "platform/shared_library.hpp"

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace stallwick::console {

inline constexpr std::string_view k_rdp_module_file = "stallwick-rdp.so";

// The folders the module is looked for in, in order: the program's own folder, then the
// folder it is installed in.
std::vector<std::filesystem::path> rdp_module_folders();

// An opened module and its entry point, which stays valid as long as the module is open.
struct RdpModule {
    platform::SharedLibrary library;
    StallwickRdpRun* run = nullptr;
};

// Opens the module from the first of `folders` that holds its file. Errors: module_missing,
// "the RDP console module is not installed: no stallwick-rdp.so in {folders}", when none
// has it; module_unusable, "the RDP console module could not be loaded: {reason}", when the
// file found does not load or lacks the entry point of this build.
RdpResult<RdpModule> open_rdp_module(std::span<const std::filesystem::path> folders);

// The entry point of the module from rdp_module_folders(), opened at the first call that
// finds it and kept open for the rest of the program; a failure is tried again next time.
RdpResult<StallwickRdpRun*> rdp_module_entry();

} // namespace stallwick::console
