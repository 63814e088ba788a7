#pragma once

// The environment a test hands one of our own programs: this process's own, without the
// programs' STALLWICK_ variables (the folders, ssh and secrets of the shell the tests were
// started from), so that a program reads only what its test sets for it.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace stallwick::testing {

// Whether `entry` ("NAME=value", or a bare name) is one of the programs' own variables.
inline bool is_own_variable(std::string_view entry)
{
    return entry.starts_with("STALLWICK_");
}

// This process's environment as "NAME=value" entries, less the programs' own variables and the
// entries that start with one of `left_out` (such as "HOME=" or "XDG_"). A test adds what it
// sets, its own STALLWICK_ variables included, after these.
inline std::vector<std::string> inherited_environment(std::initializer_list<std::string_view> left_out = {})
{
    std::vector<std::string> kept;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool dropped = is_own_variable(text);
        for (const auto prefix : left_out)
            dropped = dropped || text.starts_with(prefix);
        if (!dropped)
            kept.emplace_back(text);
    }
    return kept;
}

} // namespace stallwick::testing
