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

#include <limits>

namespace stallwick::ffi {

namespace {

using nlohmann::json;
using Json = nlohmann::ordered_json;

constexpr std::uint64_t k_alert_limit = 500;

std::int64_t now_seconds()
{
    return static_cast<std::int64_t>(metrics::now_unix());
}

} // namespace

Answer alerts_operation(BridgeState& state, const json& request)
{
    const auto& open_only = member_of(request, "open_only");
    const bool all = open_only.is_boolean() && !open_only.get<bool>();
    auto store = metrics_store(state);
    if (!store)
        co_return std::unexpected(std::move(store).error());
    const auto scope = all ? metrics::AlertScope::all : metrics::AlertScope::open_only;
    auto listing = core::run_blocking([&] { return metrics::list_alerts(**store, scope, k_alert_limit); });
    auto alerts = co_await std::move(listing);
    if (!alerts)
        co_return std::unexpected(core::CoreError(std::move(alerts).error()));
    co_return AnswerValue::written(answer_text(*alerts));
}

Answer alert_ack_operation(BridgeState& state, const json& request)
{
    const auto id = signed_whole(request, "id");
    if (!id)
        co_return std::unexpected(request_error("missing id"));
    auto store = metrics_store(state);
    if (!store)
        co_return std::unexpected(std::move(store).error());
    auto marking = core::run_blocking([&] { return metrics::acknowledge_alert(**store, *id, now_seconds()); });
    auto marked = co_await std::move(marking);
    if (!marked)
        co_return std::unexpected(core::CoreError(std::move(marked).error()));
    co_return Json(*marked);
}

Answer alert_quiet_operation(BridgeState& state, const json& request)
{
    const auto until = clamped_whole(request, "until");
    if (!until)
        co_return std::unexpected(request_error("missing until"));
    auto store = metrics_store(state);
    if (!store)
        co_return std::unexpected(std::move(store).error());
    auto connection = read_text_field(request, "connection");
    if (!connection)
        co_return std::unexpected(std::move(connection).error());
    auto setting = core::run_blocking([&] { return core::set_quiet(**store, *connection, *until); });
    auto set = co_await std::move(setting);
    if (!set)
        co_return std::unexpected(std::move(set).error());
    co_return Json(nullptr);
}

Answer alert_rules_operation(BridgeState& state, const json&)
{
    auto store = metrics_store(state);
    if (!store)
        co_return std::unexpected(std::move(store).error());
    auto loading = core::run_blocking([&] { return metrics::load_rules(**store); });
    const metrics::Rules rules = co_await std::move(loading);
    co_return Json { { "rules", json_of(rules) }, { "defaults", json_of(metrics::default_rules()) } };
}

Answer alert_rules_set_operation(BridgeState& state, const json& request)
{
    auto rules = read_record<metrics::Rules>(request, "rules", read_rules);
    if (!rules)
        co_return std::unexpected(std::move(rules).error());
    auto store = metrics_store(state);
    if (!store)
        co_return std::unexpected(std::move(store).error());
    auto saving = core::run_blocking([&] { return metrics::save_rules(**store, *rules); });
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
    auto store = metrics_store(state);
    if (!store)
        co_return std::unexpected(std::move(store).error());
    auto loading = core::run_blocking([&] { return core::load_sending(**store); });
    const core::Sending sending = co_await std::move(loading);
    co_return Json {
        { "sending", json_of(sending) },
        { "now", now_seconds() },
        { "no_end", core::k_quiet_forever },
    };
}

Answer alert_sending_set_operation(BridgeState& state, const json& request)
{
    auto sending = read_record<core::Sending>(request, "sending", read_sending);
    if (!sending)
        co_return std::unexpected(std::move(sending).error());
    auto store = metrics_store(state);
    if (!store)
        co_return std::unexpected(std::move(store).error());
    // Quiet times change only through alert_quiet; save_sending keeps the stored ones.
    auto stored = core::run_blocking([&] { return core::load_sending(**store); });
    const core::Sending saved_before = co_await std::move(stored);
    sending->quiet = saved_before.quiet;
    auto valid = core::validate_sending(*sending);
    if (!valid)
        co_return std::unexpected(std::move(valid).error());
    if (const auto password = any_text(request, "password")) {
        if (!password->empty()) {
            auto kept = state.secrets->store_secret(core::k_mail_password_key, *password);
            if (!kept)
                co_return std::unexpected(std::move(kept).error());
        } else {
            (void)state.secrets->remove_secret(core::k_mail_password_key);
        }
    }
    auto saving = core::run_blocking([&] { return core::save_sending(**store, *sending); });
    auto saved = co_await std::move(saving);
    if (!saved)
        co_return std::unexpected(std::move(saved).error());
    co_return Json(nullptr);
}

Answer alert_send_test_operation(BridgeState& state, const json&)
{
    auto store = metrics_store(state);
    if (!store)
        co_return std::unexpected(std::move(store).error());
    auto loading = core::run_blocking([&] { return core::load_sending(**store); });
    core::Sending sending = co_await std::move(loading);
    auto sending_test = core::send_test_alert(std::move(sending), *state.secrets);
    auto sent = co_await std::move(sending_test);
    if (!sent)
        co_return std::unexpected(std::move(sent).error());
    co_return Json { { "text", *sent } };
}

Answer timed_reports_operation(BridgeState& state, const json&)
{
    auto store = metrics_store(state);
    if (!store)
        co_return std::unexpected(std::move(store).error());
    auto loading = core::run_blocking([&] { return core::load_timed(**store); });
    const std::vector<core::Timed> entries = co_await std::move(loading);
    co_return json_list(entries);
}

Answer timed_reports_set_operation(BridgeState& state, const json& request)
{
    auto reports = read_record<std::vector<core::Timed>>(request, "reports", read_timed_list);
    if (!reports)
        co_return std::unexpected(std::move(reports).error());
    auto store = metrics_store(state);
    if (!store)
        co_return std::unexpected(std::move(store).error());
    auto saving = core::run_blocking([&] { return core::save_timed(**store, std::move(*reports), now_seconds()); });
    auto saved = co_await std::move(saving);
    if (!saved)
        co_return std::unexpected(std::move(saved).error());
    co_return Json(nullptr);
}

} // namespace stallwick::ffi
