#pragma once

// What the records of the connections say about a change on a guest: why it cannot be made
// now (empty when it can), and what it would work with. The main window's actions, its bulk
// tables and the pages ask these; each is defined beside the actions that use it.

#include "gui/words.hpp"

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace stallwick::gui {

class ConnectionList;

QString powerProblem(
    const ConnectionList& connections, const QString& connection, const QJsonObject& guest, const QString& word);
QString snapshotProblem(const ConnectionList& connections, const QString& connection, const QJsonObject& guest);
QString deleteProblem(const ConnectionList& connections, const QString& connection, const QJsonObject& guest);
// The provider of a saved connection; unknown when there is no such connection.
Provider providerOf(const ConnectionList& connections, const QString& connection);
// The storages of the guest's host that take backups, and why it cannot be backed up.
QStringList backupStores(const ConnectionList& connections, const QString& connection, const QJsonObject& guest);
QString backupProblem(const ConnectionList& connections, const QString& connection, const QJsonObject& guest);

} // namespace stallwick::gui
