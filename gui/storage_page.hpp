#pragma once

// StorageTab: the page of one storage of one host of one connection. A summary
// and a bar of how full it is from the main window's record; the guest disks,
// the CD images and templates, and the backups kept on it, read from the core;
// its readings; and CD images copied onto it from this computer.

#include "gui/page.hpp"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class QAction;
class QLabel;
class QProgressBar;
class QTabWidget;
class QTableWidget;

namespace stallwick::gui {

class MetricsPanel;

class Core;
class ConnectionList;
class PageHost;

class StorageTab : public Page {
    Q_OBJECT

public:
    StorageTab(PageHost& host, const ConnectionList& connections, Core* core, const QString& connection,
        const QString& node, const QString& storage, QWidget* parent);

    // connection + "|storage|" + host + "|" + storage, nothing escaped.
    static QString keyFor(const QString& connection, const QString& host, const QString& storage);
    // The words for a storage's "content" array, joined by ", "; "–" when empty.
    static QString contentText(const QJsonArray& content);

    QString key() const override;
    QString title() const override;
    QIcon icon() const override;
    QJsonObject state() const override;

    // This page's record among the connection's storages; empty when there is none.
    QJsonObject storageRecord() const;
    // Summary, fill bar and whether a CD image can be added, from the main window's record.
    void showStorage();
    // Reads the guest disks, CD images and backups again.
    void load();
    // Copies a CD image from this computer onto the storage.
    void addImage(const QString& file);

    // The answers of the lists.
    struct DiskBatch {
        QList<QStringList> rows;
        int waiting = 0;
        int unreadable = 0;
    };
    void fillImages(const QJsonValue& ok, const QJsonObject& error);
    void fillBackups(const QJsonValue& ok, const QJsonObject& error);
    void fillGuestDisks(const std::shared_ptr<DiskBatch>& batch, const QJsonObject& guest, const QJsonValue& ok,
        const QJsonObject& error);

    QString node;
    QString name;
    QLabel* summary = nullptr;
    QProgressBar* fillBar = nullptr;
    QTabWidget* tabs = nullptr;
    QTableWidget* imagesTable = nullptr;
    QTableWidget* backupsTable = nullptr;
    QTableWidget* disksTable = nullptr;
    // The readings part; see makeMetricsPanel.
    MetricsPanel* metricsPanel = nullptr;
    QAction* readAgainAction = nullptr;
    QAction* addImageAction = nullptr;
    bool copying = false;
    Core* core = nullptr;

private:
    MetricsPanel* makeMetricsPanel(const QJsonObject& target);
    void chooseImage();

    PageHost& m_host;
    const ConnectionList& m_connections;
};

} // namespace stallwick::gui
