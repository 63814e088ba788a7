/*
 * Gathers the main window's widgets, menus and actions as plain pointers in one struct, so that
 * the source files that make up the window share them by name. Each pointer starts as null and has
 * to be set before code that uses it runs; connectMenus(), for one, connects the tree and both tab
 * areas without a test. The struct has no destructor and deletes nothing. The actions are single
 * objects shown in several menus, so a change to one shows wherever it appears.
 */
#pragma once

// WindowParts: the main window's widgets and actions, made by Window (gui/window.cpp and
// gui/window_actions.cpp) and kept by it.

class QAction;
class QDockWidget;
class QLabel;
class QLineEdit;
class QMenu;
class QTabWidget;
class QTableWidget;
class QTimer;
class QToolBar;
class QToolButton;

namespace stallwick::gui {

class AlertsPanel;
class BackupPanel;
class GuestTree;
class TreeModel;

// Window inherits them privately; tests reach them through Window::parts().
struct WindowParts {
    QLineEdit* search = nullptr;
    GuestTree* tree = nullptr;
    TreeModel* treeModel = nullptr;
    // Tab 0 is the one the busiest guests action brings forward before it fills the overview.
    QTabWidget* mainTabs = nullptr;
    QTabWidget* secondTabs = nullptr;
    QTableWidget* tasksTable = nullptr;
    QTableWidget* overviewTable = nullptr;
    QLabel* overviewText = nullptr;
    // showOverview() tests this one for null, so it can run without the panel.
    BackupPanel* backupPanel = nullptr;
    QDockWidget* tasksDock = nullptr;
    QDockWidget* alertsDock = nullptr;
    AlertsPanel* alertsPanel = nullptr;
    QTimer* refreshTimer = nullptr;
    QToolBar* mainToolbar = nullptr;
    QToolButton* alertsButton = nullptr;
    QMenu* quietMenu = nullptr;
    // Emptied and filled again by fillWorkspacesMenu(), so entries added elsewhere do not last.
    QMenu* workspacesMenu = nullptr;
    QMenu* groupMenu = nullptr;
    QAction* addConnectionAction = nullptr;
    QAction* removeConnectionAction = nullptr;
    QAction* connectAction = nullptr;
    QAction* disconnectAction = nullptr;
    QAction* refreshAction = nullptr;
    QAction* allowChangesAction = nullptr;
    QAction* openAction = nullptr;
    QAction* startAction = nullptr;
    QAction* shutdownAction = nullptr;
    QAction* stopAction = nullptr;
    QAction* rebootAction = nullptr;
    QAction* pauseAction = nullptr;
    QAction* resumeAction = nullptr;
    QAction* snapshotAction = nullptr;
    QAction* consoleAction = nullptr;
    QAction* backupAction = nullptr;
    QAction* newGuestAction = nullptr;
    QAction* settingsAction = nullptr;
    QAction* cloneAction = nullptr;
    QAction* copyAction = nullptr;
    QAction* templateAction = nullptr;
    QAction* deleteAction = nullptr;
    QAction* reportAction = nullptr;
    QAction* pinAction = nullptr;
    QAction* besideAction = nullptr;
    QAction* detachAction = nullptr;
    QAction* closeTabAction = nullptr;
    QAction* closeOthersAction = nullptr;
    QAction* favouriteAction = nullptr;
    QAction* findAction = nullptr;
    QAction* busiestAction = nullptr;
    QAction* notifyAction = nullptr;
    QAction* quitAction = nullptr;
    QAction* toolbarButtonsAction = nullptr;
    QAction* aboutAction = nullptr;
};

} // namespace stallwick::gui
