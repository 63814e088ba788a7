#pragma once

// Turning a match of the command tree into the command records of
// cli/command_line.hpp. The matcher has already refused every command line that
// could make this fail; the errors here guard a definition and a conversion
// that have come apart.

#include "cli/command_line.hpp"
#include "cli/matcher.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace stallwick::cli {

enum class ParseErrorKind : std::uint8_t { missing_argument, missing_subcommand, invalid_subcommand };

struct [[nodiscard]] ParseError {
    ParseErrorKind kind = ParseErrorKind::missing_argument;
    std::string text;

    // "the following required argument was not provided: {id}"
    static ParseError missing_argument(std::string_view id);
    // "a subcommand is required but one was not provided"
    static ParseError missing_subcommand();
    // "the subcommand '{word}' wasn't recognized"
    static ParseError invalid_subcommand(std::string_view word);

    bool operator==(const ParseError&) const = default;
};

// The command chosen below the top level of `match`, with every value moved out
// of the match into the record.
std::expected<CliCommand, ParseError> command_from_matches(Match& match);

// Whether `word` names an action of the commands whose action is optional.
bool is_snapshots_action(std::string_view word);
bool is_cards_action(std::string_view word);
bool is_disks_action(std::string_view word);
bool is_alerts_action(std::string_view word);
bool is_timetable_action(std::string_view word);
bool is_backups_action(std::string_view word);

} // namespace stallwick::cli
