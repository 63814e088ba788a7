#pragma once

// The one encoder of values put into an API path, a query or a cookie, and
// the one encoder of form bodies.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stallwick::proxmox {

using FormField = std::pair<std::string, std::string>;

// Percent-encodes every byte but A-Z, a-z, 0-9, '-', '.' and '_' as "%XX"
// with upper-case hexadecimal digits ('~' and every byte of a multi-byte
// character included).
std::string encode_component(std::string_view text);

// An "application/x-www-form-urlencoded" body: name=value pairs in the given
// order, joined by '&', each side passed through encode_component. An empty
// list gives an empty body.
std::string encode_form(const std::vector<FormField>& fields);

} // namespace stallwick::proxmox
