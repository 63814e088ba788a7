#pragma once

// Free texts a Hyper-V change sends to the host: checkpoint descriptions and backup notes, their
// control characters taken out (notes_text) and their length bounded, counted in characters.

#include <optional>
#include <string>

namespace stallwick::hyperv {

// A checkpoint's description as it is sent: line feeds kept, at most 4000 characters, white
// space at both ends trimmed; none gives the empty text.
std::string checkpoint_notes(const std::optional<std::string>& description);

// A backup's notes as they are sent: on one line, at most 1000 characters; none gives the empty text.
std::string backup_notes(const std::optional<std::string>& notes);

} // namespace stallwick::hyperv
