#pragma once

// How a key names its item in the keyring: the schema, the item's attributes, and what a key
// may hold. Internal to the credential store.

#include "platform/credential_store.hpp"
#include "platform/keyring_library.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace stallwick::platform::keyring {

// "org.stallwick.Secret", with the one attribute "key".
extern const SecretSchema k_schema;

// The attributes that find the item of `key`.
Attributes attributes_of(const std::string& key);

// Whether `key` can name an item. Errors: failed "a secret's key cannot hold a zero byte",
// failed "a secret's key must be UTF-8 text".
std::expected<void, CredentialError> check_key(std::string_view key);

} // namespace stallwick::platform::keyring
