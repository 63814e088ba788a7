/*
 * Keeps secrets under text keys behind one interface, either in the desktop's keyring or in a map
 * in memory. In the keyring keeper, a read tries the key's environment variable first and turns to
 * the keyring when that gives nothing usable, while storing and removing touch the keyring alone.
 * A console login travels as one secret: console_login_text makes the text to keep under
 * console_login_key, and parse_console_login turns what a read gave back into user and password.
 */
#include "core/secrets.hpp"

#include "platform/credential_store.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace stallwick::core {

namespace {

constexpr std::string_view k_target_prefix = "Stallwick:";

// Reading, storing and removing all build the entry's name here; a change to the prefix would
// leave entries stored earlier out of reach.
std::string target_of(std::string_view key)
{
    return std::string(k_target_prefix) + std::string(key);
}

CoreError store_error(const platform::CredentialError& error)
{
    return CoreError::secret(error.text);
}

// The value of the key's STALLWICK_SECRET_ variable, when it is set, valid UTF-8 and not empty.
std::optional<std::string> value_of_variable(std::string_view key)
{
    const char* value = std::getenv(secret_env_var(key).c_str());
    // An empty or invalid value counts as not set, so the read goes on to the keyring. The text is
    // copied because getenv hands out memory owned by the environment.
    if (value && *value && text::is_valid_utf8(value))
        return std::string(value);
    return std::nullopt;
}

} // namespace

// "pve-1é" gives "PVE_1_": the two bytes of é make one '_'. Different keys can share a result, as
// "pve-1" and "pve.1" do.
std::string secret_env_part(std::string_view key)
{
    std::string out;
    for (std::size_t at = 0; at < key.size();) {
        const char c = key[at];
        out.push_back(text::is_ascii_alnum(c) ? text::ascii_to_upper(c) : '_');
        // One '_' per character, however many bytes it takes.
        auto length = text::utf8_sequence_length(key, at);
        // A length of 0 still moves on by one byte, so the loop ends.
        at += length == 0 ? 1 : length;
    }
    return out;
}

std::string secret_env_var(std::string_view key)
{
    return "STALLWICK_SECRET_" + secret_env_part(key);
}

std::string console_login_key(std::string_view connection)
{
    // Keeps the account apart from a secret under the plain name. For "hv1" the key is
    // "hv1#console" and its variable STALLWICK_SECRET_HV1_CONSOLE.
    return std::string(connection) + "#console";
}

std::vector<std::string> remove_connection_secrets(
    SecretStore& secrets, std::string_view connection, provider::ProviderKind kind, const std::stop_token& stop)
{
    using provider::ProviderKind;
    std::vector<std::string> notes;
    if (kind == ProviderKind::proxmox || kind == ProviderKind::pbs) {
        if (auto removed = secrets.remove_secret(connection, stop); !removed)
            notes.push_back(fmt::format(
                "the secret stored for \"{}\" could not be removed: {}", connection, removed.error().display_text()));
    }
    if (kind == ProviderKind::hyperv) {
        if (auto removed = secrets.remove_secret(console_login_key(connection), stop); !removed)
            notes.push_back(fmt::format("the console account kept for \"{}\" could not be removed: {}", connection,
                removed.error().display_text()));
    }
    return notes;
}

std::optional<std::string> SecretStore::secret_variable(std::string_view /*key*/) const
{
    return std::nullopt;
}

std::optional<std::string> CredentialStore::secret_variable(std::string_view key) const
{
    // The same test as in read_secret, so a variable is named exactly when a read would use it.
    // The answer is its name, not its value.
    if (!value_of_variable(key))
        return std::nullopt;
    return secret_env_var(key);
}

std::expected<std::optional<std::string>, CoreError> CredentialStore::read_secret(
    std::string_view key, const std::stop_token& stop)
{
    // Returns before the keyring is asked, so a set variable works even where no keyring can be
    // reached.
    if (auto given = value_of_variable(key))
        return std::move(*given);
    auto stored = platform::read_credential(target_of(key), stop);
    if (!stored)
        return std::unexpected(store_error(stored.error()));
    // The outer layer told whether the read worked; the inner one tells whether an entry exists.
    if (!*stored || (*stored)->empty())
        return std::nullopt;
    // Invalid sequences become U+FFFD rather than refusing the secret.
    return text::utf8_lossy(**stored);
}

std::expected<void, CoreError> CredentialStore::store_secret(
    std::string_view key, std::string_view secret, const std::stop_token& stop)
{
    // While the key's variable is set, reads keep giving its value, not the one stored here.
    auto target = target_of(key);
    auto written = platform::write_credential(target, secret, target, stop);
    if (!written)
        return std::unexpected(store_error(written.error()));
    return {};
}

std::expected<void, CoreError> CredentialStore::remove_secret(std::string_view key, const std::stop_token& stop)
{
    auto removed = platform::remove_credential(target_of(key), stop);
    if (!removed)
        return std::unexpected(store_error(removed.error()));
    return {};
}

std::expected<std::optional<std::string>, CoreError> MemorySecretStore::read_secret(
    std::string_view key, const std::stop_token& /*stop*/)
{
    std::lock_guard guard(m_lock);
    auto found = m_secrets.find(key);
    if (found == m_secrets.end())
        return std::nullopt;
    // The copy is made while the lock is still held.
    return found->second;
}

std::expected<void, CoreError> MemorySecretStore::store_secret(
    std::string_view key, std::string_view secret, const std::stop_token& /*stop*/)
{
    std::lock_guard guard(m_lock);
    m_secrets.insert_or_assign(std::string(key), std::string(secret));
    return {};
}

std::expected<void, CoreError> MemorySecretStore::remove_secret(std::string_view key, const std::stop_token& /*stop*/)
{
    std::lock_guard guard(m_lock);
    // Removing an absent key succeeds; the check is needed because erasing the end iterator is
    // undefined.
    if (auto found = m_secrets.find(key); found != m_secrets.end())
        m_secrets.erase(found);
    return {};
}

std::string console_login_text(const ConsoleLogin& login)
{
    // The ordered type keeps user before password; the plain one would sort the names.
    nlohmann::ordered_json object { { "user", login.user }, { "password", login.password } };
    // Invalid UTF-8 is replaced, where the default handler would throw.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ConsoleLogin> parse_console_login(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    // With exceptions turned off, malformed text comes back as a discarded value, tested next.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    auto user = parsed.find("user");
    auto password = parsed.find("password");
    // Both members must be strings; further members are ignored and empty strings accepted.
    if (user == parsed.end() || password == parsed.end() || !user->is_string() || !password->is_string())
        return std::nullopt;
    return ConsoleLogin { user->get<std::string>(), password->get<std::string>() };
}

std::string debug_text(const ConsoleLogin& login)
{
    // The password is not read here, so not even its length shows.
    return "ConsoleLogin(" + login.user + ", password ***)";
}

} // namespace stallwick::core
