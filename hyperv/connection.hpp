#pragma once

// Building the provider of a Hyper-V connection from its saved settings.
// Building sends nothing to the host.

#include "provider-api/provider.hpp"

#include <filesystem>
#include <memory>

namespace stallwick::hyperv {

struct ConnectionSettings {
    std::string host;
    std::string user;
    std::uint16_t port = 22;
    std::optional<std::string> fingerprint;
    std::filesystem::path data_dir;
};

struct CheckedSettings {
    std::string host;
    std::optional<std::string> user;
    std::uint16_t port = 22;
    std::optional<std::string> fingerprint;
    std::optional<std::string> user_label;
};

// Every refusal is kind invalid with the rule's text.
provider::Result<CheckedSettings> check_connection_settings(const ConnectionSettings& settings);

provider::Result<std::unique_ptr<provider::Provider>> hyperv_from_connection(const ConnectionSettings& settings);

} // namespace stallwick::hyperv
