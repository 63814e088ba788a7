#pragma once

// The two small dialogs of the backup panel: where a guest is backed up to and
// how, and how a backup is brought back as a new guest. Neither sends a
// request: the caller runs one with exec() and reads it when accepted.

#include <QDialog>
#include <QString>
#include <QStringList>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace stallwick::gui {

// Three to nine digits, the first not 0: 100 to 999999999, nothing trimmed.
bool isGuestId(const QString& text);
// 1 to 100 characters, no white space at either end, no final dot, none of
// \ / : * ? " < > | and no control character.
bool isGuestName(const QString& text);

class BackupDialog : public QDialog {
    Q_OBJECT

public:
    BackupDialog(const QString& guestLabel, const QStringList& stores, bool running, QWidget* parent = nullptr);

    QString store() const;
    // "snapshot", "suspend" or "stop".
    QString mode() const;
    QString notes() const;

    QComboBox* storeBox = nullptr;
    QComboBox* modeBox = nullptr;
    QLineEdit* notesEdit = nullptr;
    QLabel* noteLabel = nullptr;
    QPushButton* backUpButton = nullptr;
};

class RestoreDialog : public QDialog {
    Q_OBJECT

public:
    // `taken` are the ids (or, by name, the names) already used on the connection.
    RestoreDialog(const QString& description, const QStringList& hosts, const QString& proposedHost,
        const QString& proposal, const QStringList& taken, const QStringList& storages, QWidget* parent = nullptr,
        bool byName = false);

    void validate();

    QString host() const;
    QString newId() const;
    // Empty for "As the backup says".
    QString storage() const;

    QComboBox* hostBox = nullptr;
    QComboBox* storageBox = nullptr;
    QLineEdit* idEdit = nullptr;
    QLabel* noteLabel = nullptr;
    QPushButton* restoreButton = nullptr;
    QStringList taken;
    bool byName = false;
};

} // namespace stallwick::gui
