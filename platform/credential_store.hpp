#pragma once

// The user's keyring of the desktop session (the Secret Service, through libsecret).
// Each key is one item of the default collection, found by its attribute "key" under the
// schema "org.stallwick.Secret". Nothing here writes a secret to a file or a log.
//
// Every call takes the session bus connection only for its own length, so once no call is
// running it is let go; the next call connects to the bus that DBUS_SESSION_BUS_ADDRESS names
// then (as in tests, where buses come and go), unless something else in the program holds
// GLib's session bus connection too. A bus that goes away never ends the program.
// Each call waits for the Secret Service at most credential_time_limit(); run the calls off the
// asynchronous workers all the same.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace stallwick::platform {

enum class CredentialErrorKind {
    unavailable, // no session bus, or no Secret Service on it
    failed, // the Secret Service refused or failed the request
};

struct [[nodiscard]] CredentialError {
    CredentialErrorKind kind;
    std::string text;
};

// How long a call waits for the keyring (25 s unless set). Past it the call answers unavailable
// "the Secret Service is not available: the credential store did not answer within N s"; the request itself goes on, on
// a thread of its own that holds only copies of its key and secret, and its outcome is dropped.
std::chrono::seconds credential_time_limit();
void set_credential_time_limit(std::chrono::seconds limit);

// The secret stored under `key`, byte for byte (possibly empty), or none when nothing is
// stored. Errors: unavailable ("the Secret Service is not available: …"), failed ("the Secret
// Service could not read the secret: …"), failed for a key holding a zero byte.
std::expected<std::optional<std::string>, CredentialError> read_credential(std::string_view key);

// Stores `secret` under `key`, replacing an earlier one; `label` is the name the keyring
// shows for the item. Errors as for read_credential ("… could not store the secret: …").
std::expected<void, CredentialError> write_credential(
    std::string_view key, std::string_view secret, std::string_view label);

// Removes what is stored under `key`; nothing stored is not an error. Errors as for
// read_credential ("… could not remove the secret: …").
std::expected<void, CredentialError> remove_credential(std::string_view key);

} // namespace stallwick::platform
