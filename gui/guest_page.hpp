#pragma once

// GuestTab: the page of one guest. A summary line that follows every inventory
// answer of its connection, and tabs for its settings, disks and network cards,
// snapshots, console, backups and readings. Settings, hardware and snapshots are
// read when the page is made and again by reload(); every change it starts goes
// through the page host's applyChange (guest_changes.cpp).

#include "gui/page.hpp"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

class QAction;
class QLabel;
class QTabWidget;
class QTableWidget;
class QToolBar;

namespace stallwick::gui {

class BackupPanel;
class ConsolePanel;
class MetricsPanel;

class Core;
class ConnectionList;
class PageHost;

class GuestTab : public Page {
    Q_OBJECT

public:
    GuestTab(PageHost& host, const ConnectionList& connections, Core* core, const QString& connection,
        const QJsonObject& guest, QWidget* parent);

    // connection|node|kind|id, the guest's label, its icon, and {"what": "guest", "guest": ref}.
    QString key() const override;
    QString title() const override;
    QIcon icon() const override;
    QJsonObject state() const override;

    // Reads the settings, the hardware and the snapshots again; each answer
    // fills its own tables.
    void reload();
    void fillSettings(const QJsonValue& ok, const QJsonObject& error);
    void fillHardware(const QJsonValue& ok, const QJsonObject& error);
    void fillSnapshots(const QJsonValue& ok, const QJsonObject& error);
    // Merges a newer record of the guest into `entry` and shows it.
    void showSummary(const QJsonObject& update);
    // Enables each action that can work now; the others say why not in their tool tips.
    void updateActions();
    void showBackups();
    void showConsole();

    // The disk or card of the current row, the guest's CD drive (the last one),
    // and the storages of the guest's host that take disks; empty when none.
    QJsonObject selectedDisk() const;
    QJsonObject selectedCard() const;
    QJsonObject cdDrive() const;
    QStringList diskStores() const;
    QStringList otherDiskStores(const QJsonObject& disk) const;

    // Changes (each hands one change to the host's applyChange and reloads the page
    // when it has been answered, if the page is still there).
    void snapshotChange(const QString& kind, const QString& text);
    void changeSettings();
    void chooseNewDisk();
    void addDisk(const QString& store, double bytes);
    void makeDiskBigger();
    void growDisk(const QString& slot, double bytes);
    void chooseMoveTarget();
    void moveDisk(const QString& slot, const QString& store);
    void removeDisk(const QString& slot, bool destroy);
    void chooseNetwork();
    void addCard(const QString& network);
    void removeCard(const QString& slot);
    void chooseCd();
    void setCd(const QString& media);

    QJsonObject entry;
    QJsonObject hardware;
    Core* core;

    QLabel* summary = nullptr;
    QTableWidget* settingsTable = nullptr;
    QTableWidget* pendingTable = nullptr;
    QTableWidget* snapshotsTable = nullptr;
    QTableWidget* disksTable = nullptr;
    QTableWidget* cardsTable = nullptr;
    QLabel* pendingLabel = nullptr;
    QLabel* snapshotNote = nullptr;
    QLabel* disksNote = nullptr;
    QTabWidget* tabs = nullptr;
    // The console, backup and readings panels (made by makePanels).
    ConsolePanel* consolePanel = nullptr;
    BackupPanel* backupPanel = nullptr;
    MetricsPanel* metricsPanel = nullptr;

    QAction* takeSnapshotAction = nullptr;
    QAction* rollBackAction = nullptr;
    QAction* deleteSnapshotAction = nullptr;
    QAction* changeSettingsAction = nullptr;
    QAction* addDiskAction = nullptr;
    QAction* growDiskAction = nullptr;
    QAction* cdInAction = nullptr;
    QAction* cdOutAction = nullptr;
    QAction* moveDiskAction = nullptr;
    QAction* takeOffAction = nullptr;
    QAction* deleteDiskAction = nullptr;
    QAction* addCardAction = nullptr;
    QAction* removeCardAction = nullptr;

private:
    void createTables();
    void createActions();
    QWidget* settingsPage();
    QWidget* disksPage();
    QWidget* snapshotsPage();
    void makePanels();
    void connectAll();

    void takeSnapshot();
    void onTabChanged();
    void onInventoryChanged(const QString& name);

    QString guestText() const;
    QJsonObject changeOf(const QString& kind) const;
    void send(const QJsonObject& change, const QString& text);
    bool onLibvirt() const;

    PageHost& m_host;
    const ConnectionList& m_connections;
};

} // namespace stallwick::gui
