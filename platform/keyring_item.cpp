#include "platform/keyring_item.hpp"

#include "platform/text.hpp"

namespace stallwick::platform::keyring {

const SecretSchema k_schema = {
    "org.stallwick.Secret",
    SECRET_SCHEMA_NONE,
    {
        { "key", SECRET_SCHEMA_ATTRIBUTE_STRING },
        { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
    },
};

Attributes attributes_of(const std::string& key)
{
    return Attributes(api().secret_attributes_build(&k_schema, "key", key.c_str(), nullptr));
}

std::expected<void, CredentialError> check_key(std::string_view key)
{
    // The bus carries attributes as UTF-8 C strings: a zero byte would cut the key short and
    // make it name another key's item, and other bytes cannot be sent at all.
    if (key.find('\0') != std::string_view::npos)
        return std::unexpected(
            CredentialError { CredentialErrorKind::failed, "a secret's key cannot hold a zero byte" });
    if (!text::is_valid_utf8(key))
        return std::unexpected(CredentialError { CredentialErrorKind::failed, "a secret's key must be UTF-8 text" });
    return {};
}

} // namespace stallwick::platform::keyring
