#pragma once

// The two ends of one PowerShell script run on a Hyper-V host: the input line that carries a
// script with its arguments to the host's loop, and the reading of what the host wrote back.

#include "provider-api/error.hpp"
#include "remote/run_errors.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace stallwick::hyperv {

// The command ssh runs on the host: powershell.exe with the loop script encoded as UTF-16LE
// base64. The loop reads one encoded script per line and ends each answer with "SWEND".
std::string ps_loop_command();

// The script text the host runs for `script`: the prelude, `$A` read from the arguments'
// compact JSON, the script inside a try block whose catch writes one "SWERR:" line.
std::string script_text(std::string_view script, const nlohmann::json& arguments);

// script_text as base64 of its UTF-8 bytes, and one line feed.
std::string encode_script(std::string_view script, const nlohmann::json& arguments);

// The words of PowerShell's failed runs on the host: "PowerShell on <host> was ended by signal
// N", "PowerShell could not be started on that host" when the host's shell has no such
// program, and "Hyper-V" for what PowerShell talks to. A refused access gets no advice here.
inline constexpr remote::RunWords k_powershell_words {
    .program = "PowerShell",
    .missing_here = "PowerShell could not be started on this computer",
    .missing_there = "PowerShell could not be started on that host",
    .service = "Hyper-V",
    .access_advice = "",
};

// What the answer lines mean: the "SWJSON:" value, or an error from the "SWERR:" record, or,
// with neither, an error from the exit status and the error output. `host` marks a run over
// SSH for the sorting of ssh's own failures.
std::expected<nlohmann::json, provider::ProviderError> ps_error(std::optional<int> exit_status, std::string_view answer,
    std::string_view error_tail, const std::optional<std::string>& host);

} // namespace stallwick::hyperv
