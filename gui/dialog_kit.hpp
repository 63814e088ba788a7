#pragma once

// What the desktop dialogs share (one accept-and-cancel button box, the name
// rules) and the small modal dialogs built on it. None of them sends a
// request: the caller shows one with exec() and, when accepted, reads the
// public members and does the work itself.

#include <QDialog>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace Dialogs {

// Cancel and one accept-role button with the given text, stored in *accept_button;
// accepted and rejected are connected to the dialog's accept and reject.
QDialogButtonBox* buttonBox(QDialog* dialog, const QString& accept_text, QPushButton** accept_button);

// 1 to 40 letters, digits, '-' and '_', a letter first; the whole text, as typed.
bool snapshotNamePattern(const QString& text);
// 1 to 63 letters, digits and '-', a letter or digit at both ends; the whole text, as typed.
bool guestNamePattern(const QString& text);

} // namespace Dialogs

// Choose one item of a list; the caller fills listBox (text, and the value under
// Qt::UserRole) and says in noteLabel why acceptButton is off, if it is.
class PickDialog : public QDialog {
    Q_OBJECT

public:
    PickDialog(const QString& title, const QString& text, const QString& accept_text, QWidget* parent = nullptr);

    QComboBox* listBox = nullptr;
    QLabel* noteLabel = nullptr;
    QPushButton* acceptButton = nullptr;
};

// The size (and storage) of a new disk, or, with no storages given, the new size
// of a disk made bigger.
class DiskDialog : public QDialog {
    Q_OBJECT

public:
    DiskDialog(const QString& title, const QString& text, const QStringList& storages, int smallest_gib,
        QWidget* parent = nullptr);

    // The chosen size in bytes.
    double bytes() const;

    QComboBox* storageBox = nullptr;
    QSpinBox* sizeBox = nullptr;
    QPushButton* acceptButton = nullptr;
};

// Confirms an action on several guests, with a table of what happens to each.
class BulkDialog : public QDialog {
    Q_OBJECT

public:
    BulkDialog(const QString& title, const QString& text, const QList<QStringList>& rows, const QString& accept_text,
        bool will_act, QWidget* parent = nullptr);

    QTableWidget* table = nullptr;
    QPushButton* acceptButton = nullptr;
};

class SnapshotDialog : public QDialog {
    Q_OBJECT

public:
    SnapshotDialog(const QString& guest_label, bool running, QWidget* parent = nullptr);

    void validate();

    QLineEdit* nameEdit = nullptr;
    QPlainTextEdit* descriptionEdit = nullptr;
    QCheckBox* memoryBox = nullptr;
    QLabel* hintLabel = nullptr;
    QPushButton* acceptButton = nullptr;
};

class CloneDialog : public QDialog {
    Q_OBJECT

public:
    CloneDialog(
        const QString& guest_label, bool ask_number, const QStringList& taken_numbers, QWidget* parent = nullptr);

    void validate();

    QLineEdit* nameEdit = nullptr;
    QLineEdit* numberEdit = nullptr;
    QLabel* hintLabel = nullptr;
    QPushButton* acceptButton = nullptr;

private:
    bool m_ask_number;
    QStringList m_taken;
};

// The Windows account a Hyper-V console signs in with.
class ConsoleLoginDialog : public QDialog {
    Q_OBJECT

public:
    ConsoleLoginDialog(const QString& host, const QString& account, const QString& note, QWidget* parent = nullptr);

    // {"user": the account trimmed, "password": as typed, "remember": bool}
    QJsonObject credentials() const;

    QLineEdit* accountEdit = nullptr;
    QLineEdit* passwordEdit = nullptr;
    QCheckBox* rememberBox = nullptr;
    QPushButton* acceptButton = nullptr;
};
