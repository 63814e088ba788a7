#pragma once

// Building the provider of a libvirt connection from its saved settings.

#include "provider-api/provider.hpp"

#include <filesystem>
#include <memory>

namespace stallwick::libvirt {

struct ConnectionSettings {
    std::string host;
    std::string user;
    std::uint16_t port = 0;
    std::optional<std::string> uri; // none: qemu:///system
    std::optional<std::string> fingerprint; // the saved host-key fingerprint text
    std::filesystem::path data_dir; // where pinned host keys are kept
};

// What the settings say once checked: where virsh runs and as whom.
struct CheckedSettings {
    std::string uri;
    std::optional<std::string> ssh_host; // none: virsh runs on this computer
    std::optional<std::string> ssh_user;
    std::uint16_t port = 22;
    std::optional<std::string> fingerprint;
    std::optional<std::string> user_label; // the task user shown for this connection
};

// Every refusal is kind invalid with the rule's text.
provider::Result<CheckedSettings> check_connection_settings(const ConnectionSettings& settings);

provider::Result<std::unique_ptr<provider::Provider>> libvirt_from_connection(const ConnectionSettings& settings);

} // namespace stallwick::libvirt
