#pragma once

// Secrets under text keys: a connection's password or token secret (its
// name), a Hyper-V console's Windows account (name + "#console") and the
// alert mail password. Never written to the connections file or a log.

#include "core/error.hpp"
#include "provider-api/records.hpp"

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::core {

// Each call blocks: make it on the blocking pool, with the job's stop token, which ends a call
// that waits for the keyring.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual std::expected<std::optional<std::string>, CoreError> read_secret(
        std::string_view key, const std::stop_token& stop)
        = 0;
    virtual std::expected<void, CoreError> store_secret(
        std::string_view key, std::string_view secret, const std::stop_token& stop)
        = 0;
    virtual std::expected<void, CoreError> remove_secret(std::string_view key, const std::stop_token& stop) = 0;
    // The environment variable a read of `key` gives in place of the stored secret, when this
    // keeper reads one and it is set (and not empty) now; none otherwise.
    virtual std::optional<std::string> secret_variable(std::string_view key) const;
};

// The desktop's keyring (Secret Service). Reading gives the key's
// STALLWICK_SECRET_ variable first, when it is set and not empty; an empty
// stored secret reads as none.
class CredentialStore final : public SecretStore {
public:
    std::expected<std::optional<std::string>, CoreError> read_secret(
        std::string_view key, const std::stop_token& stop) override;
    std::expected<void, CoreError> store_secret(
        std::string_view key, std::string_view secret, const std::stop_token& stop) override;
    std::expected<void, CoreError> remove_secret(std::string_view key, const std::stop_token& stop) override;
    std::optional<std::string> secret_variable(std::string_view key) const override;
};

// Secrets in memory only, for practice mode and tests; never fails, and reads no variable.
class MemorySecretStore final : public SecretStore {
public:
    std::expected<std::optional<std::string>, CoreError> read_secret(
        std::string_view key, const std::stop_token& stop) override;
    std::expected<void, CoreError> store_secret(
        std::string_view key, std::string_view secret, const std::stop_token& stop) override;
    std::expected<void, CoreError> remove_secret(std::string_view key, const std::stop_token& stop) override;

private:
    std::mutex m_lock;
    std::map<std::string, std::string, std::less<>> m_secrets;
};

// Removes the secrets a connection of `kind` keeps, once the connection itself is gone: its own
// secret (Proxmox VE and Backup Server, under its name) and its console account (Hyper-V, under
// console_login_key). Other kinds keep nothing, and the keyring is not asked for them. A secret
// that was not there counts as removed. A removal that failed does not stop the other; each
// gives one clause of the answer, such as "the secret stored for \"pve1\" could not be removed:
// the Secret Service is not available: …". Empty when everything went.
std::vector<std::string> remove_connection_secrets(
    SecretStore& secrets, std::string_view connection, provider::ProviderKind kind, const std::stop_token& stop);

// The Windows account a Hyper-V console signs in with.
struct ConsoleLogin {
    std::string user;
    std::string password;
    bool operator==(const ConsoleLogin&) const = default;
};

inline constexpr std::string_view k_mail_password_key = "_gkyypi-ikla";

// ASCII letters upper-cased, digits kept, every other character one '_'.
std::string secret_env_part(std::string_view key);
// "STALLWICK_SECRET_" + secret_env_part(key).
std::string secret_env_var(std::string_view key);
std::string console_login_key(std::string_view connection);
// {"user":"…","password":"…"}, compact.
std::string console_login_text(const ConsoleLogin& login);
// None for nothing stored or anything that does not read as a login.
std::optional<ConsoleLogin> parse_console_login(const std::optional<std::string>& text);
// "ConsoleLogin(user, password ***)".
std::string debug_text(const ConsoleLogin& login);

} // namespace stallwick::core
