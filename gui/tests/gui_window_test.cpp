// The main window over the real bridge in practice mode with demo connections:
// start-up, connections, the refresh cycle, Recent Tasks, pages, changes, action
// availability and the menus (the tree's rows are in gui_tree_test.cpp). Questions
// the window asks go to its replaceable confirmer.

#include "gui/core.hpp"
#include "gui/formats.hpp"
#include "gui/guest_text.hpp"
#include "gui/page.hpp"
#include "gui/requests.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/tests/records_for_test.hpp"
#include "gui/theme.hpp"
#include "gui/tree_model.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QJsonArray>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <memory>

using namespace stallwick::gui;
using namespace stallwick::gui::testing;

// Drives the main window by its actions, tabs and public calls, and checks what it shows, stores
// and sends. Each test has its own lab, which holds the window and the core and stands in for the
// user: it notes each question in asked and replies with answer. Requests are answered later
// through the event loop, so a test triggers something, waits for a record, message or signal, and
// then lets the window become idle before it reads further. Where the demo servers offer no
// suitable state, records are written by hand and the tree is rebuilt to show them. The runner at
// the end moves settings to a temporary folder before the application exists.
class WindowTest : public QObject, protected WindowSteps {
    Q_OBJECT

private slots:
    // Called before each test function. The window is not made here because some tests store
    // settings or choose a theme that it has to find when it starts.
    void init();
    // Called after each test function, whether or not it got to its end.
    void cleanup();

    void startsWithItsFrameAndSignsInAgain();
    void connectionsAreSignedInAndOut();
    void readOnlyIsSwitchedWithAQuestion();
    void connectionsAreAddedAndRemoved();
    void aFailedSignInShowsItsProblem();
    void describesConnections();
    void guestTexts();
    void refreshCadenceVisibleAndHidden();
    void inventoryErrorsKeepTheLastGoodOne();
    void recentTasks();
    void aChangeConfirmedAndRefused();
    void aFailedChangeIsReported();
    void pagesAreFoundAgainByKey();
    void actionAvailability();
    void severalGuestsSelected();
    void theGuestPageInFrontIsWhatTheActionsWorkOn();
    void menusReachEveryEntry();
    void themeMenuSelectsThemeAndMode();
    void closingKeepsSignedInConnectionsAndFolds();
};

void WindowTest::init()
{
    m_lab = std::make_unique<GuiLab>();
}

void WindowTest::cleanup()
{
    // Frees the lab before the next init builds another, so that two of them do not exist side by
    // side.
    m_lab.reset();
}

void WindowTest::startsWithItsFrameAndSignsInAgain()
{
    // Stored before the window is made, which reads the list as it starts. The name "gone" belongs
    // to no connection and has to be passed over.
    QSettings().setValue("session/connected", QStringList { "gone", "lab" });
    makeWindow();
    Window& window = *m_lab->window();
    QCOMPARE(window.windowTitle(), QStringLiteral("Stallwick"));
    QCOMPARE(window.parts().mainTabs->count(), 2);
    QCOMPARE(window.parts().mainTabs->tabText(0), QStringLiteral("Overview"));
    QCOMPARE(window.parts().mainTabs->tabText(1), QStringLiteral("Backups"));
    for (int tab = 0; tab < 2; ++tab) {
        // The close button sits on the left or the right depending on the style, so neither side
        // may have one. The two fixed tabs cannot be closed.
        QVERIFY(!window.parts().mainTabs->tabBar()->tabButton(tab, QTabBar::RightSide));
        QVERIFY(!window.parts().mainTabs->tabBar()->tabButton(tab, QTabBar::LeftSide));
    }
    // isHidden asks whether the widget itself was hidden. isVisible would be false for everything
    // here, as the window has not been shown yet.
    QVERIFY(window.parts().secondTabs->isHidden());
    QCOMPARE(window.parts().secondTabs->accessibleName(), QStringLiteral("Second tab area"));
    QCOMPARE(window.parts().tasksDock->windowTitle(), QStringLiteral("Recent Tasks"));
    // Qt finds a dock by its object name when it restores a saved layout, so this name has to stay
    // the same.
    QCOMPARE(window.parts().tasksDock->objectName(), QStringLiteral("tasks"));
    QVERIFY(window.parts().alertsButton->isHidden());
    QCOMPARE(window.parts().refreshTimer->interval(), 10000);
    QVERIFY(window.parts().refreshTimer->isActive());
    QCOMPARE(window.parts().search->placeholderText(), QStringLiteral("Find a guest: name, number, state or tag"));
    QCOMPARE(window.parts().tree->accessibleName(), QStringLiteral("Infrastructure"));
    QCOMPARE(window.parts().treeModel->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(),
        QStringLiteral("Infrastructure"));

    // Placed by the screen: at most 1280 x 800, centred on the available area.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // On an available area of 1920 x 1040 the margins leave 1880 x 980 and the upper limits win:
    // 1280 x 800. On 1024 x 700 the margins win: 984 x 640.
    QCOMPARE(window.size(), QSize(std::min(available.width() - 40, 1280), std::min(available.height() - 60, 800)));
    QCOMPARE(window.geometry().center(), available.center());
    // The bottom docks take a fifth of its height at most, the tree and the pages the rest.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // At a height of 800 the dock may take 160 pixels, with 2 more allowed. The lower bound below
    // is 100, so it cannot shrink to nothing either.
    QVERIFY2(window.parts().tasksDock->height() <= window.height() / 5 + 2,
        qPrintable(QStringLiteral("%1 of %2").arg(window.parts().tasksDock->height()).arg(window.height())));
    QVERIFY2(window.parts().tasksDock->height() >= window.height() / 8,
        qPrintable(QStringLiteral("%1 of %2").arg(window.parts().tasksDock->height()).arg(window.height())));
    QVERIFY(window.centralWidget()->height() >= window.height() / 2);

    // Only "lab" of the saved names is a connection: it is signed in again.
    QTRY_VERIFY_WITH_TIMEOUT(window.connectionList().records().value("lab").isSignedIn(), k_limit);
    // This one exists but was not in the stored list, so it is left alone.
    QVERIFY(!window.connectionList().records().value("spare").isSignedIn());
    waitIdle();
    // Read once everything is idle: the sign-in's message is still the last one, not covered by
    // the refresh after it.
    QCOMPARE(window.lastMessage(), QStringLiteral("Connected to lab (Mock cluster 1.0)."));
}

void WindowTest::connectionsAreSignedInAndOut()
{
    makeWindow();
    Window& window = *m_lab->window();
    // The two demo connections differ in this flag, and the tests below rely on it: spare refuses
    // changes, lab takes them.
    QVERIFY(window.connectionList().records().value("spare").readOnly);
    QVERIFY(!window.connectionList().records().value("lab").readOnly);
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Ready."));

    // Connect twice before the answer: one "open".
    window.connectTo("spare");
    window.connectTo("spare");
    // The second call finds the sign-in under way and sends nothing.
    QCOMPARE(m_lab->core()->pendingCount(), 1);
    // The state changes as soon as the request is sent, and the tree shows it at once; no event
    // has been handled up to here.
    QVERIFY(window.connectionList().records().value("spare").signIn == SignIn::connecting);
    QCOMPARE(window.parts().treeModel->data(rowOf("spare").siblingAtColumn(1), Qt::DisplayRole).toString(),
        QStringLiteral("connecting\u2026"));
    QTRY_VERIFY_WITH_TIMEOUT(window.connectionList().records().value("spare").isSignedIn(), k_limit);
    // Being signed in is not the end of it: the inventory is read afterwards, and the host rows
    // checked below come from that.
    waitIdle();
    const Window::Connection spare = window.connectionList().records().value("spare");
    QCOMPARE(spare.capabilities.size(), 12);
    QCOMPARE(spare.server.value("product").toString(), QStringLiteral("Mock cluster"));
    QCOMPARE(window.parts().treeModel->data(rowOf("spare").siblingAtColumn(1), Qt::DisplayRole).toString(),
        QStringLiteral("read-only"));
    QVERIFY(rowOf("spare", "alpha").isValid());

    // The spy stands before the call, so the signal cannot be missed.
    QSignalSpy changed(&window.connectionList(), &ConnectionList::inventoryChanged);
    window.disconnectFrom("spare");
    QVERIFY(changed.wait(k_limit));
    QCOMPARE(changed.last().at(0).toString(), QStringLiteral("spare"));
    QCOMPARE(window.lastMessage(), QStringLiteral("Disconnected from spare."));
    QVERIFY(!window.connectionList().records().value("spare").isSignedIn());
    // Signing out empties the inventory, which is why the host rows are gone below.
    QVERIFY(window.connectionList().records().value("spare").guests.isEmpty());
    QVERIFY(!window.connectionList().records().value("spare").capabilities.isEmpty()); // kept for the next sign-in
    QCOMPARE(window.parts().treeModel->data(rowOf("spare").siblingAtColumn(1), Qt::DisplayRole).toString(),
        QStringLiteral("not connected"));
    QVERIFY(!rowOf("spare", "alpha").isValid());

    // A reload clears "connected" when the bridge no longer holds the session, never sets it.
    signIn("spare");
    RecordsForTest::of(window.connectionList())["lab"].signIn = SignIn::in;
    // Closes the session at the bridge directly. The window is not told, and its record still says
    // signed in until the reload.
    QVERIFY(m_lab->ask(requests::close("spare")));
    RecordsForTest::of(window.connectionList())["lab"].signIn = SignIn::out;
    window.reloadConnections();
    waitIdle();
    QVERIFY(!window.connectionList().records().value("spare").isSignedIn());
    QVERIFY(!window.connectionList().records().value("spare").guests.isEmpty()); // the inventory stays
    // The bridge's list does not sign lab in either: its record says out and stays so.
    QVERIFY(!window.connectionList().records().value("lab").isSignedIn());
}

void WindowTest::readOnlyIsSwitchedWithAQuestion()
{
    makeWindow();
    Window& window = *m_lab->window();
    signIn("spare");
    // The action works on the connection of the selected row.
    select(rowOf("spare"));
    waitIdle();

    // The lab answers the next questions with no.
    m_lab->answer = false;
    window.parts().allowChangesAction->trigger();
    QCOMPARE(m_lab->asked,
        QStringList { "let Stallwick start, stop and change guests on \"spare\". Until now it could only "
                      "look" });
    QCOMPARE(m_lab->core()->pendingCount(), 0); // nothing sent
    // Triggering a checkable action flips its mark by itself, so the window has to set it back
    // after a refusal.
    QVERIFY(!window.parts().allowChangesAction->isChecked());

    m_lab->answer = true;
    // The message is soon replaced by those of the new sign-in. The spy keeps each one, where
    // lastMessage would know only the latest.
    QSignalSpy messages(window.statusBar(), &QStatusBar::messageChanged);
    window.toggleReadOnly();
    QTRY_VERIFY_WITH_TIMEOUT(messages.contains(QVariantList { "spare: changes are now allowed." }), k_limit);
    waitIdle();
    // The bridge closed the open session; the window signed in again with the new flag.
    QTRY_VERIFY_WITH_TIMEOUT(window.connectionList().records().value("spare").isSignedIn(), k_limit);
    waitIdle();
    QVERIFY(!window.connectionList().records().value("spare").readOnly);
    QVERIFY(window.parts().allowChangesAction->isChecked());
    // A null icon has the cache key 0, so this asks that the action has an icon at all.
    QCOMPARE(window.parts().allowChangesAction->icon().cacheKey() != 0, true);

    // Back to read-only: not asked.
    m_lab->asked.clear();
    // The way back takes rights away and gives none, so it goes through without a question.
    window.toggleReadOnly();
    // The flag is waited for first. The old session may still count as signed in, and the second
    // wait alone could pass too early.
    QTRY_VERIFY_WITH_TIMEOUT(window.connectionList().records().value("spare").readOnly, k_limit);
    QTRY_VERIFY_WITH_TIMEOUT(window.connectionList().records().value("spare").isSignedIn(), k_limit);
    waitIdle();
    QVERIFY(m_lab->asked.isEmpty());
    QVERIFY(messages.contains(QVariantList { "spare is now read-only." }));
}

void WindowTest::connectionsAreAddedAndRemoved()
{
    makeWindow();
    Window& window = *m_lab->window();
    // Saving a new connection leads straight to signing in; the test does not call connectTo.
    window.addConnectionWith(demoProfile("extra", true), "demo");
    QTRY_VERIFY_WITH_TIMEOUT(window.connectionList().records().value("extra").isSignedIn(), k_limit);
    waitIdle();
    // The new connection is also made the selected one, which the removal below relies on.
    QCOMPARE(window.selection().connection, QStringLiteral("extra"));
    QVERIFY(window.selection().node.isEmpty()); // its own top-level row

    // A name already saved: the warning box, nothing reloaded.
    ModalWatch<QMessageBox> warning([](QMessageBox* box) { box->close(); });
    // The watch above has to exist before this call, since the box is modal and waits until
    // something closes it.
    window.addConnectionWith(demoProfile("extra", true), "demo");
    waitIdle();
    QTRY_VERIFY_WITH_TIMEOUT(warning.seen, k_limit);
    QCOMPARE(warning.title, QStringLiteral("Stallwick"));
    QVERIFY2(warning.text.startsWith("The connection was not saved: "), qPrintable(warning.text));
    // Still the three of before: lab, spare and extra.
    QCOMPARE(window.connectionList().records().size(), 3);

    // Removing asks first; a page of that connection closes before the request goes.
    auto* page = new StandInPage("extra", "extra|note|one", "one");
    window.addPage(page, false);
    m_lab->answer = false;
    window.removeConnection();
    QCOMPARE(m_lab->asked.last(),
        QStringLiteral("forget the connection \"extra\" and its stored password. Nothing on the server is touched"));
    // After a no, nothing may have been closed in advance.
    QCOMPARE(window.pages().size(), 1);
    m_lab->answer = true;
    window.removeConnection();
    // Checked without a wait: the page goes while the request is only being sent. The record
    // follows with the answer, hence the wait in the next step.
    QVERIFY(window.pages().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(window.connectionList().records().size(), 2, k_limit);
    waitIdle();
    QCOMPARE(window.lastMessage(), QStringLiteral("Removed extra."));
    // The current row went with it: the first connection row is current and selected.
    QCOMPARE(window.selection().connection, QStringLiteral("lab"));
    QVERIFY(window.parts().tree->selectionModel()->isSelected(rowOf("lab")));
}

void WindowTest::aFailedSignInShowsItsProblem()
{
    makeWindow();
    Window& window = *m_lab->window();
    const QJsonObject unreachable { { "name", "far" }, { "provider", "proxmox" }, { "host", "127.0.0.1" },
        { "port", 1 }, { "user", "root@pam" }, { "read_only", true } };
    // Port 1 of this computer is used as an address where no server is expected to answer, so the
    // sign-in ends with an error and no network is needed.
    window.addConnectionWith(unreachable, "secret");
    QTRY_VERIFY_WITH_TIMEOUT(!window.connectionList().records().value("far").problem.isEmpty(), k_limit);
    waitIdle();
    const Window::Connection far = window.connectionList().records().value("far");
    QVERIFY(!far.isSignedIn());
    // The same problem text goes three ways: into the record, into the message with the
    // connection's name before it, and into the tooltip.
    QCOMPARE(window.lastMessage(), QStringLiteral("far: %1").arg(far.problem));
    const QModelIndex row = rowOf("far");
    QCOMPARE(
        window.parts().treeModel->data(row.siblingAtColumn(1), Qt::DisplayRole).toString(), QStringLiteral("failed"));
    QCOMPARE(window.parts().treeModel->data(row, Qt::ToolTipRole).toString(), far.problem);
    // Both columns carry it, so it does not matter where on the row the pointer rests.
    QCOMPARE(window.parts().treeModel->data(row.siblingAtColumn(1), Qt::ToolTipRole).toString(), far.problem);
    // Without a problem the tooltip is host:port.
    RecordsForTest::of(window.connectionList())["far"].problem.clear();
    window.fillTree();
    QCOMPARE(window.parts().treeModel->data(rowOf("far"), Qt::ToolTipRole).toString(), QStringLiteral("127.0.0.1:1"));
    // A connection without a port shows its host alone, with no colon after it.
    QCOMPARE(window.parts().treeModel->data(rowOf("spare"), Qt::ToolTipRole).toString(), QStringLiteral("demo"));
}

void WindowTest::describesConnections()
{
    makeWindow();
    Window& window = *m_lab->window();
    // The text depends on the provider and, for libvirt, on the host: an empty host and
    // "localhost" both mean this computer, any other name is shown.
    const struct {
        const char* provider;
        const char* host;
        const char* text;
    } cases[] = {
        { "libvirt", "", "this computer (libvirt)" },
        { "libvirt", "localhost", "this computer (libvirt)" },
        { "libvirt", "kvm1", "libvirt on kvm1" },
        { "proxmox", "pve", "Proxmox VE at pve" },
        { "hyperv", "hv", "Hyper-V on hv" },
        { "mock", "demo", "a practice cluster" },
    };
    for (const auto& c : cases) {
        // The index operator creates the record "x" in the first round; later rounds overwrite its
        // profile and provider.
        RecordsForTest::of(window.connectionList())["x"].profile = { { "host", c.host } };
        RecordsForTest::of(window.connectionList())["x"].provider = providerFrom(c.provider);
        QCOMPARE(window.describeConnection("x"), QLatin1String(c.text));
    }
    // A name without a record comes back unchanged, so a message still has something to show.
    QCOMPARE(window.describeConnection("nobody"), QStringLiteral("nobody"));
    QVERIFY(isSshProvider(Provider::libvirt));
    QVERIFY(isSshProvider(Provider::hyperv));
    QVERIFY(!isSshProvider(Provider::proxmox));
    // Asking for a missing connection must give the unknown provider and not that of some other
    // record.
    QCOMPARE(providerOf(window.connectionList(), "nobody"), Provider::unknown);
}

void WindowTest::guestTexts()
{
    QJsonObject web = guestEntry("100", "running");
    // guestEntry makes up a name from the letter g and the id, so the label has the form "name
    // (id)".
    QCOMPARE(guestLabel(web), QStringLiteral("g100 (100)"));
    QJsonObject longId = guestEntry("0123456789abc", "running");
    // A long id is left out, as it would fill the row; the name stands alone.
    QCOMPARE(guestLabel(longId), QStringLiteral("g0123456789abc"));
    QVERIFY(!guestMatches("0123456789abc", longId) || guestLabel(longId).contains("0123456789abc"));
    web.insert("name", "");
    // Without a name the id is the label, and then without brackets.
    QCOMPARE(guestLabel(web), QStringLiteral("100"));

    // State, template mark and lock decide both the text and the icon. A state called "other"
    // gives way to its detail, or to an empty text when there is none, while a missing state reads
    // "unknown". A template is called that whatever its state, and a lock is added in brackets.
    // Only a stopped guest gets the "off" icon.
    const struct {
        QJsonObject state;
        bool isTemplate;
        QJsonValue lock;
        const char* text;
        const char* icon;
    } cases[] = {
        { { { "state", "running" } }, false, QJsonValue(), "running", "vm" },
        { { { "state", "stopped" } }, false, QJsonValue(), "stopped", "vm-off" },
        { { { "state", "paused" } }, false, QJsonValue(), "paused", "vm" },
        { { { "state", "other" }, { "detail", "migrating" } }, false, QJsonValue(), "migrating", "vm" },
        { { { "state", "other" } }, false, QJsonValue(), "", "vm" },
        { {}, false, QJsonValue(), "unknown", "vm" },
        { { { "state", "stopped" } }, true, "backup", "template (locked: backup)", "template" },
        { { { "state", "running" } }, false, "snapshot", "running (locked: snapshot)", "vm" },
    };
    for (const auto& c : cases) {
        // The starting state is of no matter, since state, template mark and lock are all replaced
        // for each case. A null lock means not locked.
        QJsonObject guest = guestEntry("1", "x");
        guest.insert("state", c.state);
        guest.insert("is_template", c.isTemplate);
        guest.insert("lock", c.lock);
        QCOMPARE(stateText(guest), QLatin1String(c.text));
        QCOMPARE(guestIconName(guest), QLatin1String(c.icon));
    }
    QJsonObject box = guestEntry("200", "stopped");
    // The nested reference is replaced as a whole to get another host and kind.
    box.insert("guest", QJsonObject { { "node", "beta" }, { "kind", "container" }, { "id", "200" } });
    // The number among the tags is there on purpose: an entry that is not text must not upset the
    // search.
    box.insert("tags", QJsonArray { "Prod", 5 });
    QCOMPARE(guestIconName(box), QStringLiteral("container"));
    // The empty text matches each guest, which leaves the list whole when nothing is searched. The
    // others hit a tag, the kind, the host, the id and the state; "prod" finds the tag "Prod"
    // because case does not count.
    for (const char* needle : { "", "prod", "container", "beta", "200", "stopped" })
        QVERIFY2(guestMatches(QLatin1String(needle), box), needle);
    QVERIFY(!guestMatches("virtual machine", box));
    QJsonObject locked = guestEntry("7", "running");
    locked.insert("lock", "backup");
    // The text to find is handed over trimmed and in lower case. It hits here through the lock, as
    // nothing else in the entry contains the word.
    QVERIFY(guestMatches(QStringLiteral("LOCKED").trimmed().toLower(), locked));

    // Keys of an entry and of a bare reference are the same.
    const QJsonObject reference = web.value("guest").toObject();
    // The member key leaves the host out, so groups and favourites hold on to a guest that moves.
    // The guest key below has the host in it.
    QCOMPARE(memberKey("lab", web), QStringLiteral("lab|vm|100"));
    QCOMPARE(guestKey("lab", web), QStringLiteral("lab|alpha|vm|100"));
    // Both forms must give the same key, because callers hold sometimes the whole entry and
    // sometimes only its reference.
    QCOMPARE(guestKey("lab", reference), guestKey("lab", web));
    // The plain word of the state, without the rewording that stateText does.
    QCOMPARE(stateOf(guestEntry("1", "other")), QStringLiteral("other"));
}

void WindowTest::refreshCadenceVisibleAndHidden()
{
    makeWindow();
    signIn("lab");
    Window& window = *m_lab->window();
    QSignalSpy changed(&window.connectionList(), &ConnectionList::inventoryChanged);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Called by hand instead of waiting ten seconds for the timer. With the window visible, each
    // tick may read the inventory.
    window.refreshTick();
    QVERIFY(m_lab->core()->pendingCount() >= 1);
    waitIdle();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed[0][0].toString(), QStringLiteral("lab"));

    window.hide();
    // A hidden window lets five ticks pass without a request. With a tick each 10 seconds, the
    // sixth makes it one refresh a minute.
    for (int tick = 1; tick <= 5; ++tick) {
        window.refreshTick();
        QCOMPARE(m_lab->core()->pendingCount(), 0);
    }
    window.refreshTick(); // the sixth hidden tick
    waitIdle();
    // One more than before the window was hidden, so the six ticks led to a single refresh.
    QCOMPARE(changed.count(), 2);

    // A connection that is only signing in is not refreshed.
    RecordsForTest::of(window.connectionList())["spare"].signIn = SignIn::connecting;
    for (int tick = 0; tick < 6; ++tick)
        window.refreshTick();
    waitIdle();
    // Six more hidden ticks give one more refresh, so the count started again after the last one.
    // Had spare been read too, there would be more than three signals.
    QCOMPARE(changed.count(), 3);
    QCOMPARE(changed.last().at(0).toString(), QStringLiteral("lab"));
}

void WindowTest::inventoryErrorsKeepTheLastGoodOne()
{
    makeWindow();
    signIn("lab");
    Window& window = *m_lab->window();
    // A copy taken before the failure, to compare with what is left afterwards.
    const QJsonArray good = window.connectionList().records().value("lab").guests;
    // The session goes behind the window's back; the next inventory fails.
    QVERIFY(m_lab->ask(requests::close("lab")));
    QSignalSpy changed(&window.connectionList(), &ConnectionList::inventoryChanged);
    window.refresh("lab");
    // A failed read sends the signal too, because the problem has to be shown.
    QVERIFY(changed.wait(k_limit));
    const Window::Connection lab = window.connectionList().records().value("lab");
    QVERIFY(lab.problem.startsWith("Not refreshed: "));
    // The old inventory stays beside the problem text; an error does not empty the tree.
    QCOMPARE(lab.guests, good);
    QCOMPARE(window.parts().treeModel->data(rowOf("lab"), Qt::ToolTipRole).toString(), lab.problem);

    // An answer after a sign-out changes nothing and emits nothing.
    RecordsForTest::of(window.connectionList())["lab"].signIn = SignIn::out;
    window.refresh("lab");
    waitIdle();
    // The count is still the one of the failed refresh above.
    QCOMPARE(changed.count(), 1);
}

void WindowTest::recentTasks()
{
    makeWindow();
    signIn("lab");
    Window& window = *m_lab->window();
    // The action needs a stopped guest, and the table shows the tasks of the selected row's
    // connection.
    select(rowOf("lab", "alpha", "101")); // database, stopped
    waitIdle();
    QCOMPARE(
        headers(window.parts().tasksTable), (QStringList { "Started", "Node", "Task", "Target", "User", "Result" }));
    window.parts().startAction->trigger();
    // The message comes with the end of the task, not with the click, so it is the thing to wait
    // for.
    QTRY_COMPARE_WITH_TIMEOUT(window.lastMessage(), QStringLiteral("Start database (101): done."), k_limit);
    waitIdle(); // the refresh after the change reads the tasks again
    QVERIFY(window.parts().tasksTable->rowCount() >= 1);
    // The task just run stands in the first row. Its columns are checked by position: 1 is the
    // node, 3 the target, 5 the result.
    QCOMPARE(window.parts().tasksTable->item(0, 1)->text(), QStringLiteral("alpha"));
    QCOMPARE(window.parts().tasksTable->item(0, 3)->text(), QStringLiteral("101"));
    QCOMPARE(window.parts().tasksTable->item(0, 5)->text(), QStringLiteral("done"));
    // The dash would stand for a missing time; a task that ran has a start.
    QVERIFY(window.parts().tasksTable->item(0, 0)->text() != k_dash);

    // A connection that is not signed in: the header alone.
    select(rowOf("spare"));
    QCOMPARE(window.parts().tasksTable->rowCount(), 0);
    // The rows are cleared but the six columns stay.
    QCOMPARE(headers(window.parts().tasksTable).size(), 6);
}

void WindowTest::aChangeConfirmedAndRefused()
{
    makeWindow();
    signIn("lab");
    Window& window = *m_lab->window();
    const QJsonObject web = window.parts().treeModel->data(rowOf("lab", "alpha", "100"), GuestRole).toJsonObject();
    // The change carries another request's op and connection: the window sends it as a change of lab.
    QJsonObject stop = requests::inventory("spare");
    stop.insert("change", "power");
    stop.insert("guest", web.value("guest"));
    stop.insert("action", "stop");

    // Refused in the question: done(false) once, nothing changed.
    m_lab->answer = false;
    QList<bool> outcomes;
    // The callback tells how the change ended. Its calls are collected in a list, so that one call
    // too many would show as well.
    window.applyChange("lab", stop, "Stop web", [&](bool ok) { outcomes.append(ok); });
    // Stands at once, before any answer, with an ellipsis for work under way.
    QCOMPARE(window.lastMessage(), QStringLiteral("Stop web\u2026"));
    QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 1, k_limit);
    // A refusal by the user reaches the caller as false, the same as a failure; only the message
    // tells them apart.
    QCOMPARE(outcomes, QList<bool> { false });
    // The question names the guest by host, kind and id, and that it is asked just once shows in
    // the list having one entry.
    QCOMPARE(m_lab->asked,
        QStringList { "stop alpha/vm/100 without asking the guest to shut down; unsaved work in it is lost" });
    QCOMPARE(window.lastMessage(), QStringLiteral("Stop web: not done. Nothing was changed."));
    waitIdle();
    // Web is the first guest of the demo inventory; it must still run.
    QCOMPARE(stateOf(window.connectionList().records().value("lab").guests[0].toObject()), QStringLiteral("running"));

    // Confirmed: sent again with "confirmed", done, and the connection read again.
    m_lab->answer = true;
    outcomes.clear();
    // Made before the change is sent, as the refresh that follows may come quickly.
    QSignalSpy changed(&window.connectionList(), &ConnectionList::inventoryChanged);
    window.applyChange("lab", stop, "Stop web", [&](bool ok) { outcomes.append(ok); });
    QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 1, k_limit);
    QCOMPARE(outcomes, QList<bool> { true });
    QCOMPARE(window.lastMessage(), QStringLiteral("Stop web: done."));
    // The callback comes first and the new inventory later, so the tree is not yet right when
    // outcomes is filled.
    QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= 1, k_limit);
    waitIdle();
    // Looked at again when all is idle: the refresh after the change must not report the outcome a
    // second time.
    QCOMPARE(outcomes.size(), 1);
    QCOMPARE(
        window.parts().treeModel->data(rowOf("lab", "alpha", "100").siblingAtColumn(1), Qt::DisplayRole).toString(),
        QStringLiteral("stopped"));

    // The Pause action sends "suspend" under its own title (web is stopped now: start it first).
    select(rowOf("lab", "alpha", "100"));
    window.parts().startAction->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(window.lastMessage(), QStringLiteral("Start web (100): done."), k_limit);
    waitIdle();
    // Pause is offered only now that the refresh has shown web running again.
    QVERIFY(window.parts().pauseAction->isEnabled());
    window.parts().pauseAction->trigger();
    // The title is made from the action's own word, although the request says "suspend".
    QCOMPARE(window.lastMessage(), QStringLiteral("Pause web (100)\u2026"));
    QTRY_COMPARE_WITH_TIMEOUT(window.lastMessage(), QStringLiteral("Pause web (100): done."), k_limit);
    waitIdle();
    // Either word will do for a paused guest; the rest of the window treats both as something that
    // can be resumed.
    QVERIFY(stateOf(window.selection().guest) == "paused" || stateOf(window.selection().guest) == "suspended");
}

void WindowTest::aFailedChangeIsReported()
{
    makeWindow();
    signIn("spare"); // read-only
    Window& window = *m_lab->window();
    const QJsonObject guest = window.parts().treeModel->data(rowOf("spare", "alpha", "101"), GuestRole).toJsonObject();
    QList<bool> outcomes;
    // Goes to applyChange directly. The Start action would be disabled for a read-only connection,
    // so the refusal has to come back as a failed request.
    window.applyChange("spare", { { "change", "power" }, { "guest", guest.value("guest") }, { "action", "start" } },
        "Start database", [&](bool ok) { outcomes.append(ok); });
    QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 1, k_limit);
    QCOMPARE(outcomes, QList<bool> { false });
    // A failure reads "did not happen", where a no to the question reads "not done".
    QVERIFY2(window.lastMessage().startsWith("Start database did not happen: "), qPrintable(window.lastMessage()));
    // Nobody is asked to confirm a change that is refused anyway.
    QVERIFY(m_lab->asked.isEmpty());
}

void WindowTest::pagesAreFoundAgainByKey()
{
    makeWindow();
    Window& window = *m_lab->window();
    // Shown because isVisible, used below for the second tab area, is true only inside a visible
    // window.
    window.show();
    auto* one = new StandInPage("lab", "lab|note|one", "one");
    auto* two = new StandInPage("Lab", "Lab|note|one", "one"); // keys compare exactly
    window.addPage(one, false);
    window.addPage(two, false);
    QCOMPARE(window.findPage("lab|note|one"), one);
    QCOMPARE(window.findPage("Lab|note|one"), two);
    QCOMPARE(window.findPage("lab|note|two"), nullptr);
    // A page just added comes to the front, so the one added last is current.
    QCOMPARE(window.parts().mainTabs->currentWidget(), two);
    QCOMPARE(window.currentPage(), two);
    window.showPage(one);
    QCOMPARE(window.currentPage(), one);

    // A title change follows into the tab.
    one->retitle("renamed");
    QCOMPARE(window.parts().mainTabs->tabText(window.parts().mainTabs->indexOf(one)), QStringLiteral("renamed"));

    // Pinned: a close request leaves it, Close Tab too, and it wears its badge.
    window.parts().pinAction->setChecked(true);
    // setChecked does not send triggered, the signal a click would send, so it is sent by hand
    // after the mark is set.
    emit window.parts().pinAction->triggered(true);
    QVERIFY(one->pinned);
    const int tab = window.parts().mainTabs->indexOf(one);
    QCOMPARE(
        window.parts().mainTabs->tabToolTip(tab), QStringLiteral("renamed (pinned: it stays open until unpinned)"));
    // The signal of the cross on the tab. The action after it is the other way to close, and both
    // must respect the pin.
    emit window.parts().mainTabs->tabCloseRequested(tab);
    window.parts().closeTabAction->trigger();
    QCOMPARE(window.pages().size(), 2);
    // The reason takes the place of the usual tip, so the user learns what to do about it.
    QCOMPARE(window.parts().closeTabAction->statusTip(), QStringLiteral("This tab is pinned. Unpin it first."));
    // The fixed Overview tab is never closed.
    emit window.parts().mainTabs->tabCloseRequested(0);
    QCOMPARE(window.parts().mainTabs->tabText(0), QStringLiteral("Overview"));

    // Beside the others and back.
    window.moveBeside(two, true);
    // The second area shows up with its first page.
    QVERIFY(window.parts().secondTabs->isVisible());
    QCOMPARE(window.tabAreaOf(two), window.parts().secondTabs);
    // One action serves both directions, and its text follows the place of the current page.
    QCOMPARE(window.parts().besideAction->text(), QStringLiteral("Put &Back with the Others"));
    window.parts().besideAction->trigger();
    QCOMPARE(window.tabAreaOf(two), window.parts().mainTabs);
    QVERIFY(window.parts().secondTabs->isHidden());
    window.moveBeside(two, true);
    window.closePage(two);
    // Closing the last page there hides the area, just as moving it back did.
    QVERIFY(window.parts().secondTabs->isHidden());
    QCOMPARE(window.findPage("Lab|note|one"), nullptr);
    QVERIFY(window.currentPage() == nullptr || window.currentPage() == one);

    // Close Other Tabs keeps the current and the pinned page.
    auto* three = new StandInPage("lab", "lab|note|three", "three");
    auto* four = new StandInPage("lab", "lab|note|four", "four");
    window.addPage(three, false);
    window.addPage(four, false);
    // Page four was added last and is current, and page one is still pinned. Only page three is
    // closed, and the order of the others stays.
    window.parts().closeOthersAction->trigger();
    QCOMPARE(window.pages(), (QList<Page*> { one, four }));
}

void WindowTest::actionAvailability()
{
    makeWindow();
    Window& window = *m_lab->window();
    // No connection chosen.
    RecordsForTest::of(window.connectionList()).clear();
    // With no records there is no row to select, and each action has to cope with an empty
    // selection.
    window.fillTree();
    QCOMPARE(window.parts().startAction->statusTip(), QStringLiteral("Select a guest first."));
    QVERIFY(!window.parts().removeConnectionAction->isEnabled());

    // One complete record, built by hand so that no server is involved. The others are copies of
    // it that differ in a single point, so each refusal has one cause.
    Window::Connection open;
    open.profile = { { "host", "pve" } };
    open.provider = Provider::proxmox;
    open.signIn = SignIn::in;
    open.readOnly = false;
    open.capabilities = capabilityList();
    open.nodes = QJsonArray { QJsonObject { { "name", "alpha" }, { "status", "online" } } };
    QJsonObject tmpl = guestEntry("900", "stopped");
    tmpl.insert("is_template", true);
    QJsonObject locked = guestEntry("901", "running");
    locked.insert("lock", "backup");
    QJsonObject suspended = guestEntry("902", "suspended");
    // One guest for each state that matters to the actions: running, stopped, template, locked and
    // suspended.
    open.guests = QJsonArray { guestEntry("100", "running"), guestEntry("101", "stopped"), tmpl, locked, suspended };
    Window::Connection readOnly = open;
    readOnly.readOnly = true;
    // Power is restricted with a reason, snapshots are unsupported, and nothing is said about
    // backups, which is a case of its own further down.
    Window::Connection restricted = open;
    restricted.capabilities
        = QJsonArray { QJsonArray { "power", QJsonObject { { "support", "restricted" }, { "reason", "no rights" } } },
              QJsonArray { "snapshots", QJsonObject { { "support", "unsupported" } } } };
    Window::Connection signedOut = open;
    signedOut.signIn = SignIn::out;
    RecordsForTest::of(window.connectionList())
        = { { "open", open }, { "ro", readOnly }, { "rs", restricted }, { "out", signedOut } };
    window.fillTree();

    const QString readOnlyText = "This connection is read-only. Choose File, Allow Changes to switch that off.";
    // One row and one action, with the reason that must be given or the ordinary tip. The
    // suspended guest is the one to watch: it can be resumed and stopped, but not paused, as it is
    // not running.
    const struct {
        const char* connection;
        const char* guest;
        QAction* action;
        QString statusTip; // the reason, or the tip when available
        bool enabled;
    } cases[] = {
        { "open", "100", window.parts().startAction, "It is not stopped.", false },
        { "open", "100", window.parts().shutdownAction, "Ask this guest to shut down cleanly", true },
        { "open", "100", window.parts().stopAction, "Switch this guest off without asking it; unsaved work is lost",
            true },
        { "open", "101", window.parts().startAction, "Start this guest", true },
        { "open", "101", window.parts().rebootAction, "It is not running.", false },
        { "open", "900", window.parts().startAction, "A template cannot be run.", false },
        { "open", "901", window.parts().shutdownAction, "The server has this guest locked (backup).", false },
        { "open", "902", window.parts().resumeAction, "Let a paused guest carry on", true },
        { "open", "902", window.parts().stopAction, "Switch this guest off without asking it; unsaved work is lost",
            true },
        { "open", "902", window.parts().pauseAction, "It is not running.", false },
        { "open", "100", window.parts().resumeAction, "It is not paused.", false },
        { "ro", "101", window.parts().startAction, readOnlyText, false },
        { "rs", "101", window.parts().startAction, "Not allowed: no rights.", false },
        { "out", "101", window.parts().startAction, "Connect first.", false },
    };
    for (const auto& c : cases) {
        select(rowOf(c.connection, "alpha", c.guest));
        // Makes sure that the row was found and selected. Guests of the connection that is signed
        // out have rows too, since these come from the record.
        QVERIFY(window.selection().guest.value("guest").toObject().value("id").toString() == c.guest);
        QCOMPARE(c.action->statusTip(), c.statusTip);
        QCOMPARE(c.action->isEnabled(), c.enabled);
        // The reason stands on a line of its own at the end of the tooltip, so it can be read on
        // the toolbar as well.
        if (!c.enabled)
            QVERIFY(c.action->toolTip().endsWith("\n" + c.statusTip));
    }

    // The capability texts themselves.
    QCOMPARE(
        window.connectionList().supportText("rs", "snapshots"), QStringLiteral("This kind of server cannot do that."));
    // A capability missing from the list counts as not known, which is told apart from
    // unsupported.
    QCOMPARE(window.connectionList().supportText("rs", "backup"),
        QStringLiteral("It is not known whether this server allows that."));
    RecordsForTest::of(window.connectionList())["rs"].capabilities
        = QJsonArray { QJsonArray { "backup", QJsonObject { { "support", "notbuilt" } } } };
    QCOMPARE(window.connectionList().supportText("rs", "backup"), QStringLiteral("Stallwick does not do this yet."));
    QCOMPARE(window.connectionList().supportText("nobody", "power"), QStringLiteral("Connect first."));
    // An empty text means that nothing stands in the way; the caller takes any other text as a
    // refusal.
    QCOMPARE(powerProblem(window.connectionList(), "open", suspended, "stop"), QString());
    // These reasons start in lower case, so that they can be put into a longer sentence.
    QCOMPARE(snapshotProblem(window.connectionList(), "open", tmpl), QStringLiteral("it is a template"));
    QCOMPARE(deleteProblem(window.connectionList(), "open", guestEntry("1", "running")),
        QStringLiteral("it is not stopped"));

    // Connection actions follow the record.
    select(rowOf("out"));
    QVERIFY(window.parts().connectAction->isEnabled());
    QVERIFY(!window.parts().disconnectAction->isEnabled());
    QVERIFY(window.parts().removeConnectionAction->isEnabled());
    // The mark follows the flag of the record even when signed out: this copy has readOnly false,
    // so it is set.
    QVERIFY(window.parts().allowChangesAction->isChecked());
    select(rowOf("ro"));
    QVERIFY(!window.parts().allowChangesAction->isChecked());
    // The read-only copy is signed in, so only Disconnect makes sense.
    QVERIFY(!window.parts().connectAction->isEnabled());
    QVERIFY(window.parts().disconnectAction->isEnabled());

    // The console needs a guest; the Overview in front leaves no page for the tab actions.
    QCOMPARE(window.parts().consoleAction->statusTip(), QStringLiteral("Select a guest first."));
    QVERIFY(!window.parts().consoleAction->isEnabled());
    QCOMPARE(window.parts().pinAction->statusTip(), QStringLiteral("Open a guest, host or storage in a tab first."));
    // The text of the action comes first, then the reason why it cannot be used.
    QCOMPARE(window.parts().closeTabAction->toolTip(),
        QStringLiteral("Close this tab\nOpen a guest, host or storage in a tab first."));

    // Copy targets: connected, writable, another provider, or two demo connections.
    RecordsForTest::of(window.connectionList())["m1"] = open;
    RecordsForTest::of(window.connectionList())["m1"].provider = Provider::mock;
    // Copied after m1 became a demo connection, so m2 is one as well.
    RecordsForTest::of(window.connectionList())["m2"] = RecordsForTest::of(window.connectionList())["m1"];
    RecordsForTest::of(window.connectionList())["pbs"] = open;
    RecordsForTest::of(window.connectionList())["pbs"].provider = Provider::backupServer;
    RecordsForTest::of(window.connectionList())["lv"] = open;
    RecordsForTest::of(window.connectionList())["lv"].provider = Provider::libvirt;
    // Out of the list fall m1 itself, "ro" as read-only, "out" as not connected and "pbs" as a
    // backup server. The demo connection m2 may be a target although it has the same provider.
    QCOMPARE(window.copyTargets("m1"), (QStringList { "lv", "m2", "open", "rs" }));
    // Here "rs" is missing as well, because it has the same provider as the source. The names come
    // sorted.
    QCOMPARE(window.copyTargets("open"), (QStringList { "lv", "m1", "m2" }));
}

void WindowTest::severalGuestsSelected()
{
    makeWindow();
    signIn("lab");
    Window& window = *m_lab->window();
    // web and mail run, database is stopped.
    select(rowOf("lab", "alpha", "100"));
    for (const char* id : { "101" })
        window.parts().tree->selectionModel()->select(
            rowOf("lab", "alpha", id), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    window.parts().tree->selectionModel()->select(
        rowOf("lab", "beta", "102"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Two guests of alpha and one of beta; the selection may reach over hosts.
    QCOMPARE(window.selectedTargets().size(), 3);
    // Only the first line is compared. One of the three is stopped and can be started, and that is
    // enough to offer the action.
    QCOMPARE(window.parts().startAction->toolTip().section('\n', 0, 0),
        QStringLiteral("Start the selected guests that can take it (1 of 3); they are listed first"));
    // Nobody is paused, so the action gives the count and no reason for a single guest.
    QCOMPARE(
        window.parts().resumeAction->statusTip(), QStringLiteral("None of the 3 selected guests can take this now."));
    // Several host rows and no guest: the current row's guest or nothing.
    select(rowOf("lab", "alpha"));
    window.parts().tree->selectionModel()->select(
        rowOf("lab", "beta"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Host rows add no targets, so an action cannot spread to all guests of the hosts selected.
    QVERIFY(window.selectedTargets().isEmpty());
}

// A guest page brought to the front speaks for the user: the toolbar and the Guest menu work on
// its guest, whatever row the tree has; a press on a tree row hands them back to the tree.
void WindowTest::theGuestPageInFrontIsWhatTheActionsWorkOn()
{
    makeWindow();
    signIn("lab");
    Window& window = *m_lab->window();
    const WindowParts& parts = window.parts();
    // A refresh in the middle would rebuild the tree and could set the actions anew.
    window.parts().refreshTimer->stop();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // web (100) runs, database (101) is stopped.
    QVERIFY(window.openGuest("lab", m_lab->guest("lab", "100")));
    waitIdle();
    QTabWidget* tabs = parts.mainTabs;
    const int pageTab = tabs->currentIndex();
    // Tabs 0 and 1 are the fixed ones, so a page starts at 2.
    QVERIFY(pageTab >= 2);
    const auto idOf = [](const QJsonObject& guest) { return guest.value("guest").toObject().value("id").toString(); };

    // What the tree has selected while the page is in front. An empty host or guest selects the
    // row one level up.
    struct Case {
        const char* what;
        const char* node;
        const char* guest;
    };
    const Case cases[] = {
        { "another guest in the tree", "alpha", "101" },
        { "the connection's row in the tree", "", "" },
        { "a host row in the tree", "beta", "" },
    };
    for (const Case& c : cases) {
        // The Overview comes to the front first: the tree then decides, and choosing the page's
        // tab below is a real change that the window gets to notice.
        tabs->setCurrentIndex(0);
        select(rowOf("lab", c.node, c.guest));
        QVERIFY2(window.selection().guest.isEmpty() || idOf(window.selection().guest) == "101", c.what);
        // Database is stopped and the other rows are no guests, so Shut Down is off in each case.
        // When it comes on below, the page must be the reason.
        QVERIFY2(!parts.shutdownAction->isEnabled(), c.what);
        // The page's tab chosen: its running guest is what the actions are for.
        tabs->setCurrentIndex(pageTab);
        QCOMPARE(window.selection().connection, QStringLiteral("lab"));
        QCOMPARE(idOf(window.selection().guest), QStringLiteral("100"));
        // In the last case the tree stands on beta, yet the host is that of the page's guest.
        QCOMPARE(window.selection().node, QStringLiteral("alpha"));
        QVERIFY(window.selection().storage.isEmpty());
        // The page's guest replaces the selection of the tree and is not added to it.
        QCOMPARE(window.selectedTargets().size(), 1);
        QCOMPARE(idOf(window.selectedTargets().first().guest), QStringLiteral("100"));
        for (QAction* on :
            { parts.shutdownAction, parts.stopAction, parts.rebootAction, parts.consoleAction, parts.snapshotAction })
            QVERIFY2(on->isEnabled(), qPrintable(QStringLiteral("%1: %2 %3").arg(c.what, on->text(), on->statusTip())));
        QCOMPARE(parts.startAction->statusTip(), QStringLiteral("It is not stopped."));
    }

    // Stop asks about the page's guest, not the tree's.
    tabs->setCurrentIndex(0);
    select(rowOf("lab", "alpha", "101"));
    tabs->setCurrentIndex(pageTab);
    m_lab->asked.clear();
    // Answered with no, so that web keeps running; the question alone shows which guest was meant.
    m_lab->answer = false;
    parts.stopAction->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!m_lab->asked.isEmpty(), k_limit);
    QVERIFY2(m_lab->asked.first().contains("alpha/vm/100"), qPrintable(m_lab->asked.first()));
    waitIdle();

    // A press on a tree row: the tree speaks again.
    QTest::mouseClick(
        parts.tree->viewport(), Qt::LeftButton, {}, parts.tree->visualRect(rowOf("lab", "alpha", "101")).center());
    // Row 101 was already current in the tree, so this click changes no current row. The press
    // itself has to hand the actions back.
    QCOMPARE(idOf(window.selection().guest), QStringLiteral("101"));
    QCOMPARE(idOf(window.selectedTargets().first().guest), QStringLiteral("101"));
    QVERIFY(parts.startAction->isEnabled());
    QVERIFY(!parts.shutdownAction->isEnabled());
}

// Compares the whole menus, so an entry added, moved or renamed in the window has to be changed
// here as well.
void WindowTest::menusReachEveryEntry()
{
    makeWindow();
    Window& window = *m_lab->window();
    // Separators become a dash, which puts the grouping of the entries under test too. An
    // ampersand marks the letter that opens the entry by keyboard.
    const auto texts = [](const QMenu* menu) {
        QStringList list;
        for (const QAction* action : menu->actions())
            list << (action->isSeparator() ? QStringLiteral("-") : action->text());
        return list;
    };
    QStringList titles;
    for (const QAction* action : window.menuBar()->actions())
        titles << action->text();
    QCOMPARE(titles, (QStringList { "&File", "&View", "&Guest", "&Help" }));
    const QList<QAction*> bar = window.menuBar()->actions();
    QCOMPARE(texts(bar[0]->menu()),
        (QStringList { "&Add Connection\u2026", "Re&move Connection\u2026", "-", "&Connect", "&Disconnect",
            "Allow C&hanges", "-", "Re&port\u2026", "&Quiet Time", "-", "&Quit" }));
    QCOMPARE(texts(bar[1]->menu()),
        (QStringList { "&Refresh", "&Find a Guest", "&Busiest Guests", "&Workspaces", "&Toolbar Buttons\u2026", "-",
            "&Pin This Tab", "Show &Beside the Others", "Open in a &Window of Its Own", "&Close Tab",
            "Close &Other Tabs", "-", "&Theme", "Recent Tasks", "Alerts", "&Notify Me of Alerts" }));
    // The menu can be found by this name, whatever its title reads.
    QCOMPARE(bar[1]->menu()->objectName(), QStringLiteral("view"));
    QCOMPARE(texts(bar[2]->menu()),
        (QStringList { "&New Guest\u2026", "-", "&Open in a Tab", "&Console", "-", "&Start", "Shut &Down", "Re&boot",
            "&Pause", "R&esume", "S&top (Force)\u2026", "-", "Take S&napshot\u2026", "&Back Up Now\u2026", "-",
            "Change Se&ttings\u2026", "C&lone\u2026", "Copy to Another Co&nnection\u2026", "Turn into Te&mplate\u2026",
            "De&lete Guest\u2026", "-", "&Favourite", "Put in &Group" }));
    QCOMPARE(texts(bar[3]->menu()), QStringList { "&About Stallwick" });

    // Tips stand as status tips; Quit and About have none.
    QCOMPARE(window.parts().refreshAction->statusTip(), QStringLiteral("Read everything from the server again"));
    QVERIFY(window.parts().quitAction->statusTip().isEmpty());
    QVERIFY(window.parts().aboutAction->statusTip().isEmpty());
    QCOMPARE(window.parts().quitAction->shortcut(), QKeySequence(QKeySequence::Quit));
    QCOMPARE(window.parts().busiestAction->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_B));
    // Notices are on until the user switches them off. Changing the mark below is stored at once,
    // without waiting for the window to close.
    QVERIFY(window.parts().notifyAction->isChecked()); // no stored value
    window.parts().notifyAction->setChecked(false);
    QCOMPARE(QSettings().value("alerts/notify").toBool(), false);

    // The toolbar's usual buttons, in groups.
    QStringList buttons;
    // iconText is the short text for the button: without ampersands, and for some actions a
    // shorter word than in the menu, such as "Snapshot".
    for (const QAction* action : window.parts().mainToolbar->actions())
        buttons << (action->isSeparator() ? QStringLiteral("-") : action->iconText());
    QCOMPARE(buttons,
        (QStringList { "Add Connection", "Connect", "Disconnect", "Refresh", "-", "Start", "Shut Down", "Reboot",
            "Stop", "-", "Console", "Snapshot", "-", "Allow Changes" }));

    // The About box with the version set at start.
    ModalWatch<QMessageBox> about([](QMessageBox* box) { box->close(); });
    window.parts().aboutAction->trigger();
    // No wait is needed: trigger returns only after the watch has closed the modal box.
    QVERIFY(about.seen);
    QCOMPARE(about.title, QStringLiteral("About Stallwick"));
    // The version is a string literal from the build, joined to its neighbours by the compiler.
    QVERIFY2(about.text.startsWith("<h3>Stallwick " STALLWICK_VERSION "</h3><p>The virtual machine manager.</p>"),
        qPrintable(about.text));

    // Quit closes the window.
    window.show();
    window.parts().quitAction->trigger();
    // isVisible can tell something here only because the window was shown just before.
    QVERIFY(!window.isVisible());
}

void WindowTest::themeMenuSelectsThemeAndMode()
{
    Theme::instance()->list();
    // Chosen before the window is made, so the menu has to start with the right marks. In these
    // calls mode 1 is light and 2 is dark.
    Theme::instance()->select("slate", 1);
    makeWindow();
    // View is the second title in the menu bar; its Theme entry is then found by text, because it
    // has no fixed place to rely on.
    QMenu* view = m_lab->window()->menuBar()->actions()[1]->menu();
    QMenu* theme = nullptr;
    for (QAction* action : view->actions()) {
        if (action->text() == "&Theme")
            theme = action->menu();
    }
    QVERIFY(theme);
    QList<QAction*> entries = theme->actions();
    // Twelve themes at 0 to 11, a separator at 12 and three modes at 13 to 15. The positions used
    // below follow from this.
    QCOMPARE(entries.size(), 12 + 1 + 3);
    QCOMPARE(entries[0]->text(), QStringLiteral("Default"));
    QCOMPARE(entries[4]->text(), QStringLiteral("Midnight (high contrast)"));
    QVERIFY(entries[8]->isChecked()); // slate
    QVERIFY(entries[14]->isChecked()); // light
    // Theme and mode are chosen apart: a new mode keeps slate, and a new theme further down keeps
    // dark.
    entries[15]->trigger(); // "&Dark"
    QCOMPARE(Theme::instance()->currentId(), QStringLiteral("slate"));
    QCOMPARE(Theme::instance()->mode(), 2);
    entries[1]->trigger(); // high contrast
    QCOMPARE(Theme::instance()->currentId(), QStringLiteral("high-contrast"));
    QCOMPARE(Theme::instance()->mode(), 2);
    int checked = 0;
    for (int i = 0; i < 12; ++i)
        checked += entries[i]->isChecked() ? 1 : 0;
    // The themes exclude one another: the mark of slate must have gone when the other was set.
    QCOMPARE(checked, 1);
    QVERIFY(entries[15]->isChecked() && !entries[14]->isChecked());
    // The theme object is shared by the whole program and outlives this test's window, so later
    // tests get the default back.
    Theme::instance()->select("default", 1);
}

void WindowTest::closingKeepsSignedInConnectionsAndFolds()
{
    makeWindow();
    signIn("lab");
    m_lab->window()->parts().tree->collapse(rowOf("lab", "alpha"));
    m_lab->window()->show();
    // Closing is what writes the session; the settings are read right after it.
    m_lab->window()->close();
    // Only the connection that is signed in is stored, not spare.
    QCOMPARE(QSettings().value("session/connected").toStringList(), QStringList { "lab" });
    QVERIFY(QSettings().value("tree/folded").toStringList().contains("lab/alpha"));
    QVERIFY(QSettings().contains("window/geometry"));

    // The next window comes back with them.
    makeWindow();
    // The second window finds the stored name and signs in without being told to.
    QTRY_VERIFY_WITH_TIMEOUT(m_lab->window()->connectionList().records().value("lab").isSignedIn(), k_limit);
    // The host rows come only with the inventory, after the sign-in has been answered.
    QTRY_VERIFY_WITH_TIMEOUT(rowOf("lab", "alpha").isValid(), k_limit);
    waitIdle();
    // The stored fold has to wait for its row: when the window started there was no alpha to fold.
    // Beta shows that the others still open as usual.
    QVERIFY(!m_lab->window()->parts().tree->isExpanded(rowOf("lab", "alpha")));
    QVERIFY(m_lab->window()->parts().tree->isExpanded(rowOf("lab", "beta")));
}

int runWindowTests(int argc, char** argv)
{
    // Declared first and so destroyed last, after the application; the folder is deleted together
    // with it.
    QTemporaryDir home;
    // Set before the application and any settings object exist, so that the tests write to the
    // temporary folder and leave the user's own settings alone.
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    QApplication application(argc, argv);
    // QSettings without arguments finds its file by these two names, so they have to be set before
    // the first use.
    QApplication::setOrganizationName("Stallwick");
    QApplication::setApplicationName("stallwick");
    QApplication::setApplicationVersion(QStringLiteral(STALLWICK_VERSION));
    // The themes are loaded once for all tests, and before any window asks for an icon or a
    // colour.
    Theme::instance()->load();
    WindowTest test;
    // The result is 0 when all tests passed, which suits an exit code.
    return QTest::qExec(&test, argc, argv);
}

#include "gui_window_test.moc"
