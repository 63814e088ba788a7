// The main window's actions, menus and their availability.

#include "gui/formats.hpp"
#include "gui/guest_checks.hpp"
#include "gui/guest_page.hpp"
#include "gui/guest_text.hpp"
#include "gui/page.hpp"
#include "gui/saved_settings.hpp"
#include "gui/theme.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QDockWidget>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSettings>
#include <QTabWidget>
#include <QToolBar>

namespace stallwick::gui {

namespace {

QString lockOf(const QJsonObject& guest)
{
    return guest.value(QLatin1String("lock")).toString();
}

bool isTemplate(const QJsonObject& guest)
{
    return guest.value(QLatin1String("is_template")).toBool();
}

} // namespace

QString powerProblem(
    const ConnectionList& connections, const QString& connection, const QJsonObject& guest, const QString& word)
{
    QString support = connections.supportText(connection, QStringLiteral("power"));
    if (!support.isEmpty())
        return support;
    if (isTemplate(guest))
        return Window::tr("A template cannot be run.");
    if (!lockOf(guest).isEmpty())
        return Window::tr("The server has this guest locked (%1).").arg(lockOf(guest));
    const PowerState state = powerStateOf(guest);
    const bool paused = isPausedOrSuspended(state);
    if (word == QLatin1String("start"))
        return state == PowerState::stopped ? QString() : Window::tr("It is not stopped.");
    if (word == QLatin1String("resume"))
        return paused ? QString() : Window::tr("It is not paused.");
    if (word == QLatin1String("stop") && paused)
        return {};
    return state == PowerState::running ? QString() : Window::tr("It is not running.");
}

QString snapshotProblem(const ConnectionList& connections, const QString& connection, const QJsonObject& guest)
{
    QString support = connections.supportText(connection, QStringLiteral("snapshots"));
    if (!support.isEmpty())
        return support;
    return isTemplate(guest) ? Window::tr("it is a template") : QString();
}

QString deleteProblem(const ConnectionList& connections, const QString& connection, const QJsonObject& guest)
{
    QString support = connections.supportText(connection, QStringLiteral("create"));
    if (!support.isEmpty())
        return support;
    return powerStateOf(guest) == PowerState::stopped ? QString() : Window::tr("it is not stopped");
}

QStringList Window::copyTargets(const QString& source) const
{
    const Provider sourceProvider = providerOf(m_connectionList, source);
    QStringList names;
    for (auto it = m_connectionList.records().cbegin(); it != m_connectionList.records().cend(); ++it) {
        const Provider provider = it->provider;
        if (it.key() == source || !it->isSignedIn() || it->readOnly || provider == Provider::backupServer)
            continue;
        if (provider != sourceProvider || provider == Provider::mock)
            names.append(it.key());
    }
    return names;
}

void Window::createActions()
{
    addConnectionAction = makeAction(this, QStringLiteral("add"), tr("&Add Connection\u2026"),
        tr("Save a new connection to a server"), QKeySequence::New);
    removeConnectionAction = makeAction(this, QStringLiteral("remove"), tr("Re&move Connection\u2026"),
        tr("Forget this connection and its stored password"));
    connectAction = makeAction(this, QStringLiteral("connect"), tr("&Connect"), tr("Sign in to this server"));
    disconnectAction = makeAction(this, QStringLiteral("disconnect"), tr("&Disconnect"), tr("Sign out of this server"));
    refreshAction = makeAction(this, QStringLiteral("refresh"), tr("&Refresh"),
        tr("Read everything from the server again"), QKeySequence::Refresh);
    allowChangesAction = makeAction(
        this, QStringLiteral("locked"), tr("Allow C&hanges"), tr("Let Stallwick change things on this connection"));
    allowChangesAction->setCheckable(true);
    openAction = makeAction(this, QStringLiteral("info"), tr("&Open in a Tab"),
        tr("Show this guest's details in its own tab"), QKeySequence(Qt::Key_Return));
    startAction = makeAction(this, QStringLiteral("start"), tr("&Start"), tr("Start this guest"));
    shutdownAction
        = makeAction(this, QStringLiteral("shutdown"), tr("Shut &Down"), tr("Ask this guest to shut down cleanly"));
    stopAction = makeAction(this, QStringLiteral("stop"), tr("S&top (Force)\u2026"),
        tr("Switch this guest off without asking it; unsaved work is lost"));
    rebootAction = makeAction(this, QStringLiteral("reboot"), tr("Re&boot"), tr("Ask this guest to restart"));
    pauseAction = makeAction(this, QStringLiteral("pause"), tr("&Pause"), tr("Freeze this guest in memory"));
    resumeAction = makeAction(this, QStringLiteral("start"), tr("R&esume"), tr("Let a paused guest carry on"));
    snapshotAction = makeAction(
        this, QStringLiteral("snapshot"), tr("Take S&napshot\u2026"), tr("Remember this guest as it is now"));
    consoleAction
        = makeAction(this, QStringLiteral("console"), tr("&Console"), tr("Show this guest's screen and type into it"));
    backupAction = makeAction(this, QStringLiteral("backup"), tr("&Back Up Now\u2026"), tr("Back this guest up now"));
    newGuestAction = makeAction(
        this, QStringLiteral("new-guest"), tr("&New Guest\u2026"), tr("Make a new virtual machine or container"));
    settingsAction = makeAction(this, QStringLiteral("edit"), tr("Change Se&ttings\u2026"),
        tr("Change this guest's name, CPUs, memory and description"));
    cloneAction = makeAction(this, QStringLiteral("clone"), tr("C&lone\u2026"), tr("Make a full copy of this guest"));
    copyAction = makeAction(this, QStringLiteral("clone"), tr("Copy to Another Co&nnection\u2026"),
        tr("Make this guest again on another connection; this one stays as it is"));
    templateAction = makeAction(this, QStringLiteral("template"), tr("Turn into Te&mplate\u2026"),
        tr("Make this guest a template to clone from; it can then no longer be started"));
    deleteAction = makeAction(
        this, QStringLiteral("delete"), tr("De&lete Guest\u2026"), tr("Remove this guest and its disks for good"));
    reportAction = makeAction(this, QStringLiteral("report"), tr("Re&port\u2026"),
        tr("Write out what this connection holds: inventory, backups, snapshots, alerts"));
    pinAction = makeAction(
        this, QStringLiteral("pin"), tr("&Pin This Tab"), tr("Keep this tab open: a pinned tab has no close button"));
    pinAction->setCheckable(true);
    besideAction = makeAction(this, QStringLiteral("split"), tr("Show &Beside the Others"),
        tr("Move this tab to a second tab area, to see two pages at once"));
    detachAction = makeAction(this, QStringLiteral("detach"), tr("Open in a &Window of Its Own"),
        tr("Move this tab into its own window, for another screen"));
    closeTabAction
        = makeAction(this, QStringLiteral("close"), tr("&Close Tab"), tr("Close this tab"), QKeySequence::Close);
    closeOthersAction = makeAction(this, QStringLiteral("close"), tr("Close &Other Tabs"),
        tr("Close every tab that is not pinned, except this one"));
    favouriteAction = makeAction(this, QStringLiteral("favourite"), tr("&Favourite"),
        tr("Show this guest under Favourites at the top of the tree"));
    favouriteAction->setCheckable(true);
    findAction = makeAction(this, QStringLiteral("find"), tr("&Find a Guest"),
        tr("Type part of a name, number, state or tag to narrow the tree"), QKeySequence::Find);
    busiestAction = makeAction(this, QStringLiteral("metrics"), tr("&Busiest Guests"),
        tr("List the guests of every connection that is signed in on the Overview, the busiest first"),
        QKeySequence(Qt::CTRL | Qt::Key_B));

    notifyAction = new QAction(iconFor(QStringLiteral("alert")), tr("&Notify Me of Alerts"), this);
    notifyAction->setCheckable(true);
    notifyAction->setToolTip(tr("Show a desktop notification when an alert is raised or gets worse"));
    notifyAction->setStatusTip(notifyAction->toolTip());
    notifyAction->setChecked(QSettings().value(QStringLiteral("alerts/notify"), true).toBool());
    connect(notifyAction, &QAction::toggled, this,
        [](bool on) { SavedSettings().setValue(QStringLiteral("alerts/notify"), on); });

    // Return opens the selection only while the tree has the focus.
    openAction->setShortcutContext(Qt::WidgetShortcut);
    tree->addAction(openAction);
    connect(openAction, &QAction::triggered, this, &Window::openSelected);
    connect(consoleAction, &QAction::triggered, this, &Window::openConsoleSelected);

    connect(addConnectionAction, &QAction::triggered, this, &Window::addConnection);
    connect(removeConnectionAction, &QAction::triggered, this, &Window::removeConnection);
    connect(connectAction, &QAction::triggered, this, [this] { connectTo(selection().connection); });
    connect(disconnectAction, &QAction::triggered, this, [this] { disconnectFrom(selection().connection); });
    connect(refreshAction, &QAction::triggered, this, &Window::refreshCurrent);
    connect(settingsAction, &QAction::triggered, this, &Window::changeSettingsSelected);
    connect(allowChangesAction, &QAction::triggered, this, &Window::toggleReadOnly);
    const std::pair<QAction*, const char*> powers[] = { { startAction, "start" }, { shutdownAction, "shutdown" },
        { stopAction, "stop" }, { rebootAction, "reboot" }, { pauseAction, "suspend" }, { resumeAction, "resume" } };
    for (const auto& [action, word] : powers) {
        const QString power = QLatin1String(word);
        connect(action, &QAction::triggered, this, [this, power] { triggerPower(power); });
    }
    connect(pinAction, &QAction::triggered, this, [this](bool checked) {
        if (Page* page = currentPage()) {
            page->pinned = checked;
            decorateTab(page);
        }
        updateActions();
    });
    connect(besideAction, &QAction::triggered, this, [this] {
        if (Page* page = currentPage())
            moveBeside(page, tabAreaOf(page) != secondTabs);
    });
    connect(closeTabAction, &QAction::triggered, this, [this] {
        Page* page = currentPage();
        if (page && !page->pinned)
            closePage(page);
    });
    connect(closeOthersAction, &QAction::triggered, this, &Window::closeOtherTabs);
    connect(newGuestAction, &QAction::triggered, this, &Window::newGuest);
    connect(cloneAction, &QAction::triggered, this, &Window::cloneSelected);
    connect(templateAction, &QAction::triggered, this, &Window::makeTemplateSelected);
    connect(deleteAction, &QAction::triggered, this, &Window::deleteSelected);
    connect(backupAction, &QAction::triggered, this, &Window::backUpNow);
    connect(copyAction, &QAction::triggered, this, &Window::copyToAnotherConnection);
    connect(findAction, &QAction::triggered, this, [this] {
        search->setFocus(Qt::OtherFocusReason);
        search->selectAll();
    });

    quitAction = new QAction(tr("&Quit"), this);
    quitAction->setShortcut(QKeySequence::Quit);
    connect(quitAction, &QAction::triggered, this, &QWidget::close);
    toolbarButtonsAction = new QAction(tr("&Toolbar Buttons\u2026"), this);
    aboutAction = new QAction(tr("&About Stallwick"), this);
    connect(aboutAction, &QAction::triggered, this, &Window::about);

    quietMenu = new QMenu(tr("&Quiet Time"), this);
    quietMenu->setIcon(iconFor(QStringLiteral("pause")));
    quietMenu->setToolTipsVisible(true);
    createAlertActions();
    groupMenu = new QMenu(tr("Put in &Group"), this);
    groupMenu->setIcon(iconFor(QStringLiteral("group")));
    groupMenu->setToolTipsVisible(true);

    mainToolbar = addToolBar(tr("Main"));
    mainToolbar->setObjectName(QStringLiteral("main"));
    mainToolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    mainToolbar->setIconSize(QSize(16, 16));
    snapshotAction->setIconText(tr("Snapshot"));
    stopAction->setIconText(tr("Stop"));
    // Qt 6.4 keeps the ellipsis character in an action's icon text.
    for (const ToolbarButton& button : toolbarButtons())
        button.action->setIconText(button.action->iconText().remove(QChar(0x2026)));
    fillToolbar(QSettings().value(QStringLiteral("toolbar/buttons")).toStringList());
    connect(toolbarButtonsAction, &QAction::triggered, this, &Window::chooseToolbarButtons);
    connect(detachAction, &QAction::triggered, this, [this] {
        if (Page* page = currentPage())
            detachPage(page);
    });
}

void Window::createMenus()
{
    QMenu* file = menuBar()->addMenu(tr("&File"));
    file->addAction(addConnectionAction);
    file->addAction(removeConnectionAction);
    file->addSeparator();
    file->addAction(connectAction);
    file->addAction(disconnectAction);
    file->addAction(allowChangesAction);
    file->addSeparator();
    file->addAction(reportAction);
    file->addMenu(quietMenu);
    file->addSeparator();
    file->addAction(quitAction);

    QMenu* view = menuBar()->addMenu(tr("&View"));
    view->setObjectName(QStringLiteral("view"));
    view->addAction(refreshAction);
    view->addAction(findAction);
    view->addAction(busiestAction);
    workspacesMenu = view->addMenu(tr("&Workspaces"));
    workspacesMenu->setToolTipsVisible(true);
    connect(workspacesMenu, &QMenu::aboutToShow, this, &Window::fillWorkspacesMenu);
    view->addAction(toolbarButtonsAction);
    view->addSeparator();
    view->addAction(pinAction);
    view->addAction(besideAction);
    view->addAction(detachAction);
    view->addAction(closeTabAction);
    view->addAction(closeOthersAction);
    view->addSeparator();
    QMenu* theme = view->addMenu(iconFor(QStringLiteral("theme")), tr("&Theme"));
    fillThemeMenu(theme);
    view->addAction(tasksDock->toggleViewAction());
    view->addAction(alertsDock->toggleViewAction());
    view->addAction(notifyAction);

    QMenu* guest = menuBar()->addMenu(tr("&Guest"));
    guest->addAction(newGuestAction);
    guest->addSeparator();
    guest->addAction(openAction);
    guest->addAction(consoleAction);
    guest->addSeparator();
    guest->addActions({ startAction, shutdownAction, rebootAction, pauseAction, resumeAction, stopAction });
    guest->addSeparator();
    guest->addAction(snapshotAction);
    guest->addAction(backupAction);
    guest->addSeparator();
    guest->addActions({ settingsAction, cloneAction, copyAction, templateAction, deleteAction });
    guest->addSeparator();
    guest->addAction(favouriteAction);
    guest->addMenu(groupMenu);

    QMenu* help = menuBar()->addMenu(tr("&Help"));
    help->addAction(aboutAction);
}

void Window::fillThemeMenu(QMenu* menu)
{
    Theme* theme = Theme::instance();
    auto* themes = new QActionGroup(menu);
    themes->setExclusive(true);
    for (const QString& id : theme->ids()) {
        QAction* entry = menu->addAction(theme->document(id).value(QLatin1String("name")).toString());
        entry->setCheckable(true);
        entry->setChecked(id == theme->currentId());
        entry->setData(id);
        themes->addAction(entry);
        connect(entry, &QAction::triggered, this, [id] { Theme::instance()->select(id, Theme::instance()->mode()); });
    }
    menu->addSeparator();
    auto* modes = new QActionGroup(menu);
    modes->setExclusive(true);
    const QString names[] = { tr("Follow the &System"), tr("&Light"), tr("&Dark") };
    for (int mode = 0; mode < 3; ++mode) {
        QAction* entry = menu->addAction(names[mode]);
        entry->setCheckable(true);
        entry->setChecked(mode == theme->mode());
        entry->setData(mode);
        modes->addAction(entry);
        connect(entry, &QAction::triggered, this,
            [mode] { Theme::instance()->select(Theme::instance()->currentId(), mode); });
    }
}

void Window::about()
{
    QMessageBox::about(this, tr("About Stallwick"),
        tr("<h3>Stallwick %1</h3><p>The virtual machine manager.</p>"
           "<p>Copyright the Stallwick developers. Free software under the terms of its licence.</p>"
           "<p>Icons drawn for Stallwick.</p>")
            .arg(QCoreApplication::applicationVersion()));
}

void Window::setGuestRunState(QAction* action, const Selection& chosen, const QString& capability, bool stateAllows,
    const QString& stateReason, const QString& tip)
{
    QString reason;
    if (chosen.guest.isEmpty())
        reason = tr("Select a guest first.");
    else if (const QString support = m_connectionList.supportText(chosen.connection, capability); !support.isEmpty())
        reason = support;
    else if (isTemplate(chosen.guest))
        reason = tr("A template cannot be run.");
    else if (!lockOf(chosen.guest).isEmpty())
        reason = tr("The server has this guest locked (%1).").arg(lockOf(chosen.guest));
    else if (!stateAllows)
        reason = stateReason;
    setActionState(action, reason, tip);
}

void Window::setGuestChangeState(
    QAction* action, const Selection& chosen, const QString& capability, const QString& extraReason, const QString& tip)
{
    QString reason;
    if (chosen.guest.isEmpty())
        reason = tr("Select a guest first.");
    else if (const QString support = m_connectionList.supportText(chosen.connection, capability); !support.isEmpty())
        reason = support;
    else if (!lockOf(chosen.guest).isEmpty())
        reason = tr("The server has this guest locked (%1).").arg(lockOf(chosen.guest));
    else
        reason = extraReason;
    setActionState(action, reason, tip);
}

Window::ActionsSource Window::actionsSource() const
{
    Page* page = currentPage();
    return { m_connectionList.records(), selection(), selectedTargets(), page, page && page->pinned,
        page && tabAreaOf(page) == secondTabs, favourites, copying };
}

void Window::updateActions()
{
    if (!startAction)
        return;
    const ActionsSource source = actionsSource();
    m_actionsShown = source;
    const Selection& chosen = source.chosen;
    const Connection* record = connectionRecord(chosen.connection);
    const bool connected = record && record->isSignedIn();

    removeConnectionAction->setEnabled(record);
    connectAction->setEnabled(record && record->signIn == SignIn::out);
    disconnectAction->setEnabled(connected);
    allowChangesAction->setEnabled(record);
    allowChangesAction->setChecked(record && !record->readOnly);
    allowChangesAction->setIcon(
        iconFor(allowChangesAction->isChecked() ? QStringLiteral("unlocked") : QStringLiteral("locked")));

    const PowerState state = powerStateOf(chosen.guest);
    const bool running = state == PowerState::running;
    const bool stopped = state == PowerState::stopped;
    const bool paused = isPausedOrSuspended(state);
    setGuestRunState(
        startAction, chosen, QStringLiteral("power"), stopped, tr("It is not stopped."), tr("Start this guest"));
    setGuestRunState(shutdownAction, chosen, QStringLiteral("power"), running, tr("It is not running."),
        tr("Ask this guest to shut down cleanly"));
    setGuestRunState(rebootAction, chosen, QStringLiteral("power"), running, tr("It is not running."),
        tr("Ask this guest to restart"));
    setGuestRunState(stopAction, chosen, QStringLiteral("power"), running || paused, tr("It is not running."),
        tr("Switch this guest off without asking it; unsaved work is lost"));
    setGuestRunState(pauseAction, chosen, QStringLiteral("power"), running, tr("It is not running."),
        tr("Freeze this guest in memory"));
    setGuestRunState(resumeAction, chosen, QStringLiteral("power"), paused, tr("It is not paused."),
        tr("Let a paused guest carry on"));

    // Tab actions.
    Page* page = currentPage();
    const QString noPage = page ? QString() : tr("Open a guest, host or storage in a tab first.");
    pinAction->setChecked(page && page->pinned);
    setActionState(pinAction, noPage, tr("Keep this tab open: a pinned tab has no close button"));
    if (page && tabAreaOf(page) == secondTabs) {
        besideAction->setText(tr("Put &Back with the Others"));
        setActionState(besideAction, noPage, tr("Move this tab back to the first tab area"));
    } else {
        besideAction->setText(tr("Show &Beside the Others"));
        setActionState(besideAction, noPage, tr("Move this tab to a second tab area, to see two pages at once"));
    }
    setActionState(closeTabAction, page && page->pinned ? tr("This tab is pinned. Unpin it first.") : noPage,
        tr("Close this tab"));
    setActionState(closeOthersAction, noPage, tr("Close every tab that is not pinned, except this one"));
    setActionState(detachAction, noPage, tr("Move this tab into its own window, for another screen"));

    const QList<Target>& targets = source.targets;
    updateGroupActions(targets);
    updateTargetActions(targets);
    updateGuestChangeActions(chosen, targets);
    updateBackupActions(chosen, targets);

    setActionState(addConnectionAction, {}, tr("Save a new connection to a server"));
    updateOpenActions(chosen, targets);
    updateBulkActions(chosen, targets);
    updateAlertActions(record);
}

void Window::updateTargetActions(const QList<Target>& targets)
{
    const auto n = targets.size();
    if (n <= 1)
        return;
    const std::pair<QAction*, const char*> powers[] = { { startAction, "start" }, { shutdownAction, "shutdown" },
        { rebootAction, "reboot" }, { stopAction, "stop" }, { pauseAction, "suspend" }, { resumeAction, "resume" } };
    for (const auto& [action, word] : powers) {
        int k = 0;
        for (const Target& target : targets) {
            if (powerProblem(m_connectionList, target.connection, target.guest, QLatin1String(word)).isEmpty())
                ++k;
        }
        const QString tip = tr("%1 the selected guests that can take it (%2 of %3); they are listed first")
                                .arg(powerVerb(QLatin1String(word)))
                                .arg(k)
                                .arg(n);
        const QString reason = k == 0 ? tr("None of the %1 selected guests can take this now.").arg(n) : QString();
        setActionState(action, reason, tip);
    }
}

} // namespace stallwick::gui
