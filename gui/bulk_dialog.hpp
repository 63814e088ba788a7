#pragma once

// BulkDialog: confirms an action on several guests, with a table of what happens
// to each (guest, connection, state now, what will happen).

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

class QPushButton;
class QTableWidget;

namespace stallwick::gui {

class BulkDialog : public QDialog {
    Q_OBJECT

public:
    // With willAct false (the action reaches none of the guests) the accept button is off.
    BulkDialog(const QString& title, const QString& text, const QList<QStringList>& rows, const QString& acceptText,
        bool willAct, QWidget* parent = nullptr);

    QTableWidget* table = nullptr;
    QPushButton* acceptButton = nullptr;
};

} // namespace stallwick::gui
