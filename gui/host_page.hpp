#pragma once

// HostTab: the page of one host of one connection. A summary above four tabs:
// the host's guests, its storage, its recent tasks and its readings. Hosts,
// guests and storage come from the main window's record of the connection;
// only the task list is read by the page itself.

#include "gui/page.hpp"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

class QLabel;
class QTabWidget;
class QTableWidget;

namespace stallwick::gui {

class MetricsPanel;

class Core;
class ConnectionList;
class PageHost;

class HostTab : public Page {
    Q_OBJECT

public:
    HostTab(PageHost& host, const ConnectionList& connections, Core* core, const QString& connection,
        const QString& node, QWidget* parent);

    // connection + "|host|" + host, nothing escaped.
    static QString keyFor(const QString& connection, const QString& host);

    QString key() const override;
    QString title() const override;
    QIcon icon() const override;
    QJsonObject state() const override;

    // Summary, guests and storage from the main window's record.
    void showHost();
    // Asks for the connection's recent tasks; the answer fills the tasks table.
    void loadTasks();
    // The answer of the task list: the tasks that ran on this host.
    void fillTasks(const QJsonValue& ok, const QJsonObject& error);

    // The guest entry that a row of the guests table names (empty when none).
    QJsonObject guestOfRow(int row) const;

    QString node;
    QLabel* summary = nullptr;
    QTabWidget* tabs = nullptr;
    QTableWidget* guestsTable = nullptr;
    QTableWidget* storageTable = nullptr;
    QTableWidget* tasksTable = nullptr;
    // The readings part; see makeMetricsPanel.
    MetricsPanel* metricsPanel = nullptr;
    Core* core = nullptr;

private:
    MetricsPanel* makeMetricsPanel(const QJsonObject& target);
    void openGuestRow(int row);
    void openStorageRow(int row);
    bool tasksInFront() const;

    PageHost& m_host;
    const ConnectionList& m_connections;
};

} // namespace stallwick::gui
