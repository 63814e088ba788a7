#pragma once

#include <optional>
#include <string_view>

namespace stallwick::core {

// The reason phrase registered for an HTTP status ("Not Found" for 404), or none.
std::optional<std::string_view> status_reason(unsigned status);

} // namespace stallwick::core
