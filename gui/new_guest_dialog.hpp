#pragma once

// NewGuestDialog: describes a new virtual machine or container on one signed-in
// connection. It reads the connection's networks and install media itself and
// hands back the record of a guest_create change; it sends no change.

#include "gui/words.hpp"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QJsonValue;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace stallwick::gui {

class Core;

class NewGuestDialog : public QDialog {
    Q_OBJECT

public:
    // The extra-items list holds at most this many disks and cards together.
    static constexpr int k_maxExtras = 16;

    // `core` only sends the networks and media requests from here; with a null
    // Core nothing is sent and the answers come through takeAnswer.
    NewGuestDialog(Core* core, const QString& connection, Provider provider, const QList<QString>& hosts,
        const QJsonArray& storages, const QString& host, QWidget* parent = nullptr);

    // The record of the guest_create change ("new"), read after Accepted.
    QJsonObject request() const;

    // One answer of the networks or media request.
    enum class List { networks, media };
    void takeAnswer(List list, const QJsonValue& ok, const QJsonObject& error);

    void fillLists();
    void validate();
    void addDisk();
    void addDiskItem(const QString& storage, int gib);
    void addCard();
    void addCardItem(const QString& network);

    QJsonArray storages;
    QJsonArray networks;
    QJsonArray media;
    bool listsRead = false;
    QString listError;

    QComboBox* kindBox = nullptr;
    QComboBox* hostBox = nullptr;
    QLineEdit* numberEdit = nullptr;
    QLineEdit* nameEdit = nullptr;
    QComboBox* systemBox = nullptr;
    QCheckBox* uefiBox = nullptr;
    QSpinBox* cpusBox = nullptr;
    QSpinBox* memoryBox = nullptr;
    QSpinBox* diskSizeBox = nullptr;
    QComboBox* diskStoreBox = nullptr;
    QComboBox* networkBox = nullptr;
    QPushButton* addDiskButton = nullptr;
    QPushButton* addCardButton = nullptr;
    QPushButton* takeOutButton = nullptr;
    QListWidget* extrasList = nullptr;
    QComboBox* mediaBox = nullptr;
    QLineEdit* passwordEdit = nullptr;
    QCheckBox* startBox = nullptr;
    QCheckBox* autostartBox = nullptr;
    QPlainTextEdit* descriptionEdit = nullptr;
    QLabel* hintLabel = nullptr;
    QPushButton* acceptButton = nullptr;

private:
    void buildForm(const QList<QString>& hosts, const QString& host);
    void connectReactions();
    void kindDefaults();
    bool isContainer() const;
    QString hostName() const;
    void fillStorages();
    void fillNetworks();
    void fillMedia();
    QString problem() const;

    QFormLayout* m_form = nullptr;
    // The Number row is there for connections that number their guests.
    bool m_numbered = true;
};

} // namespace stallwick::gui
