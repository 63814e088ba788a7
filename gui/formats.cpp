/*
 * Shared helpers for showing values, actions and tables. The formatters take raw JSON values and
 * give k_dash for anything that is not a number. The action helpers take a reason why something is
 * impossible, where an empty one enables the action. Tables are set up once by setUpTable(),
 * filled from lists of strings by fillTable(), and copied out as tab-separated lines by
 * selectedRowsText().
 */
#include "gui/formats.hpp"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QResizeEvent>
#include <QSet>
#include <QTableWidget>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace stallwick::gui {

namespace {

// A JSON number with its fraction dropped toward zero, kept inside 64 bits.
std::int64_t wholeOf(double number)
{
    const double whole = std::trunc(number);
    // Casting a double outside the 64-bit range is undefined behaviour. The bound lies a little
    // below 2^63 (about 9.223e18), so values between the two also become the limit.
    if (whole >= 9.2e18)
        return INT64_MAX;
    if (whole <= -9.2e18)
        return INT64_MIN;
    return static_cast<std::int64_t>(whole);
}

} // namespace

QString textOf(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

QString formatSize(const QJsonValue& bytes)
{
    if (!bytes.isDouble())
        return k_dash;
    // One decimal and units of 1024: 1536 bytes is 1.5 KiB in an English locale.
    return QLocale().formattedDataSize(wholeOf(bytes.toDouble()), 1, QLocale::DataSizeIecFormat);
}

QString formatTime(const QJsonValue& secondsSinceEpoch)
{
    if (!secondsSinceEpoch.isDouble())
        return k_dash;
    const QDateTime when = QDateTime::fromSecsSinceEpoch(wholeOf(secondsSinceEpoch.toDouble())).toLocalTime();
    return QLocale().toString(when, QLocale::ShortFormat);
}

QString formatUptime(const QJsonValue& seconds)
{
    if (!seconds.isDouble())
        return k_dash;
    const std::int64_t s = wholeOf(seconds.toDouble());
    // Only the two largest units are shown. 93784 s is 1 day with 7384 s left, so "1 d 2 h"; 3599
    // s is "59 min 59 s"; 3600 s falls through to "1 h 0 min".
    if (s > 86399)
        return QCoreApplication::translate("", "%1 d %2 h").arg(s / 86400).arg((s % 86400) / 3600);
    if (s < 3600)
        return QCoreApplication::translate("", "%1 min %2 s").arg(s / 60).arg(s % 60);
    return QCoreApplication::translate("", "%1 h %2 min").arg(s / 3600).arg((s % 3600) / 60);
}

QString formatPercent(const QJsonValue& fraction)
{
    if (!fraction.isDouble())
        return k_dash;
    // 0.256 gives "25.6 %". QString::number writes a decimal point in every locale, unlike the
    // QLocale texts above.
    return QString::number(fraction.toDouble() * 100, 'f', 1) + QStringLiteral(" %");
}

QIcon iconFor(const QString& name)
{
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/") + name + QStringLiteral(".png"), QSize(), QIcon::Normal, QIcon::Off);
    return icon;
}

QAction* makeAction(
    QObject* parent, const QString& iconName, const QString& text, const QString& tip, const QKeySequence& shortcut)
{
    auto* action = new QAction(iconFor(iconName), text, parent);
    action->setToolTip(tip);
    action->setStatusTip(tip);
    if (!shortcut.isEmpty())
        action->setShortcut(shortcut);
    return action;
}

void setActionState(QAction* action, const QString& reason, const QString& tip)
{
    action->setEnabled(reason.isEmpty());
    action->setToolTip(reason.isEmpty() ? tip : tip + QLatin1Char('\n') + reason);
    // The status bar has a single line, so the reason replaces the tip there, while the tool tip
    // shows both.
    action->setStatusTip(reason.isEmpty() ? tip : reason);
}

void setActionReason(const QString& commonReason, QAction* action, const QString& ownReason)
{
    // The common reason wins over the action's own, so a cause shared by several actions is told
    // the same way on each.
    const QString reason = commonReason.isEmpty() ? ownReason : commonReason;
    action->setEnabled(reason.isEmpty());
    // Rebuilt from the action's text each time, so an earlier reason does not stay in the tip.
    QString tip = action->text().remove(QLatin1Char('&'));
    if (!reason.isEmpty())
        tip += QLatin1Char('\n') + reason;
    action->setToolTip(tip);
}

QLabel* makeTextLabel(const QString& text, int margin)
{
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setMargin(margin);
    return label;
}

namespace {

// A word-wrapped label whose minimum height follows its current width, so that a layout keeps room
// for all lines of the text.
class WholeTextLabel : public QLabel {
public:
    using QLabel::QLabel;

    QSize minimumSizeHint() const override
    {
        QSize least = QLabel::minimumSizeHint();
        least.setHeight(std::max(least.height(), heightForWidth(width())));
        return least;
    }

protected:
    // The minimum depends on the width, and updateGeometry() has the layout ask for it again. A
    // change of height alone needs no new layout.
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        // Another width wraps the text into another number of lines.
        if (event->size().width() != event->oldSize().width())
            updateGeometry();
    }
};

} // namespace

QLabel* makeWholeTextLabel(const QString& text, int margin)
{
    auto* label = new WholeTextLabel(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setMargin(margin);
    return label;
}

void fillTable(QTableWidget* table, const QStringList& headers, const QList<QStringList>& rows)
{
    // The current row is remembered by its first column's text, since its number may mean another
    // row after refilling.
    QString remembered;
    const int current = table->currentRow();
    if (current >= 0 && table->item(current, 0))
        remembered = table->item(current, 0)->text();
    // With sorting on, each setItem() could move the row being filled, and later cells would land
    // in another one. Sorting stays off on return.
    table->setSortingEnabled(false);
    table->setColumnCount(int(headers.size()));
    table->setHorizontalHeaderLabels(headers);
    table->setRowCount(int(rows.size()));
    for (int r = 0; r < rows.size(); ++r) {
        for (int i = 0; i < headers.size(); ++i) {
            // A row shorter than the headers is padded with empty cells; cells beyond the headers
            // are left out.
            auto* item = new QTableWidgetItem(i < rows[r].size() ? rows[r][i] : QString());
            item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
            table->setItem(r, i, item);
        }
    }
    QHeaderView* header = table->horizontalHeader();
    // Stretching is off while the columns are measured, so the last one is fitted to its content
    // too, and then takes the remaining width.
    header->setStretchLastSection(false);
    table->resizeColumnsToContents();
    header->setStretchLastSection(true);
    if (remembered.isEmpty())
        return;
    // When several rows share the remembered text, the last of them becomes current. When none
    // does, no row is chosen here.
    for (int r = 0; r < table->rowCount(); ++r) {
        if (table->item(r, 0) && table->item(r, 0)->text() == remembered)
            table->setCurrentCell(r, 0);
    }
}

QString selectedRowsText(const QTableWidget* table)
{
    QSet<int> seen;
    QList<int> rows;
    // The selection lists cells, not rows: a selected row of three filled cells comes up three
    // times but must give one line.
    for (const QTableWidgetItem* item : table->selectedItems()) {
        if (!seen.contains(item->row())) {
            seen.insert(item->row());
            rows.append(item->row());
        }
    }
    // The selection's order need not be that of the table, so the lines are put in order from top
    // to bottom.
    std::sort(rows.begin(), rows.end());
    QStringList lines;
    for (const int row : rows) {
        QStringList cells;
        for (int column = 0; column < table->columnCount(); ++column) {
            const QTableWidgetItem* item = table->item(row, column);
            // A cell without an item still adds an empty text, which keeps the later columns in
            // their places.
            cells.append(item ? item->text() : QString());
        }
        lines.append(cells.join(QLatin1Char('\t')));
    }
    return lines.join(QLatin1Char('\n'));
}

void setUpTable(QTableWidget* table)
{
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    table->setAlternatingRowColors(true);

    auto* copy = new QAction(iconFor(QStringLiteral("copy")), QCoreApplication::translate("Window", "&Copy"), table);
    copy->setShortcuts({ QKeySequence(QKeySequence::Copy), QKeySequence(Qt::CTRL | Qt::Key_Insert) });
    // The shortcut works only while this table has the focus, so other tables in the same window
    // can use the same keys.
    copy->setShortcutContext(Qt::WidgetShortcut);
    QObject::connect(copy, &QAction::triggered, table, [table] {
        const QString text = selectedRowsText(table);
        // With nothing selected, the clipboard keeps what it had.
        if (!text.isEmpty())
            QApplication::clipboard()->setText(text);
    });
    auto* all = new QAction(QCoreApplication::translate("Window", "Select &All"), table);
    all->setShortcut(QKeySequence::SelectAll);
    all->setShortcutContext(Qt::WidgetShortcut);
    QObject::connect(all, &QAction::triggered, table, &QTableWidget::selectAll);
    // Adding the actions to the table makes their shortcuts work and, with the policy below, fills
    // its context menu.
    table->addAction(copy);
    table->addAction(all);
    table->setContextMenuPolicy(Qt::ActionsContextMenu);
}

void letTableGoLow(QTableWidget* table)
{
    // Room for the header, one row and the frame above and below: heights of 24 and 30 with a
    // frame of 1 give 56.
    table->setMinimumHeight(table->horizontalHeader()->sizeHint().height()
        + table->verticalHeader()->defaultSectionSize() + 2 * table->frameWidth());
}

} // namespace stallwick::gui
