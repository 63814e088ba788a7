#pragma once

// The checks that turn a guest, a backup or a task into a safe API path of a
// Proxmox VE server. A name that fails its rule is refused before anything is
// sent.

#include "provider-api/error.hpp"
#include "provider-api/records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace stallwick::proxmox {

// "/nodes/{node}/qemu/{id}" or ".../lxc/{id}"; not_found "node \"{}\"" or
// "guest id \"{}\"" (1 to 9 digits) when a part breaks its rule.
std::expected<std::string, provider::ProviderError> guest_path(const provider::GuestRef& guest);

// "/nodes/{node}/storage/{store}/content/{escaped id}" for an id of the form
// "{store}:backup/{file}"; not_found "backup \"{}\"" or "storage \"{}\"".
std::expected<std::string, provider::ProviderError> backup_content_path(const provider::BackupRef& backup);

// "UPID:" and up to 294 more letters, digits and ! - . : @ _.
bool is_upid(std::string_view text);

// The task a change answered: the data must be a text that is a UPID, else
// bad_answer "expected a task id".
std::expected<provider::TaskHandle, provider::ProviderError> task_from_answer(
    std::string node, const nlohmann::json& data);

} // namespace stallwick::proxmox
