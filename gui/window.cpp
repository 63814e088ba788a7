/*
 * Builds the main window and links its parts: the tree on the left, two areas of page tabs beside
 * it and the recent tasks below. The constructor makes the widgets first, then connects them, and
 * only then restores the saved layout, since each step uses what the earlier ones made. What a
 * command acts on comes from selection() and selectedTargets(), where selectionFromTree and
 * m_lastTabArea decide whether the tree or the guest page in front speaks. Answers from the core
 * arrive later in callbacks, so these check what is still current before they show anything.
 */
#include "gui/window.hpp"

#include "gui/backup_panel.hpp"
#include "gui/connection_list.hpp"
#include "gui/core.hpp"
#include "gui/dialog_kit.hpp"
#include "gui/floating.hpp"
#include "gui/formats.hpp"
#include "gui/guest_page.hpp"
#include "gui/guest_text.hpp"
#include "gui/page.hpp"
#include "gui/requests.hpp"
#include "gui/saved_layout.hpp"
#include "gui/saved_settings.hpp"
#include "gui/tree_delegate.hpp"
#include "gui/tree_model.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QFileDialog>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

namespace stallwick::gui {

namespace {

constexpr int k_messageTime = 15000;
constexpr int k_refreshInterval = 10000;
// While the window is hidden, one tick in 6 refreshes: every 60 seconds instead of every 10.
constexpr int k_hiddenTickStep = 6;

const QStringList& taskHeaders()
{
    // The headings are translated once, on the first call, and stay so afterwards. Their order
    // must match the cells loadTasks puts in each row.
    static const QStringList headers
        = { QCoreApplication::translate("Window", "Started"), QCoreApplication::translate("Window", "Node"),
              QCoreApplication::translate("Window", "Task"), QCoreApplication::translate("Window", "Target"),
              QCoreApplication::translate("Window", "User"), QCoreApplication::translate("Window", "Result") };
    return headers;
}

QString taskResult(const QJsonObject& state)
{
    switch (taskStateOf(state)) {
    case TaskState::ok:
        return QCoreApplication::translate("Window", "done");
    case TaskState::running:
        return QCoreApplication::translate("Window", "running");
    case TaskState::failed:
        return QCoreApplication::translate("Window", "failed: %1").arg(textOf(state, "detail"));
    case TaskState::unknown:
        // An unknown outcome without a detail leaves the switch and shares the last line's text.
        if (state.contains(QLatin1String("detail")))
            return QCoreApplication::translate("Window", "outcome unknown: %1").arg(textOf(state, "detail"));
        break;
    }
    return QCoreApplication::translate("Window", "no result given");
}

// Calls `then` once, when the window it watches is first shown, its children with it.
class FirstShow : public QObject {
public:
    FirstShow(QWidget* window, std::function<void()> then)
        : QObject(window)
        , m_then(std::move(then))
    {
        // The window is also this object's parent, so it deletes the filter should it never be
        // shown.
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == parent() && event->type() == QEvent::Show && m_then) {
            // The filter is still running here, so it deletes itself later, not at once. exchange
            // empties m_then before the call, so a second show event during the call finds nothing
            // to run.
            watched->removeEventFilter(this);
            deleteLater();
            std::exchange(m_then, {})();
        }
        // False lets the event go on to the window as usual.
        return false;
    }

private:
    std::function<void()> m_then;
};

// The most of the window's height the bottom docks take at the start: a fifth, so that
// on a small screen or at a large scale the tree still shows several rows.
int bottomDocksMost(const QWidget* window)
{
    // For example, a window 800 high gives the docks at most 160.
    return window->height() / 5;
}

// The bottom docks, side by side, no higher than bottomDocksMost (or their own least height,
// where that is less), so the tree keeps its room on a small screen.
void fitBottomDocks(QMainWindow* window)
{
    const int most = bottomDocksMost(window);
    for (QDockWidget* dock : window->findChildren<QDockWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (dock->isVisible() && !dock->isFloating() && window->dockWidgetArea(dock) == Qt::BottomDockWidgetArea
            && dock->height() > most) {
            // Docks side by side share one height, so resizing the first one that is too tall is
            // enough.
            window->resizeDocks({ dock }, { most }, Qt::Vertical);
            return;
        }
    }
}

// Qt lays a main window out first while its docks are still hidden, and then gives the bottom
// docks their contents' own height, whatever was set or restored before the window showed.
// So the layout is put back again once the window shows (`state`, when one was restored), and
// with `fitDocks` (the first start, or a layout saved for a window of another size) the bottom
// docks are then fitted.
void layOutWhenShown(QMainWindow* window, const QByteArray& state, bool fitDocks)
{
    // Nothing needs to keep this pointer: the window owns the object, which also removes itself
    // after its one call. Fitting has to follow restoring, because the restored state brings its
    // own dock heights.
    new FirstShow(window, [window, state, fitDocks] {
        if (!state.isEmpty())
            window->restoreState(state, 0);
        if (fitDocks)
            fitBottomDocks(window);
    });
}

} // namespace

Window::Window(Core* core, QWidget* parent)
    : QMainWindow(parent)
    , m_core(core)
    , m_connectionList(core)
{
    setWindowTitle(tr("Stallwick"));
    dialogs::fitDialogsToScreen();
    // The handler holds this window, so the destructor has to clear it.
    setSettingsProblemHandler([this](const QString& problem) { say(problem); });
    confirmer = [this](const QString& what) {
        QMessageBox box(
            QMessageBox::Warning, tr("Stallwick"), tr("This will %1.").arg(what), QMessageBox::NoButton, this);
        box.setInformativeText(tr("Do you want to go ahead?"));
        QPushButton* goAhead = box.addButton(tr("&Go Ahead"), QMessageBox::DestructiveRole);
        box.addButton(QMessageBox::Cancel);
        // Cancel is the default, so pressing Enter without reading does not go ahead. Closing the
        // box counts as a no too, since only a click on the other button gives true.
        box.setDefaultButton(QMessageBox::Cancel);
        box.exec();
        return box.clickedButton() == goAhead;
    };
    createTree();

    QSettings settings;
    for (const QString& key : settings.value(QStringLiteral("tree/favourites")).toStringList())
        favourites.insert(key);
    for (const QString& key : settings.value(QStringLiteral("tree/folded")).toStringList())
        folded.insert(key);
    // Missing or unreadable text parses to an empty object, which simply leaves no groups.
    const QJsonObject savedGroups
        = QJsonDocument::fromJson(settings.value(QStringLiteral("tree/groups")).toByteArray()).object();
    for (auto it = savedGroups.begin(); it != savedGroups.end(); ++it) {
        QStringList members;
        for (const auto& member : it.value().toArray())
            members.append(member.toString());
        groups.insert(it.key(), members);
    }

    // The tree and the search field must exist already, as they are put into the left pane here.
    // The signals are connected after the docks are made, because a change of row fills the tasks
    // table.
    createTabAreas();
    createDocks();
    saveChooser = [this](const QString& name, const QString& filter) {
        return QFileDialog::getSaveFileName(this, tr("Save As"),
            QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QLatin1Char('/') + name, filter);
    };
    openChooser = [](QWidget* parent, const QString& caption, const QString& folder, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, caption, folder, filter);
    };
    notifier = [this](const QString& title, const QString& text, bool critical) { notify(title, text, critical); };
    attention = [this] { QApplication::alert(this, 0); };
    createActions();
    createMenus();
    connectTree();
    connectConnectionList();
    connectBulkActions();
    connectOverview();
    connectMenus();
    setUpGroups();

    refreshTimer = new QTimer(this);
    refreshTimer->setInterval(k_refreshInterval);
    connect(refreshTimer, &QTimer::timeout, this, &Window::refreshTick);
    refreshTimer->start();

    // Runs after the docks and toolbars are made, because a saved state can only place those that
    // exist.
    placeWindow();
    statusBar()->showMessage(tr("Ready."));
    const QByteArray savedPages = settings.value(QStringLiteral("session/pages")).toByteArray();
    m_savedPages = QJsonDocument::fromJson(savedPages).array();
    // placeWindow assigns layoutProblem, so this text is added after it has run, and both problems
    // are then told in one message.
    if (!savedPages.isEmpty() && !QJsonDocument::fromJson(savedPages).isArray())
        layoutProblem += (layoutProblem.isEmpty() ? QString() : QStringLiteral(" "))
            + tr("The pages open at the last close could not be read, so none are reopened.");
    if (!layoutProblem.isEmpty())
        say(layoutProblem);

    reloadConnections([this] {
        const QStringList names = QSettings().value(QStringLiteral("session/connected")).toStringList();
        if (!m_connectionList.isListed())
            m_connectionList.keepSignInsNotMade(names);
        // The names come from the last session. One that is no longer in the list is passed over.
        for (const QString& name : names) {
            if (m_connectionList.records().contains(name))
                connectTo(name);
        }
    });
}

Window::~Window()
{
    // The handler calls say() on this window, so it goes first, before the members do.
    setSettingsProblemHandler({});
    // Children going away emit signals (focus, current tab, selection); none may
    // reach a window whose members are already gone.
    disconnect(qApp, nullptr, this, nullptr);
    for (QObject* child : findChildren<QObject*>())
        disconnect(child, nullptr, this, nullptr);
    // Page windows have no parent; each takes its page with it.
    const QList<Floating*> own = floatings;
    // The list is emptied before the windows are deleted, so code that runs during the deletion
    // does not walk over windows already gone.
    floatings.clear();
    qDeleteAll(own);
}

void Window::createTree()
{
    tree = new GuestTree;
    treeModel = new TreeModel(tree);
    tree->setModel(treeModel);
    // A view does not take ownership of its delegate, so the delegate gets the tree as its parent.
    tree->setItemDelegate(new TreeDelegate(tree));
    tree->setAccessibleName(tr("Infrastructure"));
    tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    // Fitting this column measures rows again and again, which the sizes kept by TreeDelegate make
    // cheap.
    tree->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    tree->header()->setStretchLastSection(false);
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The view may then take the height of one row for all, so a long tree need not be measured
    // row by row.
    tree->setUniformRowHeights(true);

    search = new QLineEdit;
    search->setPlaceholderText(tr("Find a guest: name, number, state or tag"));
    search->setAccessibleName(tr("Find a guest"));
    search->setClearButtonEnabled(true);
    search->addAction(iconFor(QStringLiteral("find")), QLineEdit::LeadingPosition);
}

void Window::createTabAreas()
{
    auto* left = new QWidget;
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->setSpacing(2);
    leftLayout->addWidget(search);
    leftLayout->addWidget(tree, 1);

    overviewText = makeWholeTextLabel({}, 6);
    overviewTable = new QTableWidget;
    overviewTable->setAccessibleName(tr("Guests"));
    setUpTable(overviewTable);
    auto* overview = new QWidget;
    auto* overviewLayout = new QVBoxLayout(overview);
    overviewLayout->setContentsMargins(0, 0, 0, 0);
    overviewLayout->addWidget(overviewText);
    overviewLayout->addWidget(overviewTable, 1);

    mainTabs = new QTabWidget;
    secondTabs = new QTabWidget;
    secondTabs->setAccessibleName(tr("Second tab area"));
    for (QTabWidget* area : { mainTabs, secondTabs }) {
        area->setTabsClosable(true);
        area->setMovable(true);
        area->setDocumentMode(true);
        area->tabBar()->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(area, &QTabWidget::tabCloseRequested, this, [this, area](int index) {
            // A widget that is not a Page, such as the overview, gives null here and is left
            // alone, as is a pinned page.
            auto* page = qobject_cast<Page*>(area->widget(index));
            if (page && !page->pinned)
                closePage(page);
        });
        // Clicking the tab that is already in front does not change the current one, so
        // currentChanged stays silent; this signal still makes the area the one that speaks.
        connect(area, &QTabWidget::tabBarClicked, this, [this, area](int) {
            m_lastTabArea = area;
            updateActions();
        });
    }
    m_lastTabArea = mainTabs;
    secondTabs->hide();

    mainTabs->addTab(overview, iconFor(QStringLiteral("connection")), tr("Overview"));
    backupPanel = new BackupPanel(*this, m_connectionList, m_core, {}, {}, this);
    mainTabs->addTab(backupPanel, iconFor(QStringLiteral("backups")), tr("Backups"));
    // Must run while these two are the only tabs, so that later pages keep their close buttons.
    // The style decides on which side the button sits, so both sides are cleared.
    for (int tab = 0; tab < mainTabs->count(); ++tab) {
        mainTabs->tabBar()->setTabButton(tab, QTabBar::LeftSide, nullptr);
        mainTabs->tabBar()->setTabButton(tab, QTabBar::RightSide, nullptr);
    }

    connect(mainTabs, &QTabWidget::currentChanged, this, [this](int) {
        m_lastTabArea = mainTabs;
        // From now on the page in front, and not the row in the tree, says what commands act on.
        selectionFromTree = false;
        if (mainTabs->currentWidget() == backupPanel)
            backupPanel->refreshIfNeeded();
        updateActions();
    });
    connect(secondTabs, &QTabWidget::currentChanged, this, [this](int) {
        // Removing the last page also changes the current tab. An empty area must not become the
        // one that speaks.
        if (secondTabs->count() == 0)
            return;
        m_lastTabArea = secondTabs;
        selectionFromTree = false;
        updateActions();
    });
    // The signal belongs to the application, which outlives the window, so the destructor
    // disconnects it explicitly.
    connect(qApp, &QApplication::focusChanged, this, &Window::onFocusChanged);

    m_tabSplitter = new QSplitter(Qt::Horizontal);
    m_tabSplitter->addWidget(mainTabs);
    m_tabSplitter->addWidget(secondTabs);
    m_tabSplitter->setChildrenCollapsible(false);
    // A page may need more room than the screen has (a large scale, a small screen): it
    // scrolls, rather than growing the window past the screen's edges.
    auto* pagesScroll = new QScrollArea;
    pagesScroll->setFrameShape(QFrame::NoFrame);
    pagesScroll->setWidgetResizable(true);
    pagesScroll->setWidget(m_tabSplitter);
    auto* central = new QSplitter(Qt::Horizontal);
    central->addWidget(left);
    central->addWidget(pagesScroll);
    // When the window grows, the pages take the extra width and the tree keeps its own.
    central->setStretchFactor(1, 1);
    central->setSizes({ 360, 900 });
    setCentralWidget(central);
    m_paneSplitter = central;
    // Qt sends this signal when the handle is dragged, not when setSizes is called, so the widths
    // set by the window itself do not count as the user's.
    connect(central, &QSplitter::splitterMoved, this, [this] { m_paneMoved = true; });
}

void Window::createDocks()
{
    tasksTable = new QTableWidget;
    tasksTable->setAccessibleName(tr("Recent tasks"));
    setUpTable(tasksTable);
    letTableGoLow(tasksTable);
    fillTable(tasksTable, taskHeaders(), {});
    tasksDock = new QDockWidget(tr("Recent Tasks"), this);
    // Qt saves and restores a dock by its object name, so changing it would lose the place in
    // layouts already saved.
    tasksDock->setObjectName(QStringLiteral("tasks"));
    tasksDock->setWidget(tasksTable);
    addDockWidget(Qt::BottomDockWidgetArea, tasksDock);

    alertsButton = new QToolButton;
    alertsButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    alertsButton->setAutoRaise(true);
    alertsButton->setToolTip(tr("Show the alerts"));
    alertsButton->hide();
    statusBar()->addPermanentWidget(alertsButton);
    createAlertsDock();
}

void Window::connectTree()
{
    // Pressing the row that is already current does not change it, so currentChanged alone would
    // leave a page speaking after a click in the tree.
    connect(tree, &GuestTree::rowPressed, this, [this] {
        selectionFromTree = true;
        updateActions();
    });
    connect(tree->selectionModel(), &QItemSelectionModel::currentChanged, this, &Window::onCurrentRowChanged);
    connect(tree->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { updateActions(); });
    connect(search, &QLineEdit::textChanged, this, [this] { fillTree(); });
    connect(tree, &QTreeView::activated, this, &Window::onTreeActivated);
    for (auto changed : { &QTreeView::expanded, &QTreeView::collapsed })
        connect(tree, changed, this, [this] { ++m_treeLooks; });
    // m_treeLooks counts whatever may change the width the rows need. fitTreePane compares it with
    // the count at its last measuring.
    connect(tree, &GuestTree::lookChanged, this, [this] { ++m_treeLooks; });
}

void Window::onCurrentRowChanged()
{
    // Set before the calls below, since they go through selection(), which would otherwise still
    // answer for the page in front.
    selectionFromTree = true;
    busiestShown = false;
    showOverview();
    updateActions();
    loadTasks();
}

void Window::onTreeActivated(const QModelIndex& index)
{
    const TreeRow* row = treeModel->rowAt(index.siblingAtColumn(0));
    if (!row)
        return;
    // The most specific kind is tested first: a storage row carries its node too, so testing the
    // node earlier would open the host instead.
    if (!row->guest.isEmpty()) {
        openGuest(row->connection, row->guest);
        return;
    }
    if (!row->storage.isEmpty()) {
        openStorage(row->connection, row->node, textOf(row->storage, "name"));
        return;
    }
    if (!row->node.isEmpty()) {
        openHost(row->connection, row->node);
        return;
    }
    // A connection row that is not signed in signs in.
    if (row->guest.isEmpty() && row->storage.isEmpty() && row->node.isEmpty() && !row->connection.isEmpty()
        && !row->parent->parent) {
        // Only a top-level row comes this far, and a connection already signed in is left as it
        // is.
        const Connection* record = connectionRecord(row->connection);
        if (record && !record->isSignedIn())
            connectTo(row->connection);
    }
}

void Window::onFocusChanged(QWidget*, QWidget* now)
{
    // Null means the focus left the program. What spoke last goes on speaking.
    if (!now)
        return;
    for (QTabWidget* area : { mainTabs, secondTabs }) {
        if (now == area || area->isAncestorOf(now)) {
            // The focus moves often within one area, so the actions are updated only when the area
            // or the speaker really changes.
            if (m_lastTabArea != area || selectionFromTree) {
                m_lastTabArea = area;
                selectionFromTree = false;
                updateActions();
            }
            break;
        }
    }
    if ((now == tree || tree->isAncestorOf(now)) && !selectionFromTree) {
        selectionFromTree = true;
        updateActions();
    }
}

void Window::placeWindow()
{
    QSettings settings;
    // A layout saved by a newer program, or a damaged one, leaves the usual layout.
    const QByteArray savedGeometry = settings.value(QStringLiteral("window/geometry")).toByteArray();
    const QByteArray savedState = settings.value(QStringLiteral("window/state")).toByteArray();
    // Qt refuses a geometry saved on a screen of another width, or at another scale; the
    // usual size is then shown, which fits this screen, and nothing was damaged.
    const bool geometryRead = savedGeometry.isEmpty() || geometryWhole(savedGeometry);
    // An unreadable geometry is never passed to Qt. Reading well and being restored are kept
    // apart, because a refusal by Qt is no damage and gives no message.
    const bool geometryRestored = !savedGeometry.isEmpty() && geometryRead && restoreGeometry(savedGeometry);
    // restoreState answers true for a layout cut short, leaving out what it did not read;
    // so the result is checked: every dock and toolbar of the window must have its place.
    const QByteArray built = saveState(0);
    bool stateRead = savedState.isEmpty() || (layoutWhole(savedState) && restoreState(savedState, 0));
    if (stateRead && !savedState.isEmpty()) {
        for (QDockWidget* dock : findChildren<QDockWidget*>(QString(), Qt::FindDirectChildrenOnly))
            stateRead = stateRead && dockWidgetArea(dock) != Qt::NoDockWidgetArea;
        for (const QToolBar* bar : findChildren<QToolBar*>(QString(), Qt::FindDirectChildrenOnly))
            stateRead = stateRead && toolBarArea(bar) != Qt::NoToolBarArea;
        // A failed attempt may have moved some docks already, so the layout taken beforehand is
        // put back as a whole.
        if (!stateRead)
            restoreState(built, 0);
    }
    if (!geometryRead || !stateRead)
        layoutProblem = tr("The saved window layout could not be read, so the usual layout is shown.");
    // The largest part seen on a single screen, not the sum over all of them. A screen the window
    // does not touch adds 0.
    qint64 visible = 0;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect part = screen->availableGeometry().intersected(geometry());
        visible = std::max(visible, qint64(part.width()) * part.height());
    }
    const qint64 own = qint64(width()) * height();
    const bool layoutRestored = !savedState.isEmpty() && stateRead;
    // At least a quarter of the window must be on one screen. For 1280 by 800 that is 256000 of
    // 1024000 pixels, such as a part of 640 by 400; with less, the window is placed afresh, as it
    // might be out of reach.
    if (geometryRestored && 4 * visible >= own) {
        // Saved on a larger screen, or at a smaller scale: no larger than this screen.
        const int restoredHeight = height();
        if (!isMaximized() && !isFullScreen())
            dialogs::fitToScreen(this);
        sizePanes();
        // The saved dock heights suit the saved window height, so they are fitted only if the
        // window had to become lower.
        if (layoutRestored)
            layOutWhenShown(this, savedState, height() < restoredHeight);
        return;
    }
    const QScreen* primary = QGuiApplication::primaryScreen();
    const QRect available = primary ? primary->availableGeometry() : QRect(0, 0, 1280, 800);
    // Room is left for a window manager's frame; a small screen gives the window nearly all of
    // its height, which its tree needs more than a margin.
    const int margin = available.height() < 600 ? 24 : 60;
    // At most 1280 by 800. A screen with 1280 by 800 available gives 1240 by 740, and one 560 high
    // gives a height of 536.
    resize(std::min(available.width() - 40, 1280), std::min(available.height() - margin, 800));
    // On a very small screen the parts are squeezed to that size.
    dialogs::fitToScreen(this);
    QRect frame = rect();
    frame.moveCenter(available.center());
    move(frame.topLeft());
    // Left to Qt, the bottom docks would take their tables' own height: most of the window
    // at a large scale or on a small screen. They get a fifth of it at most, and so does a
    // restored layout, which was saved for a window of another size.
    if (!layoutRestored)
        resizeDocks({ tasksDock }, { bottomDocksMost(this) }, Qt::Vertical);
    sizePanes();
    layOutWhenShown(this, layoutRestored ? savedState : QByteArray(), true);
}

// The tree's pane starts at 360 wide, or half of a narrower window, so the pages keep the
// other half.
void Window::sizePanes()
{
    // A window 1280 wide gives the tree 360 and one 600 wide gives it 300. The lower limit of 1
    // keeps the pages' share positive.
    const int treeWidth = std::min(360, width() / 2);
    m_paneSplitter->setSizes({ treeWidth, std::max(width() - treeWidth, 1) });
}

// Widens the tree's pane so that its rows are not cut short, up to half of the
// window, so the pages keep at least the other half; it never narrows it, and leaves it alone once the user has moved
// it.
void Window::fitTreePane()
{
    // A hidden window may not have its final sizes yet, so nothing is decided from them.
    if (!isVisible() || m_paneMoved)
        return;
    QList<int> sizes = m_paneSplitter->sizes();
    if (sizes.size() != 2)
        return;
    const QScrollBar* bar = tree->verticalScrollBar();
    // A few thousand rows are measured at most, and only after they changed, so a
    // large tree is not walked on every rebuild.
    if (m_measured.looks != m_treeLooks)
        m_measured = { m_treeLooks, tree->rowsWidth(0, 2000), tree->rowsWidth(1, 2000) };
    // The second column's header can be wider than its rows, so the larger of the two counts; the
    // frame and a visible scroll bar take room as well.
    const int wanted = m_measured.first + std::max(m_measured.second, tree->header()->sectionSize(1))
        + 2 * tree->frameWidth() + (bar->isVisible() ? bar->width() : 0);
    // With a window 1280 wide, a tree of 360 and 700 wanted, the limit is 640, so the pane grows
    // by 280. If the pages would be left with less than 300, nothing is changed at all, not even
    // in part.
    const int grow = std::min(wanted, width() / 2) - sizes[0];
    if (grow <= 0 || sizes[1] - grow < 300)
        return;
    sizes[0] += grow;
    sizes[1] -= grow;
    m_paneSplitter->setSizes(sizes);
}

void Window::say(const QString& text)
{
    // Kept because the status bar drops the text after 15 seconds.
    m_lastMessage = text;
    statusBar()->showMessage(text, k_messageTime);
}

// Connections (the rest is in window_connections.cpp)

bool Window::selectTreeItem(const QString& connection, const QString& guestId)
{
    // Changing the tab makes the pages speak, so it is done before the row is chosen: a new
    // current row then hands the word back to the tree.
    mainTabs->setCurrentIndex(0);
    m_lastTabArea = mainTabs;
    const TreeRow* chosen = nullptr;
    walkRows([&](const TreeRow& row) {
        // The first match wins. Rows that carry a group are skipped, so a guest is found in its
        // place under the connection.
        if (chosen || row.connection != connection || !row.group.isEmpty() || !row.storage.isEmpty())
            return;
        // Without a guest id the connection's own row is meant, which is the one directly below
        // the root.
        if (guestId.isEmpty()) {
            if (row.parent == &treeModel->root())
                chosen = &row;
            return;
        }
        if (textOf(row.guest.value(QLatin1String("guest")).toObject(), "id") == guestId)
            chosen = &row;
    });
    // Nothing was selected or cleared up to here, so a failed search leaves the selection alone,
    // though the first tab is in front by then.
    if (!chosen)
        return false;
    tree->selectionModel()->clearSelection();
    tree->selectionModel()->setCurrentIndex(
        treeModel->indexOf(chosen), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    return true;
}

// Refresh cycle and Recent Tasks

void Window::refreshTick()
{
    if (!isVisible() || isMinimized()) {
        ++m_hiddenTicks;
        // Hidden ticks 6, 12, 18 and so on go on to refresh; those between end here.
        if (m_hiddenTicks % k_hiddenTickStep != 0)
            return;
    }
    for (auto it = m_connectionList.records().cbegin(); it != m_connectionList.records().cend(); ++it) {
        if (it->isSignedIn())
            refresh(it.key());
    }
}

void Window::refresh(const QString& connection)
{
    m_connectionList.readInventory(connection);
    // The tasks table shows one connection only, so refreshing another one leaves it alone.
    if (connection == selection().connection)
        loadTasks();
}

void Window::refreshCurrent()
{
    // With no connection chosen, or one not signed in, there is no inventory to read, so the list
    // of connections is read again instead.
    const QString c = selection().connection;
    const Connection* record = connectionRecord(c);
    if (record && record->isSignedIn())
        refresh(c);
    else
        reloadConnections();
}

void Window::loadTasks()
{
    const QString c = selection().connection;
    const Connection* record = connectionRecord(c);
    if (!record || !record->isSignedIn()) {
        // The old rows belong to a connection that is no longer chosen or signed in, so the table
        // is emptied at once.
        fillTable(tasksTable, taskHeaders(), {});
        return;
    }
    m_core->ask(requests::tasks(c, 50), this, [this, c](const QJsonValue& ok, const QJsonObject& error) {
        // The user may have chosen another connection while the request ran, and its tasks must
        // not be overwritten by this late answer. After an error the rows already shown stay.
        if (selection().connection != c || !error.isEmpty())
            return;
        QList<QStringList> rows;
        for (const auto& element : ok.toArray()) {
            const QJsonObject task = element.toObject();
            rows.append({ formatTime(task.value(QLatin1String("started"))), textOf(task, "node"), textOf(task, "kind"),
                textOf(task, "target"), textOf(task, "user"),
                taskResult(task.value(QLatin1String("state")).toObject()) });
        }
        fillTable(tasksTable, taskHeaders(), rows);
    });
}

// Selection and targets

Window::Selection Window::selection() const
{
    Selection chosen;
    const TreeRow* row = treeModel->rowAt(tree->selectionModel()->currentIndex());
    if (!row)
        return chosen;
    chosen.connection = row->connection;
    chosen.node = row->node;
    chosen.guest = row->guest;
    chosen.storage = row->storage;
    chosen.group = row->group;
    // A guest page in front overrides the row: connection, guest and node come from the page, and
    // storage and group are cleared, so that nothing of the tree's row mixes with the page's
    // guest.
    if (const GuestTab* page = guestPageSpeaking()) {
        chosen.connection = page->connection;
        chosen.guest = page->entry;
        chosen.node = textOf(page->entry.value(QLatin1String("guest")).toObject(), "node");
        chosen.storage = {};
        chosen.group.clear();
    }
    return chosen;
}

// The guest page in front while the tab areas, not the tree, speak for the user.
const GuestTab* Window::guestPageSpeaking() const
{
    return selectionFromTree ? nullptr : qobject_cast<const GuestTab*>(currentPage());
}

QList<Window::Target> Window::selectedTargets() const
{
    if (const GuestTab* page = guestPageSpeaking())
        return { { page->connection, page->entry } };
    QList<Target> targets;
    // One guest can have several rows, for instance under a group and under its host. The key
    // keeps it from being acted on twice.
    QSet<QString> seen;
    const auto add = [&](const TreeRow& row) {
        if (row.guest.isEmpty())
            return;
        const QString key = memberKey(row.connection, row.guest);
        if (seen.contains(key))
            return;
        seen.insert(key);
        targets.append({ row.connection, row.guest });
    };
    const QItemSelectionModel* selected = tree->selectionModel();
    QSet<const TreeRow*> chosen;
    for (const QModelIndex& index : selected->selectedRows(0))
        chosen.insert(treeModel->rowAt(index));
    // The tree is walked instead of the selection, so the targets come in the order the user sees
    // and not in the order they were clicked.
    if (!chosen.isEmpty()) {
        walkRows([&](const TreeRow& row) {
            if (chosen.contains(&row))
                add(row);
        });
    }
    // With no guest among the selected rows, the current row is tried; if it is no guest either,
    // the list stays empty.
    if (targets.isEmpty()) {
        if (const TreeRow* current = treeModel->rowAt(selected->currentIndex()))
            add(*current);
    }
    return targets;
}

Page* Window::currentPage() const
{
    // An area that is gone or has no tabs gives way to the main one. The result is null when the
    // tab in front is not a Page, such as the overview.
    QTabWidget* area = m_lastTabArea && m_lastTabArea->count() > 0 ? m_lastTabArea.data() : mainTabs;
    return qobject_cast<Page*>(area->currentWidget());
}

QTabWidget* Window::tabAreaOf(Page* page) const
{
    if (mainTabs->indexOf(page) >= 0)
        return mainTabs;
    if (secondTabs->indexOf(page) >= 0)
        return secondTabs;
    // Null tells the callers that the page is in no tab, as when it floats in its own window.
    return nullptr;
}

// Changes

QString Window::powerVerb(const QString& word)
{
    if (word == QLatin1String("start"))
        return tr("Start");
    if (word == QLatin1String("shutdown"))
        return tr("Shut down");
    if (word == QLatin1String("stop"))
        return tr("Stop");
    if (word == QLatin1String("reboot"))
        return tr("Reboot");
    if (word == QLatin1String("suspend"))
        return tr("Pause");
    if (word == QLatin1String("resume"))
        return tr("Resume");
    // An unknown word gives an empty text.
    return {};
}

void Window::power(const QString& connection, const QJsonObject& guest, const QString& word)
{
    const QString title = tr("%1 %2").arg(powerVerb(word), guestLabel(guest));
    applyChange(connection,
        { { QStringLiteral("guest"), guest.value(QLatin1String("guest")) },
            { QStringLiteral("change"), QStringLiteral("power") }, { QStringLiteral("action"), word } },
        title);
}

void Window::triggerPower(const QString& word)
{
    // Several targets go through one shared question instead of a change for each; a single one
    // takes the direct way below.
    if (selectedTargets().size() > 1) {
        askPowerSeveral(word);
        return;
    }
    const Selection chosen = selection();
    if (!chosen.guest.isEmpty())
        power(chosen.connection, chosen.guest, word);
}

void Window::applyChange(
    const QString& connection, QJsonObject request, const QString& label, std::function<void(bool)> done)
{
    request = requests::apply(connection, request);
    say(tr("%1\u2026").arg(label));
    m_core->ask(request, this,
        [this, connection, request, label, done = std::move(done)](const QJsonValue& ok, const QJsonObject& error) {
            if (textOf(error, "kind") == QLatin1String("needs_confirmation")) {
                // The core can answer that it wants a confirmation first. On yes, this function is
                // called again and done goes along, so it is called when that second request ends
                // and not here.
                if (confirmer(textOf(error, "text"))) {
                    QJsonObject confirmed = request;
                    confirmed.insert(QStringLiteral("confirmed"), true);
                    applyChange(connection, confirmed, label, done);
                    return;
                }
                say(tr("%1: not done. Nothing was changed.").arg(label));
                if (done)
                    done(false);
                return;
            }
            if (!error.isEmpty()) {
                // After an error the tasks are read again, because the attempt may have left one
                // there.
                say(tr("%1 did not happen: %2").arg(label, textOf(error, "text")));
                if (done)
                    done(false);
                loadTasks();
                return;
            }
            const QJsonObject result = ok.toObject();
            const QJsonObject outcome
                = result.value(QLatin1String("task")).toObject().value(QLatin1String("state")).toObject();
            // Three results are told apart: ok, failed, and anything else, including a task still
            // running, which is reported as giving no result. Only ok passes true to done.
            const TaskState state = taskStateOf(outcome);
            const bool succeeded = state == TaskState::ok;
            if (succeeded)
                say(tr("%1: done.").arg(label));
            else if (state == TaskState::failed)
                say(tr("%1 failed: %2").arg(label, textOf(outcome, "detail")));
            else
                say(tr("%1: the server gave no result. Check the guest before trying again.").arg(label));
            // The guest record in the answer is shown at once; the refresh that follows reads the
            // whole inventory and arrives later.
            showGuestRecord(connection, result.value(QLatin1String("guest")).toObject());
            refresh(connection);
            if (done)
                done(succeeded);
        });
}

// Pages and tab areas

QList<Page*> Window::pages() const
{
    // The result is a list of its own, main tabs first, then second, then floating, so callers may
    // close pages while they walk it.
    QList<Page*> found;
    for (const QTabWidget* area : { mainTabs, secondTabs }) {
        for (int tab = 0; tab < area->count(); ++tab) {
            if (auto* page = qobject_cast<Page*>(area->widget(tab)))
                found.append(page);
        }
    }
    for (const Floating* floating : floatings) {
        // closePage takes the page out of its window before that window is deleted, so a floating
        // window can be without one.
        if (floating->page)
            found.append(floating->page);
    }
    return found;
}

Page* Window::findPage(const QString& key) const
{
    for (Page* page : pages()) {
        if (page->key() == key)
            return page;
    }
    return nullptr;
}

void Window::syncSecondArea()
{
    secondTabs->setVisible(secondTabs->count() > 0);
}

void Window::addPage(Page* page, bool beside)
{
    // A page comes through here again each time it moves between areas. The property marks it as
    // connected, so one change of title does not run decorateTab several times.
    if (!page->property("swKnown").toBool()) {
        page->setProperty("swKnown", true);
        connect(page, &Page::titleChanged, this, [this, page] { decorateTab(page); });
    }
    QTabWidget* target = beside ? secondTabs : mainTabs;
    const int tab = target->addTab(page, page->icon(), page->title());
    target->setCurrentIndex(tab);
    // addTab sets only the plain icon and title; this adds the pin, the tooltip and the hidden
    // close button again after a move.
    decorateTab(page);
    syncSecondArea();
    m_lastTabArea = target;
    updateActions();
}

void Window::decorateTab(Page* page)
{
    QTabWidget* area = tabAreaOf(page);
    // Not in a tab, so its title belongs to the floating window that holds it.
    if (!area) {
        for (Floating* floating : floatings) {
            if (floating->page == page)
                floating->updateTitle();
        }
        return;
    }
    const int tab = area->indexOf(page);
    area->setTabText(tab, page->title());
    if (page->pinned) {
        // Drawn at 32 by 32 pixels and given a ratio of 2 below, so it takes 16 by 16 on the tab
        // and stays sharp on a dense screen. The pin starts at 14 and is 18 wide, so it ends
        // exactly at the right edge, 32.
        QPixmap badged(32, 32);
        badged.fill(Qt::transparent);
        QPainter painter(&badged);
        painter.drawPixmap(QRect(0, 0, 32, 32), page->icon().pixmap(32, 32));
        painter.drawPixmap(QRect(14, 0, 18, 18), iconFor(QStringLiteral("pin")).pixmap(32, 32));
        // Painting must end before the pixmap is changed further and copied into the icon.
        painter.end();
        badged.setDevicePixelRatio(2);
        area->setTabIcon(tab, QIcon(badged));
        area->setTabToolTip(tab, tr("%1 (pinned: it stays open until unpinned)").arg(page->title()));
    } else {
        area->setTabIcon(tab, page->icon());
        area->setTabToolTip(tab, page->title());
    }
    // The close button may sit on either side, depending on the style. It is hidden, not removed,
    // so unpinning can bring it back.
    for (const QTabBar::ButtonPosition side : { QTabBar::LeftSide, QTabBar::RightSide }) {
        if (QWidget* button = area->tabBar()->tabButton(tab, side))
            button->setVisible(!page->pinned);
    }
}

void Window::showPage(Page* page)
{
    QTabWidget* area = tabAreaOf(page);
    if (!area) {
        for (Floating* floating : floatings) {
            if (floating->page == page) {
                floating->showNormal();
                floating->raise();
                floating->activateWindow();
            }
        }
        return;
    }
    area->setCurrentWidget(page);
    // If the page was already in front, no signal tells of a change, so the area is noted here.
    m_lastTabArea = area;
    updateActions();
}

void Window::closePage(Page* page)
{
    if (QTabWidget* area = tabAreaOf(page))
        area->removeTab(area->indexOf(page));
    // Walks a copy, because the loop takes entries out of the list itself.
    for (Floating* floating : QList<Floating*>(floatings)) {
        if (floating->page != page)
            continue;
        floatings.removeOne(floating);
        // A floating window takes its page with it when it goes, so it must let go of the page
        // first; the page is deleted separately below.
        floating->page = nullptr;
        floating->deleteLater();
    }
    page->setParent(nullptr);
    // Deleted later, because the call may come from a signal of the page itself, which must still
    // be able to return.
    page->deleteLater();
    syncSecondArea();
    if (secondTabs->count() == 0)
        m_lastTabArea = mainTabs;
    updateActions();
}

void Window::moveBeside(Page* page, bool beside)
{
    // A floating page is first put back among the tabs, so that the rest has to deal only with
    // moves between the two areas.
    if (!tabAreaOf(page))
        putBack(page);
    QTabWidget* area = tabAreaOf(page);
    if (beside) {
        if (area != secondTabs) {
            if (area)
                area->removeTab(area->indexOf(page));
            // removeTab does not delete the page, so the same object, with all it shows, goes into
            // the other area.
            addPage(page, true);
        }
        const QList<int> sizes = m_tabSplitter->sizes();
        // An area that was hidden or dragged nearly shut has less than 50; both then get half,
        // such as 450 each of 900. A wider split set by the user is kept.
        if (sizes.size() < 2 || sizes[1] < 50) {
            const int half = m_tabSplitter->width() / 2;
            m_tabSplitter->setSizes({ half, half });
        }
        return;
    }
    if (area != mainTabs) {
        if (area)
            area->removeTab(area->indexOf(page));
        // addPage also hides the second area when this was its last page.
        addPage(page, false);
    }
}

void Window::closeOtherTabs()
{
    Page* keep = currentPage();
    for (Page* page : pages()) {
        // Floating pages are among these too, so they close as well unless they are pinned.
        if (page != keep && !page->pinned)
            closePage(page);
    }
}

} // namespace stallwick::gui
