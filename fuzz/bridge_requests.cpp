// Any request text as the desktop bridge reads it: parsed as JSON, its "op" and plain
// members, every record reader on the request and on each of its members, and the change of
// an "apply" request. A read gives a value or a config error "request: ..." with text, never
// both; a record written in its answer form and read again is the same record.

#include "ffi/answer_records.hpp"
#include "ffi/change_request.hpp"
#include "ffi/request_values.hpp"
#include "fuzz/check.hpp"
#include "fuzz/target.hpp"
#include "platform/text.hpp"

#include <nlohmann/json.hpp>

namespace bridge_requests_target {
namespace {

using namespace stallwick;
using nlohmann::json;

void check_error(const core::CoreError& error)
{
    FUZZ_CHECK(error.kind == core::CoreErrorKind::config, error.display_text());
    FUZZ_CHECK(error.detail.starts_with("request: ") && error.detail.size() > 9, error.detail);
    FUZZ_CHECK(text::is_valid_utf8(error.detail), error.detail);
}

// Whether a record has an answer form to write it in.
enum class Form { written, none };

// Reads `value` as T; a record that reads is written in its answer form and read again.
template <class T, Form form = Form::written, class Read> void read_as(const json& value, Read read)
{
    auto record = ffi::read_record<T>(json { { "m", value } }, "m", read);
    if (!record) {
        check_error(record.error());
        return;
    }
    if constexpr (form == Form::written) {
        const std::string written
            = ffi::json_value(*record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        T back {};
        const auto again = read(json::parse(written), back);
        FUZZ_CHECK(again.has_value(), written + "\n  " + (again ? std::string() : again.error().text));
        FUZZ_CHECK(back == *record, written);
    }
}

void read_records(const json& value)
{
    read_as<provider::GuestRef>(value, ffi::read_guest_ref);
    read_as<provider::BackupRef>(value, ffi::read_backup_ref);
    read_as<provider::ExtraDisk>(value, ffi::read_extra_disk);
    read_as<provider::NewGuest>(value, ffi::read_new_guest);
    read_as<provider::GuestEdit>(value, ffi::read_guest_edit);
    read_as<core::ConnectionProfile>(value, ffi::read_profile);
    read_as<core::CopyRequest, Form::none>(value, ffi::read_copy_request);
    read_as<core::Email>(value, ffi::read_email);
    read_as<core::Webhook>(value, ffi::read_webhook);
    read_as<core::Sending>(value, ffi::read_sending);
    read_as<core::Timed>(value, ffi::read_timed);
    read_as<std::vector<core::Timed>, Form::none>(value, ffi::read_timed_list);
    read_as<metrics::Level>(value, ffi::read_level);
    read_as<metrics::Rules>(value, ffi::read_rules);
    read_as<provider::MetricTarget>(value, ffi::read_metric_target);
    read_as<provider::Range>(value, ffi::read_range);
}

void read_plain_members(const json& request, std::string_view key)
{
    const json& member = ffi::member_of(request, key);
    const auto text = ffi::read_text_field(request, key);
    FUZZ_CHECK(text.has_value() == member.is_string(), std::string(key));
    if (!text)
        check_error(text.error());
    FUZZ_CHECK(ffi::any_text(request, key).has_value() == member.is_string(), std::string(key));
    FUZZ_CHECK(ffi::flag(request, key) == (member.is_boolean() && member.get<bool>()), std::string(key));
    FUZZ_CHECK(ffi::required_flag(request, key).has_value() == member.is_boolean(), std::string(key));
    const auto whole = ffi::unsigned_whole(request, key);
    FUZZ_CHECK(!whole || member.is_number_integer(), std::string(key));
    FUZZ_CHECK(ffi::clamped_whole(request, key).has_value() == member.is_number(), std::string(key));
    if (const auto signed_value = ffi::signed_whole(request, key))
        FUZZ_CHECK(member.is_number_integer(), std::string(key));
}

int bridge_requests(const std::uint8_t* data, std::size_t size)
{
    // The bridge takes only UTF-8 texts; one that is no JSON is answered "request: not valid JSON".
    const std::string_view text = fuzz::text_of(data, size);
    if (!text::is_valid_utf8(text))
        return 0;
    const json request = json::parse(text, nullptr, false);
    if (request.is_discarded())
        return 0;
    read_plain_members(request, "op");
    read_plain_members(request, "connection");
    read_records(request);
    if (request.is_object()) {
        for (const auto& [key, value] : request.items()) {
            read_plain_members(request, key);
            read_records(value);
        }
    }
    auto change = ffi::read_change_request(request);
    if (!change) {
        check_error(change.error());
        return 0;
    }
    FUZZ_CHECK(change->name() == ffi::member_of(request, "change").get<std::string>(), std::string(change->name()));
    if (auto valid = change->validate(); !valid)
        FUZZ_CHECK(!valid.error().text.empty(), std::string(change->name()));
    (void)change->confirmation();
    (void)change->target();
    (void)change->operation();
    return 0;
}

const fuzz::Registration k_registration({ .name = "bridge_requests", .run = bridge_requests });

} // namespace
} // namespace bridge_requests_target
