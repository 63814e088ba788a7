#pragma once

// How a Proxmox connection signs in, and the check of an API token's shape.

#include "provider-api/error.hpp"

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

namespace stallwick::proxmox {

// "user@realm!name=secret": the token id, '=', the token secret.
struct ApiToken {
    std::string text;
    bool operator==(const ApiToken&) const = default;
};

struct Password {
    std::string user;
    std::string password;
    bool operator==(const Password&) const = default;
};

using Credentials = std::variant<ApiToken, Password>;

// Printed forms: "ApiToken(user@realm!name=***)" and "Password(user, ***)";
// the secret never shows.
std::string debug_text(const ApiToken& token);
std::string debug_text(const Password& password);
std::string debug_text(const Credentials& credentials);
std::ostream& operator<<(std::ostream& out, const ApiToken& token);
std::ostream& operator<<(std::ostream& out, const Password& password);

// Refuses, with kind auth and "an API token looks like user@realm!name=secret",
// a token without '=', without both '@' and '!' before its first '=', with
// nothing after that '=', or holding a space or a control character.
std::expected<void, provider::ProviderError> check_api_token(std::string_view text);

} // namespace stallwick::proxmox
