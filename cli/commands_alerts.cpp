// `alerts`: the alerts on record and the alert rules. Nothing here opens a connection:
// alerts, rules and sending settings all live in the readings store.

#include "cli/alert_values.hpp"
#include "cli/json_output.hpp"
#include "cli/rows.hpp"
#include "cli/runner.hpp"
#include "cli/table.hpp"
#include "core/readings_store.hpp"
#include "metrics/alert_log.hpp"
#include "metrics/alert_rules.hpp"
#include "metrics/time_text.hpp"
#include "provider-api/try.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <iostream>
#include <limits>

namespace stallwick::cli {

// Defined with the sending actions.
CommandTask run_sending_action(const AlertsCommand& command, metrics::MetricsStore& store, OutputFormat output);

namespace {

// Only `saved` uses this; `list` and `ack` wrap their store errors as they are. An error of kind
// `message` keeps just its text, and one of another kind is passed on whole.
core::CoreError lifted(metrics::MetricsError error)
{
    // A refused rule check is the user's to mend: a configuration error like every other refusal here.
    if (error.kind == metrics::MetricsError::Kind::message)
        return core::CoreError::config(std::move(error.text));
    return core::CoreError(std::move(error));
}

// The pointer leads into the `rules` passed in, so it lasts no longer than that object. Null means
// the name has no levels, as with "host-down", and `set_level` uses that to refuse a name. A rule
// added here also needs a row in `show_rules` and a place in the refusal text of `set_level`.
metrics::Level* level_named(metrics::Rules& rules, std::string_view name)
{
    if (name == "host-cpu")
        return &rules.host_cpu;
    if (name == "host-memory")
        return &rules.host_memory;
    if (name == "storage")
        return &rules.storage;
    if (name == "guest-cpu")
        return &rules.guest_cpu;
    if (name == "guest-memory")
        return &rules.guest_memory;
    return nullptr;
}

// Works like `level_named`, for the rules that are a plain flag. "backup-overdue" is in neither
// lookup because it holds a number of days and has its own command.
bool* switch_named(metrics::Rules& rules, std::string_view name)
{
    if (name == "host-down")
        return &rules.host_down;
    if (name == "guest-stopped")
        return &rules.guest_stopped;
    if (name == "unreachable")
        return &rules.unreachable;
    return nullptr;
}

// The shared end of the three commands that change rules. The rules that come back are dropped;
// only success or failure counts, and "Saved." is printed only on success.
CommandResult saved(metrics::MetricsResult<metrics::Rules> stored)
{
    if (!stored)
        return std::unexpected(lifted(std::move(stored.error())));
    std::cout << "Saved.\n";
    return {};
}

CommandResult list(metrics::MetricsStore& store, bool all, OutputFormat output)
{
    auto listed = metrics::list_alerts(
        store, all ? metrics::AlertScope::all : metrics::AlertScope::open_only, k_alert_list_limit);
    if (!listed)
        return std::unexpected(core::CoreError(std::move(listed.error())));
    // JSON is tested before emptiness, so a script gets JSON even when there are no alerts, and
    // the plain sentence is for people only.
    if (output == OutputFormat::json)
        print_json(std::cout, *listed);
    else if (listed->empty())
        std::cout << (all ? "No alerts are on record.\n" : "No open alerts.\n");
    else
        print_table(std::cout, alert_rows(*listed));
    return {};
}

CommandResult ack(metrics::MetricsStore& store, const alerts::Ack& command)
{
    auto changed = metrics::acknowledge_alert(store, command.id, static_cast<std::int64_t>(metrics::now_unix()));
    if (!changed)
        return std::unexpected(core::CoreError(std::move(changed.error())));
    // `changed` has two layers: a missing value is a store failure, while a stored false means no
    // alert with this id was waiting. The second is reported as an error too, so a mistyped id
    // does not look like success.
    if (!*changed)
        return std::unexpected(
            core::CoreError::config(fmt::format("there is no alert {} waiting to be seen", command.id)));
    std::cout << fmt::format("Alert {} marked as seen.\n", command.id);
    return {};
}

CommandResult show_rules(metrics::MetricsStore& store, OutputFormat output)
{
    const auto rules = metrics::load_rules(store);
    if (output == OutputFormat::json) {
        print_json(std::cout, rules);
        return {};
    }
    // Each flag shows its state under the severity it belongs to: guest-stopped under WARNING,
    // host-down and unreachable under CRITICAL. For the last four rows the AFTER text is fixed
    // here and not read from the rules, so it must be kept in step by hand.
    std::vector<TableRow> rows = {
        level_rule_row("host-cpu", rules.host_cpu),
        level_rule_row("host-memory", rules.host_memory),
        level_rule_row("storage", rules.storage),
        level_rule_row("guest-cpu", rules.guest_cpu),
        level_rule_row("guest-memory", rules.guest_memory),
        { "host-down", "-", std::string(on_off_text(rules.host_down)), "at once" },
        { "guest-stopped", std::string(on_off_text(rules.guest_stopped)), "-", "at once" },
        { "unreachable", "-", std::string(on_off_text(rules.unreachable)), "2 readings" },
        { "backup-overdue",
            rules.backup_overdue_days ? fmt::format("{} days", *rules.backup_overdue_days) : std::string("off"), "-",
            "checked every half hour" },
    };
    print_table(std::cout, { "RULE", "WARNING", "CRITICAL", "AFTER" }, rows);
    return {};
}

CommandResult set_level(metrics::MetricsStore& store, const alerts::Set& command)
{
    // A default set of rules, used only to test the name before the store is touched. The update
    // below dereferences the same lookup without a check and relies on this one.
    metrics::Rules probe;
    if (level_named(probe, command.rule) == nullptr)
        return std::unexpected(core::CoreError::config(
            "the rules with levels are host-cpu, host-memory, storage, guest-cpu and guest-memory"));
    // The outer optional says whether the option was given, the inner one whether it holds a
    // level. `--warning off` gives a filled outer and an empty inner, which clears the level;
    // leaving out `--warning` gives an empty outer, and the level stays as it was.
    std::optional<std::optional<double>> warning;
    std::optional<std::optional<double>> critical;
    if (command.warning)
        warning = SW_TRY(parse_percent(*command.warning));
    if (command.critical)
        critical = SW_TRY(parse_percent(*command.critical));
    if (!warning && !critical && !command.minutes)
        return std::unexpected(core::CoreError::config("nothing to change: give --warning, --critical or --minutes"));

    // Edits the rules in place, so values that were not asked for keep what `update_rules` handed
    // in. No range is checked on this side: "150" arrives here as 150.0.
    return saved(metrics::update_rules(store, [&](metrics::Rules& rules) {
        auto& level = *level_named(rules, command.rule);
        if (warning)
            level.warning = *warning;
        if (critical)
            level.critical = *critical;
        if (command.minutes)
            level.minutes = *command.minutes;
    }));
}

CommandResult set_switch(metrics::MetricsStore& store, const alerts::Switch& command)
{
    metrics::Rules probe;
    if (switch_named(probe, command.rule) == nullptr)
        return std::unexpected(
            core::CoreError::config("the yes-or-no rules are host-down, guest-stopped and unreachable"));
    const bool on = command.state == OnOff::on;
    return saved(metrics::update_rules(store, [&](metrics::Rules& rules) { *switch_named(rules, command.rule) = on; }));
}

// An optional "+", then decimal digits only, within 32 bits.
std::optional<std::uint32_t> read_days(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    // Refuses an empty text, a lone "+", and signs, spaces or units such as "-1" or "7d". Only one
    // plus was removed, so "++7" fails here as well.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint32_t value = 0;
    const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With only digits left, this catches overflow: 4294967295 is read, 4294967296 is not.
    if (error != std::errc() || at != text.data() + text.size())
        return std::nullopt;
    return value;
}

CommandResult set_backup_overdue(metrics::MetricsStore& store, const alerts::BackupOverdue& command)
{
    // Empty means the rule is off. `read_days` also answers empty, but for unreadable text, so its
    // answer is checked before it can be stored as "off".
    std::optional<std::uint32_t> days;
    if (command.days != "off") {
        days = read_days(command.days);
        if (!days)
            return std::unexpected(core::CoreError::config("days: a number from 1 to 365, or off"));
    }
    return saved(metrics::update_rules(store, [&](metrics::Rules& rules) { rules.backup_overdue_days = days; }));
}

// The visitor for `std::visit` in `run_alerts`. The rule commands do their work without waiting
// and are coroutines only so that every overload returns the same task type. Those bodies reach
// the members through `this`, so the object must outlive the task it returns.
struct RuleAction {
    metrics::MetricsStore& store;
    OutputFormat output;
    const AlertsCommand& whole;

    CommandTask operator()(const alerts::Ack& c) const { co_return ack(store, c); }
    CommandTask operator()(const alerts::Rules&) const { co_return show_rules(store, output); }
    CommandTask operator()(const alerts::Set& c) const { co_return set_level(store, c); }
    CommandTask operator()(const alerts::Switch& c) const { co_return set_switch(store, c); }
    CommandTask operator()(const alerts::BackupOverdue& c) const { co_return set_backup_overdue(store, c); }
    // Takes each alternative without an overload above. A new rule command that is not given its
    // own overload still compiles and lands in the sending actions.
    template <class Other> CommandTask operator()(const Other&) const
    {
        return run_sending_action(whole, store, output);
    }
};

} // namespace

// An error means unreadable text, an empty optional means "off", and a value is the percent: "85%"
// and "+85" both give 85.0.
std::expected<std::optional<double>, core::CoreError> parse_percent(std::string_view text)
{
    if (text == "off")
        return std::optional<double>();
    std::string_view number = text;
    // from_chars takes no leading '+'; a sign is allowed, so one is taken off here.
    if (number.starts_with('+') && number.size() > 1 && number[1] != '-' && number[1] != '+')
        number.remove_prefix(1);
    // Drops every trailing percent sign, so a lone "%" becomes empty and is refused below.
    while (number.ends_with('%'))
        number.remove_suffix(1);
    double value = 0;
    const auto [at, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The whole text must be used up: "85x" and "85,5" stop early and are refused.
    if (number.empty() || error != std::errc() || at != number.data() + number.size())
        return std::unexpected(core::CoreError::config(fmt::format("\"{}\" is not a percent or \"off\"", text)));
    return std::optional<double>(value);
}

std::string_view on_off_text(bool flag)
{
    return flag ? "on" : "off";
}

// The cells follow the column order of the table in `show_rules`. Percents are rounded for display
// only, so a level of 87.6 shows as "88%".
std::vector<std::string> level_rule_row(std::string_view rule, const metrics::Level& level)
{
    auto cell = [](const std::optional<double>& percent) {
        return percent ? fmt::format("{:.0f}%", *percent) : std::string("off");
    };
    return { std::string(rule), cell(level.warning), cell(level.critical), fmt::format("{} min", level.minutes) };
}

CommandTask run_alerts(const Alerts& command, OutputFormat output)
{
    auto store = SW_CO_TRY(core::open_metrics_store());
    if (!command.command)
        co_return list(*store, command.all, output);
    // A named local, because the task from the visit still uses it and the store while it is
    // awaited; both live in this frame until then.
    const RuleAction action { *store, output, *command.command };
    co_return co_await std::visit(action, *command.command);
}

} // namespace stallwick::cli
