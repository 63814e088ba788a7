/*
 * Answers the front end's requests about alerts, alert rules, alert sending and the report
 * timetable. Each operation is a coroutine that gets the metrics store, does its database work on
 * the blocking pool and awaits it, then answers with JSON or an error. The setting operations read
 * their record from the request before getting the store, and answer null on success. The blocking
 * calls refer to locals of the coroutine, which stay alive because the work is awaited before the
 * coroutine ends.
 */
#include "core/alert_messages.hpp"
#include "core/alert_sending.hpp"
#include "core/blocking.hpp"
#include "core/timetable.hpp"
#include "ffi/answer_records.hpp"
#include "ffi/answer_text.hpp"
#include "ffi/operations.hpp"
#include "ffi/request_values.hpp"
#include "metrics/alert_log.hpp"
#include "metrics/alert_rules.hpp"
#include "metrics/time_text.hpp"
#include "provider-api/try.hpp"

#include <limits>

namespace stallwick::ffi {

namespace {

using nlohmann::json;
using Json = nlohmann::ordered_json;

// Caps one listing in both scopes.
constexpr std::uint64_t k_alert_limit = 500;

std::int64_t now_seconds()
{
    return static_cast<std::int64_t>(metrics::now_unix());
}

} // namespace

Answer alerts_operation(BridgeState& state, const json& request)
{
    const auto& open_only = member_of(request, "open_only");
    // Only an explicit false widens the listing to all alerts; a value of another type, such as
    // "false" in quotes, leaves it at the open ones.
    const bool all = open_only.is_boolean() && !open_only.get<bool>();
    auto store = SW_CO_TRY(metrics_store(state));
    const auto scope = all ? metrics::AlertScope::all : metrics::AlertScope::open_only;
    auto listing = core::run_blocking([&] { return metrics::list_alerts(*store, scope, k_alert_limit); });
    auto listed = co_await std::move(listing);
    const auto alerts = SW_CO_TRY(std::move(listed));
    co_return AnswerValue::written(answer_text(alerts));
}

Answer alert_ack_operation(BridgeState& state, const json& request)
{
    // Checked before the store is asked for, so a request without an id gets that error even when
    // the store is not to be had.
    const auto id = signed_whole(request, "id");
    if (!id)
        co_return std::unexpected(request_error("missing id"));
    auto store = SW_CO_TRY(metrics_store(state));
    auto marking = core::run_blocking([&] { return metrics::acknowledge_alert(*store, *id, now_seconds()); });
    auto marking_done = co_await std::move(marking);
    const auto marked = SW_CO_TRY(std::move(marking_done));
    co_return Json(marked);
}

Answer alert_quiet_operation(BridgeState& state, const json& request)
{
    const auto until = clamped_whole(request, "until");
    if (!until)
        co_return std::unexpected(request_error("missing until"));
    auto store = SW_CO_TRY(metrics_store(state));
    // Read after the store is obtained, so a store failure is reported ahead of a bad connection
    // field.
    auto connection = SW_CO_TRY(read_text_field(request, "connection"));
    auto setting = core::run_blocking([&] { return core::set_quiet(*store, connection, *until); });
    auto set = co_await std::move(setting);
    SW_CO_TRY(std::move(set));
    co_return Json(nullptr);
}

Answer alert_rules_operation(BridgeState& state, const json&)
{
    auto store = SW_CO_TRY(metrics_store(state));
    auto loading = core::run_blocking([&] { return metrics::load_rules(*store); });
    // There is no error path for loading: the awaited value is used as the rules directly. The
    // defaults go along in the same answer, so both sets can be compared without a second request.
    const metrics::Rules rules = co_await std::move(loading);
    co_return Json { { "rules", json_of(rules) }, { "defaults", json_of(metrics::default_rules()) } };
}

Answer alert_rules_set_operation(BridgeState& state, const json& request)
{
    auto rules = SW_CO_TRY(read_record<metrics::Rules>(request, "rules", read_rules));
    auto store = SW_CO_TRY(metrics_store(state));
    auto saving = core::run_blocking([&] { return metrics::save_rules(*store, rules); });
    auto saved = co_await std::move(saving);
    if (!saved) {
        // A refused check is the rule's text as config; a database failure stays metrics.
        if (saved.error().kind == metrics::MetricsError::Kind::message)
            co_return std::unexpected(core::CoreError::config(saved.error().text));
        co_return std::unexpected(core::CoreError(std::move(saved).error()));
    }
    co_return Json(nullptr);
}

Answer alert_sending_operation(BridgeState& state, const json&)
{
    auto store = SW_CO_TRY(metrics_store(state));
    auto loading = core::run_blocking([&] { return core::load_sending(*store); });
    const core::Sending sending = co_await std::move(loading);
    // The current time and the value meaning a quiet time without end go with the settings, so the
    // stored quiet times can be judged by this program's clock and constant.
    co_return Json {
        { "sending", json_of(sending) },
        { "now", now_seconds() },
        { "no_end", core::k_quiet_forever },
    };
}

// The order matters: the stored settings are loaded first because both the quiet times and the web
// address check need them, and all checks come before the keyring or the store is changed.
Answer alert_sending_set_operation(BridgeState& state, const json& request)
{
    auto sending = SW_CO_TRY(read_record<core::Sending>(request, "sending", read_sending));
    auto store = SW_CO_TRY(metrics_store(state));
    // Quiet times change only through alert_quiet; save_sending keeps the stored ones.
    auto stored = core::run_blocking([&] { return core::load_sending(*store); });
    const core::Sending saved_before = co_await std::move(stored);
    sending.quiet = saved_before.quiet;
    SW_CO_TRY(core::validate_sending(sending));
    SW_CO_TRY(core::check_new_web_address(sending.webhook.url, saved_before.webhook.url));
    // No password in the request leaves the keyring as it is, an empty one removes the stored
    // password, and another replaces it.
    if (const auto password = any_text(request, "password")) {
        // The keyring may be slow: it is asked on the blocking pool, within its time limit.
        auto keeping = core::run_blocking([&](const std::stop_token& stop) {
            return password->empty() ? state.secrets->remove_secret(core::k_mail_password_key, stop)
                                     : state.secrets->store_secret(core::k_mail_password_key, *password, stop);
        });
        auto kept = co_await std::move(keeping);
        // Failing to store a password ends the operation with the settings unsaved. The result of
        // a removal is not looked at, so the settings are saved whatever came of it.
        if (!password->empty())
            SW_CO_TRY(std::move(kept));
    }
    auto saving = core::run_blocking([&] { return core::save_sending(*store, sending); });
    auto saved = co_await std::move(saving);
    SW_CO_TRY(std::move(saved));
    co_return Json(nullptr);
}

Answer alert_send_test_operation(BridgeState& state, const json&)
{
    // Tests the saved settings, not ones from the request, so edits have to be saved before a test
    // can show their effect.
    auto store = SW_CO_TRY(metrics_store(state));
    auto loading = core::run_blocking([&] { return core::load_sending(*store); });
    core::Sending sending = co_await std::move(loading);
    auto sending_test = core::send_test_alert(std::move(sending), *state.secrets);
    auto tested = co_await std::move(sending_test);
    const auto sent = SW_CO_TRY(std::move(tested));
    co_return Json { { "text", sent } };
}

Answer timed_reports_operation(BridgeState& state, const json&)
{
    auto store = SW_CO_TRY(metrics_store(state));
    auto loading = core::run_blocking([&] { return core::load_timed(*store); });
    const std::vector<core::Timed> entries = co_await std::move(loading);
    co_return json_list(entries);
}

Answer timed_reports_set_operation(BridgeState& state, const json& request)
{
    auto reports = SW_CO_TRY(read_record<std::vector<core::Timed>>(request, "reports", read_timed_list));
    auto store = SW_CO_TRY(metrics_store(state));
    // The limit of entries and the check of each one are save_timed's, and its refusals are passed
    // on as they are. The time given here becomes the `last` of entries that match no saved one,
    // so a new entry waits for its next slot.
    auto saving = core::run_blocking([&] { return core::save_timed(*store, std::move(reports), now_seconds()); });
    auto saved = co_await std::move(saving);
    SW_CO_TRY(std::move(saved));
    co_return Json(nullptr);
}

} // namespace stallwick::ffi
