#pragma once

// Help, usage and error texts, all made from the command tree. A "path" is the
// chain of commands from the top level down to the one being described.

#include "cli/command_tree.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::cli {

using CommandPath = std::vector<const CommandDef*>;

// The commands named by `words` below `top` (top first), or an empty path when
// a word names no command there.
CommandPath find_command_path(const CommandDef& top, std::span<const std::string_view> words);

// The name to show for the program: the file-name part of the first process
// argument, or "stallwick-cli" when that is empty.
std::string program_name_from(std::string_view first_argument);

// One line, no line break: "stallwick-cli backups <CONNECTION> [--store <STORE>]
// [--guest <GUEST>] create <GUEST> --to <TO> ...". Positionals come first, then
// required options, then the other options and flags in table order. Commands
// above the last show their positionals and options but not their flags, which
// only change what those commands list by themselves.
std::string usage_line(const CommandPath& path, std::string_view program);

// The whole help of the last command of `path`, ending with a line break.
std::string help_text(const CommandPath& path, std::string_view program);

// "stallwick-cli {version}" and a line break.
std::string version_text();

// A usage error: the message, the usage line of `path` and a hint to ask for help.
std::string usage_error_text(std::string_view message, const CommandPath& path, std::string_view program);

} // namespace stallwick::cli
