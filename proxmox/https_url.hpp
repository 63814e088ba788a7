#pragma once

// Splitting an "https://host:port/path?query" address for the HTTPS client.

#include "provider-api/error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace stallwick::proxmox {

struct HttpsUrl {
    std::string host; // as written, brackets of an IPv6 address included
    std::uint16_t port = 443;
    std::string target; // path and query; "/" when the address has none
    bool plain = false; // an http:// address: no TLS
    bool operator==(const HttpsUrl&) const = default;
};

// Refuses, with kind invalid and a text naming the address, anything that is
// not https://, carries user information, has an empty host or a port outside
// 1..65535, or holds a space or a control character (which could split the
// request line).
std::expected<HttpsUrl, provider::ProviderError> parse_https_url(std::string_view url);

// The same, also taking an "http://host:port/path" address (port 80 when none is given),
// marked plain.
std::expected<HttpsUrl, provider::ProviderError> parse_http_or_https_url(std::string_view url);

// The address as it may be shown: user information before the host (what follows "://" up
// to its last '@' before the first '/', '?' or '#') becomes "***", so a password in it is never
// printed; any other address as it is. The errors above name an address in this form.
std::string shown_url(std::string_view url);

// The host without the brackets of an IPv6 address.
std::string bare_host(std::string_view host);

} // namespace stallwick::proxmox
