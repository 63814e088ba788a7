/*
 * Builds a dialog that lists the affected guests in a table under an explanatory text and leaves
 * the decision to its accept and cancel handling.
 */
#include "gui/bulk_dialog.hpp"

#include "gui/dialog_kit.hpp"
#include "gui/formats.hpp"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace stallwick::gui {

BulkDialog::BulkDialog(const QString& title, const QString& text, const QList<QStringList>& rows,
    const QString& acceptText, bool willAct, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(title);
    table = new QTableWidget;
    table->setAccessibleName(tr("Guests this will act on"));
    setUpTable(table);
    fillTable(table, { tr("Guest"), tr("Connection"), tr("State now"), tr("What will happen") }, rows);
    auto* layout = new QVBoxLayout(this);
    // The window's own sentence; the bulk deletion's begins in bold.
    layout->addWidget(dialogs::wrappedLabel(text, Qt::AutoText));
    layout->addWidget(table, 1);
    // Fills in acceptButton through its last argument, so this has to run before the button is
    // enabled or disabled below.
    layout->addWidget(dialogs::buttonBox(this, acceptText, &acceptButton));
    acceptButton->setEnabled(willAct);
    resize(720, 420);
}

} // namespace stallwick::gui
