#pragma once

// Strings written into the JSON files and lines other programs read.

#include <string>
#include <string_view>

namespace stallwick::core {

// Appends `text` as a JSON string: quotes, backslashes and control characters
// escaped, bytes that are not UTF-8 written as U+FFFD, the rest as it is.
void append_json_string(std::string& out, std::string_view text);

} // namespace stallwick::core
