// The context menus of the Infrastructure tree's rows and of the pages' tabs.
// They are made of the window's shared actions, which already carry their
// state and tips; only the two group entries are made for the menu itself.

#include "gui/formats.hpp"
#include "gui/page.hpp"
#include "gui/tree_model.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QMenu>
#include <QTabBar>
#include <QTabWidget>

namespace stallwick::gui {

// Qt emits this signal only from a widget whose context menu policy is Qt::CustomContextMenu, so
// the tree and both tab bars need that policy for the menus to open.
void Window::connectMenus()
{
    connect(tree, &QWidget::customContextMenuRequested, this, &Window::treeMenu);
    for (QTabWidget* area : { mainTabs, secondTabs }) {
        connect(area->tabBar(), &QWidget::customContextMenuRequested, this,
            [this, area](const QPoint& position) { tabMenu(area, position); });
    }
}

void Window::treeMenu(const QPoint& position)
{
    // A click in any column is moved to column 0, the index the row is looked up by.
    const TreeRow* row = treeModel->rowAt(tree->indexAt(position).siblingAtColumn(0));
    if (!row)
        return;
    QMenu menu(this);
    menu.setToolTipsVisible(true);
    // The first field that is set picks the menu, so the order matters: a row with both a storage
    // and a node gets the storage menu, not the host's.
    if (!row->guest.isEmpty()) {
        menu.addActions({ openAction, consoleAction, startAction, shutdownAction, rebootAction, pauseAction,
            resumeAction, stopAction, snapshotAction, backupAction });
        menu.addSeparator();
        menu.addActions({ settingsAction, cloneAction, copyAction, templateAction, deleteAction });
        menu.addSeparator();
        menu.addAction(favouriteAction);
        menu.addMenu(groupMenu);
    } else if (row->group == k_favouritesKey) {
        return;
    } else if (!row->group.isEmpty()) {
        // The name is copied because exec() runs an event loop in which the tree may be rebuilt,
        // and the handlers must not reach into the row then.
        const QString group = row->group;
        QAction* rename = menu.addAction(iconFor(QStringLiteral("edit")), tr("&Rename Group\u2026"));
        connect(rename, &QAction::triggered, this, [this, group] { emit renameGroupRequested(group); });
        QAction* remove = menu.addAction(iconFor(QStringLiteral("remove")), tr("Re&move Group"));
        connect(remove, &QAction::triggered, this, [this, group] { emit removeGroupRequested(group); });
    } else if (!row->storage.isEmpty()) {
        menu.addAction(openAction);
    } else if (!row->node.isEmpty()) {
        menu.addActions({ openAction, newGuestAction });
    } else {
        menu.addActions({ connectAction, disconnectAction, refreshAction, allowChangesAction, newGuestAction,
            removeConnectionAction });
    }
    menu.exec(tree->viewport()->mapToGlobal(position));
}

void Window::tabMenu(QTabWidget* area, const QPoint& position)
{
    const int tab = area->tabBar()->tabAt(position);
    auto* page = tab >= 0 ? qobject_cast<Page*>(area->widget(tab)) : nullptr;
    if (!page)
        return;
    // The actions are shared and carry no page of their own, so the clicked tab becomes the
    // current one, in the last used area, before updateActions() works out their state.
    area->setCurrentIndex(tab);
    m_lastTabArea = area;
    updateActions();
    QMenu menu(this);
    menu.setToolTipsVisible(true);
    menu.addActions({ pinAction, besideAction, detachAction });
    menu.addSeparator();
    menu.addActions({ closeTabAction, closeOthersAction });
    menu.exec(area->tabBar()->mapToGlobal(position));
}

} // namespace stallwick::gui
