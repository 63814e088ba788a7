#pragma once

// Answers of the fake Proxmox server, one file per API path, kept beside the
// tests in fixtures/.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>

namespace stallwick::proxmox::testing {

std::filesystem::path fixture_folder();
// The whole text of fixtures/{name}.
std::string fixture_text(const std::string& name);
// The "data" member of fixtures/{name}, as the client hands it to a reader.
nlohmann::json fixture_data(const std::string& name);

// A cluster of three online hosts (pve1, pve2, pve3) and an offline one
// (pve4): every request its reads send, as "GET /nodes", to its fixture file.
std::map<std::string, std::string> three_host_cluster();
// The id of the one task three_host_cluster() answers the status of.
inline constexpr const char* k_cluster_task_id = "UPID:pve1:00001A2B:0000C0DE:65000000:qmstart:100:root@pam:";

} // namespace stallwick::proxmox::testing
