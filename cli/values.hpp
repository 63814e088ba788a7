#pragma once

// Readers of the values typed on the command line: the two word sets, whole
// numbers of each width, and size texts such as "8G".

#include "cli/command_line.hpp"
#include "core/error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace stallwick::cli {

// The names of the word sets, in the order help lists them.
inline constexpr std::array<std::string_view, 2> k_output_format_names { "table", "json" };
inline constexpr std::array<std::string_view, 2> k_on_off_names { "on", "off" };

std::string_view output_format_name(OutputFormat format);
std::string_view on_off_name(OnOff value);

// Exact, case-sensitive matches of a name; anything else gives nothing.
std::optional<OutputFormat> read_output_format(std::string_view text);
std::optional<OnOff> read_on_off(std::string_view text);

// Whole numbers as the parser reads them: an optional "+" (or "-" for the signed
// kind), then one or more decimal digits and nothing else, within the range of
// the width. Nothing for any other text.
std::optional<std::uint8_t> read_u8(std::string_view text);
std::optional<std::uint16_t> read_u16(std::string_view text);
std::optional<std::uint32_t> read_u32(std::string_view text);
std::optional<std::uint64_t> read_u64(std::string_view text);
std::optional<std::int64_t> read_i64(std::string_view text);
std::optional<std::size_t> read_word(std::string_view text);

// The byte count of a size text: a decimal whole number and an optional unit
// letter K, M, G or T (either case, powers of 1024), with white space allowed
// around it. Fails with config "\"{}\" is not a size: write it like 8G or 512M"
// quoting the text as given, also when the count does not fit in 64 bits.
std::expected<std::uint64_t, core::CoreError> parse_size(std::string_view text);

} // namespace stallwick::cli
