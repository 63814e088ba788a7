#pragma once

// Taking values out of a request object. Plain members are read here; record,
// enumeration and list members by the reading layer of provider-api under its
// request rules (members judged in key order, arrays as the fields in order,
// enumerations as a text or a one-member object). Every failure is config
// "request: {detail}".

#include "core/alert_sending.hpp"
#include "core/connections.hpp"
#include "core/copy_guest.hpp"
#include "core/error.hpp"
#include "core/timetable.hpp"
#include "metrics/alert_rules.hpp"
#include "provider-api/json_read.hpp"
#include "provider-api/records.hpp"
#include "provider-api/requests.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::ffi {

using provider::JsonResult;

// config "request: {detail}".
core::CoreError request_error(std::string_view detail);

// The member, or null when it is absent or the request is not an object.
const nlohmann::json& member_of(const nlohmann::json& request, std::string_view key);

// A JSON text (empty too), else "missing {key}".
std::expected<std::string, core::CoreError> read_text_field(const nlohmann::json& request, std::string_view key);
// A text that is not empty, else none.
std::optional<std::string> optional_text(const nlohmann::json& request, std::string_view key);
// A text (empty too), else none.
std::optional<std::string> any_text(const nlohmann::json& request, std::string_view key);
// True only for JSON true.
bool flag(const nlohmann::json& request, std::string_view key);
// JSON true or false, else "missing {key}".
std::expected<bool, core::CoreError> required_flag(const nlohmann::json& request, std::string_view key);
// A JSON integer from 0 to 2^64 - 1 written without fraction or exponent, else none.
std::optional<std::uint64_t> unsigned_whole(const nlohmann::json& request, std::string_view key);
// A JSON integer within the signed 64-bit range, else none.
std::optional<std::int64_t> signed_whole(const nlohmann::json& request, std::string_view key);
// Any JSON number as a signed 64-bit value: integers as they are (the largest
// above its range), fractions cut towards zero, the range's ends beyond it.
std::optional<std::int64_t> clamped_whole(const nlohmann::json& request, std::string_view key);

// The record readers of request members.
JsonResult<void> read_guest_ref(const nlohmann::json& value, provider::GuestRef& out);
JsonResult<void> read_backup_ref(const nlohmann::json& value, provider::BackupRef& out);
JsonResult<void> read_extra_disk(const nlohmann::json& value, provider::ExtraDisk& out);
JsonResult<void> read_new_guest(const nlohmann::json& value, provider::NewGuest& out);
JsonResult<void> read_guest_edit(const nlohmann::json& value, provider::GuestEdit& out);
JsonResult<void> read_profile(const nlohmann::json& value, core::ConnectionProfile& out);
JsonResult<void> read_copy_request(const nlohmann::json& value, core::CopyRequest& out);
JsonResult<void> read_email(const nlohmann::json& value, core::Email& out);
JsonResult<void> read_webhook(const nlohmann::json& value, core::Webhook& out);
JsonResult<void> read_sending(const nlohmann::json& value, core::Sending& out);
JsonResult<void> read_timed(const nlohmann::json& value, core::Timed& out);
JsonResult<void> read_timed_list(const nlohmann::json& value, std::vector<core::Timed>& out);
JsonResult<void> read_level(const nlohmann::json& value, metrics::Level& out);
JsonResult<void> read_rules(const nlohmann::json& value, metrics::Rules& out);
JsonResult<void> read_metric_target(const nlohmann::json& value, provider::MetricTarget& out);
JsonResult<void> read_range(const nlohmann::json& value, provider::Range& out);

// Reads member `key` (null when absent) with `read`; a failure is
// "request: {key}: {reader's text}".
template <class T, class Read>
std::expected<T, core::CoreError> read_record(const nlohmann::json& request, std::string_view key, Read read)
{
    T out {};
    auto done = read(member_of(request, key), out);
    if (!done)
        return std::unexpected(request_error(std::string(key) + ": " + done.error().text));
    return out;
}

} // namespace stallwick::ffi
