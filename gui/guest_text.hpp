#pragma once

// The texts and keys by which the desktop shows and recognises a guest.

#include <QJsonObject>
#include <QString>

namespace stallwick::gui {

QString guestLabel(const QJsonObject& guest);
QString stateText(const QJsonObject& guest);
QString guestIconName(const QJsonObject& guest);
// `needle` is already trimmed and lower-cased.
bool guestMatches(const QString& needle, const QJsonObject& guest);

// The power state word of a guest entry ("running", "stopped", ...).
QString stateOf(const QJsonObject& guest);
// connection|kind|id and connection|node|kind|id of an entry or a bare reference.
QString memberKey(const QString& connection, const QJsonObject& guest);
QString guestKey(const QString& connection, const QJsonObject& guest);

} // namespace stallwick::gui
