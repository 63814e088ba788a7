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

class Page;
class Window;

class Floating : public QWidget {
    Q_OBJECT

public:
    Floating(Window* window, Page* page);

    // Title, icon and the power buttons' state from the page and its guest.
    void updateTitle();

    QPointer<Page> page;
    QList<QAction*> powerButtons;
    QAction* putBackAction = nullptr;
    QAction* fullScreenAction = nullptr;
    Window* window;

protected:
    void closeEvent(QCloseEvent* event) override;
};

// The inventory record of the guest a guest page shows (empty for other pages,
// and when the guest is not in its connection's inventory).
QJsonObject pageGuest(const Window* window, const Page* page);

} // namespace stallwick::gui
