#pragma once

// ConsoleLoginDialog: the Windows account a Hyper-V console signs in with.

#include <QDialog>
#include <QJsonObject>
#include <QString>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace stallwick::gui {

class ConsoleLoginDialog : public QDialog {
    Q_OBJECT

public:
    // `account` is offered in the Account field; `note` (when not empty) says why
    // the dialog asks again.
    ConsoleLoginDialog(const QString& host, const QString& account, const QString& note, QWidget* parent = nullptr);

    // {"user": the account trimmed, "password": as typed, "remember": bool}
    QJsonObject credentials() const;

    QLineEdit* accountEdit = nullptr;
    QLineEdit* passwordEdit = nullptr;
    QCheckBox* rememberBox = nullptr;
    QPushButton* acceptButton = nullptr;
};

} // namespace stallwick::gui
