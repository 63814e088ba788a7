/*
 * Keeps the alerts table in step with what the rules find, aiming at one unresolved row for each
 * connection, resource and rule. upsert_alert first compares the finding with the open row in a
 * plain read and leaves when they agree. Otherwise it opens a write transaction, where apply looks
 * again and hands over to update_open, resolve_open, reopen or raise. Each of these writes one row
 * and returns an event holding the alert as it now stands, or nothing. Acknowledging and listing
 * reach the same table outside that path.
 */
#include "metrics/alert_log.hpp"

#include "provider-api/try.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace stallwick::metrics {

namespace {

// In seconds, with the edge included: an alert resolved at 1000 is reopened by a finding at 1600,
// while a finding at 1601 gets a new row.
constexpr std::int64_t k_reopen_window = 600;

// Views into the arguments of upsert_alert, so an Identity must not outlive that call. The label
// plays no part in the lookups; only raise uses it.
struct Identity {
    std::string_view connection;
    std::string_view resource;
    std::string_view label;
    std::string_view rule;
};

// Fills ?1 to ?3 of both lookups, so their texts must keep these numbers in this order; ?4 is left
// for the caller.
MetricsResult<> bind_identity(Statement& statement, const Identity& identity)
{
    SW_TRY(statement.bind(1, identity.connection));
    SW_TRY(statement.bind(2, identity.resource));
    return statement.bind(3, identity.rule);
}

MetricsResult<std::optional<Alert>> first_alert(Statement& statement)
{
    if (!SW_TRY(statement.step()))
        return std::nullopt;
    return alert_from_row(statement);
}

// The open alert of an identity; runs on every rule of every resource of a pass, so it is cached.
MetricsResult<std::optional<Alert>> find_open(Database& db, const Identity& identity)
{
    // The query texts here are never destroyed: work a closed bridge left on the
    // blocking pool may still run them while the program's statics go at exit.
    static const std::string& sql = *new std::string(
        fmt::format("SELECT {} FROM alerts WHERE connection = ?1 AND resource = ?2 AND rule = ?3 AND resolved IS NULL",
            k_alert_columns));
    auto statement = SW_TRY(db.cached(sql));
    SW_TRY(bind_identity(statement, identity));
    return first_alert(statement);
}

// The resolved time has no upper bound, so a row resolved later than `now`, after the clock went
// back, matches too. If several rows match, the one resolved last is taken.
MetricsResult<std::optional<Alert>> find_recently_resolved(Database& db, const Identity& identity, std::int64_t now)
{
    static const std::string& sql
        = *new std::string(fmt::format("SELECT {} FROM alerts WHERE connection = ?1 AND resource = ?2 "
                                       "AND rule = ?3 AND resolved >= ?4 ORDER BY resolved DESC LIMIT 1",
            k_alert_columns));
    auto statement = SW_TRY(db.prepare(sql));
    SW_TRY(bind_identity(statement, identity));
    SW_TRY(statement.bind(4, now - k_reopen_window));
    return first_alert(statement);
}

// Whether the condition changes anything of the identity's open alert (or its absence).
bool changes_anything(const std::optional<Alert>& open, const AlertCondition& condition)
{
    // With no open alert only a finding counts, so apply may read the finding without a check once
    // it knows that nothing is open.
    if (!open)
        return condition.finding.has_value();
    if (!condition.finding)
        return true;
    // The texts are compared exactly, so a reading quoted in the text, going from 91% to 92%, is
    // enough for a write, though not for an event.
    return condition.finding->severity != open->severity || condition.finding->text != open->text;
}

MetricsResult<std::optional<AlertEvent>> update_open(Database& db, Alert alert, const AlertFinding& finding)
{
    // Rests on warning being declared below critical. Warning to critical clears the
    // acknowledgement and gives an event; critical to warning, or new text alone, rewrites the
    // row, keeps the acknowledgement and gives none.
    const bool worse = finding.severity > alert.severity;
    auto statement = SW_TRY(db.prepare("UPDATE alerts SET severity = ?1, text = ?2, "
                                       "acknowledged = CASE WHEN ?3 THEN NULL ELSE acknowledged END WHERE id = ?4"));
    SW_TRY(statement.bind(1, to_text(finding.severity)));
    SW_TRY(statement.bind(2, std::string_view(finding.text)));
    SW_TRY(statement.bind(3, worse ? 1 : 0));
    SW_TRY(statement.bind(4, alert.id));
    SW_TRY(statement.run());
    if (!worse)
        return std::nullopt;
    // Repeats on the copy what the UPDATE did to the row, so the event needs no second read; a
    // column added to the UPDATE must be set here too.
    alert.severity = finding.severity;
    alert.text = finding.text;
    alert.acknowledged.reset();
    return AlertEvent { AlertEvent::What::worse, std::move(alert) };
}

// Severity and text stay as they last stood, and reopen measures the next finding against that
// severity.
MetricsResult<std::optional<AlertEvent>> resolve_open(Database& db, Alert alert, std::int64_t now)
{
    auto statement = SW_TRY(db.prepare("UPDATE alerts SET resolved = ?1 WHERE id = ?2"));
    SW_TRY(statement.bind(1, now));
    SW_TRY(statement.bind(2, alert.id));
    SW_TRY(statement.run());
    alert.resolved = now;
    return AlertEvent { AlertEvent::What::resolved, std::move(alert) };
}

// Its id, label, raised time and acknowledgement stay as they were.
MetricsResult<std::optional<AlertEvent>> reopen(Database& db, Alert alert, const AlertFinding& finding)
{
    // Compared with the severity the alert had when it was resolved: a critical alert that comes
    // back as critical, or as warning, is open again without an event.
    const bool worse = finding.severity > alert.severity;
    auto statement = SW_TRY(db.prepare("UPDATE alerts SET resolved = NULL, severity = ?1, text = ?2 WHERE id = ?3"));
    SW_TRY(statement.bind(1, to_text(finding.severity)));
    SW_TRY(statement.bind(2, std::string_view(finding.text)));
    SW_TRY(statement.bind(3, alert.id));
    SW_TRY(statement.run());
    if (!worse)
        return std::nullopt;
    alert.resolved.reset();
    alert.severity = finding.severity;
    alert.text = finding.text;
    return AlertEvent { AlertEvent::What::worse, std::move(alert) };
}

MetricsResult<std::optional<AlertEvent>> raise(
    Database& db, const Identity& identity, std::int64_t now, const AlertFinding& finding)
{
    auto statement = SW_TRY(db.prepare("INSERT INTO alerts (connection, resource, label, rule, severity, text, raised) "
                                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    SW_TRY(statement.bind(1, identity.connection));
    SW_TRY(statement.bind(2, identity.resource));
    SW_TRY(statement.bind(3, identity.label));
    SW_TRY(statement.bind(4, identity.rule));
    SW_TRY(statement.bind(5, to_text(finding.severity)));
    SW_TRY(statement.bind(6, std::string_view(finding.text)));
    SW_TRY(statement.bind(7, now));
    SW_TRY(statement.run());
    Alert alert;
    // SQLite keeps this id per connection, so it must be read before another insert runs on it.
    alert.id = db.last_insert_rowid();
    alert.connection = identity.connection;
    alert.resource = identity.resource;
    alert.label = identity.label;
    alert.rule = identity.rule;
    alert.severity = finding.severity;
    alert.text = finding.text;
    alert.raised = now;
    return AlertEvent { AlertEvent::What::raised, std::move(alert) };
}

// The change itself; runs inside the write transaction, after the lookup there.
MetricsResult<std::optional<AlertEvent>> apply(
    Database& db, const Identity& identity, std::int64_t now, const AlertCondition& condition)
{
    auto open = SW_TRY(find_open(db, identity));
    if (!changes_anything(open, condition))
        return std::nullopt;
    if (open && condition.finding)
        return update_open(db, std::move(*open), *condition.finding);
    if (open)
        return resolve_open(db, std::move(*open), now);
    // Reached only with a finding set and nothing open. The recent row has to be looked for before
    // raising, or a condition that flickers would add a new row and a `raised` event each time it
    // returns.
    auto recent = SW_TRY(find_recently_resolved(db, identity, now));
    if (recent)
        return reopen(db, std::move(*recent), *condition.finding);
    return raise(db, identity, now, *condition.finding);
}

nlohmann::ordered_json optional_time(const std::optional<std::int64_t>& time)
{
    // An empty time becomes an explicit null, so its key is still present in the object.
    return time ? nlohmann::ordered_json(*time) : nlohmann::ordered_json(nullptr);
}

} // namespace

std::string_view to_text(Severity severity)
{
    return severity == Severity::critical ? "critical" : "warning";
}

std::string_view to_text(AlertEvent::What what)
{
    switch (what) {
    case AlertEvent::What::raised:
        return "raised";
    case AlertEvent::What::worse:
        return "worse";
    case AlertEvent::What::resolved:
        return "resolved";
    }
    return "raised";
}

// The numbers are positions in k_alert_columns; a column put in the middle of that list shifts
// those after it, here too.
Alert alert_from_row(const Statement& row)
{
    Alert alert;
    alert.id = row.int64(0);
    alert.connection = row.text(1);
    alert.resource = row.text(2);
    alert.label = row.text(3);
    alert.rule = row.text(4);
    alert.severity = row.text(5) == "critical" ? Severity::critical : Severity::warning;
    alert.text = row.text(6);
    alert.raised = row.int64(7);
    alert.resolved = row.optional_int64(8);
    alert.acknowledged = row.optional_int64(9);
    return alert;
}

MetricsResult<> upsert_alert(MetricsStore& store, std::vector<AlertEvent>& events, std::string_view connection,
    std::string_view resource, std::string_view label, std::string_view rule, std::int64_t now,
    const AlertCondition& condition)
{
    const Identity identity { connection, resource, label, rule };
    auto event = SW_TRY(store.with_database([&](Database& db) -> MetricsResult<std::optional<AlertEvent>> {
        // Most findings change nothing; a plain read settles those without taking the write lock.
        auto open = SW_TRY(find_open(db, identity));
        if (!changes_anything(open, condition))
            return std::nullopt;
        // The decision is taken again under the write lock: the other program may have
        // raised or resolved this identity since the read above.
        auto transaction = SW_TRY(db.begin(TransactionKind::immediate));
        auto changed = SW_TRY(apply(db, identity, now, condition));
        SW_TRY(transaction.commit());
        return changed;
    }));
    if (event)
        events.push_back(std::move(*event));
    return {};
}

MetricsResult<bool> acknowledge_alert(MetricsStore& store, std::int64_t id, std::int64_t time)
{
    return store.with_database([&](Database& db) -> MetricsResult<bool> {
        auto statement
            = SW_TRY(db.prepare("UPDATE alerts SET acknowledged = ?1 WHERE id = ?2 AND acknowledged IS NULL"));
        SW_TRY(statement.bind(1, time));
        SW_TRY(statement.bind(2, id));
        SW_TRY(statement.run());
        // The count belongs to the UPDATE just run, so no other write may come in between.
        return db.changes() > 0;
    });
}

MetricsResult<std::vector<Alert>> list_alerts(MetricsStore& store, AlertScope scope, std::uint64_t limit)
{
    // With ?1 at 0 the condition holds for every row, which lets both scopes share one cached
    // statement.
    static const std::string& sql = *new std::string(
        fmt::format("SELECT {} FROM alerts WHERE (?1 = 0 OR resolved IS NULL) ORDER BY raised DESC, id DESC LIMIT ?2",
            k_alert_columns));
    constexpr auto k_largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // SQLite integers are signed and a negative LIMIT means no limit, so a larger value is capped
    // before the cast; 2^64 - 1 would otherwise become -1.
    const auto capped = static_cast<std::int64_t>(limit < k_largest ? limit : k_largest);
    return store.with_database([&](Database& db) -> MetricsResult<std::vector<Alert>> {
        auto statement = SW_TRY(db.cached(sql));
        SW_TRY(statement.bind(1, scope == AlertScope::open_only ? 1 : 0));
        SW_TRY(statement.bind(2, capped));
        std::vector<Alert> alerts;
        while (SW_TRY(statement.step()))
            alerts.push_back(alert_from_row(statement));
        return alerts;
    });
}

nlohmann::ordered_json json_of(const Alert& alert)
{
    // ordered_json writes keys in the order they were added, so the order of these assignments is
    // the order of the output.
    auto form = nlohmann::ordered_json::object();
    form["id"] = alert.id;
    form["connection"] = alert.connection;
    form["resource"] = alert.resource;
    form["label"] = alert.label;
    form["rule"] = alert.rule;
    form["severity"] = to_text(alert.severity);
    form["text"] = alert.text;
    form["raised"] = alert.raised;
    form["resolved"] = optional_time(alert.resolved);
    form["acknowledged"] = optional_time(alert.acknowledged);
    return form;
}

nlohmann::ordered_json json_of(const AlertEvent& event)
{
    auto form = nlohmann::ordered_json::object();
    form["what"] = to_text(event.what);
    form["alert"] = json_of(event.alert);
    return form;
}

} // namespace stallwick::metrics
