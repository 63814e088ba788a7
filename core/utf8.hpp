#pragma once

// UTF-8 checks for texts that go into files other programs read.

#include <cstddef>
#include <string>
#include <string_view>

namespace stallwick::core {

// The length (1 to 4) of the well-formed UTF-8 sequence starting at `at`, or 0
// when the bytes there are not one (overlong forms, surrogates and values above
// U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// Appends `text` as a JSON string: quotes, backslashes and control characters
// escaped, bytes that are not UTF-8 written as U+FFFD, the rest as it is.
void append_json_string(std::string& out, std::string_view text);

// The text with each byte that does not belong to a well-formed sequence
// replaced by U+FFFD, for showing what another program printed.
std::string utf8_lossy(std::string_view text);

} // namespace stallwick::core
