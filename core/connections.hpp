#pragma once

// The saved connections: one ConnectionProfile per connection in the TOML file
// connections.toml. Nothing is cached; every operation reads the file anew and
// every change writes the whole file again, replacing it atomically. A change is
// one step under a lock that every process of the user shares (the file
// "connections.toml.lock" beside it): read, change, write; so two changes at
// once both land, one after the other.
//
// Every failure here is a CoreError of kind config.

#include "core/error.hpp"
#include "provider-api/records.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::core {

// Fields in the order of their keys in the file.
struct ConnectionProfile {
    std::string name; // the key among saved connections; compared byte for byte
    provider::ProviderKind provider = provider::ProviderKind::mock;
    std::string host;
    std::uint16_t port = 0;
    // Proxmox: the account, or an API token id when it holds '!'; SSH kinds:
    // the SSH user, empty for none.
    std::string user;
    // Proxmox: "AB:CD:..." (95 characters); SSH kinds: "SHA256:..." (50 characters).
    std::optional<std::string> fingerprint;
    bool read_only = true;
    std::optional<std::string> uri; // libvirt only

    // True when `user` holds '!': the connection signs in with an API token.
    bool uses_token() const;

    bool operator==(const ConnectionProfile&) const = default;
};

// The list in file order; an empty list when the file does not exist.
// Fails with "{path}: {system text}" when the file cannot be read or is not
// UTF-8 (a folder gives "{path}: Is a directory"), "{path} is not a regular
// file" for a FIFO, socket or device, which is never opened for reading, and
// "{path} cannot be read: {message}" when it is not TOML or an entry breaks the
// reading rules.
std::expected<std::vector<ConnectionProfile>, CoreError> load_profiles(const std::filesystem::path& path);

// The file's exact text for a list of connections. Fails only for a text
// that is not valid UTF-8, which no TOML file may hold.
std::expected<std::string, CoreError> render_profiles(const std::vector<ConnectionProfile>& profiles);

// Writes the list, creating missing folders. The new text goes to a temporary
// file of its own beside the file, is flushed to disk and renamed onto the file,
// so the old file stays whole if anything fails and no temporary file is left.
// Takes no lock: a change of the saved list goes through update_profiles.
// Fails with "{path}: {system text}".
std::expected<void, CoreError> save_profiles(
    const std::filesystem::path& path, const std::vector<ConnectionProfile>& profiles);

// The same as load_profiles.
std::expected<std::vector<ConnectionProfile>, CoreError> list_profiles(const std::filesystem::path& path);

// The first saved connection with exactly that name, or "there is no connection called \"{}\"".
std::expected<ConnectionProfile, CoreError> find_profile(const std::filesystem::path& path, std::string_view name);

// Validates and normalises a connection for its kind before it is added.
std::expected<ConnectionProfile, CoreError> check_profile(ConnectionProfile profile);

// A change of the saved list, made in memory; its failure leaves the file as it was.
using ProfilesChange = std::function<std::expected<void, CoreError>(std::vector<ConnectionProfile>&)>;

// Under the lock: reads the list, lets `change` change it and writes it back,
// creating missing folders. When `change` fails nothing is written and its
// error passes through. Waits at most 10 seconds for another change; then
// "{path}: another program is changing the file; try again". A `stop` ends
// that wait at once: "{path}: the change was stopped; nothing was changed". The
// other failures are those of load_profiles and save_profiles. Blocks.
std::expected<void, CoreError> update_profiles(
    const std::filesystem::path& path, const ProfilesChange& change, const std::stop_token& stop);

// The name rule, then the duplicate rule, then `profile` at the end of `profiles`.
std::expected<void, CoreError> append_profile(std::vector<ConnectionProfile>& profiles, ConnectionProfile profile);

// Appends a connection after the name rule and the duplicate rule; the file is
// not read when the name is refused.
std::expected<void, CoreError> add_profile(
    const std::filesystem::path& path, ConnectionProfile profile, const std::stop_token& stop);

class SecretStore;

// As add_profile, then `secret` (when given) stored under the connection's name, outside the
// file's lock, so a keyring that is slow to answer holds up no other change of the file. When
// the secret cannot be stored (a stop included) the saved connection is taken out again and
// the storing error is answered; should that fail too, the error adds that the connection stays
// saved without its secret. A `stop` ends the lock's wait and the keyring's call. Blocks: call
// it off the asynchronous workers.
std::expected<void, CoreError> add_profile_with_secret(const std::filesystem::path& path,
    const ConnectionProfile& profile, const std::optional<std::string>& secret, SecretStore& secrets,
    const std::stop_token& stop);

// Sets read_only of the first connection with that name; writes nothing when there is none.
std::expected<void, CoreError> set_read_only(
    const std::filesystem::path& path, std::string_view name, bool read_only, const std::stop_token& stop);

// Removes every connection with that name; writes nothing when there is none.
std::expected<void, CoreError> remove_profile(
    const std::filesystem::path& path, std::string_view name, const std::stop_token& stop);

// 1 to 40 ASCII letters, digits, '-' and '_', starting with a letter or digit.
bool is_connection_name(std::string_view text);

} // namespace stallwick::core
