#pragma once

// The small pieces every Hyper-V change uses to build what it sends: arrays inside an argument
// object, the checks of host names and paths before they leave this computer, a host path in
// the form sftp takes, the arguments of the part-file finishing script, and a script put
// together with the shared PowerShell piece it needs.

#include "provider-api/provider.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::hyperv {

// One JSON value per record, in list order, each from `build` (record -> Result<json>); the
// first record that cannot be built ends it with that record's error.
template <class Record, class Build>
provider::Result<nlohmann::json> json_array(const std::vector<Record>& records, Build build)
{
    auto array = nlohmann::json::array();
    for (const auto& record : records) {
        auto value = build(record);
        if (!value)
            return std::unexpected(std::move(value).error());
        array.push_back(std::move(*value));
    }
    return array;
}

// The texts as a JSON array, in order.
nlohmann::json json_string_array(const std::vector<std::string>& texts);

// A host path or host name sent inside a script's arguments: 1 to 400 bytes of well-formed
// UTF-8 without control characters (U+0000 to U+001F, U+007F to U+009F). Else invalid "that is
// not a <what> of this host"; the text itself is not repeated.
std::expected<void, provider::ProviderError> check_name(std::string_view text, std::string_view what);

// A virtual switch's name: 1 to 200 bytes as check_name takes them; else invalid "that is not a
// virtual switch of this host".
std::expected<void, provider::ProviderError> check_switch_name(std::string_view name);

// "C:\a\b" as sftp names it on the host: "/C:/a/b". Else invalid "<path> is not a path on one of
// the host's own drives" (a share, a relative path).
provider::Result<std::string> sftp_path(std::string_view host_path);

// The arguments of the part-file finishing script: keep true gives the copy its final name,
// false removes the part file.
enum class KeepPart : std::uint8_t { remove, keep };
nlohmann::json part_file_args(
    const std::string& part, const std::string& final_path, std::uint64_t size, KeepPart keep);

// A script that needs a shared PowerShell piece: the piece, then the script, nothing between.
std::string with_shared_piece(std::string_view piece, std::string_view script);

// A guest's notes as the host is given them: without control characters other than the line
// feed (U+0000 to U+001F but U+000A, U+007F to U+009F); a byte that is not UTF-8 becomes U+FFFD.
std::string notes_text(std::string_view text);

} // namespace stallwick::hyperv
