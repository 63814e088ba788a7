#pragma once

// The requests the desktop sends through Core: one builder per operation of the
// bridge, so that each request's shape is written down once. `guest` is always a
// guest's reference ({"node", "kind", "id"}), as the records carry it under "guest".

#include "gui/words.hpp"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace stallwick::gui::requests {

// A request for operation `op` with the given fields; the builders below use it, and
// only a test that sends an operation the bridge does not know needs it directly.
QJsonObject withOp(const QString& op, QJsonObject fields = {});

// Saved connections.
QJsonObject connections();
QJsonObject addConnection(const QJsonObject& profile, const QString& secret);
// A connection saved without a secret.
QJsonObject addConnection(const QJsonObject& profile);
QJsonObject removeConnection(const QString& connection);
QJsonObject setReadOnly(const QString& connection, bool readOnly);
// The environment variable that would give the secret of a connection of that name, and
// whether it is set.
QJsonObject secretVariable(const QString& connection);
// The certificate or SSH host-key fingerprint of a server not saved yet.
QJsonObject fingerprint(const QString& host, int port, Provider provider);

// Signing in and out, and what a signed-in connection holds.
QJsonObject open(const QString& connection);
QJsonObject close(const QString& connection);
QJsonObject inventory(const QString& connection);
// At most `limit` of the newest tasks.
QJsonObject tasks(const QString& connection, int limit);
QJsonObject networks(const QString& connection);
QJsonObject media(const QString& connection);
QJsonObject nextGuestId(const QString& connection);
// Every backup of the connection, or only those kept on `store` when it is given.
QJsonObject backups(const QString& connection, const QString& store = {});

// One guest's settings, hardware and snapshots.
QJsonObject config(const QString& connection, const QJsonValue& guest);
QJsonObject hardware(const QString& connection, const QJsonValue& guest);
QJsonObject snapshots(const QString& connection, const QJsonValue& guest);

// Readings of a target ({"what": "guest" | "node" | "storage", ...}) over a range ("hour", ...).
QJsonObject history(const QString& connection, const QJsonObject& target, const QString& range);
// A report of one kind ("inventory", "snapshots", ...).
QJsonObject report(const QString& connection, const QString& kind);

// A change ({"change": ..., and its fields}) made on the connection; any "op" or
// "connection" the change carries is replaced.
QJsonObject apply(const QString& connection, const QJsonObject& change);
// Copies a guest to connection `to`, as `request` describes the copy.
QJsonObject copyGuest(
    const QString& connection, const QJsonValue& guest, const QString& to, const QJsonObject& request);

// Consoles. `login` is the Windows account a Hyper-V console signs in with; empty for none.
QJsonObject openConsole(const QString& connection, const QJsonValue& guest, const QJsonObject& login = {});
QJsonObject closeConsole(quint64 console);

// Alerts, their rules and how they are sent.
QJsonObject alerts(bool openOnly);
QJsonObject acknowledgeAlert(const QJsonValue& id);
// Quiet until `until` (seconds since the epoch; 0: not quiet).
QJsonObject quietAlerts(const QString& connection, qint64 until);
QJsonObject alertRules();
QJsonObject setAlertRules(const QJsonObject& rules);
QJsonObject alertSending();
// With no password the stored one is kept; an empty one removes it.
QJsonObject setAlertSending(const QJsonObject& sending, const std::optional<QString>& password = std::nullopt);
QJsonObject sendTestAlert();

// Reports on a timetable.
QJsonObject timedReports();
QJsonObject setTimedReports(const QJsonArray& reports);

} // namespace stallwick::gui::requests
