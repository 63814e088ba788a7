// What the main window keeps between runs, over the demo lab: the layout and
// the open pages (in both tab areas and in windows of their own), workspaces, page
// windows and the toolbar choice. (Saved values that cannot be read: gui_saved_layout_test.)

#include "gui/floating.hpp"
#include "gui/formats.hpp"
#include "gui/guest_text.hpp"
#include "gui/page.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/theme.hpp"
#include "gui/tree_model.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDockWidget>
#include <QFile>
#include <QImage>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <cmath>
#include <memory>
#include <sys/stat.h>

using namespace stallwick::gui;
using namespace stallwick::gui::testing;

namespace {

// A page of the test's own for a guest, host or storage record of the inventory.
class LabPage : public Page {
public:
    // The record object is kept as given; key(), title() and state() all read from it later, so a
    // page stays tied to the record it was opened with.
    LabPage(QString what, const QString& connectionName, QJsonObject object)
        : m_what(std::move(what))
        , m_object(std::move(object))
    {
        // This member is not declared here but comes from the base, so it is assigned in the body
        // and not in the initializer list.
        connection = connectionName;
    }
    // The key decides whether a record is already open: openLabPage() looks it up before adding a
    // page. Host alpha on lab gives "lab|host|alpha". A storage key also carries the node, as in
    // "lab|storage|alpha|vault", so equal storage names on two nodes stay apart.
    QString key() const override
    {
        if (m_what == "guest")
            return guestKey(connection, m_object);
        if (m_what == "host")
            return connection + "|host|" + m_object.value("name").toString();
        return connection + "|storage|" + m_object.value("node").toString() + "|" + m_object.value("name").toString();
    }
    // The record's name serves until retitle() has set a text that is not empty.
    QString title() const override { return m_title.isEmpty() ? m_object.value("name").toString() : m_title; }
    QIcon icon() const override { return iconFor("info"); }
    // What pageOpener needs to find the record again. The connection is not in here; the saved
    // entries carry it beside these values, together with "pinned" and "beside". For a guest the
    // whole reference (node, kind, id) is stored, so a change of node makes it a different guest.
    QJsonObject state() const override
    {
        if (m_what == "guest")
            return { { "what", "guest" }, { "guest", m_object.value("guest") } };
        if (m_what == "host")
            return { { "what", "host" }, { "node", m_object.value("name") } };
        return { { "what", "storage" }, { "node", m_object.value("node") }, { "name", m_object.value("name") } };
    }
    // The new title is stored before the signal goes out, so a listener that calls title() in
    // response already reads the new text.
    void retitle(const QString& title)
    {
        m_title = title;
        emit titleChanged();
    }

private:
    // "guest" and "host" are tested for by name; any other value is handled as storage.
    QString m_what;
    QJsonObject m_object;
    QString m_title;
};

// Opens a record at most once per window. The page is built first because the page itself computes
// the key; if that key is already open, the existing page is shown and returned. Callers therefore
// get the same pointer when they open a record twice.
Page* openLabPage(Window* window, const QString& what, const QString& connection, const QJsonObject& object)
{
    auto* page = new LabPage(what, connection, object);
    if (Page* open = window->findPage(page->key())) {
        // The duplicate was never given to the window, so it can be deleted directly.
        delete page;
        window->showPage(open);
        return open;
    }
    window->addPage(page, false);
    return page;
}

// The first record with that name wins. With no match the result is an empty object, which open()
// turns into a null page.
QJsonObject recordOf(const QJsonArray& records, const QString& name)
{
    for (const auto& element : records) {
        if (element.toObject().value("name").toString() == name)
            return element.toObject();
    }
    return {};
}

// Tabs that hold something other than a Page are skipped, so an empty list means no page is open
// there, not that the area has no tabs.
QStringList tabTitlesOf(const QTabWidget* area)
{
    QStringList titles;
    for (int tab = 0; tab < area->count(); ++tab) {
        if (qobject_cast<Page*>(area->widget(tab)))
            titles.append(area->tabText(tab));
    }
    return titles;
}

// The toolbar as ids, "|" for a separator.
QString toolbarText(const Window& window)
{
    // Actions are matched to the offered buttons by pointer, and the ids come out in toolbar
    // order, for example "a-add | e-lock". An action that is neither a separator nor an offered
    // button adds nothing to the text.
    QStringList parts;
    for (QAction* action : window.parts().mainToolbar->actions()) {
        if (action->isSeparator()) {
            parts.append("|");
            continue;
        }
        for (const ToolbarButton& button : window.toolbarButtons()) {
            if (button.action == action)
                parts.append(button.id);
        }
    }
    return parts.join(' ');
}

} // namespace

// Each test runs against a fresh lab. A "restart" is a window being closed and replaced by a new
// one over the same lab core, with QSettings carrying the state across; several tests write or
// read those settings directly. Since the class is declared in a source file, the moc include at
// the end is needed for its slots and meta-object.
class StateTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init() before and cleanup() after each test function, and also around each
    // data row.
    void init();
    void cleanup();
    void pagesAndLayoutComeBackAfterARestart();
    void connectionsThatCannotBeReadLeaveTheSignInsAndOfferNothing();
    void signInsAreKeptWhenTheFileIsMendedWhileRunning();
    void theBottomDocksComeBackAtTheirSavedHeight();
    void ownWindowsComeBackOnAScreen();
    void workspacesAreSavedOpenedAndRemoved();
    void aPageInAWindowOfItsOwn();
    // Qt Test pairs this with the test of the same name and runs that test once for each row added
    // here.
    void theToolbarChoice_data();
    void theToolbarChoice();
    void theToolbarChoiceIsKeptAndChosenInTheDialog();
    void everyButtonStaysReachableWithALargerFont();

private:
    // A window over the lab whose saved pages reopen as LabPages.
    Window* startWindow();
    // Null when the lab's guests do not arrive within k_limit; the tests check for that before
    // using the window.
    Window* signedIn();
    // A guest is looked up by its id ("100"), a host or storage by its name ("alpha", "vault").
    Page* open(const QString& what, const QString& id);

    // Declared before the window, so that implicit destruction, which runs in reverse order, also
    // takes the window down before the lab whose core it uses.
    std::unique_ptr<GuiLab> m_lab;
    std::unique_ptr<Window> m_window;
};

void StateTest::init()
{
    m_lab = std::make_unique<GuiLab>();
}

// The window goes first because it was built over the lab's core. Objects given to deleteLater()
// would otherwise wait for an event loop, so their deletion is forced here and does not spill into
// the next test.
void StateTest::cleanup()
{
    m_window.reset();
    m_lab.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Starts the first window or simulates a restart. A pointer from an earlier call is dangling
// afterwards, so tests that restart assign the result to their variable again. Returns null when
// no connection is listed within k_limit.
Window* StateTest::startWindow()
{
    // Closing comes before destroying because the session is saved on close; the next window reads
    // what this one wrote.
    if (m_window)
        m_window->close();
    m_window.reset();
    m_window = std::make_unique<Window>(m_lab->core());
    Window* window = m_window.get();
    // Set before the window is shown and its connections are awaited, so pages reopened from the
    // settings are already made by openLabPage().
    window->pageOpener = [window](const QString& what, const QString& connection, const QJsonObject& object) {
        return openLabPage(window, what, connection, object);
    };
    window->show();
    // This waits for the list of connections, not for a sign-in; signedIn() adds that.
    if (!QTest::qWaitFor([window] { return !window->connectionList().records().isEmpty(); }, k_limit))
        return nullptr;
    m_lab->waitIdle();
    return window;
}

Window* StateTest::signedIn()
{
    Window* window = startWindow();
    if (!window)
        return nullptr;
    // A saved session may already have signed the lab in during the start, in which case no second
    // connect is asked for.
    if (!window->connectionList().records().value("lab").isSignedIn())
        window->connectTo("lab");
    // The wait is for guests and not just for isSignedIn(), because open() searches the inventory
    // and would find nothing before it has arrived.
    if (!QTest::qWaitFor(
            [window] { return !window->connectionList().records().value("lab").guests.isEmpty(); }, k_limit))
        return nullptr;
    m_lab->waitIdle();
    return window;
}

// Opens a record of the "lab" connection in the current window, through the same function that
// reopens saved pages. An unknown name gives null, which callers can check with QVERIFY.
Page* StateTest::open(const QString& what, const QString& name)
{
    Window* window = m_window.get();
    QJsonObject object;
    // The guest id sits in the nested reference object, while the page title comes from the
    // record's name: id 100 shows as "web".
    if (what == "guest") {
        for (const auto& element : window->connectionList().records().value("lab").guests) {
            if (element.toObject().value("guest").toObject().value("id").toString() == name)
                object = element.toObject();
        }
    } else {
        const Window::Connection lab = window->connectionList().records().value("lab");
        object = recordOf(what == "host" ? lab.nodes : lab.storages, name);
    }
    return object.isEmpty() ? nullptr : openLabPage(window, what, "lab", object);
}

void StateTest::pagesAndLayoutComeBackAfterARestart()
{
    // Two saved entries that must not open: one names a guest under a node where the lab does not
    // have it, the other belongs to "spare", which is never signed in here.
    const QJsonObject moved { { "what", "guest" },
        { "guest", QJsonObject { { "node", "beta" }, { "kind", "vm" }, { "id", "100" } } }, { "connection", "lab" } };
    const QJsonObject elsewhere { { "what", "host" }, { "node", "alpha" }, { "connection", "spare" },
        { "beside", true } };
    QSettings().setValue(
        "session/pages", QJsonDocument(QJsonArray { moved, elsewhere }).toJson(QJsonDocument::Compact));

    Window* window = signedIn();
    QVERIFY(window);
    // The guest moved to another node is another guest: nothing reopened.
    QVERIFY(window->pages().isEmpty());
    Page* web = open("guest", "100");
    Page* database = open("guest", "101");
    Page* host = open("host", "alpha");
    Page* vault = open("storage", "vault");
    QVERIFY(web && database && host && vault);
    // Moves the page to the second tab area; this is what "beside" records in the saved entries.
    window->moveBeside(database, true);
    window->moveBeside(host, true);
    web->pinned = true;
    // The pin is set by plain assignment, so the tab has to be redrawn from it explicitly.
    window->decorateTab(web);
    window->detachPage(vault);
    window->floatings.first()->setGeometry(50, 60, 640, 480);
    window->parts().tasksDock->hide();
    // The branch must be open first, otherwise finding it collapsed after the restart would prove
    // nothing.
    QVERIFY(window->parts().tree->isExpanded(window->parts().treeModel->index(0, 0)));
    window->parts().tree->collapse(window->parts().treeModel->index(0, 0));

    window->close();
    const QJsonArray saved = QJsonDocument::fromJson(QSettings().value("session/pages").toByteArray()).array();
    // Four open pages plus the untouched entry of "spare" make five. The entry for the moved guest
    // is dropped, since its connection was signed in and had no such guest.
    QCOMPARE(saved.size(), 5);
    QCOMPARE(saved[0].toObject(),
        QJsonObject({ { "what", "guest" }, { "guest", web->state().value("guest") }, { "connection", "lab" },
            { "pinned", true }, { "beside", false } }));
    QCOMPARE(saved[1].toObject().value("beside"), QJsonValue(true));
    QCOMPARE(saved[2].toObject().value("what"), QJsonValue("host"));
    // A page in a window of its own saves that window's place as x, y, width, height.
    QCOMPARE(saved[3].toObject().value("own"), QJsonValue(QJsonArray { 50, 60, 640, 480 }));
    QCOMPARE(saved[3].toObject().value("beside"), QJsonValue(false));
    // The connection never signed in keeps its entries as they were, after the open pages.
    QCOMPARE(saved[4].toObject(), elsewhere);
    // Closing the main window takes the pages' own windows with it.
    QVERIFY(window->floatings.isEmpty());

    window = startWindow();
    QVERIFY(window);
    // The saved pages open only after the lab has signed in by itself, so the count is waited for.
    // It is four and not five because "spare" is still signed out.
    QTRY_COMPARE_WITH_TIMEOUT(window->pages().size(), 4, k_limit);
    QCOMPARE(tabTitlesOf(window->parts().mainTabs), QStringList({ "web" }));
    QCOMPARE(tabTitlesOf(window->parts().secondTabs), QStringList({ "database", "alpha" }));
    QVERIFY(window->parts().secondTabs->isVisible());
    Page* pinned = window->pages().first();
    QVERIFY(pinned->pinned);
    const int tab = window->parts().mainTabs->indexOf(pinned);
    QCOMPARE(window->parts().mainTabs->tabToolTip(tab), QStringLiteral("web (pinned: it stays open until unpinned)"));
    QWidget* closeButton = window->parts().mainTabs->tabBar()->tabButton(tab, QTabBar::RightSide);
    // There may be no button on this side at all; what matters is that a pinned tab shows none to
    // close it with.
    QVERIFY(!closeButton || closeButton->isHidden());
    QCOMPARE(window->floatings.size(), 1);
    QCOMPARE(window->floatings.first()->geometry(), QRect(50, 60, 640, 480));
    QCOMPARE(window->floatings.first()->page->title(), QStringLiteral("vault"));
    QVERIFY(window->parts().tasksDock->isHidden());
    QVERIFY(!window->parts().tree->isExpanded(window->parts().treeModel->index(0, 0)));
    // Signing out and in again reopens nothing more.
    window->disconnectFrom("lab");
    window->connectTo("lab");
    QTRY_VERIFY_WITH_TIMEOUT(!window->connectionList().records().value("lab").guests.isEmpty(), k_limit);
    m_lab->waitIdle();
    QCOMPARE(window->pages().size(), 4);
}

// A connections file that cannot be read: the window has no connection to act on, and what
// was signed in at the last close is signed in again once the file can be read again.
void StateTest::connectionsThatCannotBeReadLeaveTheSignInsAndOfferNothing()
{
    QVERIFY(signedIn());
    m_window->close();
    // The starting point for both rounds below: the list of sign-ins names just the lab.
    QCOMPARE(QSettings().value("session/connected").toStringList(), QStringList { "lab" });
    m_window.reset();

    const QString file = m_lab->folder("config/connections.toml");
    const QString aside = m_lab->folder("connections.toml.aside");
    // The real file is moved away, so that something unreadable can take its path and the original
    // can be put back at the end.
    QVERIFY(QFile::rename(file, aside));
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. That
    // round therefore also shows that loading the connections does not hang the window.
    for (const char* kind : { "folder", "fifo" }) {
        const QString context = QStringLiteral("connections.toml as a %1").arg(kind);
        if (QByteArray(kind) == "folder")
            QVERIFY(QDir().mkpath(file));
        else
            QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0644), 0);
        // Built directly and not with startWindow(), which waits for a connection to be listed and
        // would time out here.
        m_window = std::make_unique<Window>(m_lab->core());
        Window* window = m_window.get();
        window->show();
        QTRY_VERIFY2_WITH_TIMEOUT(window->lastMessage().startsWith("The saved connections could not be read"),
            qPrintable(context + ": " + window->lastMessage()), k_limit);
        QVERIFY(m_lab->waitIdle());
        QVERIFY(window->connectionList().records().isEmpty());
        for (QAction* action :
            { window->parts().connectAction, window->parts().disconnectAction, window->parts().removeConnectionAction,
                window->parts().allowChangesAction, window->parts().startAction, window->parts().shutdownAction,
                window->parts().stopAction, window->parts().rebootAction, window->parts().pauseAction,
                window->parts().resumeAction, window->parts().consoleAction, window->parts().snapshotAction,
                window->parts().backupAction, window->parts().newGuestAction, window->parts().settingsAction,
                window->parts().cloneAction, window->parts().copyAction, window->parts().templateAction,
                window->parts().deleteAction, window->parts().reportAction, window->parts().openAction })
            QVERIFY2(!action->isEnabled(), qPrintable(context + ": " + action->text() + " is enabled"));
        // Adding a connection needs no existing one, so this action stays available.
        QVERIFY(window->parts().addConnectionAction->isEnabled());
        window->close();
        m_window.reset();
        // A run that could sign in to nothing must not replace the list with an empty one. The
        // second round also starts from this value.
        QCOMPARE(QSettings().value("session/connected").toStringList(), QStringList { "lab" });
        // remove() deletes the FIFO but fails on a folder, which is then removed by the second
        // call. The path must be free again, as QFile::rename() does not overwrite an existing
        // file.
        QVERIFY(QFile::remove(file) || QDir(file).removeRecursively());
    }

    QVERIFY(QFile::rename(aside, file));
    Window* window = startWindow();
    QVERIFY(window);
    // Nothing here calls connectTo(), so the sign-in can only come from the saved list.
    QTRY_VERIFY_WITH_TIMEOUT(window->connectionList().records().value("lab").isSignedIn(), k_limit);
    QVERIFY(!window->connectionList().records().value("spare").isSignedIn());
}

// A start that could not read the connections file, which is mended while the window runs and
// read again with Refresh: the saved sign-ins the start could not make are kept at close, beside
// what the user signed in to since, and one the user signed in to and out of again is not.
void StateTest::signInsAreKeptWhenTheFileIsMendedWhileRunning()
{
    const QString file = m_lab->folder("config/connections.toml");
    const QString aside = m_lab->folder("connections.toml.aside");
    // One round: what the user does after the Refresh, and the list of sign-ins expected in the
    // settings once the window has closed.
    struct Case {
        const char* name;
        QStringList signIn; // after the Refresh
        QStringList signOut; // after that
        QStringList saved;
    };
    const Case cases[] = {
        { "nothing done", {}, {}, { "lab" } },
        { "another signed in", { "spare" }, {}, { "lab", "spare" } },
        { "signed in and out again", { "lab" }, { "lab" }, {} },
    };
    for (const Case& c : cases) {
        // Written anew in each round, because the close of the previous one left its own result,
        // for instance lab and spare after the second case.
        QSettings().setValue("session/connected", QStringList { "lab" });
        QVERIFY(QFile::rename(file, aside));
        // A folder in the file's place makes the read fail.
        QVERIFY(QDir().mkpath(file));
        m_window = std::make_unique<Window>(m_lab->core());
        Window* window = m_window.get();
        window->show();
        QTRY_VERIFY2_WITH_TIMEOUT(window->lastMessage().startsWith("The saved connections could not be read"),
            qPrintable(window->lastMessage()), k_limit);
        QVERIFY(m_lab->waitIdle());

        QVERIFY(QDir(file).removeRecursively());
        QVERIFY(QFile::rename(aside, file));
        QVERIFY(window->parts().refreshAction->isEnabled());
        window->parts().refreshAction->trigger();
        // Both connections of the lab, "lab" and "spare", are now listed.
        QTRY_COMPARE_WITH_TIMEOUT(window->connectionList().records().size(), 2, k_limit);
        QVERIFY(m_lab->waitIdle());
        // Refresh reads the connections but does not make up for the missed sign-in. Each case
        // thus begins with a saved sign-in that is not in effect, which is the state the test is
        // about.
        QVERIFY(!window->connectionList().records().value("lab").isSignedIn());
        for (const QString& name : c.signIn) {
            window->connectTo(name);
            QTRY_VERIFY_WITH_TIMEOUT(window->connectionList().records().value(name).isSignedIn(), k_limit);
        }
        for (const QString& name : c.signOut) {
            window->disconnectFrom(name);
            QTRY_VERIFY_WITH_TIMEOUT(!window->connectionList().records().value(name).isSignedIn(), k_limit);
        }
        QVERIFY(m_lab->waitIdle());
        // The list is compared after the close, since that is when it is written.
        window->close();
        m_window.reset();
        QCOMPARE(QSettings().value("session/connected").toStringList(), c.saved);
    }
}

// A bottom dock the user made higher than it starts comes back at that height in the
// next run, in a window of the same size; a layout saved for a larger window than this screen
// holds leaves the tree room, the docks taking a third of the window at most.
void StateTest::theBottomDocksComeBackAtTheirSavedHeight()
{
    // Both far from the fifth of the window the docks start at, so the wait below sees the change.
    for (const int wanted : { 260, 450 }) {
        // On the second pass this closes the window of the first, so the dock begins near 260.
        // That is 190 away from 450, well outside the tolerance of the wait below.
        Window* window = startWindow();
        QVERIFY(window);
        // The docks get their real sizes only when the window is laid out on screen, so resizing
        // or measuring waits for that.
        QVERIFY(QTest::qWaitForWindowExposed(window));
        window->resizeDocks({ window->parts().tasksDock }, { wanted }, Qt::Vertical);
        // The layout may not grant the exact height asked for; for 260, anything from 221 to 299
        // is accepted.
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(window->parts().tasksDock->height() - wanted) < 40, k_limit);
        // The height really reached is what the restart has to reproduce, within 3 pixels, and not
        // the one asked for.
        const int saved = window->parts().tasksDock->height();
        window = startWindow();
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_VERIFY2_WITH_TIMEOUT(std::abs(window->parts().tasksDock->height() - saved) <= 3,
            qPrintable(QStringLiteral("%1 saved, %2 restored").arg(saved).arg(window->parts().tasksDock->height())),
            k_limit);
    }

    // Saved in a window larger than this screen, with the dock at most of it.
    Window* window = startWindow();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // With a screen 800 high, the window becomes 1200 and the dock is asked to be 900, with more
    // than 800 required. That dock alone would fill the screen. After the restart the window is at
    // most 800 high, so the dock may take at most 266.
    const QRect screen = window->screen()->availableGeometry();
    window->setGeometry(QRect(screen.topLeft(), screen.size() * 3 / 2));
    QTRY_COMPARE_WITH_TIMEOUT(window->height(), screen.height() * 3 / 2, k_limit);
    window->resizeDocks({ window->parts().tasksDock }, { window->height() * 3 / 4 }, Qt::Vertical);
    QTRY_VERIFY_WITH_TIMEOUT(window->parts().tasksDock->height() > window->height() * 2 / 3, k_limit);
    window = startWindow();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(window->height() <= screen.height());
    QTRY_VERIFY2_WITH_TIMEOUT(window->parts().tasksDock->height() <= window->height() / 3,
        qPrintable(QStringLiteral("%1 of %2").arg(window->parts().tasksDock->height()).arg(window->height())), k_limit);
    // Limiting the docks must leave the middle of the window at least half the height.
    QVERIFY(window->centralWidget()->height() >= window->height() / 2);
}

void StateTest::ownWindowsComeBackOnAScreen()
{
    // A saved storage page on node alpha in a window of its own, placed by x, y, width and height.
    const auto entry = [](const char* name, QJsonArray own) {
        return QJsonObject { { "what", "storage" }, { "node", "alpha" }, { "name", name }, { "connection", "lab" },
            { "own", own } };
    };
    // With the lab in the list of sign-ins the window connects by itself, which is what lets the
    // saved pages open.
    QSettings().setValue("session/connected", QStringList { "lab" });
    QSettings().setValue("session/pages",
        QJsonDocument(QJsonArray { entry("local", { 10, 20, 200, 100 }), entry("vault", { -90000, -90000, 800, 600 }) })
            .toJson(QJsonDocument::Compact));
    Window* window = startWindow();
    QVERIFY(window);
    // The windows come back in the order of the saved entries, so index 0 is "local" and index 1
    // is "vault".
    QTRY_COMPARE_WITH_TIMEOUT(window->floatings.size(), 2, k_limit);
    // Too small: at least 400 x 300; off every screen: the system's place and the usual
    // size, as far as the screen has room for it.
    QCOMPARE(window->floatings[0]->geometry(), QRect(10, 20, 400, 300));
    const Floating* elsewhere = window->floatings[1];
    QCOMPARE(elsewhere->height(), 700);
    // The usual width is 1000. On a narrower screen a smaller width is accepted, provided the
    // window fits with its frame included.
    QVERIFY(elsewhere->width() == 1000
        || (elsewhere->width() < 1000
            && elsewhere->frameGeometry().width() <= elsewhere->screen()->availableGeometry().width()));
    // pages() also counts pages in windows of their own, while the tab area shows neither of them.
    QVERIFY(window->pages().size() == 2 && tabTitlesOf(window->parts().mainTabs).isEmpty());
}

void StateTest::workspacesAreSavedOpenedAndRemoved()
{
    Window* window = signedIn();
    QVERIFY(window);
    window->fillWorkspacesMenu();
    // With no page open and no workspace saved, the menu holds just the save entry, and that is
    // disabled.
    QList<QAction*> entries = window->parts().workspacesMenu->actions();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries[0]->text(), QStringLiteral("&Save These Pages As\u2026"));
    QVERIFY(!entries[0]->isEnabled());

    Page* web = open("guest", "100");
    window->moveBeside(open("host", "alpha"), true);
    web->pinned = true;
    window->decorateTab(web);
    // Sixty characters are the longest name accepted, sixty-one are refused. A name with a space
    // in front is refused as well, because this call does not trim.
    QVERIFY(window->saveWorkspace(QString(60, 'w')));
    QVERIFY(!window->saveWorkspace(QString(61, 'w')));
    QVERIFY(!window->saveWorkspace(" day"));
    // The dialog does trim: "  day  " is stored as "day". The blank name comes second, so that the
    // message checked after the loop is the refusal it caused.
    for (const QString& typed : { QStringLiteral("  day  "), QStringLiteral("   ") }) {
        // Set up before the dialog is asked for, since askSaveWorkspace() returns only once the
        // modal dialog has been answered.
        ModalWatch<QInputDialog> name([typed](QInputDialog* dialog) {
            dialog->setTextValue(typed);
            dialog->accept();
        });
        window->askSaveWorkspace();
        QCOMPARE(name.title, QStringLiteral("Save Workspace"));
        QVERIFY2(name.text.startsWith("Name for this set of open pages."), qPrintable(name.text));
    }
    QCOMPARE(window->lastMessage(), QStringLiteral("That is not a name a workspace can have."));
    // QJsonObject keeps its keys sorted, so "day" precedes the long name although it was saved
    // later.
    QCOMPARE(window->workspaces().keys(), QStringList({ "day", QString(60, 'w') }));
    QCOMPARE(window->workspaces().value("day").toArray(), window->openPagesState());

    // Pages of a connection that is not signed in, and one whose guest is gone.
    QJsonObject stored = window->workspaces();
    QJsonArray day = stored.value("day").toArray();
    // The stored workspace grows from two entries to five: two on "spare" and one for a guest the
    // lab does not have.
    day.append(QJsonObject { { "what", "host" }, { "node", "alpha" }, { "connection", "spare" } });
    day.append(QJsonObject { { "what", "host" }, { "node", "beta" }, { "connection", "spare" } });
    day.append(QJsonObject { { "what", "guest" },
        { "guest", QJsonObject { { "node", "alpha" }, { "kind", "vm" }, { "id", "999" } } }, { "connection", "lab" } });
    stored.insert("day", day);
    QSettings().setValue("workspaces", QJsonDocument(stored).toJson(QJsonDocument::Compact));

    window = signedIn();
    QVERIFY(window);
    QTRY_COMPARE_WITH_TIMEOUT(window->pages().size(), 2, k_limit);
    // The open pages are made to differ from the workspace: guest 102 in a tab and the storage in
    // its own window are not part of it and have to go. The QPointer shows when the first of them
    // is really deleted.
    QPointer<Page> other = open("guest", "102");
    window->detachPage(open("storage", "vault"));
    window->pages().first()->pinned = true;
    // Of the five entries two open, and the two on "spare" are reported as not signed in. The
    // missing guest appears in neither number.
    QCOMPARE(window->openWorkspace("day"), 2);
    QCOMPARE(window->lastMessage(),
        QStringLiteral("Workspace day: 2 pages opened; 2 are on connections that are not signed in."));
    QTRY_VERIFY_WITH_TIMEOUT(!other, k_limit);
    QVERIFY(window->floatings.isEmpty());
    QCOMPARE(tabTitlesOf(window->parts().mainTabs), QStringList({ "web" }));
    QCOMPARE(tabTitlesOf(window->parts().secondTabs), QStringList({ "alpha" }));
    QVERIFY(window->pages().first()->pinned);
    // This workspace holds the same two pages that are already open, and they still count as
    // opened.
    QCOMPARE(window->openWorkspace(QString(60, 'w')), 2);
    QCOMPARE(window->lastMessage(), QStringLiteral("Workspace %1: 2 pages opened.").arg(QString(60, 'w')));
    // A name that is not stored opens nothing and returns 0.
    QCOMPARE(window->openWorkspace("night"), 0);

    window->fillWorkspacesMenu();
    entries = window->parts().workspacesMenu->actions();
    // Two workspaces, a separator at index 2, the save entry, and the Remove submenu at index 4.
    QCOMPARE(entries.size(), 5);
    QCOMPARE(entries[0]->text(), QStringLiteral("day"));
    QVERIFY(entries[2]->isSeparator());
    QMenu* remove = entries[4]->menu();
    QVERIFY(remove);
    QCOMPARE(remove->title(), QStringLiteral("&Remove"));
    // The submenu lists the workspaces in the same order, so its first action removes "day". The
    // menu is then filled again to show the change.
    remove->actions().first()->trigger();
    window->fillWorkspacesMenu();
    QCOMPARE(window->parts().workspacesMenu->actions().first()->text(), QString(60, 'w'));
    QCOMPARE(window->workspaces().keys(), QStringList({ QString(60, 'w') }));
}

void StateTest::aPageInAWindowOfItsOwn()
{
    Window* window = signedIn();
    QVERIFY(window);
    // open() creates LabPages, so the cast holds; the derived type is needed for retitle().
    auto* web = static_cast<LabPage*>(open("guest", "100"));
    Page* host = open("host", "alpha");
    window->moveBeside(host, true);
    web->pinned = true;
    window->decorateTab(web);
    window->detachPage(web);
    // Detaching a page that already has its own window changes nothing: there is still one.
    window->detachPage(web);
    QCOMPARE(window->floatings.size(), 1);
    Floating* floating = window->floatings.first();
    QCOMPARE(floating->windowTitle(), QStringLiteral("web on lab"));
    // The new title reaches the page's own window through titleChanged(), and the window adds the
    // connection's name.
    web->retitle("front");
    QCOMPARE(floating->windowTitle(), QStringLiteral("front on lab"));
    // Pages in windows of their own are listed after those in tabs, so "web", although opened
    // first, now follows the host.
    QCOMPARE(window->pages().last(), web);
    QCOMPARE(window->findPage(web->key()), web);

    // The running guest 100: start refused with its reason, the others offered.
    QCOMPARE(floating->powerButtons.size(), 4);
    QVERIFY(!floating->powerButtons[0]->isEnabled());
    QCOMPARE(floating->powerButtons[0]->toolTip(), QStringLiteral("Start\nIt is not stopped."));
    QVERIFY(floating->powerButtons[1]->isEnabled());
    QCOMPARE(floating->powerButtons[1]->toolTip(), QStringLiteral("Shut Down"));

    // The last page of the second area leaves: the area hides.
    window->detachPage(host);
    QVERIFY(window->parts().secondTabs->isHidden());
    QCOMPARE(window->floatings.last()->findChild<QToolBar*>()->actions().size(), 2);
    // Closing a page's own window closes the page too, instead of returning it to the tabs.
    window->floatings.last()->close();
    QCOMPARE(window->pages(), QList<Page*>({ web }));

    // Putting the page back deletes its window, possibly a little later, so a QPointer watches for
    // that instead of the plain pointer.
    QPointer<Floating> gone = floating;
    floating->putBackAction->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!gone, k_limit);
    QCOMPARE(window->parts().mainTabs->currentWidget(), web);
    const int tab = window->parts().mainTabs->indexOf(web);
    // The pin and the changed title both survive the way out and back, and the tab again has no
    // close button.
    QCOMPARE(window->parts().mainTabs->tabToolTip(tab), QStringLiteral("front (pinned: it stays open until unpinned)"));
    QWidget* closeButton = window->parts().mainTabs->tabBar()->tabButton(tab, QTabBar::RightSide);
    QVERIFY(!closeButton || closeButton->isHidden());
}

void StateTest::theToolbarChoice_data()
{
    QTest::addColumn<QStringList>("chosen");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("stored");
    // The part before the hyphen is the button's group; a separator stands between two groups that
    // both have buttons on the bar.
    const QString usual = "a-add a-connect a-disconnect a-refresh | b-start b-shutdown b-reboot b-stop | c-console "
                          "c-snapshot | e-lock";
    // Where the result is the usual toolbar, no setting is stored. This covers an empty choice,
    // the usual ids themselves, and a list whose ids are all unknown. In the other rows the
    // buttons follow the offered order, whatever order they were chosen in.
    QTest::newRow("nothing") << QStringList() << usual << false;
    QTest::newRow("the usual ones") << usualToolbarButtons() << usual << false;
    QTest::newRow("offered order wins") << QStringList { "e-lock", "a-add" } << "a-add | e-lock" << true;
    QTest::newRow("two groups") << QStringList { "a-add", "c-new" } << "a-add | c-new" << true;
    QTest::newRow("one group") << QStringList { "b-pause", "b-start" } << "b-start b-pause" << true;
    QTest::newRow("nothing offered") << QStringList { "z-gone" } << usual << false;
}

void StateTest::theToolbarChoice()
{
    QFETCH(QStringList, chosen);
    QFETCH(QString, shown);
    QFETCH(bool, stored);
    Window* window = startWindow();
    QVERIFY(window);
    // Nothing is saved yet, so the window starts with the usual buttons.
    QCOMPARE(toolbarText(*window),
        QStringLiteral("a-add a-connect a-disconnect a-refresh | b-start b-shutdown b-reboot b-stop | c-console "
                       "c-snapshot | e-lock"));
    window->fillToolbar(chosen);
    QCOMPARE(toolbarText(*window), shown);
    // Tests whether the key exists, not what it holds: a usual choice must leave no entry behind.
    QCOMPARE(QSettings().contains("toolbar/buttons"), stored);
}

void StateTest::theToolbarChoiceIsKeptAndChosenInTheDialog()
{
    // The unknown "z-gone" is dropped and the other two appear in the offered order, which gives
    // "b-stop | d-busiest".
    QSettings().setValue("toolbar/buttons", QStringList { "d-busiest", "z-gone", "b-stop" });
    Window* window = startWindow();
    QVERIFY(window);
    QCOMPARE(toolbarText(*window), QStringLiteral("b-stop | d-busiest"));
    // The toolbar uses a shorter text than the "S&top (Force)" that the dialog shows for the same
    // action.
    QCOMPARE(window->parts().stopAction->iconText(), QStringLiteral("Stop"));

    // "Usual Buttons" then Cancel changes nothing.
    QStringList texts;
    // The texts are gathered before "Usual Buttons" is clicked, so the "+" marks the buttons in
    // use when the dialog opened: Stop has one, Reboot does not.
    ModalWatch<QDialog> usual([&texts](QDialog* dialog) {
        for (QCheckBox* box : dialog->findChildren<QCheckBox*>())
            texts.append(box->text() + (box->isChecked() ? "+" : ""));
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            if (button->text() == "&Usual Buttons")
                button->click();
        }
        // Add was not in the saved choice, so its tick shows that the click took effect before the
        // dialog is cancelled.
        QVERIFY(dialog->findChild<QCheckBox*>("a-add")->isChecked());
        dialog->reject();
    });
    window->chooseToolbarButtons();
    QCOMPARE(usual.title, QStringLiteral("Toolbar Buttons"));
    QCOMPARE(texts.size(), 17);
    QCOMPARE(texts[0], QStringLiteral("&Add Connection"));
    QCOMPARE(texts[6], QStringLiteral("Re&boot"));
    QCOMPARE(texts[7], QStringLiteral("S&top (Force)+"));
    QCOMPARE(texts[11], QStringLiteral("Take S&napshot"));
    QCOMPARE(toolbarText(*window), QStringLiteral("b-stop | d-busiest"));

    ModalWatch<QDialog> chosen([](QDialog* dialog) {
        // Each box is set explicitly, which also clears the two that were ticked; otherwise they
        // would be stored along with the new ones.
        for (QCheckBox* box : dialog->findChildren<QCheckBox*>())
            box->setChecked(box->objectName() == "a-add" || box->objectName() == "c-new");
        dialog->accept();
    });
    window->chooseToolbarButtons();
    QCOMPARE(QSettings().value("toolbar/buttons").toStringList(), QStringList({ "a-add", "c-new" }));

    // A new window has to build its toolbar from the choice the dialog stored.
    window = startWindow();
    QVERIFY(window);
    QCOMPARE(toolbarText(*window), QStringLiteral("a-add | c-new"));
}

void StateTest::everyButtonStaysReachableWithALargerFont()
{
    // A user theme whose font is a fifth larger, and every button on the toolbar.
    QTemporaryDir folder;
    // The theme is written as a file first because import() takes a path.
    const QString path = folder.filePath("large.json");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"schema":1,"id":"large-print","name":"Large Print","metrics":{"fontScale":1.2}})");
    file.close();
    Theme* theme = Theme::instance();
    theme->load();
    // An empty string means success; the same holds for remove() at the end.
    QCOMPARE(theme->import(path), QString());
    // Selected before the window is made, so the toolbar is built with the larger font from the
    // start.
    theme->select("large-print", 1);
    Window* window = startWindow();
    QVERIFY(window);
    // The ids of all offered buttons, for the fullest bar the window can show.
    QStringList every;
    for (const ToolbarButton& button : window->toolbarButtons())
        every.append(button.id);
    for (const QStringList& chosen : { usualToolbarButtons(), every }) {
        window->fillToolbar(chosen);
        window->resize(1280, 800);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QToolBar* bar = window->parts().mainToolbar;
        // The object name Qt itself gives to the arrow button that opens the actions a toolbar has
        // no room for.
        auto* more = bar->findChild<QToolButton*>("qt_toolbar_ext_button");
        QVERIFY(more);
        // Each button is on the bar whole, or the arrow at its end is there to show it.
        QTRY_VERIFY_WITH_TIMEOUT(
            bar->width() > 600 && bar->widgetForAction(bar->actions().first())->isVisible(), k_limit);
        for (QAction* action : bar->actions()) {
            if (action->isSeparator())
                continue;
            QWidget* button = bar->widgetForAction(action);
            QVERIFY(button);
            // A button cut off by the edge of the bar does not count as shown, even though it
            // reports itself visible; it then needs the arrow.
            if (button->isVisible() && bar->rect().contains(button->geometry()))
                continue;
            const QString where
                = action->text() + QStringLiteral(": the arrow is %1 x %2").arg(more->width()).arg(more->height());
            QVERIFY2(more->isVisible() && more->isEnabled(), qPrintable(where));
            // Big enough to hit, and its arrow drawn: more than one colour in its picture.
            QVERIFY2(more->width() >= 12 && more->height() >= 16, qPrintable(where));
            // The arrow is checked by its pixels, because a button can be visible and large enough
            // and still be painted as a blank area of one colour.
            const QImage picture = more->grab().toImage();
            QSet<QRgb> colours;
            for (int y = 0; y < picture.height(); ++y) {
                for (int x = 0; x < picture.width(); ++x)
                    colours.insert(picture.pixel(x, y));
            }
            QVERIFY2(colours.size() > 1, qPrintable(where + QStringLiteral(", and shows nothing")));
        }
    }
    // The theme object is shared by the whole process, so the default is selected again and the
    // test theme removed, or later windows would keep the larger font.
    theme->select("default", 1);
    QCOMPARE(theme->remove("large-print"), QString());
}

// Entry point for this group of tests: it hands StateTest to the shared runner and returns the
// runner's result.
int runStateTests(int argc, char** argv)
{
    return runAsQtTestMain<StateTest>(argc, argv, __FILE__);
}

#include "gui_state_test.moc"
