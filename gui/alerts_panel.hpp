#pragma once

// AlertsPanel: the alerts the readings store keeps, newest first, in the main
// window's Alerts dock. Open ones can be marked as seen and followed to their
// guest, host or storage; the panel counts them for the window's indicator.

#include <QJsonArray>
#include <QJsonObject>
#include <QWidget>

#include <functional>

class QAction;
class QLabel;
class QTableWidget;

namespace stallwick::gui {

class Core;
class ConnectionList;
class PageHost;

class AlertsPanel : public QWidget {
    Q_OBJECT

public:
    AlertsPanel(PageHost& host, const ConnectionList& connections, Core* core, QWidget* parent);

    // Asks for the list again (open ones only unless "Show Ended" is ticked).
    void reload();

    // What an alert's page is: "node" (host), "storage" (host, storage) or "guest"
    // (the guest record). The window's page functions do the opening.
    struct Subject {
        QString what;
        QString connection;
        QString host;
        QString storage;
        QJsonObject guest;
    };
    // Opens the page of a subject; replaceable (tests record what is opened).
    std::function<void(const Subject& subject)> opener;

    QTableWidget* list = nullptr;
    QAction* markSeenAction = nullptr;
    QAction* openAction = nullptr;
    QAction* showEndedAction = nullptr;
    QAction* levelsAction = nullptr;
    QAction* sendingAction = nullptr;
    QLabel* note = nullptr;

    const QJsonArray& alerts() const { return m_alerts; }
    int openCount() const { return m_openCount; }
    // How many list answers the panel has been given.
    quint64 listRounds() const { return m_listRound; }

signals:
    void counted(int open, int unseen, bool critical);

private:
    void fill(const QJsonValue& answer, const QJsonObject& error);
    void sendingText(const QJsonValue& answer, const QJsonObject& error, quint64 round);
    void updateActions();
    void markSeen();
    void openSubject();
    // The alert of the current row, or null when there is none.
    const QJsonObject* currentAlert(QJsonObject& holder) const;

    PageHost& m_host;
    const ConnectionList& m_connections;
    Core* m_core;
    QJsonArray m_alerts;
    int m_openCount = 0;
    // The note as the last list answer set it, and that answer's number: several
    // lists may be under way at once, and only the sending line asked after the
    // last of them is added, to that note and not to one that already has it.
    QString m_listNote;
    quint64 m_listRound = 0;
    bool m_reloading = false;
    bool m_reloadAgain = false;
};

// Open while "resolved" is JSON null; seen once "acknowledged" is not null (a
// missing key is not null).
bool alertIsOpen(const QJsonObject& alert);
bool alertIsSeen(const QJsonObject& alert);

} // namespace stallwick::gui
