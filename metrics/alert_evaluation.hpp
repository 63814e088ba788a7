#pragma once

// The alert evaluation: turns what one monitoring pass read from a connection
// into findings for the alert log, and collects the events the log reports, in
// order. Between passes it remembers, in the store's EvaluationMemory, when a
// reading first stood at a level, which guests were running and which guests a
// person asked to change.
//
// Lock order: the maps lock (MetricsStore::with_memory) is taken first and held
// for the whole of each operation; every database statement inside takes the
// main lock for itself. Times are Unix seconds and always passed in.

#include "metrics/alert_log.hpp"
#include "metrics/alert_rules.hpp"
#include "metrics/metrics_store.hpp"
#include "provider-api/records.hpp"

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::metrics {

// Settings key of a connection's run of failed reads, as decimal text.
std::string failures_key(std::string_view connection);

// guest id → time of that guest's newest backup. Backups match guests by id alone.
using NewestBackups = std::map<std::string, provider::UnixTime, std::less<>>;

// How long a change a person asked for keeps a stopped guest from raising guest_stopped.
inline constexpr provider::UnixTime k_asked_change_seconds = 600;
// A reading must fall more than this many points below the threshold to end its alert.
inline constexpr double k_level_margin = 5.0;

// After a successful read: records the readings, clears the failure count,
// resolves the connection's unreachable alert, applies every rule to every
// host, storage and (non-template) guest, and resolves the open alerts of
// resources the round no longer lists. Fails with the first failing write of
// the recording, the settings or the alert log; the events so far are dropped.
MetricsResult<std::vector<AlertEvent>> evaluate_round(MetricsStore& store, std::string_view connection,
    provider::UnixTime now, std::span<const provider::Node> hosts, std::span<const provider::Guest> guests,
    std::span<const provider::Storage> storages);

// After a failed read: counts it (the "failures/" setting, read and written in
// one transaction) and, from the second failure in a row with the rule on,
// raises or rewords the connection's unreachable alert with `error_text`.
MetricsResult<std::vector<AlertEvent>> note_unreachable(
    MetricsStore& store, std::string_view connection, provider::UnixTime now, std::string_view error_text);

// The overdue-backup rule for every non-template guest of the round: a warning
// when the guest's newest backup is older than the rule's days or when it has
// none; nothing wrong when the rule is off.
MetricsResult<std::vector<AlertEvent>> check_backups_overdue(MetricsStore& store, std::string_view connection,
    provider::UnixTime now, std::span<const provider::Guest> guests, const NewestBackups& newest_backups);

// Remembers that a change to `guest` was asked for at `time`. Cannot fail.
void note_guest_change(
    MetricsStore& store, std::string_view connection, const provider::GuestRef& guest, provider::UnixTime time);

// What a finding is about: the identity of its alert and how people read it.
struct CheckedResource {
    std::string_view connection;
    std::string_view resource;
    std::string_view label;
    std::string_view rule;
};

// The shared step of the five level rules, for callers that hold the maps lock
// (`memory` is what with_memory hands out). `subject` leads the alert's text
// ("CPU of host alpha" → "CPU of host alpha is at 93%"). A missing (or not
// finite) value changes nothing. Appends the log's events to `events`.
MetricsResult<> check_level(MetricsStore& store, EvaluationMemory& memory, std::vector<AlertEvent>& events,
    const CheckedResource& checked, std::string_view subject, const Level& level, std::optional<double> value,
    provider::UnixTime now);

// "virtual machine" or "container".
std::string_view guest_kind_word(provider::GuestKind kind);
// The guest's name, or its id when it has none.
std::string guest_display_name(const provider::Guest& guest);
// "guest/vm/100": the guest's resource key (the host is not part of it).
std::string guest_resource_key(const provider::GuestRef& guest);

} // namespace stallwick::metrics
