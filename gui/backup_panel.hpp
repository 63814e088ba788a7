#pragma once

// BackupPanel: the backups of one connection, or of one guest of it, with the
// actions that back a guest up, restore a backup as a new guest, check,
// protect and delete backups. Hosts, guests and storages come from the main
// window's record of the connection; every change goes through
// the page host's applyChange.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QWidget>

class QAction;
class QLabel;
class QTableWidget;

namespace stallwick::gui {

class Core;
class ConnectionList;
class PageHost;

// "yes" or "no" for a JSON boolean, "–" for anything else.
QString yesNoText(const QJsonValue& value);
// "virtual machine NAME", "container NAME", or the name (its id when it has none).
QString backupGuestText(const QJsonObject& backup);

class BackupPanel : public QWidget {
    Q_OBJECT

public:
    // With an empty guest the panel shows every backup of the connection (the
    // main window's Backups tab); with a guest, only that guest's. Reads nothing yet.
    BackupPanel(PageHost& host, const ConnectionList& connections, Core* core, const QString& connection,
        const QJsonObject& guest, QWidget* parent);

    // Reads the list again.
    void reload();
    // For the owner, each time the panel's tab comes to the front: reads the
    // list only when it has not been read for this connection.
    void refreshIfNeeded();
    void setConnection(const QString& name);
    // A newer entry of the same guest; the table stays as it is.
    void setGuest(const QJsonObject& entry);
    // Sends one backup change; the list is read again whatever its outcome.
    void change(QJsonObject change, const QString& text);

    void fill();
    void updateActions();
    // The backup of the current row, empty when there is none.
    QJsonObject selectedBackup() const;
    QStringList backupStores() const;
    void onInventoryChanged(const QString& name);

    void backUpNow();
    void restoreAsNew();
    void checkSelected();
    void toggleProtection();
    void deleteSelected();
    void backUp(const QString& store, const QString& mode, const QString& notes);
    void restoreBackup(const QJsonObject& backup, const QString& node, const QString& newId, const QString& storage);

    QTableWidget* table = nullptr;
    QLabel* info = nullptr;
    QAction* backUpNowAction = nullptr;
    QAction* restoreAction = nullptr;
    QAction* checkAction = nullptr;
    QAction* protectAction = nullptr;
    QAction* deleteAction = nullptr;
    QAction* readAgainAction = nullptr;
    QString connection;
    Core* core = nullptr;
    QJsonObject guest;
    bool forGuest = false;
    QJsonArray backups;
    QJsonArray unread;
    QString error;
    QString readFor;
    bool reading = false;

private:
    void forget();

    PageHost& m_host;
    const ConnectionList& m_connections;
};

} // namespace stallwick::gui
