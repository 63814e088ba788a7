#include "proxmox/credentials.hpp"

#include <ostream>

namespace stallwick::proxmox {

namespace {

bool is_space_or_control(char c)
{
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
}

// U+0080 to U+009F, written in UTF-8 as C2 80 to C2 9F.
bool is_c1_control(std::string_view rest)
{
    return rest.size() >= 2 && static_cast<unsigned char>(rest[0]) == 0xC2
        && static_cast<unsigned char>(rest[1]) >= 0x80 && static_cast<unsigned char>(rest[1]) <= 0x9F;
}

// The token id is the text before the first '='. A text without '=' may be a
// secret pasted on its own, so it shows as "?".
std::string_view token_id(std::string_view text)
{
    const auto equals = text.find('=');
    if (equals == std::string_view::npos)
        return "?";
    return text.substr(0, equals);
}

} // namespace

std::string debug_text(const ApiToken& token)
{
    return "ApiToken(" + std::string(token_id(token.text)) + "=***)";
}

std::string debug_text(const Password& password)
{
    return "Password(" + password.user + ", ***)";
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
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_space_or_control(text[i]) || is_c1_control(text.substr(i)))
            return refuse();
    }
    return {};
}

} // namespace stallwick::proxmox
