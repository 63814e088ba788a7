// `watch`: monitoring passes over one connection on a timer, one line per alert event.

#include "cli/json_output.hpp"
#include "cli/open_connection.hpp"
#include "cli/runner.hpp"
#include "cli/table.hpp"
#include "core/monitor.hpp"
#include "core/readings_store.hpp"
#include "metrics/alert_log.hpp"
#include "metrics/time_text.hpp"
#include "provider-api/try.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <iostream>

namespace stallwick::cli {

namespace {

namespace asio = boost::asio;
using metrics::AlertEvent;

constexpr std::uint64_t k_shortest_interval = 15;
constexpr std::uint64_t k_longest_interval = 3600;

// What ends a watch from outside: Ctrl+C, a polite kill, or closing its terminal. They are
// caught while the watch runs, so that its end closes what a normal end closes (the host's
// PowerShell or virsh and the ssh connection they share) before the program ends by the
// signal after all.
constexpr std::array k_stop_signals { SIGINT, SIGTERM, SIGHUP };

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

// A signal the program was started with ignored (nohup, a job in the background) stays so.
bool is_ignored(int signal)
{
    struct sigaction current { };
    return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0
        && current.sa_handler == SIG_IGN;
}

void catch_stop_signals(asio::signal_set& signals)
{
    for (const int signal : k_stop_signals) {
        boost::system::error_code failed;
        if (!is_ignored(signal))
            signals.add(signal, failed);
    }
}

// The first stop signal that comes; 0 when the wait was cancelled.
asio::awaitable<int> next_stop_signal(asio::signal_set& signals)
{
    auto waiting = signals.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [error, signal] = co_await std::move(waiting);
    co_return error ? 0 : signal;
}

// Ends the program as the signal would have.
[[noreturn]] void end_by_signal(int signal)
{
    std::cout.flush();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::_Exit(128 + signal);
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

CommandTask watch_once(const Watch& command, OutputFormat output, std::unique_ptr<core::Session>& session,
    const core::SharedStore& store, core::SecretStore& secrets)
{
    auto pass = core::monitor_once(secrets, *session, store);
    auto outcome = co_await std::move(pass);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (is_stopping(state))
        co_return CommandResult {};
    print_watch_events(outcome.sent);
    if (!outcome.reads)
        co_return std::unexpected(std::move(outcome.reads.error()));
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
    for (;;) {
        auto pass = core::monitor_once(secrets, session, store);
        auto outcome = co_await std::move(pass);
        const auto after_pass = co_await asio::this_coro::cancellation_state;
        if (is_stopping(after_pass))
            co_return CommandResult {};
        if (!outcome.reads) {
            std::cerr << fmt::format("{}  not read: {}\n", now_text(), outcome.reads.error().display_text());
        }
        print_watch_events(outcome.sent);
        timer.expires_after(std::chrono::seconds(interval));
        auto sleeping = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(sleeping);
        const auto after_sleep = co_await asio::this_coro::cancellation_state;
        if (is_stopping(after_sleep))
            co_return CommandResult {};
    }
}

} // namespace

CommandTask run_watch(const Watch& command, OutputFormat output)
{
    using namespace asio::experimental::awaitable_operators;
    auto session = SW_CO_TRY(open_connection(command.connection));
    auto store = SW_CO_TRY(core::open_metrics_store());
    core::CredentialStore secrets;

    int stopped_by = 0;
    CommandResult result;
    {
        asio::signal_set signals(co_await asio::this_coro::executor);
        catch_stop_signals(signals);
        auto watching = command.once ? watch_once(command, output, session, store, secrets)
                                     : watch_on_a_timer(command, *session, store, secrets);
        auto signalled = next_stop_signal(signals);
        auto race = std::move(watching) || std::move(signalled);
        auto ended = co_await std::move(race);
        if (ended.index() == 0)
            result = std::get<0>(std::move(ended));
        else
            stopped_by = std::get<1>(ended);
    }
    // The signals are the system's again: a second one ends the program at once.
    if (stopped_by == 0)
        co_return result;
    session.reset();
    store.reset();
    end_by_signal(stopped_by);
}

} // namespace stallwick::cli
