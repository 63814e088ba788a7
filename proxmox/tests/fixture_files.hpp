#pragma once

// Answers of the fake Proxmox server, one file per API path, kept beside the
// tests in fixtures/.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace stallwick::proxmox::testing {

std::filesystem::path fixture_folder();
// The whole text of fixtures/{name}.
std::string fixture_text(const std::string& name);
// The "data" member of fixtures/{name}, as the client hands it to a reader.
nlohmann::json fixture_data(const std::string& name);

} // namespace stallwick::proxmox::testing
