#pragma once

// Standard base64 (A-Z a-z 0-9 + /, "=" padding) through OpenSSL: link sw_tls to use it.

#include <optional>
#include <string>
#include <string_view>

namespace stallwick::platform {

// The bytes as padded standard base64.
std::string base64_encode(std::string_view bytes);

// The bytes the text stands for; none when it is not padded standard base64 (whole groups of
// four, "=" only as the last one or two characters).
std::optional<std::string> base64_decode(std::string_view text);

} // namespace stallwick::platform
