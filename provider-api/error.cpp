#include "provider-api/error.hpp"

#include <array>

namespace stallwick::provider {

namespace {

constexpr std::array<std::string_view, 10> k_kind_names = {
    "unreachable",
    "untrusted",
    "auth",
    "forbidden",
    "not_found",
    "unsupported",
    "refused",
    "invalid",
    "bad_answer",
    "timeout",
};

} // namespace

std::string_view error_kind_name(ProviderErrorKind kind)
{
    return k_kind_names.at(static_cast<std::size_t>(kind));
}

std::optional<ProviderErrorKind> parse_error_kind_name(std::string_view name)
{
    for (std::size_t i = 0; i < k_kind_names.size(); ++i) {
        if (k_kind_names[i] == name)
            return static_cast<ProviderErrorKind>(i);
    }
    return std::nullopt;
}

std::string display_text(const ProviderError& error)
{
    switch (error.kind) {
    case ProviderErrorKind::unreachable:
        return "cannot reach the server: " + error.text;
    case ProviderErrorKind::untrusted:
        return "the server's certificate is not trusted: " + error.text;
    case ProviderErrorKind::auth:
        return "sign-in was refused: " + error.text;
    case ProviderErrorKind::forbidden:
        return "this login may not do that: " + error.text;
    case ProviderErrorKind::not_found:
        return "not found: " + error.text;
    case ProviderErrorKind::unsupported:
        return error.text + " is not supported on this connection";
    case ProviderErrorKind::refused:
        return "the server refused: " + error.text;
    case ProviderErrorKind::invalid:
        return error.text;
    case ProviderErrorKind::bad_answer:
        return "the server's answer made no sense: " + error.text;
    case ProviderErrorKind::timeout:
        return "timed out: " + error.text;
    }
    return error.text;
}

} // namespace stallwick::provider
