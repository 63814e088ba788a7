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

namespace {

constexpr std::string_view k_may_have_been_made = "; the change may have been made";

} // namespace

std::string ProviderError::display_text() const
{
    auto shown = kind_text();
    // A provider may say it earlier itself, with what to look at.
    if (!may_have_run || shown.find(k_may_have_been_made) != std::string::npos)
        return shown;
    while (shown.ends_with('.'))
        shown.pop_back();
    shown += k_may_have_been_made;
    return shown;
}

std::string ProviderError::kind_text() const
{
    switch (kind) {
    case ProviderErrorKind::unreachable:
        return "cannot reach the server: " + text;
    case ProviderErrorKind::untrusted:
        return "the server's certificate is not trusted: " + text;
    case ProviderErrorKind::auth:
        return "sign-in was refused: " + text;
    case ProviderErrorKind::forbidden:
        return "this login may not do that: " + text;
    case ProviderErrorKind::not_found:
        return "not found: " + text;
    case ProviderErrorKind::unsupported:
        return text + " is not supported on this connection";
    case ProviderErrorKind::refused:
        return "the server refused: " + text;
    case ProviderErrorKind::invalid:
        return text;
    case ProviderErrorKind::bad_answer:
        return "the server's answer made no sense: " + text;
    case ProviderErrorKind::timeout:
        return "timed out: " + text;
    }
    return text;
}

} // namespace stallwick::provider
