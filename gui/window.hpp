#pragma once

// Window: the desktop program's main window. The Infrastructure tree of every
// saved connection on the left, two tab areas of pages on the right, Recent
// Tasks below; every request goes through Core. The records of the connections
// are kept by its ConnectionList (gui/connection_list.hpp).

#include "gui/connection_list.hpp"
#include "gui/page_host.hpp"
#include "gui/window_parts.hpp"
#include "gui/words.hpp"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTreeView>

#include <functional>
#include <optional>

class QAction;
class QActionGroup;
class QLabel;
class QLineEdit;
class QMenu;
class QPoint;
class QSplitter;
class QTabWidget;
class QTableWidget;
class QTimer;
class QToolBar;
class QToolButton;
class QDockWidget;
class QSystemTrayIcon;
class QDragMoveEvent;
class QDropEvent;
class QMimeData;

namespace stallwick::gui {

class AlertsPanel;
class BackupPanel;
class BulkDialog;
class Core;
class Floating;
class GuestTab;
class HostTab;
class Page;
class StorageTab;
class TreeModel;
struct TreeRow;

// The Infrastructure tree's view.
class GuestTree : public QTreeView {
    Q_OBJECT

public:
    using QTreeView::QTreeView;

    // Set by the window: whether the dragged rows may be dropped on a row, and
    // what a drop on a row does. The tree itself never moves a row.
    std::function<bool(const QModelIndex& row)> canDropOn;
    std::function<void(const QModelIndex& row)> dropOn;

    // The width the shown rows need in a column, looking at no more than `limit` rows.
    int rowsWidth(int column, int limit) const;

signals:
    // A mouse press on a row (the tree speaks for the user again).
    void rowPressed(const QModelIndex& index);
    // The font or style changed, so the rows may need other widths.
    void lookChanged();

protected:
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    bool takesDropOn(const QModelIndex& row, const QMimeData* data) const;
};

// One button the main toolbar may show: its id and its action.
struct ToolbarButton {
    QString id;
    QAction* action = nullptr;
};

class Window : public QMainWindow, public PageHost, private WindowParts {
    Q_OBJECT

public:
    using Connection = gui::Connection;

    struct Selection {
        QString connection;
        QString node;
        QJsonObject guest;
        QJsonObject storage;
        QString group;

        bool operator==(const Selection&) const = default;
    };

    struct Target {
        QString connection;
        QJsonObject guest;

        bool operator==(const Target&) const = default;
    };

    explicit Window(Core* core, QWidget* parent = nullptr);
    ~Window() override;
    const WindowParts& parts() const { return *this; }

    // Connections (saved, signed in and out).
    void reloadConnections(std::function<void()> then = {});
    void addConnection();
    // Saves a connection and signs in to it; `name` is selected in the tree.
    void addConnectionWith(const QJsonObject& profile, const QString& secret);
    void removeConnection();
    void toggleReadOnly();
    void connectTo(const QString& name);
    void disconnectFrom(const QString& name);
    QString describeConnection(const QString& name) const;
    bool selectTreeItem(const QString& connection, const QString& guestId) override;
    const Connection* connectionRecord(const QString& name) const;
    // The records of the saved connections and the requests that change them.
    ConnectionList& connectionList() { return m_connectionList; }
    const ConnectionList& connectionList() const { return m_connectionList; }

    // Refresh cycle and Recent Tasks.
    void refresh(const QString& connection);
    void loadTasks();
    void refreshCurrent();
    void refreshTick();

    // The tree (window_tree.cpp).
    void fillTree();

    // Groups and favourites (kept in the settings; nothing goes to a server).
    void saveTree();
    QString groupOf(const QString& connection, const QJsonObject& guest) const;
    void moveToGroup(const QList<Target>& targets, const QString& group);
    bool renameGroup(const QString& from, const QString& to);
    void removeGroup(const QString& name);
    bool dropIntoGroupRow(const QModelIndex& row);
    void fillGroupMenu();
    void askNewGroup(const QList<Target>& targets);
    void askRenameGroup(const QString& name);

    // Selection and targets.
    Selection selection() const;
    QList<Target> selectedTargets() const;
    Page* currentPage() const;
    QTabWidget* tabAreaOf(Page* page) const;

    // Action availability.
    QStringList copyTargets(const QString& source) const;
    void updateActions();

    // Changes.
    void applyChange(const QString& connection, QJsonObject request, const QString& label,
        std::function<void(bool)> done = {}) override;
    void power(const QString& connection, const QJsonObject& guest, const QString& word) override;
    static QString powerVerb(const QString& word);

    // Changes to one guest as a whole (window_guest_changes.cpp).
    QStringList newGuestConnections() const;
    void newGuest();
    void makeGuest(const QString& connection, const QJsonObject& record);
    void createGuest(const QString& connection, const QJsonObject& record);
    void cloneSelected();
    void cloneGuest(const QString& connection, const QJsonObject& guest, const QString& name, const QString& number);
    void makeTemplateSelected();
    void makeTemplate(const QString& connection, const QJsonObject& guest);
    void deleteSelected();
    void deleteGuest(const QString& connection, const QJsonObject& guest, bool deleteDisks);
    void changeSettingsSelected();
    // Changes of several guests at once (window_bulk.cpp).
    void askPowerSeveral(const QString& word);
    // The confirmation table of a power action on the selected guests, not yet
    // shown; `acting` gets the guests the action fits.
    BulkDialog* powerTable(const QString& word, QList<Target>* acting);
    void bulkPower(const QList<Target>& targets, const QString& word);
    void askDeleteSeveral();
    void deleteSeveral(const QList<Target>& targets);
    void takeSnapshot();
    void takeSnapshotFrom(Page* page, const QString& guestId) override;
    void askSnapshotSeveral();
    void snapshotSeveral(
        const QList<Target>& targets, const QList<bool>& memory, const QString& name, const QString& description);
    // Backups and copies (window_backups.cpp).
    void backUpNow();
    void askBackUpSeveral();
    void backUpSeveral(const QList<Target>& targets, const QString& store, const QString& mode, const QString& notes);
    void copyToAnotherConnection();
    void copyGuestTo(
        const QString& source, const QJsonObject& guest, const QString& target, const QJsonObject& request);

    // Pages and tab areas.
    QList<Page*> pages() const;
    Page* findPage(const QString& key) const;
    void addPage(Page* page, bool beside);
    void decorateTab(Page* page);
    void showPage(Page* page) override;
    void closePage(Page* page) override;
    void moveBeside(Page* page, bool beside);

    // Pages in windows of their own.
    void detachPage(Page* page);
    void putBack(Page* page) override;
    QList<Floating*> floatings;

    // Saved pages and workspaces.
    QJsonArray openPagesState() const;
    void openPages(const QJsonArray& entries, const QString& connection);
    // Opens the page of one saved entry when its object is in the inventory.
    Page* openSavedPage(const QString& connection, const Connection& record, const QJsonObject& entry);
    // Makes the page of a guest, host or storage record ("what" names which);
    // when empty, the window's own guest, host and storage pages are opened.
    std::function<Page*(const QString& what, const QString& connection, const QJsonObject& object)> pageOpener;
    QJsonObject workspaces() const;
    bool saveWorkspace(const QString& name);
    void removeWorkspace(const QString& name);
    int openWorkspace(const QString& name);
    void fillWorkspacesMenu();
    void askSaveWorkspace();
    // Why the saved layout was not put back (empty when it was, or none was saved).
    QString layoutProblem;

    // Toolbar buttons.
    QList<ToolbarButton> toolbarButtons() const;
    QStringList chosenToolbarButtons() const;
    void fillToolbar(const QStringList& chosen);
    void chooseToolbarButtons();

    // Guest, host and storage pages: the open one with that key is shown, else a
    // new one is made (each is defined beside its page's code).
    GuestTab* openGuest(const QString& connection, const QJsonObject& guest) override;
    // The page of the selection, and the selected guest's console (window_guest.cpp).
    void openSelected();
    void openConsoleSelected();
    void editGuest(const QString& connection, const QJsonObject& guest, const QJsonObject& changes) override;
    void showGuestRecord(const QString& connection, const QJsonObject& guest);
    HostTab* openHost(const QString& connection, const QString& host) override;
    StorageTab* openStorage(const QString& connection, const QString& host, const QString& storage) override;

    // Status bar messages, 15 seconds each.
    void say(const QString& text) override;
    QString lastMessage() const { return m_lastMessage; }
    // Why the settings could not be saved as the window closed; empty when they were.
    QString settingsProblem() const { return m_settingsProblem; }

    void about();

    // Context menus of tree rows and tabs (window_menus.cpp).
    void treeMenu(const QPoint& position);
    void tabMenu(QTabWidget* area, const QPoint& position);

    // The Overview tab (window_overview.cpp).
    bool busiestShown = false;
    QList<Target> overviewTargets;
    void openOverviewRow(int row);

    // Alerts: each alert event in the status bar (and the desktop's notice), the
    // count of open ones on the Alerts button, quiet times and reports.
    void onAlert(const QString& what, const QJsonObject& alert);
    void notify(const QString& title, const QString& text, bool critical);
    void showAlertCount(int open, int unseen, bool critical);
    // seconds > 0: quiet for that long from now; < 0: with no end; 0: not quiet.
    void setQuiet(const QString& connection, qint64 seconds);
    void showReports();

    // Replaceable questions and notices (tests answer them).
    std::function<bool(const QString& what)> confirmer;
    std::function<QString(const QString& name, const QString& filter)> saveChooser;
    // The open-file question: the dialog's parent, caption, starting folder and filter.
    std::function<QString(QWidget* parent, const QString& caption, const QString& folder, const QString& filter)>
        openChooser;
    QString askSaveFile(const QString& name, const QString& filter) override;
    QString askOpenFile(QWidget* parent, const QString& caption, const QString& folder, const QString& filter) override;
    std::function<void(const QString& title, const QString& text, bool critical)> notifier;
    // Draws the user's attention to the window (by default until it is activated).
    std::function<void()> attention;

    QSet<QString> favourites;
    QSet<QString> folded;
    QMap<QString, QStringList> groups;
    bool treeFiltered = false;
    bool selectionFromTree = true;
    bool copying = false;

signals:
    // The group entries of the tree's context menu, bound to the group's name.
    void renameGroupRequested(const QString& group);
    void removeGroupRequested(const QString& group);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void createTree();
    void createTabAreas();
    void createDocks();
    void createAlertsDock();
    void createAlertActions();
    void updateAlertActions(const Connection* record);
    void createActions();
    void createMenus();
    void fillThemeMenu(QMenu* menu);
    void connectTree();
    void connectConnectionList();
    void connectBulkActions();
    void connectOverview();
    void connectMenus();
    void updateBulkActions(const Selection& chosen, const QList<Target>& targets);
    void placeWindow();
    void sizePanes();
    void fitTreePane();
    void showOverview();
    void onFocusChanged(QWidget* old, QWidget* now);
    void onTreeActivated(const QModelIndex& index);
    void onCurrentRowChanged();
    // The guest page in front when the tab areas speak for the user (selectionFromTree
    // false); null otherwise.
    const GuestTab* guestPageSpeaking() const;
    void triggerPower(const QString& word);
    void setGuestRunState(QAction* action, const Selection& chosen, const QString& capability, bool stateAllows,
        const QString& stateReason, const QString& tip);
    void setGuestChangeState(QAction* action, const Selection& chosen, const QString& capability,
        const QString& extraReason, const QString& tip);
    void updateTargetActions(const QList<Target>& targets);
    void updateOpenActions(const Selection& chosen, const QList<Target>& targets);
    void updateGuestChangeActions(const Selection& chosen, const QList<Target>& targets);
    void updateBackupActions(const Selection& chosen, const QList<Target>& targets);
    void syncSecondArea();
    void closeOtherTabs();
    enum class RowsBelow { build, keep };
    std::unique_ptr<TreeRow> connectionRow(
        const QString& name, const Connection& record, const QString& needle, RowsBelow below);
    std::unique_ptr<TreeRow> groupRow(const QString& key, const QString& label, const QString& iconName,
        const QStringList& members, const QString& needle);
    void walkRows(const std::function<void(const TreeRow&)>& visit) const;
    // Takes each shown row's fold into `folded` (not while a search filters the tree).
    void rememberFolds();
    // After setRows: opens and folds the rows as `folded` says, makes the row of the
    // old current identity current again (else the first connection's row) and
    // selects it with the rows of the old selected identities. Returns whether a
    // fold changed.
    bool putBackFoldsAndSelection(const QString& currentIdentity, const QSet<QString>& selectedIdentities);
    // What the Overview and the actions are made from; the same again needs no refill.
    struct OverviewSource {
        bool busiest = false;
        QString connection;
        QString host;
        QString group;
        bool groupRow = false;
        QList<Target> members; // the current group row's guests
        QMap<QString, Connection> records; // the current row's connection, or every one for the busiest
        bool operator==(const OverviewSource&) const = default;
    };
    OverviewSource overviewSource() const;
    struct ActionsSource {
        QMap<QString, Connection> connections;
        Selection chosen;
        QList<Target> targets;
        QPointer<Page> page;
        bool pinned = false;
        bool beside = false;
        QSet<QString> favourites;
        bool copying = false;
        bool operator==(const ActionsSource&) const = default;
    };
    ActionsSource actionsSource() const;
    void setUpGroups();
    void updateGroupActions(const QList<Target>& targets);
    // Empty when saved, else why not (saveSettings).
    QString saveWindowState();

    Core* m_core;
    ConnectionList m_connectionList;
    QString m_settingsProblem;
    QPointer<QTabWidget> m_lastTabArea;
    QSplitter* m_tabSplitter = nullptr;
    QSplitter* m_paneSplitter = nullptr;
    // The user has moved the line between the tree and the pages: the tree keeps that width.
    bool m_paneMoved = false;
    QJsonArray m_savedPages;
    QSet<QString> m_restored;
    QString m_lastMessage;
    // What each connection's rows below it were last built from; a connection whose
    // inventory and filter are the same keeps its rows without building them again.
    struct BuiltFrom {
        QJsonArray nodes;
        QJsonArray guests;
        QJsonArray storages;
        QString needle;
    };
    QHash<QString, BuiltFrom> m_builtFrom;
    // Empty until first filled, so the first rebuild fills them.
    std::optional<OverviewSource> m_overviewShown;
    std::optional<ActionsSource> m_actionsShown;
    // Counts the changes of what the tree's rows look like (texts, rows, folds, font);
    // the widths measured at one count hold until the next.
    int m_treeLooks = 0;
    struct MeasuredRows {
        int looks = -1;
        int first = 0;
        int second = 0;
    };
    MeasuredRows m_measured;
    int m_hiddenTicks = 0;
    QSystemTrayIcon* m_tray = nullptr;
};

// The favourites group key: U+01FA then "vourites".
inline const QString k_favouritesKey = QStringLiteral("\u01FAvourites");

// A name a group or a workspace may have: 1 to 60 printable UTF-16 units, no white space at either end.
bool isGroupName(const QString& name);
// The ids of the buttons the toolbar shows when nothing else was chosen.
const QStringList& usualToolbarButtons();

// Whether a guest's snapshot keeps its running memory: always for a running or
// paused libvirt guest, else only for a running virtual machine when asked for.
bool includesMemory(const Window* window, bool asked, const Window::Target& target);
// The Overview's row of a guest and the order of the busiest guests.
QStringList guestRow(const QJsonObject& guest, const QString& place);
bool busierThan(const Window::Target& a, const Window::Target& b);

} // namespace stallwick::gui
