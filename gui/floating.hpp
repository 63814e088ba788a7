#pragma once

// Floating: a top-level window that shows one page outside the main window's
// tab areas, with power buttons for a guest page, a way back and full screen.

#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QWidget>

class QAction;
class QCloseEvent;

namespace stallwick::gui {

class ConnectionList;
class Page;
class PageHost;

class Floating : public QWidget {
    Q_OBJECT

public:
    Floating(PageHost& host, const ConnectionList& connections, Page* page);

    // Title, icon and the power buttons' state from the page and its guest.
    void updateTitle();

    QPointer<Page> page;
    QList<QAction*> powerButtons;
    QAction* putBackAction = nullptr;
    QAction* fullScreenAction = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    PageHost& m_host;
    const ConnectionList& m_connections;
};

// The inventory record of the guest a guest page shows (empty for other pages,
// and when the guest is not in its connection's inventory).
QJsonObject pageGuest(const ConnectionList& connections, const Page* page);

} // namespace stallwick::gui
