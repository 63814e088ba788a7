#pragma once

// The user's keyring of the desktop session (the Secret Service, through libsecret).
// Each key is one item of the default collection, found by its attribute "key" under the
// schema "org.stallwick.Secret". Nothing here writes a secret to a file or a log.
//
// Every call has a session bus connection of its own, for its own length: the next call
// connects to the bus that DBUS_SESSION_BUS_ADDRESS names then (as in tests, where buses come and
// go). A bus that goes away never ends the program.
// Calls on one key go in order: each starts only once every earlier call on that key has ended.
// Each call waits for the Secret Service at most credential_time_limit(), counted from its start
// and its wait for the earlier ones included; run the calls off the asynchronous workers all the
// same.

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace stallwick::platform {

enum class CredentialErrorKind {
    unavailable, // no session bus, or no Secret Service on it
    failed, // the Secret Service refused or failed the request
    locked, // the keyring that holds the item, or takes it, is locked
};

struct [[nodiscard]] CredentialError {
    CredentialErrorKind kind;
    std::string text;
};

// Every call also ends once its `stop` is requested, as at the limit: it is cancelled at the
// keyring and answers unavailable "the call to the credential store was stopped" (with the same
// "may have been" clause).
//
// How long a call waits for the keyring (25 s unless set). Past it the call is cancelled at the
// keyring (its request is dropped, its bus connection closed, its thread ends) and it answers
// unavailable "the Secret Service is not available: the credential store did not answer within
// N s". A store or a removal whose request had already left the program adds "; the secret may
// have been stored" or "; the secret may have been removed": the keyring may still carry it out,
// and the next call on that key waits until the bus has handed that request on, so that its own
// comes after it and is the one that stays.
std::chrono::seconds credential_time_limit();
void set_credential_time_limit(std::chrono::seconds limit);

// The secret stored under `key`, byte for byte (possibly empty), or none when nothing is
// stored. Errors: unavailable ("the Secret Service is not available: …"), failed ("the Secret
// Service could not read the secret: …"), failed for a key holding a zero byte, locked ("the
// Secret Service could not read the secret: the keyring is locked. Unlock it …") when the item is
// only in a locked keyring. Nothing here unlocks a keyring or asks for its password.
std::expected<std::optional<std::string>, CredentialError> read_credential(
    std::string_view key, const std::stop_token& stop);

// Stores `secret` under `key`, replacing an earlier one; `label` is the name the keyring
// shows for the item. Errors as for read_credential ("… could not store the secret: …"),
// locked when the default keyring is locked.
std::expected<void, CredentialError> write_credential(
    std::string_view key, std::string_view secret, std::string_view label, const std::stop_token& stop);

// Removes what is stored under `key`; nothing stored is not an error. Errors as for
// read_credential ("… could not remove the secret: …"), locked when an item of the key is in a
// locked keyring (the others are removed all the same).
std::expected<void, CredentialError> remove_credential(std::string_view key, const std::stop_token& stop);

} // namespace stallwick::platform
