#pragma once

// A Secret Service for tests: a private D-Bus session bus (dbus-daemon) and, on it,
// gnome-keyring-daemon with a throwaway home whose "login" keyring is made with a throwaway
// password and unlocked at the start, so nothing ever prompts; the stored items' labels and
// attributes can be read back over the bus. While the peer lives, this process's
// DBUS_SESSION_BUS_ADDRESS names its bus.

#include "testing/files.hpp"
#include "testing/scoped_environment.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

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
    // An item of the default collection as the service describes it.
    struct Item {
        std::string label;
        std::map<std::string, std::string> attributes;
    };
    // Locks the default collection, as a desktop does when it locks the session; the daemon then
    // asks nobody, so it stays locked. Asked over a connection of its own.
    std::expected<void, std::string> lock() const;
    // Every item of the default collection, asked over a connection of its own.
    std::expected<std::vector<Item>, std::string> items() const;
    // The secret of the one item whose attribute "key" is `key`, or none when no item has it;
    // asked over a connection of its own. More than one such item is an error.
    std::expected<std::optional<std::string>, std::string> secret_of(const std::string& key) const;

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

// A session bus that takes connections and never reads or answers them, as a hung desktop
// session's would. While it lives, this process's DBUS_SESSION_BUS_ADDRESS names it, and
// the credential store's time limit is the one given.
class SilentBus {
public:
    explicit SilentBus(std::chrono::seconds credential_limit);
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;
    // Stops taking connections, closes those it took, puts the limit and the environment back.
    ~SilentBus();

    // How many connections it has taken so far.
    int taken() const;
    // Its D-Bus address, for a program started with an environment of its own.
    std::string address() const { return "unix:path=" + (m_folder.path() / "bus").string(); }

private:
    void take();

    ScratchFolder m_folder { "stallwick-silent-bus" };
    ScopedEnvironment m_environment;
    std::chrono::seconds m_limit_before;
    int m_listener = -1;
    int m_stop[2] = { -1, -1 };
    mutable std::mutex m_lock;
    std::vector<int> m_taken;
    std::thread m_thread;
};

} // namespace stallwick::testing
