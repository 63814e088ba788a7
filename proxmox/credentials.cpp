#include "proxmox/credentials.hpp"

#include <ostream>

namespace stallwick::proxmox {

namespace {

bool is_space_or_control(char c)
{
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
}

// The token id is not secret; it is shown only when the token has the
// expected shape, so a secret typed without its id never leaks.
std::string token_id(std::string_view text)
{
    if (!check_api_token(text))
        return "?";
    return std::string(text.substr(0, text.find('=')));
}

} // namespace

std::string debug_text(const ApiToken& token)
{
    return "ApiToken { id: \"" + token_id(token.text) + "\", secret: *** }";
}

std::string debug_text(const Password& password)
{
    return "Password { user: \"" + password.user + "\", password: " + (password.password.empty() ? "none" : "***")
        + " }";
}

std::string debug_text(const Credentials& credentials)
{
    return std::visit([](const auto& form) { return debug_text(form); }, credentials);
}

std::ostream& operator<<(std::ostream& out, const ApiToken& token)
{
    return out << debug_text(token);
}
std::ostream& operator<<(std::ostream& out, const Password& password)
{
    return out << debug_text(password);
}

std::expected<void, provider::ProviderError> check_api_token(std::string_view text)
{
    auto refuse = [] {
        return std::unexpected(provider::ProviderError::auth("an API token looks like user@realm!name=secret"));
    };
    auto equals = text.find('=');
    if (equals == std::string_view::npos || equals + 1 == text.size())
        return refuse();
    auto id = text.substr(0, equals);
    if (id.find('@') == std::string_view::npos || id.find('!') == std::string_view::npos)
        return refuse();
    for (char c : text) {
        if (is_space_or_control(c))
            return refuse();
    }
    return {};
}

} // namespace stallwick::proxmox
