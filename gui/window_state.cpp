// What the main window keeps between runs: its layout, the signed-in connections,
// the folded rows and the open pages; named sets of pages (workspaces); pages in
// windows of their own.

#include "gui/dialog_kit.hpp"
#include "gui/floating.hpp"
#include "gui/formats.hpp"
#include "gui/page.hpp"
#include "gui/tree_model.hpp"
#include "gui/window.hpp"

#include "gui/guest_page.hpp"
#include "gui/host_page.hpp"
#include "gui/saved_settings.hpp"
#include "gui/storage_page.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QInputDialog>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QSettings>
#include <QTabWidget>

namespace stallwick::gui {

namespace {

// A missing, null or non-boolean value counts as false, so an entry without the key is simply not
// beside or not pinned.
bool flagOf(const QJsonObject& entry, const char* key)
{
    const QJsonValue value = entry.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

// The guest, host or storage page of one inventory record, made by the page classes.
Page* openOwnPage(Window* window, const QString& what, const QString& connection, const QJsonObject& object)
{
    if (what == QLatin1String("guest"))
        return window->openGuest(connection, object);
    if (what == QLatin1String("host"))
        return window->openHost(connection, textOf(object, "name"));
    if (what == QLatin1String("storage"))
        return window->openStorage(connection, textOf(object, "node"), textOf(object, "name"));
    return nullptr;
}

} // namespace

// Pages in windows of their own

void Window::detachPage(Page* page)
{
    // A page that is in neither tab area, such as one already in a window of its own, has no area
    // and is left alone.
    QTabWidget* area = tabAreaOf(page);
    if (!area)
        return;
    // removeTab() does not delete the page; it lives on and is handed to the new window below.
    area->removeTab(area->indexOf(page));
    syncSecondArea();
    // An emptied second area must not stay the last used one.
    if (secondTabs->count() == 0)
        m_lastTabArea = mainTabs;
    auto* floating = new Floating(*this, m_connectionList, page);
    floatings.append(floating);
    floating->resize(1000, 700);
    dialogs::fitToScreen(floating);
    floating->show();
    updateActions();
}

void Window::putBack(Page* page)
{
    // Walks a copy, because the loop takes the window off the list itself.
    for (Floating* floating : QList<Floating*>(floatings)) {
        if (floating->page != page)
            continue;
        floatings.removeOne(floating);
        // The page is let go before the window is deleted; as a child of the window it would be
        // destroyed with it. deleteLater() waits for the event loop, so the window may still be in
        // the middle of handling an event.
        floating->page = nullptr;
        page->setParent(nullptr);
        floating->deleteLater();
        addPage(page, false);
    }
}

// Saved pages

QJsonArray Window::openPagesState() const
{
    // Each entry is the page's own state plus its connection and where it is shown. openPages()
    // reads the same keys back, so a renamed key would lose that part of saved sessions and
    // workspaces.
    QJsonArray entries;
    for (Page* page : pages()) {
        QJsonObject entry = page->state();
        entry.insert(QStringLiteral("connection"), page->connection);
        entry.insert(QStringLiteral("pinned"), page->pinned);
        entry.insert(QStringLiteral("beside"), secondTabs->indexOf(page) >= 0);
        for (const Floating* floating : floatings) {
            if (floating->page != page)
                continue;
            // The normal geometry is the one without maximising, so a maximised window is saved
            // with the size it would return to.
            const QRect normal = floating->normalGeometry();
            entry.insert(QStringLiteral("own"), QJsonArray { normal.x(), normal.y(), normal.width(), normal.height() });
        }
        entries.append(entry);
    }
    return entries;
}

// Looks the entry up in what the connection holds now and opens the page from that current object.
// Returns null for an unknown kind or for an object that is gone.
Page* Window::openSavedPage(const QString& connection, const Connection& record, const QJsonObject& entry)
{
    // A pageOpener, when set, takes the place of the page classes.
    const auto open = [&](const QString& what, const QJsonObject& object) {
        return pageOpener ? pageOpener(what, connection, object) : openOwnPage(this, what, connection, object);
    };
    const QString what = textOf(entry, "what");
    Page* page = nullptr;
    if (what == QLatin1String("guest")) {
        const QJsonValue id = entry.value(QLatin1String("guest"));
        for (const auto& element : record.guests) {
            // The whole reference object is compared, not just the id, so each of its fields must
            // match.
            if (element.toObject().value(QLatin1String("guest")) == id)
                page = open(what, element.toObject());
        }
    } else if (what == QLatin1String("host")) {
        for (const auto& element : record.nodes) {
            if (textOf(element.toObject(), "name") == textOf(entry, "node"))
                page = open(what, element.toObject());
        }
    } else if (what == QLatin1String("storage")) {
        for (const auto& element : record.storages) {
            const QJsonObject storage = element.toObject();
            // Host and name are both needed, as hosts may each have a storage of the same name.
            if (textOf(storage, "node") == textOf(entry, "node") && textOf(storage, "name") == textOf(entry, "name"))
                page = open(what, storage);
        }
    }
    return page;
}

// Opens the entries of one connection and passes over the rest, so callers can hand in a full list
// once for each connection. The connection must be signed in.
void Window::openPages(const QJsonArray& entries, const QString& connection)
{
    const Connection* record = connectionRecord(connection);
    if (!record || !record->isSignedIn())
        return;
    // A guarded pointer, since the page may be destroyed while others open. If it is gone, or no
    // page was current, the tab number is used instead.
    QPointer<Page> before = currentPage();
    const int beforeTab = mainTabs->currentIndex();
    for (const auto& element : entries) {
        const QJsonObject entry = element.toObject();
        if (textOf(entry, "connection") != connection)
            continue;
        // Opening a page may rebuild what the record holds; look it up again.
        record = connectionRecord(connection);
        if (!record)
            return;
        Page* page = openSavedPage(connection, *record, entry);
        if (!page)
            continue;
        // Placing beside and pinning come before detaching, while the page is still in a tab that
        // can be moved and marked.
        if (flagOf(entry, "beside"))
            moveBeside(page, true);
        if (flagOf(entry, "pinned")) {
            page->pinned = true;
            decorateTab(page);
            updateActions();
        }
        const QJsonArray own = entry.value(QLatin1String("own")).toArray();
        // Only a list of four numbers is a place. The area test keeps a page that already has its
        // own window from being detached twice.
        if (own.size() == 4 && tabAreaOf(page)) {
            detachPage(page);
            // Width and height have a floor: a saved 200 by 900 becomes 400 by 900.
            const QRect wanted(
                own[0].toInt(), own[1].toInt(), std::max(own[2].toInt(), 400), std::max(own[3].toInt(), 300));
            // The saved place is used only if it touches a screen there is now. A window saved at
            // x 3000 on a second screen, with only a screen 1920 wide left, keeps the place
            // detachPage() gave it.
            for (const QScreen* screen : QGuiApplication::screens()) {
                if (screen->availableGeometry().intersects(wanted)) {
                    // detachPage() appends, so the last window is the one just made for this page.
                    floatings.last()->setGeometry(wanted);
                    dialogs::fitToScreen(floatings.last());
                    break;
                }
            }
        }
    }
    if (before)
        showPage(before);
    else
        mainTabs->setCurrentIndex(beforeTab);
    m_lastTabArea = mainTabs;
    updateActions();
}

// Returns the problem from saveSettings(), empty when there was none. Besides the layout it stores
// the sign-ins, the folded rows and the open pages.
QString Window::saveWindowState()
{
    rememberFolds();
    QSettings settings;
    settings.setValue(QStringLiteral("window/geometry"), saveGeometry());
    // The 0 is a version number: restoreState() refuses a state saved under a different one.
    settings.setValue(QStringLiteral("window/state"), saveState(0));
    // Without a list of the saved connections there is nothing to tell about them: the names
    // of the last good run stay for the next start.
    // Sign-ins the start could not make count as made, unless the user has signed in to them
    // or out of them since.
    if (m_connectionList.isListed())
        settings.setValue(QStringLiteral("session/connected"), m_connectionList.signInsToSave());
    settings.setValue(QStringLiteral("tree/folded"), QStringList(folded.begin(), folded.end()));
    // Pages of connections not reopened in this run are kept as they were.
    QJsonArray entries = openPagesState();
    // With connection A restored and B not, A's entries come from the pages open now and B's are
    // carried over from m_savedPages.
    for (const auto& element : m_savedPages) {
        if (!m_restored.contains(textOf(element.toObject(), "connection")))
            entries.append(element);
    }
    settings.setValue(QStringLiteral("session/pages"), QJsonDocument(entries).toJson(QJsonDocument::Compact));
    return saveSettings(settings);
}

void Window::closeEvent(QCloseEvent* event)
{
    // Saved before the separate windows close, while their pages and places can still be recorded.
    m_settingsProblem = saveWindowState();
    for (Floating* floating : QList<Floating*>(floatings))
        floating->close();
    QMainWindow::closeEvent(event);
}

// Workspaces

QJsonObject Window::workspaces() const
{
    // A missing or unreadable value gives an empty object, so callers see no workspaces and not an
    // error. Each key is a name and its value the list openPagesState() made.
    return QJsonDocument::fromJson(QSettings().value(QStringLiteral("workspaces")).toByteArray()).object();
}

// Returns true only once the settings are written. An existing workspace of that name is replaced.
bool Window::saveWorkspace(const QString& name)
{
    if (!isGroupName(name))
        return false;
    QJsonObject stored = workspaces();
    const QJsonArray entries = openPagesState();
    stored.insert(name, entries);
    QSettings settings;
    const QString key = QStringLiteral("workspaces");
    // Kept for going back if writing fails; an invalid value means that the key did not exist.
    const QVariant before = settings.value(key);
    settings.setValue(key, QJsonDocument(stored).toJson(QJsonDocument::Compact));
    if (const QString problem = saveSettings(settings); !problem.isEmpty()) {
        // The settings in memory go back to what the file holds, so only saved workspaces are listed.
        if (before.isValid())
            settings.setValue(key, before);
        else
            settings.remove(key);
        say(tr("Workspace %1 not saved: %2").arg(name, problem));
        return false;
    }
    say(tr("Workspace %1 saved: %2 pages.").arg(name).arg(entries.size()));
    return true;
}

void Window::removeWorkspace(const QString& name)
{
    QJsonObject stored = workspaces();
    stored.remove(name);
    SavedSettings settings;
    settings.setValue(QStringLiteral("workspaces"), QJsonDocument(stored).toJson(QJsonDocument::Compact));
}

// Shuts what is open, then opens the stored pages, and returns how many were opened; 0 also stands
// for an unknown name, in which case nothing is shut.
int Window::openWorkspace(const QString& name)
{
    const QJsonObject stored = workspaces();
    if (!stored.contains(name))
        return 0;
    const QJsonArray entries = stored.value(name).toArray();
    for (Floating* floating : QList<Floating*>(floatings))
        floating->close();
    for (Page* page : pages()) {
        // The pin comes off first, so that pinned pages are shut like the others.
        if (page->pinned) {
            page->pinned = false;
            decorateTab(page);
            updateActions();
        }
        closePage(page);
    }
    // Counted after the closing, so a page that stayed open is not reported as opened.
    const auto before = pages().size();
    QSet<QString> names;
    for (const auto& element : entries)
        names.insert(textOf(element.toObject(), "connection"));
    qsizetype away = 0;
    // Each name occurs once in the set, so openPages(), which picks its own connection's entries
    // from the full list, handles no entry twice.
    for (const QString& connection : names) {
        const Connection* record = connectionRecord(connection);
        if (record && record->isSignedIn()) {
            openPages(entries, connection);
            continue;
        }
        // Only entries on connections that are not signed in count as away. Of five entries, with
        // two on such a connection and one for a deleted guest, the message tells of 2 opened and
        // 2 away.
        for (const auto& element : entries) {
            if (textOf(element.toObject(), "connection") == connection)
                ++away;
        }
    }
    const auto opened = static_cast<int>(pages().size() - before);
    if (away > 0)
        say(tr("Workspace %1: %2 pages opened; %3 are on connections that are not signed in.")
                .arg(name)
                .arg(opened)
                .arg(away));
    else
        say(tr("Workspace %1: %2 pages opened.").arg(name).arg(opened));
    return opened;
}

void Window::fillWorkspacesMenu()
{
    // clear() also deletes the actions the menu owns, so entries from the last filling do not pile
    // up.
    workspacesMenu->clear();
    const QStringList names = workspaces().keys();
    for (const QString& name : names) {
        QAction* entry = workspacesMenu->addAction(iconFor(QStringLiteral("pin")), name);
        connect(entry, &QAction::triggered, this, [this, name] { openWorkspace(name); });
    }
    if (!names.isEmpty())
        workspacesMenu->addSeparator();
    QAction* save = workspacesMenu->addAction(tr("&Save These Pages As\u2026"));
    // With no page open there is nothing to save.
    save->setEnabled(!pages().isEmpty());
    connect(save, &QAction::triggered, this, &Window::askSaveWorkspace);
    if (names.isEmpty())
        return;
    QMenu* remove = workspacesMenu->addMenu(tr("&Remove"));
    for (const QString& name : names) {
        QAction* entry = remove->addAction(name);
        connect(entry, &QAction::triggered, this, [this, name] { removeWorkspace(name); });
    }
}

void Window::askSaveWorkspace()
{
    bool accepted = false;
    const QString text = QInputDialog::getText(this, tr("Save Workspace"),
        tr("Name for this set of open pages. Opening it later shuts the pages that are open then and opens these "
           "again. A name already used is replaced."),
        QLineEdit::Normal, {}, &accepted);
    // The flag tells a cancelled dialog, which ends quietly, from an empty name, which goes on to
    // the check below.
    if (!accepted)
        return;
    const QString name = text.trimmed();
    // saveWorkspace() makes the same check but returns without a word, so the user is told here.
    if (!isGroupName(name)) {
        say(tr("That is not a name a workspace can have."));
        return;
    }
    saveWorkspace(name);
}

} // namespace stallwick::gui
