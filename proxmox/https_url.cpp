/*
 * Splits a URL into host, port, request target and a plain flag, or returns an invalid error that
 * quotes the URL with its user information masked. Both public parsers only check the scheme and
 * then share one splitter, which cuts the authority from the target before it looks for host and
 * port. Nothing is kept between calls. An IPv6 host keeps its brackets in the result, and a
 * separate helper strips them.
 */
#include "proxmox/https_url.hpp"

#include "provider-api/try.hpp"

#include <charconv>
#include <fmt/format.h>

namespace stallwick::proxmox {

using provider::ProviderError;

namespace {

constexpr std::string_view k_scheme = "https://";

// The cast matters where char is signed: bytes from 0x80 up would be negative there, pass the 0x20
// test and make non-ASCII text count as control characters.
bool has_space_or_control(std::string_view text)
{
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f)
            return true;
    }
    return false;
}

std::expected<std::uint16_t, ProviderError> parse_port(std::string_view text, std::string_view url)
{
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so "80x" is caught by the end
    // check; "70000" fits in unsigned and is caught by the range check.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::unexpected(ProviderError::invalid("\"" + shown_url(url) + "\" has no valid port"));
    return static_cast<std::uint16_t>(value);
}

// Splits what follows the scheme; `plain` for http://.
std::expected<HttpsUrl, ProviderError> parse_after_scheme(std::string_view url, std::size_t scheme_size, bool plain)
{
    const auto quoted = "\"" + shown_url(url) + "\"";
    // The whole URL is tested, not just the host, so no line break can reach the host or the
    // target.
    if (has_space_or_control(url))
        return std::unexpected(ProviderError::invalid(quoted + " holds a space or a control character"));

    std::string_view rest = url.substr(scheme_size);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view target = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos)
        return std::unexpected(ProviderError::invalid(quoted + " carries user information"));

    HttpsUrl parsed;
    parsed.plain = plain;
    if (plain)
        parsed.port = 80;
    std::string_view port_text;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        // A close of 1 means "[]", brackets with no address between them.
        if (close == std::string_view::npos || close == 1)
            return std::unexpected(ProviderError::invalid(quoted + " has no valid host"));
        parsed.host = std::string(authority.substr(0, close + 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':'))
            return std::unexpected(ProviderError::invalid(quoted + " has no valid host"));
        if (!after.empty())
            port_text = after.substr(1);
        // Tells "[::1]:" from "[::1]": both leave the port text empty, but only the first has a
        // colon with nothing after it.
        if (!after.empty() && port_text.empty())
            return std::unexpected(ProviderError::invalid(quoted + " has no valid port"));
    } else {
        const auto colon = authority.find(':');
        if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
            return std::unexpected(
                ProviderError::invalid(quoted + " has no valid host (an IPv6 address needs brackets)"));
        parsed.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty())
                return std::unexpected(ProviderError::invalid(quoted + " has no valid port"));
        }
    }
    if (parsed.host.empty())
        return std::unexpected(ProviderError::invalid(quoted + " has no host"));
    if (!port_text.empty()) {
        parsed.port = SW_TRY(parse_port(port_text, url));
    }

    // The fragment belongs to the reader of a page, never to the request.
    target = target.substr(0, target.find('#'));
    if (target.empty() || target.front() != '/')
        parsed.target = "/" + std::string(target);
    else
        parsed.target = std::string(target);
    return parsed;
}

} // namespace

std::expected<HttpsUrl, ProviderError> parse_https_url(std::string_view url)
{
    if (!url.starts_with(k_scheme))
        return std::unexpected(ProviderError::invalid("\"" + shown_url(url) + "\" is not an https:// address"));
    return parse_after_scheme(url, k_scheme.size(), false);
}

std::expected<HttpsUrl, ProviderError> parse_http_or_https_url(std::string_view url)
{
    constexpr std::string_view k_plain_scheme = "http://";
    if (url.starts_with(k_plain_scheme))
        return parse_after_scheme(url, k_plain_scheme.size(), true);
    if (!url.starts_with(k_scheme))
        return std::unexpected(
            ProviderError::invalid("\"" + shown_url(url) + "\" is not an https:// or http:// address"));
    return parse_after_scheme(url, k_scheme.size(), false);
}

std::string shown_url(std::string_view url)
{
    const auto scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const auto rest = url.substr(start);
    const auto at = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    return fmt::format("{}***{}", url.substr(0, start), rest.substr(at));
}

// Turns "[::1]" into "::1"; a host without both brackets comes back unchanged.
std::string bare_host(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

} // namespace stallwick::proxmox
