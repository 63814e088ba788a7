#pragma once

// The texts every page, panel and table shows for sizes, times, running times
// and shares, and the shared helpers for actions and read-only tables.

#include <QIcon>
#include <QJsonObject>
#include <QJsonValue>
#include <QKeySequence>
#include <QList>
#include <QString>
#include <QStringList>

class QAction;
class QLabel;
class QObject;
class QTableWidget;

namespace stallwick::gui {

// Shown where a value is missing (an en dash).
inline const QString k_dash = QStringLiteral("\u2013");

// Bytes in a gibibyte, the unit the size fields of the dialogs take.
inline constexpr double k_gib = 1073741824.0;

// The member `key` of a record as a text; empty when it is missing or not a text.
QString textOf(const QJsonObject& object, const char* key);

QString formatSize(const QJsonValue& bytes);
QString formatTime(const QJsonValue& secondsSinceEpoch);
QString formatUptime(const QJsonValue& seconds);
QString formatPercent(const QJsonValue& fraction);

// The icon ":/icons/<name>.png"; its "@2x" companion is found by Qt itself.
QIcon iconFor(const QString& name);

// An action with its icon, text, tip (tool tip and status tip) and shortcut.
QAction* makeAction(QObject* parent, const QString& iconName, const QString& text, const QString& tip,
    const QKeySequence& shortcut = {});

// Enabled when the reason is empty; the reason follows the tip after a line
// break in the tool tip and stands alone as the status tip.
void setActionState(QAction* action, const QString& reason, const QString& tip);

// The common reason wins over the action's own; the tool tip is the action's
// text without "&" and, with a reason, the reason on a second line.
void setActionReason(const QString& commonReason, QAction* action, const QString& ownReason);

// A label whose text wraps and can be selected and copied, `margin` pixels
// inside its edges.
QLabel* makeTextLabel(const QString& text = {}, int margin = 0);

// Such a label that never lets a layout make it lower than all its lines take at the width it
// has, so that what holds it grows (and a scroll area around it scrolls) instead of cutting it.
QLabel* makeWholeTextLabel(const QString& text = {}, int margin = 0);

// Refills a table, keeping the row whose first cell matches the current one.
void fillTable(QTableWidget* table, const QStringList& headers, const QList<QStringList>& rows);

// Whole-row, read-only selection with "&Copy" and "Select &All".
void setUpTable(QTableWidget* table);

// Lets a table be made as low as its header and one row, below the scroll area's own least
// height, so that a dock holding it fits a small window.
void letTableGoLow(QTableWidget* table);

// The selected rows as tab-separated lines, top to bottom; empty when none.
QString selectedRowsText(const QTableWidget* table);

} // namespace stallwick::gui
