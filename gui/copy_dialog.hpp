#pragma once

// CopyToDialog: where a stopped virtual machine is copied to on another
// connection (host, storages, number, network, Windows, the SSH user of a
// Proxmox VE source). It asks only for the targets' networks; the main window
// reads target() and request() after an accepted run and starts the copy.

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace stallwick::gui {

class Core;
class Window;

class CopyToDialog : public QDialog {
    Q_OBJECT

public:
    // One connection a copy can be made on.
    struct Place {
        QString connection;
        QString label;
        // Its hosts that are not offline.
        QStringList hosts;
        QJsonArray storages;
        // Takes the disks in through an import storage and accepts a number for the copy.
        bool proxmox = true;
    };

    CopyToDialog(Core* core, const QString& guestLabel, const QString& guestName, const QList<Place>& places,
        bool sourceIsProxmox, QWidget* parent = nullptr);

    // The chosen connection's name, empty when there is none.
    QString target() const;
    bool targetIsProxmox() const;
    // The copy record for "copy_guest"; keeps the SSH user for the next copy.
    QJsonObject request() const;

    void fillLists();
    void validate();

    QComboBox* targetBox = nullptr;
    QComboBox* hostBox = nullptr;
    QLineEdit* nameEdit = nullptr;
    QLineEdit* numberEdit = nullptr;
    QComboBox* storeBox = nullptr;
    QComboBox* importBox = nullptr;
    QComboBox* networkBox = nullptr;
    QCheckBox* windowsBox = nullptr;
    QLineEdit* sshEdit = nullptr;
    QLabel* hintLabel = nullptr;
    QPushButton* acceptButton = nullptr;

    QList<Place> places;
    bool sourceIsProxmox = false;
    QMap<QString, QJsonArray> networks;

private:
    void takeHosts();

    QFormLayout* m_form = nullptr;
};

// One place per connection a guest of `source` can be copied to, in the
// window's order (defined with the window's copy action).
QList<CopyToDialog::Place> copyPlaces(const Window* window, const QString& source);

} // namespace stallwick::gui
