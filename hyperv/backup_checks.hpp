#pragma once

// The checks a backup operation makes before anything is sent to the host.

#include "provider-api/error.hpp"
#include "provider-api/records.hpp"

#include <expected>
#include <string_view>

namespace stallwick::hyperv {

// 1 to 400 bytes of UTF-8 without control characters; else invalid "\"<folder>\" is not a
// storage folder of this host".
std::expected<void, provider::ProviderError> check_store_name(std::string_view folder);

// The store passes check_store_name and the id is a backup name the host scripts take: 1 to 151
// ASCII letters, digits, '-', '.' and '_', not beginning with '.'; else invalid "\"<id>\" is not
// a backup Stallwick made".
std::expected<void, provider::ProviderError> check_backup_ref(const provider::BackupRef& backup);

// A name Hyper-V takes for a guest: 1 to 100 characters of UTF-8, no white space at either end,
// no final '.', no control characters and none of \ / : * ? " < > |.
std::expected<void, provider::ProviderError> check_guest_name(std::string_view name);

} // namespace stallwick::hyperv
