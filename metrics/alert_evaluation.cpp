/*
 * Compares readings of hosts, storages and guests with the alert rules and passes what it finds,
 * or finds in order, to the alert log. evaluate_round records the samples, loads the rules and
 * then runs its steps inside with_memory, sharing one Pass; the last step closes alerts of
 * resources no longer listed. The evaluation memory holds what a single round cannot show: since
 * when a level has been exceeded, which guests ran last time and which changes were asked for.
 * Failed reads are counted in the stored settings instead, raised by note_unreachable and reset by
 * the next evaluate_round. Backups are checked by a separate call, under the same lock.
 */
#include "metrics/alert_evaluation.hpp"

#include "metrics/readings.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>

namespace stallwick::metrics {

namespace {

using provider::Guest;
using provider::Node;
using provider::Storage;
using provider::UnixTime;

// Stands in the resource field of alerts about the connection itself. It is not the key of a host,
// guest or storage, so resolve_gone has to make an exception for it.
constexpr std::string_view k_connection_resource = "connection";
// The most open alerts looked at when resolving those of resources that are gone.
constexpr std::uint64_t k_open_alerts_limit = 10000;
constexpr UnixTime k_day_seconds = 86400;

// What every step of one evaluation works with. The maps lock is held while it lives.
struct Pass {
    // Holds references and a view, so a Pass must not outlive the evaluate_round call that builds
    // it.
    MetricsStore& store;
    EvaluationMemory& memory;
    std::vector<AlertEvent>& events;
    std::string_view connection;
    UnixTime now;
    const Rules& rules;
};

using LevelKey = std::tuple<std::string, std::string, std::string>;

// Copies the parts into strings because the key stays in the memory after the round's own strings
// are gone. With the rule in the key, CPU and memory of one resource have separate holds.
LevelKey level_key(const CheckedResource& checked)
{
    return { std::string(checked.connection), std::string(checked.resource), std::string(checked.rule) };
}

// Both findings and all-clears go through here, so a condition that has ended must be told as
// well, or its alert stays open. This form serves the callers that have no Pass.
MetricsResult<> tell_log(MetricsStore& store, std::vector<AlertEvent>& events, const CheckedResource& checked,
    UnixTime now, const AlertCondition& condition)
{
    return upsert_alert(
        store, events, checked.connection, checked.resource, checked.label, checked.rule, now, condition);
}

MetricsResult<> tell_log(Pass& pass, const CheckedResource& checked, const AlertCondition& condition)
{
    return tell_log(pass.store, pass.events, checked, pass.now, condition);
}

// Provider shares run from 0 to 1 while the levels are compared in percent: 0.75 becomes 75.
std::optional<double> share_percent(const std::optional<double>& share)
{
    if (!share)
        return std::nullopt;
    return *share * 100.0;
}

std::optional<double> used_percent(
    const std::optional<provider::Bytes>& used, const std::optional<provider::Bytes>& total)
{
    // A total of 0 gives none instead of a division by zero, and check_level then leaves the alert
    // as it is.
    if (!used || !total || *total == 0)
        return std::nullopt;
    // Converted to double before multiplying, so large byte counts times 100 cannot overflow an
    // integer. 3 of 4 gives 75.
    return static_cast<double>(*used) * 100.0 / static_cast<double>(*total);
}

// To a whole number, a half going to the even neighbour, whatever the floating-point rounding mode.
double round_half_even(double value)
{
    const double below = std::floor(value);
    const double rest = value - below;
    if (rest < 0.5)
        return below;
    if (rest > 0.5)
        return below + 1.0;
    // 82.5 stays at the even 82, and 83.5 goes from the odd 83 to 84. fmod tests this without a
    // cast to an integer type, which a large value might not fit.
    return std::fmod(below, 2.0) == 0.0 ? below : below + 1.0;
}

std::string level_text(std::string_view subject, double value)
{
    // + 0.0 turns a rounded -0 into 0.
    return fmt::format("{} is at {:.0f}%", subject, round_half_even(value) + 0.0);
}

// The stored count of failed reads in a row; 0 when absent or not an unsigned 32-bit number.
std::uint32_t stored_failures(const std::optional<std::string>& stored)
{
    if (!stored)
        return 0;
    std::string_view digits = *stored;
    // from_chars does not accept a plus sign, so one is taken off by hand; the digit test below
    // then refuses a second sign.
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty() || !text::is_ascii_digit(digits.front()))
        return 0;
    std::uint32_t count = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // Text after the digits, as in "3x", leaves end short of the end, and a number too large sets
    // error. Both count as 0.
    if (error != std::errc() || end != digits.data() + digits.size())
        return 0;
    return count;
}

std::uint32_t next_failures(const std::optional<std::string>& stored)
{
    const std::uint32_t count = stored_failures(stored);
    // Stops at the largest value, since wrapping to 0 would make a long outage look like a
    // connection that had just been read.
    return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

// Writes "0" unless the connection's count is absent or "0" already; the common
// case is a plain read, the write re-reads inside its transaction.
MetricsResult<> clear_failures(MetricsStore& store, std::string_view connection)
{
    const std::string key = failures_key(connection);
    auto stored = store.get_setting(key);
    if (!stored)
        return std::unexpected(std::move(stored.error()));
    // The outer value is the result of the read, the inner one the setting, which may be absent.
    if (!*stored || **stored == "0")
        return {};
    auto written = store.update_setting(
        key, [](const std::optional<std::string>& current) -> MetricsResult<std::optional<std::string>> {
            // Tested again because the setting may have changed since the plain read. The empty
            // optional means there is nothing to write.
            if (!current || *current == "0")
                return std::optional<std::string>();
            return std::optional<std::string>("0");
        });
    if (!written)
        return std::unexpected(std::move(written.error()));
    return {};
}

// Switching host_down off closes an open alert just as a host that is online does. CPU and memory
// are checked whatever the status, and a missing reading changes nothing there.
MetricsResult<> evaluate_host(Pass& pass, const Node& host)
{
    const std::string resource = provider::metric_target_key(provider::NodeTarget { host.name });
    const std::string label = "host " + host.name;
    const auto checked = [&](std::string_view rule) {
        return CheckedResource { pass.connection, resource, label, rule };
    };

    // An unknown status leaves an open alert as it is.
    if (!pass.rules.host_down || host.status == provider::NodeStatus::online)
        SW_TRY(tell_log(pass, checked("host_down"), AlertCondition::nothing_wrong()));
    else if (host.status == provider::NodeStatus::offline)
        SW_TRY(tell_log(pass, checked("host_down"),
            AlertCondition::found(Severity::critical, fmt::format("Host {} is offline", host.name))));

    SW_TRY(check_level(pass.store, pass.memory, pass.events, checked("host_cpu"), "CPU of host " + host.name,
        pass.rules.host_cpu, share_percent(host.cpu_usage), pass.now));
    return check_level(pass.store, pass.memory, pass.events, checked("host_memory"), "Memory of host " + host.name,
        pass.rules.host_memory, used_percent(host.mem_used, host.mem_total), pass.now);
}

// The node is part of both key and label, so storages of the same name on two nodes have separate
// alerts and holds.
MetricsResult<> evaluate_storage(Pass& pass, const Storage& storage)
{
    const std::string resource = provider::metric_target_key(provider::StorageTarget { storage.node, storage.name });
    const std::string label = fmt::format("storage {} on {}", storage.name, storage.node);
    return check_level(pass.store, pass.memory, pass.events, { pass.connection, resource, label, "storage" },
        fmt::format("Storage {} on {}", storage.name, storage.node), pass.rules.storage,
        used_percent(storage.used, storage.total), pass.now);
}

// The previous round's running set of the connection, when there was one.
struct PreviousRound {
    // False in a connection's first round and in the one after a round that failed among the
    // guests; no guest can then be reported as stopped.
    bool existed = false;
    std::set<std::string> running;
};

// Reports a stop on the change between two rounds: the guest must be in previous.running and be
// stopped now. In the next round it is missing from that set, so nothing is told and the alert
// stays open until the guest runs again, goes away or the rule is switched off.
MetricsResult<> evaluate_guest(
    Pass& pass, const Guest& guest, const PreviousRound& previous, std::set<std::string>& now_running)
{
    using Kind = provider::PowerState::Kind;
    const std::string resource = guest_resource_key(guest.guest);
    const std::string name = guest_display_name(guest);
    const std::string label = fmt::format("{} {}", guest_kind_word(guest.guest.kind), name);
    const auto checked = [&](std::string_view rule) {
        return CheckedResource { pass.connection, resource, label, rule };
    };

    const Kind state = guest.state.kind;
    // A paused guest stays in the set, so going from paused to stopped is noticed like going from
    // running to stopped.
    if (state == Kind::running || state == Kind::paused) {
        now_running.insert(resource);
        SW_TRY(tell_log(pass, checked("guest_stopped"), AlertCondition::nothing_wrong()));
    } else if (!pass.rules.guest_stopped) {
        SW_TRY(tell_log(pass, checked("guest_stopped"), AlertCondition::nothing_wrong()));
    } else if (state == Kind::stopped && previous.existed && previous.running.contains(resource)) {
        // A stop someone asked for is no finding, and the guest sits this round out.
        if (pass.memory.asked_changes.contains({ std::string(pass.connection), resource }))
            return {};
        SW_TRY(tell_log(pass, checked("guest_stopped"),
            AlertCondition::found(
                Severity::warning, fmt::format("{} has stopped, and Stallwick was not asked to stop it", name))));
    }

    // A guest that is not running is read as 0 percent, which lets its CPU and memory alerts end.
    // A running guest without a reading gives none instead, and its alerts stay.
    const bool running = state == Kind::running;
    const auto cpu = running ? share_percent(guest.cpu_usage) : std::optional<double>(0.0);
    const auto memory = running ? used_percent(guest.mem_used, guest.mem_max) : std::optional<double>(0.0);
    SW_TRY(check_level(pass.store, pass.memory, pass.events, checked("guest_cpu"), "CPU of " + name,
        pass.rules.guest_cpu, cpu, pass.now));
    return check_level(pass.store, pass.memory, pass.events, checked("guest_memory"), "Memory of " + name,
        pass.rules.guest_memory, memory, pass.now);
}

MetricsResult<> evaluate_guests(Pass& pass, std::span<const Guest> guests)
{
    // Taken out first: a round that fails on the way leaves the connection with
    // no set, so the next round compares with nothing rather than a half-made set.
    PreviousRound previous;
    if (auto taken = pass.memory.running_guests.extract(std::string(pass.connection))) {
        previous.existed = true;
        previous.running = std::move(taken.mapped());
    }
    // Runs before the guests are checked, so an old request cannot excuse a fresh stop. Entries
    // are dropped by age and not when used, so one request covers several rounds, and this clears
    // those of other connections too.
    std::erase_if(pass.memory.asked_changes,
        [&](const auto& entry) { return pass.now - entry.second >= k_asked_change_seconds; });

    std::set<std::string> now_running;
    for (const Guest& guest : guests) {
        if (guest.is_template)
            continue;
        SW_TRY(evaluate_guest(pass, guest, previous, now_running));
    }
    // Reached when each guest got through without an error; until then the connection has no set.
    pass.memory.running_guests[std::string(pass.connection)] = std::move(now_running);
    return {};
}

MetricsResult<> resolve_gone(
    Pass& pass, std::span<const Node> hosts, std::span<const Guest> guests, std::span<const Storage> storages)
{
    // The keys must be built the same way as in the evaluate steps, or alerts of resources still
    // present would be closed. Templates are in here too, although evaluate_guests skips them.
    std::set<std::string, std::less<>> listed;
    for (const Node& host : hosts)
        listed.insert(provider::metric_target_key(provider::NodeTarget { host.name }));
    for (const Guest& guest : guests)
        listed.insert(guest_resource_key(guest.guest));
    for (const Storage& storage : storages)
        listed.insert(provider::metric_target_key(provider::StorageTarget { storage.node, storage.name }));

    // A hold that was running for a resource that went away must not count when
    // a resource of the same key turns up again.
    std::erase_if(pass.memory.level_starts, [&](const auto& entry) {
        // Holds of other connections are kept, as the lists given here say nothing about their
        // resources.
        const auto& [connection, resource, rule] = entry.first;
        return connection == pass.connection && !listed.contains(resource);
    });

    auto open = list_alerts(pass.store, AlertScope::open_only, k_open_alerts_limit);
    if (!open)
        return std::unexpected(std::move(open.error()));
    for (const Alert& alert : *open) {
        // The open alerts come from the whole store, so those of other connections are passed
        // over. The alert on the connection itself is closed by evaluate_round.
        if (alert.connection != pass.connection || alert.resource == k_connection_resource
            || listed.contains(alert.resource))
            continue;
        // Uses the alert's own label and rule, so this closes alerts of whatever rule, including a
        // "backup_overdue" one of a guest that was deleted.
        SW_TRY(tell_log(
            pass, { pass.connection, alert.resource, alert.label, alert.rule }, AlertCondition::nothing_wrong()));
    }
    return {};
}

} // namespace

// The count is raised and cleared through this one key, separately for each connection.
std::string failures_key(std::string_view connection)
{
    return "failures/" + std::string(connection);
}

std::string_view guest_kind_word(provider::GuestKind kind)
{
    return kind == provider::GuestKind::container ? "container" : "virtual machine";
}

std::string guest_display_name(const provider::Guest& guest)
{
    return guest.name.value_or(guest.guest.id);
}

// The running set, the asked changes, the alerts and resolve_gone must agree on this key, since
// they find the same guest by comparing it.
std::string guest_resource_key(const provider::GuestRef& guest)
{
    return provider::metric_target_key(provider::GuestTarget { guest });
}

MetricsResult<> check_level(MetricsStore& store, EvaluationMemory& memory, std::vector<AlertEvent>& events,
    const CheckedResource& checked, std::string_view subject, const Level& level, std::optional<double> value,
    provider::UnixTime now)
{
    // Without thresholds the rule is off: the alert is closed and the hold dropped, so switching
    // it on again starts a new hold.
    if (!level.warning && !level.critical) {
        memory.level_starts.erase(level_key(checked));
        return tell_log(store, events, checked, now, AlertCondition::nothing_wrong());
    }
    // An unknown reading proves neither state, so the open alert and the running hold are both
    // left alone.
    if (!value || !std::isfinite(*value))
        return {};

    std::optional<Severity> severity;
    // Critical is tested first because a value above it is normally above warning too. Either
    // threshold may be missing.
    if (level.critical && *value >= *level.critical)
        severity = Severity::critical;
    else if (level.warning && *value >= *level.warning)
        severity = Severity::warning;

    if (!severity) {
        // The margin is taken from the lower end of the alert. With warning at 80, it closes below
        // 80 - k_level_margin, so a value swinging around 80 does not open and close it again and
        // again.
        const double threshold = level.warning ? *level.warning : *level.critical;
        if (*value < threshold - k_level_margin) {
            memory.level_starts.erase(level_key(checked));
            return tell_log(store, events, checked, now, AlertCondition::nothing_wrong());
        }
        return {}; // within the margin: an open alert and a running hold both stay
    }

    // Keeps the first start if there is one, so neither a dip into the margin nor a rise from
    // warning to critical begins the hold anew.
    auto [start, inserted] = memory.level_starts.try_emplace(level_key(checked), now);
    // A start after now means the clock was set back; the hold counts from now.
    if (start->second > now)
        start->second = now;
    // With 5 minutes and a start at 1000, the finding is told from 1300 on; with 0 minutes it is
    // told at once. The start is kept afterwards, so later rounds go on telling the current value.
    if (now - start->second < static_cast<UnixTime>(level.minutes) * 60)
        return {};
    return tell_log(store, events, checked, now, AlertCondition::found(*severity, level_text(subject, *value)));
}

MetricsResult<std::vector<AlertEvent>> evaluate_round(MetricsStore& store, std::string_view connection,
    provider::UnixTime now, std::span<const provider::Node> hosts, std::span<const provider::Guest> guests,
    std::span<const provider::Storage> storages)
{
    // A round left out as too soon after the last one is still evaluated.
    auto recorded = record_samples(store, connection, now, hosts, guests, storages);
    // If the samples cannot be recorded, no rule is evaluated and the memory stays as it was.
    if (!recorded)
        return std::unexpected(std::move(recorded.error()));
    // Loaded once, so the whole round works with the same rules.
    const Rules rules = load_rules(store);

    return store.with_memory([&](EvaluationMemory& memory) -> MetricsResult<std::vector<AlertEvent>> {
        std::vector<AlertEvent> events;
        Pass pass { store, memory, events, connection, now, rules };
        // Getting this far means the connection was read, which ends the run of failures that
        // note_unreachable counts.
        SW_TRY(clear_failures(store, connection));
        // Resolved whether the rule is on or off.
        SW_TRY(tell_log(
            pass, { connection, k_connection_resource, connection, "unreachable" }, AlertCondition::nothing_wrong()));
        for (const Node& host : hosts)
            SW_TRY(evaluate_host(pass, host));
        for (const Storage& storage : storages)
            SW_TRY(evaluate_storage(pass, storage));
        SW_TRY(evaluate_guests(pass, guests));
        // Comes last: when an earlier step fails, the round ends with that error and no alert is
        // closed as gone.
        SW_TRY(resolve_gone(pass, hosts, guests, storages));
        return events;
    });
}

MetricsResult<std::vector<AlertEvent>> note_unreachable(
    MetricsStore& store, std::string_view connection, provider::UnixTime now, std::string_view error_text)
{
    // The memory itself is not needed here; with_memory is used for its lock, which keeps the
    // counting and the alert from mixing with a round under evaluation.
    return store.with_memory([&](EvaluationMemory&) -> MetricsResult<std::vector<AlertEvent>> {
        std::uint32_t count = 0;
        auto counted = store.update_setting(failures_key(connection),
            [&count](const std::optional<std::string>& current) -> MetricsResult<std::optional<std::string>> {
                // Worked out inside the update from the value stored at that moment, and passed
                // out through count so the test below uses the number that was written.
                count = next_failures(current);
                return std::optional<std::string>(std::to_string(count));
            });
        if (!counted)
            return std::unexpected(std::move(counted.error()));

        std::vector<AlertEvent> events;
        // One failed read alone raises nothing; the second in a row does, and further ones renew
        // the error text. With the rule off an open alert is left for the next good round to
        // close.
        if (count >= 2 && load_rules(store).unreachable) {
            const CheckedResource checked { connection, k_connection_resource, connection, "unreachable" };
            SW_TRY(tell_log(store, events, checked, now,
                AlertCondition::found(
                    Severity::critical, fmt::format("{} cannot be read: {}", connection, error_text))));
        }
        return events;
    });
}

MetricsResult<std::vector<AlertEvent>> check_backups_overdue(MetricsStore& store, std::string_view connection,
    provider::UnixTime now, std::span<const provider::Guest> guests, const NewestBackups& newest_backups)
{
    return store.with_memory([&](EvaluationMemory&) -> MetricsResult<std::vector<AlertEvent>> {
        const Rules rules = load_rules(store);
        std::vector<AlertEvent> events;
        for (const Guest& guest : guests) {
            if (guest.is_template)
                continue;
            const std::string resource = guest_resource_key(guest.guest);
            const std::string name = guest_display_name(guest);
            const std::string label = fmt::format("{} {}", guest_kind_word(guest.guest.kind), name);
            const std::string& id = guest.guest.id;

            // Stays like this when the rule is off or the backup is recent enough, so the call
            // below then closes an open alert.
            AlertCondition condition = AlertCondition::nothing_wrong();
            if (rules.backup_overdue_days) {
                const UnixTime days = *rules.backup_overdue_days;
                // Looked up by the plain guest id, not by the resource key used for the alert.
                if (const auto newest = newest_backups.find(id); newest != newest_backups.end()) {
                    const UnixTime age = now - newest->second;
                    // With 7 days the limit is 604800 seconds: exactly that age is still in time,
                    // one second more is overdue. The whole-number division in the text gives 8
                    // for a backup 8.5 days old.
                    if (age > days * k_day_seconds)
                        condition = AlertCondition::found(Severity::warning,
                            fmt::format("The newest backup of {} ({}) is more than {} days old; one is overdue "
                                        "after {}.",
                                name, id, age / k_day_seconds, days));
                } else {
                    // A guest missing from the map is reported as having no backup, so the caller
                    // must pass the newest backups of all the guests it gives.
                    condition
                        = AlertCondition::found(Severity::warning, fmt::format("{} ({}) has no backup.", name, id));
                }
            }
            SW_TRY(tell_log(store, events, { connection, resource, label, "backup_overdue" }, now, condition));
        }
        return events;
    });
}

// Must be called before the round that sees the guest stopped, or evaluate_guest reports the stop
// as one nobody asked for.
void note_guest_change(
    MetricsStore& store, std::string_view connection, const provider::GuestRef& guest, provider::UnixTime time)
{
    store.with_memory([&](EvaluationMemory& memory) {
        // A later request replaces the earlier time, so the period in which a stop is excused
        // starts again from it.
        memory.asked_changes[{ std::string(connection), guest_resource_key(guest) }] = time;
    });
}

} // namespace stallwick::metrics
