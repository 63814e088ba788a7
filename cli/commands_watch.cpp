// `watch`: monitoring passes over one connection on a timer, one line per alert event.

#include "cli/json_output.hpp"
#include "cli/open_connection.hpp"
#include "cli/runner.hpp"
#include "cli/table.hpp"
#include "core/monitor.hpp"
#include "core/readings_store.hpp"
#include "metrics/alert_log.hpp"
#include "metrics/time_text.hpp"
#include "platform/memory.hpp"
#include "provider-api/try.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <iostream>
#include <optional>

namespace stallwick::cli {

namespace {

namespace asio = boost::asio;
using metrics::AlertEvent;

constexpr std::uint64_t k_shortest_interval = 15;
constexpr std::uint64_t k_longest_interval = 3600;

std::string now_text()
{
    return format_local_time(static_cast<std::int64_t>(metrics::now_unix()));
}

// The open alerts of `connection` among the newest open alerts of all connections.
CommandResult list_open_alerts(metrics::MetricsStore& store, const std::string& connection, OutputFormat output)
{
    auto listed = metrics::list_alerts(store, metrics::AlertScope::open_only, k_alert_list_limit);
    if (!listed)
        return std::unexpected(core::CoreError(std::move(listed.error())));
    std::vector<metrics::Alert> kept;
    std::copy_if(listed->begin(), listed->end(), std::back_inserter(kept),
        [&](const metrics::Alert& alert) { return alert.connection == connection; });
    if (output == OutputFormat::json)
        print_json(std::cout, kept);
    else if (kept.empty())
        std::cout << "No open alerts on " << connection << ".\n";
    else
        print_alert_lines(kept);
    return {};
}

// True once a stop signal has cancelled the watch: what a pass read then is not reported.
bool is_stopping(const asio::cancellation_state& state)
{
    return state.cancelled() != asio::cancellation_type::none;
}

} // namespace

std::uint64_t watch_interval(std::uint64_t every)
{
    return std::clamp(every, k_shortest_interval, k_longest_interval);
}

std::string alert_line(const metrics::Alert& alert)
{
    const std::string_view state = alert.resolved ? "ended" : alert.acknowledged ? "seen" : "open";
    return fmt::format("{}  {:<8}  {:<5}  {}: {}", format_local_time(alert.raised), metrics::to_text(alert.severity),
        state, alert.connection, visible_text(alert.text));
}

void print_alert_lines(const std::vector<metrics::Alert>& alerts)
{
    for (const auto& alert : alerts)
        std::cout << alert_line(alert) << '\n';
}

// Alert texts name guests and hosts as their servers do; the lines show them as a table would.
void print_watch_events(const core::SendReport& outcome)
{
    for (const AlertEvent& event : outcome.events) {
        const auto& alert = event.alert;
        const auto severity = metrics::to_text(alert.severity);
        switch (event.what) {
        case AlertEvent::What::raised:
            std::cout << fmt::format(
                "{}  ALERT ({}): {}\n", format_local_time(alert.raised), severity, visible_text(alert.text));
            break;
        case AlertEvent::What::worse:
            std::cout << fmt::format("{}  WORSE ({}): {}\n", now_text(), severity, visible_text(alert.text));
            break;
        case AlertEvent::What::resolved:
            std::cout << fmt::format("{}  ended: {}\n", format_local_time(alert.resolved), visible_text(alert.text));
            break;
        }
    }
    if (!outcome.events.empty() && outcome.quiet)
        std::cout << now_text() << "  (quiet time: not sent on)\n";
    for (const auto& note : outcome.not_sent)
        std::cerr << now_text() << "  " << note << '\n';
    for (const auto& note : outcome.reports)
        std::cout << now_text() << "  " << note << '\n';
    // Each pass reaches a pipe or a file as soon as it is printed.
    std::cout.flush();
}

namespace {

void print_not_written(const core::CoreError& not_written)
{
    std::cerr << fmt::format("{}  {}\n", now_text(), not_written.display_text());
}

// A cause said before is not said again until a pass has written everything.
void tell_not_written(const std::optional<core::CoreError>& not_written, StoreNotes& notes)
{
    if (!not_written) {
        notes.said.clear();
        return;
    }
    auto text = not_written->display_text();
    if (text == notes.said)
        return;
    print_not_written(*not_written);
    notes.said = std::move(text);
}

} // namespace

boost::asio::awaitable<bool> watch_turn(
    core::SecretStore& secrets, core::Session& session, const core::SharedStore& store, StoreNotes& notes)
{
    auto pass = core::monitor_once(secrets, session, store);
    auto outcome = co_await std::move(pass);
    const auto after_pass = co_await asio::this_coro::cancellation_state;
    if (is_stopping(after_pass))
        co_return false;
    if (!outcome.reads)
        std::cerr << fmt::format("{}  not read: {}\n", now_text(), outcome.reads.error().display_text());
    print_watch_events(outcome.sent);
    tell_not_written(outcome.not_written, notes);
    co_return true;
}

namespace {

CommandTask watch_once(const Watch& command, OutputFormat output, std::unique_ptr<core::Session>& session,
    const core::SharedStore& store, core::SecretStore& secrets)
{
    auto pass = core::monitor_once(secrets, *session, store);
    auto outcome = co_await std::move(pass);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (is_stopping(state))
        co_return CommandResult {};
    print_watch_events(outcome.sent);
    if (!outcome.reads) {
        if (outcome.not_written)
            print_not_written(*outcome.not_written);
        co_return std::unexpected(std::move(outcome.reads.error()));
    }
    // Readings that were not written down fail the pass, as a read that failed does.
    if (outcome.not_written)
        co_return std::unexpected(std::move(*outcome.not_written));
    session.reset();
    co_return list_open_alerts(*store, command.connection, output);
}

CommandTask watch_on_a_timer(
    const Watch& command, core::Session& session, const core::SharedStore& store, core::SecretStore& secrets)
{
    const auto interval = watch_interval(command.every);
    std::cout << fmt::format(
        "Watching {} every {} seconds. Readings are written down; alerts are printed here. Ctrl+C stops.\n",
        command.connection, interval);
    std::cout.flush();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    StoreNotes notes;
    for (;;) {
        auto turn = watch_turn(secrets, session, store, notes);
        const bool went_on = co_await std::move(turn);
        if (!went_on)
            co_return CommandResult {};
        platform::give_back_freed_memory();
        timer.expires_after(std::chrono::seconds(interval));
        auto sleeping = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(sleeping);
        const auto after_sleep = co_await asio::this_coro::cancellation_state;
        if (is_stopping(after_sleep))
            co_return CommandResult {};
    }
}

} // namespace

// A stop signal (Ctrl+C, a polite kill, a closed terminal) cancels the command's task
// (cli/run_main.cpp): the watch then ends as a normal end does, closing what it opened (the
// host's PowerShell or virsh and the ssh connection they share), and reports nothing more.
CommandTask run_watch(const Watch& command, OutputFormat output)
{
    auto opening_session = open_connection(command.connection);
    auto opened_session = co_await std::move(opening_session);
    auto session = SW_CO_TRY(std::move(opened_session));
    auto store = SW_CO_TRY(core::open_metrics_store());
    core::CredentialStore secrets;
    if (command.once)
        co_return co_await watch_once(command, output, session, store, secrets);
    co_return co_await watch_on_a_timer(command, *session, store, secrets);
}

} // namespace stallwick::cli
