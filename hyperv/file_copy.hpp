#pragma once

// A file sent from this computer to the Hyper-V host: a preparing script says where it goes,
// sftp writes it into the part file beside that place, and the finishing script gives the
// part file its final name once the byte count is right, or removes it.

#include "hyperv/hyperv_provider.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace stallwick::hyperv {

inline constexpr std::chrono::seconds k_copy_limit { 14400 };

// Runs `script` (answering `part` and `final`), copies `local` into the part file and finishes
// it; gives the finishing script's answer (`path` = the final file). After a failed or refused
// copy the part file is removed and the first failure is returned: the script's own, bad_answer
// "the host did not say where the file goes", sftp_path's refusal, invalid "<local> cannot be
// read", or sftp_copy's.
provider::Async<nlohmann::json> copy_file_to_host(HyperVProvider& provider, std::string_view script,
    nlohmann::json arguments, const std::filesystem::path& local, std::uint64_t size);

} // namespace stallwick::hyperv
