#pragma once

// Matching the process's arguments against the command tree. The match holds
// the texts of every argument by id, already checked against the argument's
// type, with defaults filled in and every flag present as "true" or "false".

#include "cli/command_line.hpp"
#include "cli/command_tree.hpp"

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace stallwick::cli {

struct Match {
    const CommandDef* command = nullptr;
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    // The action word chosen below this command and its match, if any.
    std::string action_word;
    std::unique_ptr<Match> action;
};

inline constexpr std::string_view k_flag_set = "true";
inline constexpr std::string_view k_flag_unset = "false";

// Matches args (args[0] is the program's path) against `top`. Answers the match
// of the top level, or what to print instead: help, the version, or a usage
// error, each with its stream and exit status.
std::expected<Match, ParseExit> match_arguments(const CommandDef& top, std::span<const std::string> args);

} // namespace stallwick::cli
