#pragma once

// Free texts a Hyper-V change sends to the host (checkpoint descriptions, backup notes): control
// characters taken out and the length bounded, counted in characters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace stallwick::hyperv {

enum class LineFeeds { keep, drop };

// The text without control characters (code points below 32 and 127 to 159), the line feed
// kept or dropped as asked, cut after its first `most` characters.
std::string without_control_characters(std::string_view text, LineFeeds line_feeds, std::size_t most);

// A checkpoint's description as it is sent: line feeds kept, at most 4000 characters, white
// space at both ends trimmed; none gives the empty text.
std::string checkpoint_notes(const std::optional<std::string>& description);

// A backup's notes as they are sent: on one line, at most 1000 characters; none gives the empty text.
std::string backup_notes(const std::optional<std::string>& notes);

} // namespace stallwick::hyperv
