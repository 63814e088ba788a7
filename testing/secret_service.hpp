#pragma once

// A Secret Service for tests: a private D-Bus session bus (dbus-daemon) and, on it,
// gnome-keyring-daemon with a throwaway home whose "login" keyring is unencrypted and unlocked,
// so nothing ever prompts and the stored items can be read back from the keyring file.
// While the peer lives, this process's DBUS_SESSION_BUS_ADDRESS names its bus.

#include "testing/files.hpp"
#include "testing/scoped_environment.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace stallwick::testing {

class SecretServicePeer {
public:
    enum class Keyring {
        running, // gnome-keyring-daemon serves org.freedesktop.secrets
        absent, // only the bus: nobody answers for the Secret Service
    };

    // The reason the peer cannot run on this computer (a missing program), or none.
    static std::optional<std::string> why_unavailable();

    // Starts the bus and, for Keyring::running, the keyring daemon, and waits until the Secret
    // Service answers. The error text says what failed, with the daemons' logs.
    static std::expected<std::unique_ptr<SecretServicePeer>, std::string> start(Keyring keyring = Keyring::running);

    SecretServicePeer(const SecretServicePeer&) = delete;
    SecretServicePeer& operator=(const SecretServicePeer&) = delete;
    // Stops both daemons by pid, puts the environment back and then removes the folder.
    ~SecretServicePeer();

    const std::string& bus_address() const { return m_bus_address; }
    const std::filesystem::path& folder() const { return m_folder.path(); }
    // The keyring file; its items, secrets included, are plain text.
    std::filesystem::path keyring_file() const;

private:
    SecretServicePeer() = default;
    std::expected<void, std::string> start_bus();
    std::expected<void, std::string> start_keyring();
    std::string logs() const;

    ScratchFolder m_folder { "stallwick-secrets" }; // first made, last gone
    std::string m_bus_address;
    pid_t m_bus_pid = -1;
    pid_t m_keyring_pid = -1;
    ScopedEnvironment m_environment;
};

} // namespace stallwick::testing
