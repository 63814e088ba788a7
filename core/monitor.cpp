/*
 * Reads hosts, guests and storages side by side, lets the metrics code record and judge them, and
 * sends on the alert events that come out. The reads go through combine into the outcome, from
 * there into the store's round, and the resulting events into notify_alert. Store work is wrapped
 * in lambdas and awaited through run_blocking, one call after another. Only the store's settings
 * tell a later pass when the backup check last ran and under which rule. Alerts are sent before
 * the timed reports run.
 */
#include "core/monitor.hpp"

#include "core/blocking.hpp"
#include "core/session.hpp"
#include "core/timed_reports.hpp"
#include "metrics/alert_evaluation.hpp"
#include "metrics/alert_rules.hpp"
#include "metrics/time_text.hpp"
#include "provider-api/try.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>

namespace stallwick::core {

namespace {

namespace asio = boost::asio;
using metrics::AlertEvent;

// The whole text has to be a number: "1800" is read, while an empty text, "18x" or a value beyond
// 64 bits gives none. The caller then treats a damaged check time like a missing one.
std::optional<std::int64_t> read_whole_number(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    std::int64_t value = 0;
    const auto* end = text->data() + text->size();
    const auto [at, error] = std::from_chars(text->data(), end, value);
    if (error != std::errc() || at != end)
        return std::nullopt;
    return value;
}

// The first failure of the three reads, in the order hosts, guests, storages.
std::expected<MonitorReads, CoreError> combine(CoreResult<std::vector<provider::Node>> hosts,
    CoreResult<std::vector<provider::Guest>> guests, CoreResult<std::vector<provider::Storage>> storages)
{
    if (!hosts)
        return std::unexpected(std::move(hosts.error()));
    if (!guests)
        return std::unexpected(std::move(guests.error()));
    if (!storages)
        return std::unexpected(std::move(storages.error()));
    return MonitorReads { std::move(*hosts), std::move(*guests), std::move(*storages) };
}

// Whether the overdue-backup check is to run now, and the rule text to write after it.
struct BackupCheckPlan {
    bool run = false;
    std::optional<std::uint32_t> days;
    std::string rule_text;
};

// An unreadable setting counts as absent: without a stored rule text the check runs at once, and
// without a stored time it runs if the rule is on.
BackupCheckPlan plan_backup_check(metrics::MetricsStore& store, std::string_view connection, std::int64_t now)
{
    const std::string key = backups_checked_key(connection);
    const auto last_check = read_whole_number(store.get_setting(key).value_or(std::nullopt));
    const auto stored_rule = store.get_setting(key + "/rule").value_or(std::nullopt);
    const auto rules = metrics::load_rules(store);

    BackupCheckPlan plan;
    plan.days = rules.backup_overdue_days;
    plan.rule_text = plan.days ? std::to_string(*plan.days) : std::string();
    // Switching the rule from 7 days to off compares "7" with an empty text, so one more run
    // follows; it stores the empty text, and later passes find no change.
    const bool rule_changed = !stored_rule || *stored_rule != plan.rule_text;
    // With the rule on, half an hour must have gone by: 1799 seconds after the last check is too
    // early, 1800 is enough.
    const bool time_for_it = plan.days && (!last_check || now - *last_check >= 1800);
    plan.run = rule_changed || time_for_it;
    return plan;
}

// Keeps the first failed write of the pass, with the store's file.
void note_not_written(MonitorOutcome& outcome, const metrics::MetricsStore& store, const metrics::MetricsError& error)
{
    if (outcome.not_written)
        return;
    outcome.not_written = CoreError(metrics::MetricsError::message(
        fmt::format("the readings of this pass were not written to {}: {}", store.file().string(), error.text)));
}

// The overdue-backup part of a pass: the backups read, the check time written, then the check.
asio::awaitable<metrics::MetricsResult<std::vector<AlertEvent>>> check_backups(Session& session,
    const SharedStore& store, const std::vector<provider::Guest>& guests, const BackupCheckPlan& plan, std::int64_t now)
{
    metrics::NewestBackups newest;
    // With the rule off no list is read and the check gets an empty map, but the settings are
    // still written.
    if (plan.days) {
        auto listed = co_await session.backups(std::nullopt);
        // An unreadable list or store leaves everything as it was, so the next pass tries again.
        if (!listed || !listed->unread.empty())
            co_return std::vector<AlertEvent> {};
        // Keeps the latest time per guest: times 100, 300 and 200 leave 300. Backups without a
        // guest or a time cannot be assigned and are passed over.
        for (const auto& backup : listed->backups) {
            if (!backup.guest_id || !backup.time)
                continue;
            auto [at, inserted] = newest.try_emplace(*backup.guest_id, *backup.time);
            if (!inserted && *backup.time > at->second)
                at->second = *backup.time;
        }
    }
    const std::string connection = session.name();
    // Capturing by reference works because this coroutine waits for run_blocking to finish. A
    // failed write returns its error here, before the check is made.
    auto write_and_check = [&]() -> metrics::MetricsResult<std::vector<AlertEvent>> {
        const std::string key = backups_checked_key(connection);
        SW_TRY(store->put_setting(key, std::to_string(now)));
        SW_TRY(store->put_setting(key + "/rule", plan.rule_text));
        return metrics::check_backups_overdue(*store, connection, now, guests, newest);
    };
    co_return co_await run_blocking(write_and_check);
}

} // namespace

// The connection "lab" gives "backups_checked/lab" for the time of the last check; the rule text
// is kept under that key with "/rule" added.
std::string backups_checked_key(std::string_view connection)
{
    return "backups_checked/" + std::string(connection);
}

asio::awaitable<MonitorOutcome> monitor_once_at(
    SecretStore& secrets, Session& session, SharedStore store, std::int64_t now)
{
    using namespace asio::experimental::awaitable_operators;
    const std::string connection = session.name();

    // The three awaitables are joined with && below so that the reads overlap. A failed read is an
    // ordinary result value, so it does not cancel the other two.
    auto hosts_read = session.nodes();
    auto guests_read = session.guests();
    auto storages_read = session.storages();
    auto [hosts, guests, storages]
        = co_await (std::move(hosts_read) && std::move(guests_read) && std::move(storages_read));

    MonitorOutcome outcome { combine(std::move(hosts), std::move(guests), std::move(storages)), {}, std::nullopt };
    std::vector<AlertEvent> events;

    if (!outcome.reads) {
        const std::string reason = outcome.reads.error().display_text();
        auto count_failure = [&] { return metrics::note_unreachable(*store, connection, now, reason); };
        auto noted = co_await run_blocking(count_failure);
        if (noted)
            events = std::move(*noted);
        else
            note_not_written(outcome, *store, noted.error());
    } else {
        // Refers into outcome, so the lists must stay unmoved there until the backup check is
        // done.
        const MonitorReads& reads = *outcome.reads;
        auto evaluate = [&] {
            return metrics::evaluate_round(*store, connection, now, reads.hosts, reads.guests, reads.storages);
        };
        auto evaluated = co_await run_blocking(evaluate);
        if (evaluated)
            events = std::move(*evaluated);
        else
            note_not_written(outcome, *store, evaluated.error());

        // An empty guest list skips the check and leaves its settings as they were. A failed
        // evaluation above does not skip it.
        if (!reads.guests.empty()) {
            auto plan_check = [&] { return plan_backup_check(*store, connection, now); };
            const BackupCheckPlan plan = co_await run_blocking(plan_check);
            if (plan.run) {
                auto checking = check_backups(session, store, reads.guests, plan, now);
                auto overdue = co_await std::move(checking);
                if (overdue)
                    events.insert(events.end(), std::make_move_iterator(overdue->begin()),
                        std::make_move_iterator(overdue->end()));
                else
                    note_not_written(outcome, *store, overdue.error());
            }
        }
    }

    auto sending = notify_alert(std::move(events), connection, store, secrets);
    // Assigns the whole SendReport, so it must come before the reports are set below, or it would
    // overwrite them.
    outcome.sent = co_await std::move(sending);

    if (outcome.reads) {
        auto running = run_due_reports(secrets, session, store, connection, now);
        outcome.sent.reports = co_await std::move(running);
    }
    co_return outcome;
}

asio::awaitable<MonitorOutcome> monitor_once(SecretStore& secrets, Session& session, SharedStore store)
{
    const auto now = static_cast<std::int64_t>(metrics::now_unix());
    auto pass = monitor_once_at(secrets, session, std::move(store), now);
    co_return co_await std::move(pass);
}

} // namespace stallwick::core
