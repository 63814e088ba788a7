/*
 * Answers the requests that read through one open session, each with a coroutine that holds a
 * share of the session until it ends. The plain reads are one session call whose record becomes
 * JSON text in answer_of, and a failed step ends the operation with its error. With a store, an
 * inventory comes from a monitoring pass, which also yields alert events for the sink. History and
 * reports combine several forms of the same data in one answer. The request is held by reference,
 * so it must outlive the coroutine.
 */
#include "core/blocking.hpp"
#include "core/history.hpp"
#include "core/monitor.hpp"
#include "core/report.hpp"
#include "core/report_render.hpp"
#include "core/session.hpp"
#include "ffi/answer_records.hpp"
#include "ffi/answer_text.hpp"
#include "ffi/operations.hpp"
#include "ffi/request_values.hpp"
#include "metrics/readings.hpp"
#include "provider-api/try.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>

namespace stallwick::ffi {

namespace {

using nlohmann::json;
using Json = nlohmann::ordered_json;

constexpr std::uint64_t k_default_task_limit = 50;

// The answer of one session read: its record's JSON text, or its error.
template <class T> BridgeResult<AnswerValue> answer_of(core::CoreResult<T> read)
{
    if (!read)
        return std::unexpected(std::move(read).error());
    return AnswerValue::written(answer_text(*read));
}

// The answer of a session read of the guest the request names.
template <class T>
Answer guest_read(
    SessionShare session, const json& request, core::CoreAsync<T> (core::Session::*read)(const provider::GuestRef&))
{
    // Kept in the coroutine's frame, because the read takes it by reference and may still use it
    // after suspending.
    const auto guest = SW_CO_TRY(read_record<provider::GuestRef>(request, "guest", read_guest_ref));
    auto reading = std::invoke(read, *session, guest);
    auto result = co_await std::move(reading);
    co_return answer_of(std::move(result));
}

// Both branches of inventory_operation end here, so the answer has the same form with and without
// a store.
AnswerValue inventory_answer(const core::MonitorReads& reads)
{
    return AnswerValue::written(inventory_text(reads.hosts, reads.guests, reads.storages));
}

void emit_alert_events(BridgeState& state, const core::SendReport& sent)
{
    for (const auto& event : sent.events) {
        Json form = json_value(event);
        form["event"] = "alert";
        form["quiet"] = sent.quiet;
        state.sink->emit(form);
    }
    auto note = [&](const std::string& text) {
        state.sink->emit(Json { { "event", "alert" }, { "what", "not_sent" }, { "text", text } });
    };
    // These texts and those of reports follow the events, all in one form with "what" set to
    // not_sent.
    for (const auto& text : sent.not_sent)
        note(text);
    for (const auto& text : sent.reports)
        note(text);
}

} // namespace

Answer guest_operation(SessionShare session, const json& request)
{
    // Not a coroutine itself: the share moves into guest_read, whose frame keeps the session
    // alive, and the member pointer picks the read to make.
    return guest_read(std::move(session), request, &core::Session::guest);
}

Answer config_operation(SessionShare session, const json& request)
{
    return guest_read(std::move(session), request, &core::Session::guest_config);
}

Answer snapshots_operation(SessionShare session, const json& request)
{
    return guest_read(std::move(session), request, &core::Session::snapshots);
}

Answer hardware_operation(SessionShare session, const json& request)
{
    return guest_read(std::move(session), request, &core::Session::hardware);
}

Answer tasks_operation(SessionShare session, const json& request)
{
    const std::uint64_t limit = unsigned_whole(request, "limit").value_or(k_default_task_limit);
    auto reading = session->tasks(static_cast<std::size_t>(limit));
    auto read = co_await std::move(reading);
    co_return answer_of(std::move(read));
}

Answer networks_operation(SessionShare session, const json&)
{
    auto reading = session->networks();
    auto read = co_await std::move(reading);
    co_return answer_of(std::move(read));
}

Answer media_operation(SessionShare session, const json&)
{
    auto reading = session->media();
    auto read = co_await std::move(reading);
    co_return answer_of(std::move(read));
}

Answer backups_operation(SessionShare session, const json& request)
{
    const std::optional<std::string> store = any_text(request, "store");
    auto reading = session->backups(store);
    auto read = co_await std::move(reading);
    co_return answer_of(std::move(read));
}

Answer next_guest_id_operation(SessionShare session, const json&)
{
    auto reading = session->next_guest_id();
    auto read = co_await std::move(reading);
    const auto id = SW_CO_TRY(std::move(read));
    // A bare value and not a record, so it goes out as a small tree instead of through answer_of.
    co_return Json(id);
}

Answer inventory_operation(BridgeState& state, SessionShare session, const json&)
{
    if (state.store) {
        auto passing = core::monitor_once(*state.secrets, *session, state.store);
        auto pass = co_await std::move(passing);
        // Done before the reads are looked at, so the events of a pass reach the sink even when
        // its reads failed and the next step ends the operation.
        emit_alert_events(state, pass.sent);
        const auto reads = SW_CO_TRY(std::move(pass.reads));
        co_return inventory_answer(reads);
    }
    using namespace boost::asio::experimental::awaitable_operators;
    auto hosts_read = session->nodes();
    auto guests_read = session->guests();
    auto storages_read = session->storages();
    // The three reads run side by side and all are waited for, since a failure comes back as a
    // value, not as an exception that would cancel the others. If several fail, the error answered
    // is the first in the order hosts, guests, storages.
    auto [hosts, guests, storages]
        = co_await (std::move(hosts_read) && std::move(guests_read) && std::move(storages_read));
    auto host_list = SW_CO_TRY(std::move(hosts));
    auto guest_list = SW_CO_TRY(std::move(guests));
    auto storage_list = SW_CO_TRY(std::move(storages));
    co_return inventory_answer(
        core::MonitorReads { std::move(host_list), std::move(guest_list), std::move(storage_list) });
}

Answer history_operation(BridgeState& state, SessionShare session, const json& request)
{
    const auto target = SW_CO_TRY(read_record<provider::MetricTarget>(request, "target", read_metric_target));
    // Stands when the request has no range. One that is present but cannot be read fails the
    // request instead of falling back to this.
    auto range = provider::Range::hour;
    if (request.is_object() && request.contains("range"))
        range = SW_CO_TRY(read_record<provider::Range>(request, "range", read_range));
    const core::SharedStore store = SW_CO_TRY(metrics_store(state));
    auto loading = core::load_history(*session, *store, target, range);
    auto loaded = co_await std::move(loading);
    const auto history = SW_CO_TRY(std::move(loaded));
    // The lambda runs on the blocking pool and refers to store, session and target in this frame,
    // so it must have finished before they go; the await below sees to that.
    auto first_read = core::run_blocking([&] { return metrics::first_sample_time(*store, session->name(), target); });
    auto first = co_await std::move(first_read);
    const auto since = SW_CO_TRY(std::move(first));
    co_return AnswerValue::written(history_text(history, since, metrics::export_csv(history.points)));
}

Answer report_operation(BridgeState& state, SessionShare session, const json& request)
{
    const std::string word = any_text(request, "kind").value_or("all");
    const auto kind = core::parse_report_kind(word);
    // A missing kind was read as "all" above; a word that names no kind is refused before any
    // building starts.
    if (!kind)
        co_return std::unexpected(request_error("kind"));
    auto building = core::build_report(*session, state.store, *kind);
    auto built = co_await std::move(building);
    const auto report = SW_CO_TRY(std::move(built));
    // The three renderings come from the one report, so they agree with each other.
    co_return AnswerValue::written(
        report_text(report, core::render_html(report), core::render_csv(report), core::render_json(report)));
}

} // namespace stallwick::ffi
