#pragma once

// Reading the JSON objects the Hyper-V scripts answer into provider records. A value of the
// wrong type counts as missing, a list entry without what it needs is skipped, and a read
// fails (kind bad_answer) only without the host's name, without a required list, or on a
// guest without a proper id.

#include "provider-api/provider.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace stallwick::hyperv {

// Five groups of 8, 4, 4, 4 and 12 hexadecimal digits joined by '-'.
bool is_hyperv_guest_id(std::string_view text);

// scsi0-1, ide1-0 (one or two digits each) or net0 (one or two digits).
bool is_slot_name(std::string_view text);

// The "host" text of an answer.
provider::Result<std::string> read_host_name(const nlohmann::json& answer);

provider::Result<provider::Node> read_host(const nlohmann::json& answer);
provider::Result<std::vector<provider::Guest>> read_guests(const nlohmann::json& answer);
provider::Result<std::vector<provider::Storage>> read_storages(const nlohmann::json& answer);
provider::Result<std::vector<provider::Network>> read_switches(const nlohmann::json& answer);
provider::Result<std::vector<provider::Media>> read_media(const nlohmann::json& answer);
provider::Result<std::vector<provider::Snapshot>> read_checkpoints(const nlohmann::json& answer);
provider::Result<provider::BackupList> read_backups(const nlohmann::json& answer);

// The settings and hardware answers of one guest; `guest` is the request's reference.
provider::Result<provider::GuestConfig> read_settings(const provider::GuestRef& guest, const nlohmann::json& answer);
provider::Result<provider::GuestHardware> read_hardware(const provider::GuestRef& guest, const nlohmann::json& answer);

} // namespace stallwick::hyperv
