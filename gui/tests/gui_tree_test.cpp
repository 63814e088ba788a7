// The Infrastructure tree over the real bridge in practice mode with demo connections:
// its rows of connections, hosts, guests, storage, groups and favourites, the search,
// what a rebuild keeps (folds, the current and selected rows) and shows anew, and the
// room the tree's pane makes for its rows.

#include "gui/formats.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/tests/records_for_test.hpp"
#include "gui/theme.hpp"
#include "gui/tree_model.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using namespace stallwick::gui;
using namespace stallwick::gui::testing;

// Drives a real window over demo connections and reads the tree back through its model, its view
// and its selection. Qt Test gives each test function a fresh lab; the test makes the window,
// signs in and finds rows by connection, host, guest id and group. Most checks then follow one
// path: edit the records behind the connection list directly, call fillTree, and look at what the
// rebuild kept or changed. Tests that a periodic refresh could disturb stop the refresh timer and
// wait until the window is idle before they take their first picture.
class TreeTest : public QObject, protected WindowSteps {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function. It makes only the lab; the test makes its
    // window itself, so that it can prepare things first.
    void init();
    // Runs after each test function, also when a failed check left it early, so the tests need no
    // clean-up of their own at their end.
    void cleanup();

    void treeShowsHostsGuestsAndStorage();
    void searchFiltersAndFoldsComeBack();
    void longGuestNamesWidenTheTree();
    void rebuildKeepsCurrentSelectionAndRows();
    void aRebuildShowsWhatChangedUnderTheCurrentRow();
    void rowsComingAndGoingKeepSelectionAndFolds();
    void thePaneMakesRoomForRowsShownLater();
    void groupsAndFavouritesRows();
};

void TreeTest::init()
{
    m_lab = std::make_unique<GuiLab>();
}

void TreeTest::cleanup()
{
    // Reset here and not left to the next init: an assignment there would build the new lab while
    // the old one was still alive.
    m_lab.reset();
}

// Reads the rows through the roles of the model, first for the demo data as it came from sign-in,
// then for records put in by hand with the edge cases.
void TreeTest::treeShowsHostsGuestsAndStorage()
{
    makeWindow();
    signIn("lab");
    Window& window = *m_lab->window();
    TreeModel* model = window.parts().treeModel;
    // rowOf goes one level deeper with each argument: connection, host, guest id. It gives the
    // index in column 0; the state text is its sibling in column 1.
    const QModelIndex lab = rowOf("lab");
    QCOMPARE(model->data(lab, Qt::DisplayRole).toString(), QStringLiteral("lab"));
    QCOMPARE(model->data(lab.siblingAtColumn(1), Qt::DisplayRole).toString(), QStringLiteral("changes allowed"));
    // The two hosts, alpha and beta, are the direct children of a connection.
    QCOMPARE(model->rowCount(lab), 2);
    const QModelIndex alpha = rowOf("lab", "alpha");
    QCOMPARE(model->data(alpha.siblingAtColumn(1), Qt::DisplayRole).toString(), QStringLiteral("online"));
    // A row carries the connection and host it belongs to as data of its own, so neither has to be
    // read out of the shown text.
    QCOMPARE(model->data(alpha, ConnectionRole).toString(), QStringLiteral("lab"));
    QCOMPARE(model->data(alpha, NodeRole).toString(), QStringLiteral("alpha"));

    const QModelIndex web = rowOf("lab", "alpha", "100");
    QCOMPARE(model->data(web, Qt::DisplayRole).toString(), QStringLiteral("web (100)"));
    QCOMPARE(model->data(web.siblingAtColumn(1), Qt::DisplayRole).toString(), QStringLiteral("running"));
    // The whole guest entry hangs on the row, not only the text made from it.
    QCOMPARE(model->data(web, GuestRole).toJsonObject().value("name").toString(), QStringLiteral("web"));
    // The group is empty for a guest's row under its host. That tells it from a row of the same
    // guest under a group or under the favourites.
    QVERIFY(model->data(web, GroupRole).toString().isEmpty());
    QVERIFY(!model->data(web, Qt::DecorationRole).value<QIcon>().isNull());

    // Storage rows after the host's guests, with their usage.
    int storages = 0;
    for (int r = 0; r < model->rowCount(alpha); ++r) {
        const QModelIndex row = model->index(r, 0, alpha);
        const QJsonObject storage = model->data(row, StorageRole).toJsonObject();
        // Guests and storage are siblings under a host; a row without a storage entry is taken as
        // a guest row.
        if (storage.isEmpty()) {
            // A count still at 0 means that no storage row came before this guest. One guest after
            // a storage row would find 1 here and fail, which is how the order is checked.
            QCOMPARE(storages, 0);
            continue;
        }
        ++storages;
        QCOMPARE(model->data(row, Qt::ToolTipRole).toString(),
            QStringLiteral("Storage %1 on host alpha").arg(storage.value("name").toString()));
        QVERIFY(model->data(row.siblingAtColumn(1), Qt::DisplayRole).toString().endsWith("% used"));
    }
    // Without this the loop would pass for a host that shows no storage at all.
    QVERIFY(storages > 0);

    // Usage texts of storage entries.
    RecordsForTest::of(window.connectionList())["lab"].storages = QJsonArray {
        QJsonObject { { "name", "a" }, { "node", "alpha" }, { "used", 512 }, { "total", 2048 }, { "active", true } },
        QJsonObject { { "name", "b" }, { "node", "alpha" }, { "used", 512 }, { "total", 2048 }, { "active", false } },
        QJsonObject { { "name", "c" }, { "node", "alpha" }, { "used", 1 }, { "total", 0 } },
        QJsonObject { { "name", "d" }, { "node", "nowhere" }, { "used", 1 }, { "total", 2 } }
    };
    // The records were changed behind the window's back, so nothing appears in the tree until it
    // is rebuilt.
    window.fillTree();
    QStringList usage;
    for (int r = 0; r < model->rowCount(alpha); ++r) {
        const QModelIndex row = model->index(r, 0, alpha);
        if (!model->data(row, StorageRole).toJsonObject().isEmpty())
            usage << model->data(row.siblingAtColumn(1), Qt::DisplayRole).toString();
    }
    // Entry a uses 512 of 2048, which is 25%. Entry b has the same numbers but is not active, so
    // it shows no percentage. Entry c has a total of 0 and gets an empty text instead of a
    // division by it. Entry d belongs to another host and adds no row here, so three texts come
    // back for four entries.
    QCOMPARE(usage, (QStringList { "25% used", "not available", "" }));

    // A guest whose host is not listed has no row under the connection.
    RecordsForTest::of(window.connectionList())["lab"].guests.append(guestEntry("555", "running", "nowhere"));
    window.fillTree();
    // An invalid index is how rowOf reports a row that is not there.
    QVERIFY(!rowOf("lab", "nowhere", "555").isValid());
}

// Compares the width of the pane around the tree before and after a long name arrives, then goes
// past the limit with a name that cannot fit.
void TreeTest::longGuestNamesWidenTheTree()
{
    makeWindow();
    signIn("lab");
    Window& window = *m_lab->window();
    // A fixed width gives the limit checked below a known value: half of 1280 is 640 pixels.
    window.resize(1280, 800);
    window.show();
    // The widths and row rectangles below mean something only once the window has been laid out on
    // the screen.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const auto pane = [&window] { return window.parts().tree->parentWidget()->width(); };
    const int before = pane();
    // The room a row's label needs beside its icon.
    const auto fits = [&window](const QModelIndex& row) {
        // The name is measured in the tree's own font. visualRect leaves out the indentation, so
        // its width is what icon and text share, and the 16 pixels are kept for the icon. A row
        // hidden in a folded host has an empty rectangle and does not fit.
        const int text = window.parts().tree->fontMetrics().horizontalAdvance(row.data().toString());
        return window.parts().tree->visualRect(row).width() >= text + 16;
    };

    // The first column gets what its rows need: no name is cut short.
    QJsonObject restored = guestEntry("3001", "stopped");
    restored["name"] = "restored-from-100 (3 December, the second try)";
    RecordsForTest::of(window.connectionList())["lab"].guests.append(restored);
    window.fillTree();
    QVERIFY(rowOf("lab", "alpha", "3001").isValid());
    // The row is looked up again on each try, and the layout may need a turn of the event loop
    // before the new width counts.
    QTRY_VERIFY_WITH_TIMEOUT(fits(rowOf("lab", "alpha", "3001")), k_limit);
    QVERIFY(pane() > before);
    // The first column must not take its room from the state column, which keeps at least 60
    // pixels.
    QVERIFY(window.parts().tree->header()->sectionSize(1) >= 60);

    // Up to a limit: the pages keep the larger part of the window.
    restored["name"] = QString(300, 'x');
    // The array holds its own copy of the entry, so renaming the object here changes nothing in
    // the record. The old entry, appended last, is taken out and the renamed one put in under the
    // same id.
    RecordsForTest::of(window.connectionList())["lab"].guests.removeLast();
    RecordsForTest::of(window.connectionList())["lab"].guests.append(restored);
    window.fillTree();
    QVERIFY2(pane() <= window.width() / 2, qPrintable(QString::number(pane())));
    // The counterpart of the limit: a name of 300 letters is cut short, and the pane does not grow
    // to hold it.
    QVERIFY(!fits(rowOf("lab", "alpha", "3001")));
}

void TreeTest::searchFiltersAndFoldsComeBack()
{
    makeWindow();
    signIn("lab");
    Window& window = *m_lab->window();
    // The fold is made in the view, as a user would make it. The rebuild after it must find it
    // noted under "connection/host" and apply it again.
    window.parts().tree->collapse(rowOf("lab", "alpha"));
    window.fillTree();
    QVERIFY(window.folded.contains("lab/alpha"));
    QVERIFY(!window.parts().tree->isExpanded(rowOf("lab", "alpha")));
    QVERIFY(window.parts().tree->isExpanded(rowOf("lab", "beta")));

    // Typed in capitals while the guest is called "web", so the search has to ignore case. The
    // checks follow without a wait: the tree is filtered as the text changes.
    QTest::keyClicks(window.parts().search, "WEB");
    QVERIFY(window.treeFiltered);
    QVERIFY(rowOf("lab", "alpha", "100").isValid());
    // Guest 101 is called "database" and has nothing of "web" in it.
    QVERIFY(!rowOf("lab", "alpha", "101").isValid());
    QCOMPARE(window.parts().treeModel->rowCount(rowOf("lab", "alpha")), 1); // no storage while searching
    QVERIFY(window.parts().tree->isExpanded(rowOf("lab", "alpha"))); // everything open
    QVERIFY(rowOf("spare").isValid()); // connection rows stay

    // Spaces alone count as no search, so this ends the filter just as an empty line would.
    window.parts().search->setText("  ");
    QVERIFY(!window.treeFiltered);
    // The search opened the host without forgetting the noted fold; otherwise the host would be
    // open now.
    QVERIFY(!window.parts().tree->isExpanded(rowOf("lab", "alpha"))); // the fold is back
    QVERIFY(window.parts().treeModel->rowCount(rowOf("lab", "alpha")) > 3);

    // keyClicks adds to what the line holds, so the two spaces have to go first.
    window.parts().search->clear();
    QTest::keyClicks(window.parts().search, "200"); // a number
    QVERIFY(rowOf("lab", "beta", "200").isValid());
    // The host row stays without a hit below it. Were it gone, rowOf would give an invalid index
    // and rowCount would count the top-level rows, which are not 0.
    QCOMPARE(window.parts().treeModel->rowCount(rowOf("lab", "alpha")), 0);
    window.parts().search->setText("container");
    // The kind of a guest is searched too: 200 is a container and 102 is not.
    QVERIFY(rowOf("lab", "beta", "200").isValid());
    QVERIFY(!rowOf("lab", "beta", "102").isValid());

    // The find action puts the focus in the search line with its text selected.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Only an active window can give one of its fields the focus, and activation may come later
    // than the call, hence the wait below.
    window.activateWindow();
    window.parts().findAction->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(window.parts().search->hasFocus(), k_limit);
    // With the whole text selected, the next key typed replaces the old search.
    QCOMPARE(window.parts().search->selectedText(), QStringLiteral("container"));
}

void TreeTest::rebuildKeepsCurrentSelectionAndRows()
{
    makeWindow();
    signIn("lab");
    Window& window = *m_lab->window();
    QItemSelectionModel* selected = window.parts().tree->selectionModel();
    // Persistent indexes follow their row when it moves and turn invalid when it is removed. If
    // they are still valid after the refresh, the model kept these rows and did not take them out
    // and put them in again.
    const QPersistentModelIndex web = rowOf("lab", "alpha", "100");
    const QPersistentModelIndex database = rowOf("lab", "alpha", "101");
    // The Rows flag selects all columns of the row, which selectedRows needs in order to count it.
    // The current row is not moved by this call.
    selected->select(web, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    waitIdle();
    // Select without Clear adds to the selection: database becomes current and selected while web
    // stays selected. The two rows then differ in what they have to lose.
    selected->setCurrentIndex(database, QItemSelectionModel::Select | QItemSelectionModel::Rows);

    // Made before the refresh is asked for, so that the signal cannot slip by unseen.
    QSignalSpy changed(&window.connectionList(), &ConnectionList::inventoryChanged);
    window.refresh("lab");
    QVERIFY(changed.wait(k_limit));
    // The same rows are still there (only changed rows are touched), current and selected as before.
    QVERIFY(web.isValid());
    QVERIFY(database.isValid());
    // These counts are those of the latest rebuild. The refresh brought the same guests, so no row
    // may have been put in or taken out.
    QCOMPARE(window.parts().treeModel->lastTouched().added, 0);
    QCOMPARE(window.parts().treeModel->lastTouched().removed, 0);
    // The current index can stand in either column, so it is brought to column 0 before it is
    // compared.
    QCOMPARE(QModelIndex(selected->currentIndex()).siblingAtColumn(0), QModelIndex(database));
    QVERIFY(selected->isSelected(web));
    QVERIFY(selected->isSelected(database));
    QCOMPARE(selected->selectedRows().size(), 2);

    // One guest changes state: one row changes, nothing comes or goes.
    QJsonArray guests = RecordsForTest::of(window.connectionList())["lab"].guests;
    // The first entry is web (100), the row whose text is checked at the end. Array and object are
    // copies, so both are written back before the rebuild.
    QJsonObject first = guests[0].toObject();
    first.insert("state", QJsonObject { { "state", "paused" } });
    guests[0] = first;
    RecordsForTest::of(window.connectionList())["lab"].guests = guests;
    window.fillTree();
    // A change is counted by the row, and an edited state must not touch any row but its own.
    QCOMPARE(window.parts().treeModel->lastTouched().changed, 1);
    QCOMPARE(window.parts().treeModel->lastTouched().added, 0);
    QCOMPARE(window.parts().treeModel->data(QModelIndex(web).siblingAtColumn(1), Qt::DisplayRole).toString(),
        QStringLiteral("paused"));
}

namespace {

// The record with the guest of that id changed.
void changeGuest(Window::Connection& record, const QString& id, const std::function<void(QJsonObject&)>& change)
{
    // Works on copies: the object taken from the array is changed, stored at its place again, and
    // the array put back into the record. Leaving out either step would lose the change.
    QJsonArray guests = record.guests;
    for (qsizetype i = 0; i < guests.size(); ++i) {
        QJsonObject guest = guests[i].toObject();
        // The id stands in the nested "guest" object beside host and kind, not at the top of the
        // entry. The loop runs on after a hit, and an unknown id leaves the record as it was.
        if (guest.value("guest").toObject().value("id").toString() != id)
            continue;
        change(guest);
        guests[i] = guest;
    }
    record.guests = guests;
}

// The same for a host entry, which has its name at the top level.
void changeHost(Window::Connection& record, const QString& name, const std::function<void(QJsonObject&)>& change)
{
    QJsonArray nodes = record.nodes;
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        QJsonObject node = nodes[i].toObject();
        if (node.value("name").toString() != name)
            continue;
        change(node);
        nodes[i] = node;
    }
    record.nodes = nodes;
}

} // namespace

// Whatever changed in the current guest's connection reaches the Overview and
// the actions on the next rebuild, whether the tree shows it or not.
void TreeTest::aRebuildShowsWhatChangedUnderTheCurrentRow()
{
    makeWindow();
    signIn("lab");
    Window& window = *m_lab->window();
    // A periodic refresh would read the inventory anew and could overwrite the records edited
    // below.
    window.parts().refreshTimer->stop();
    waitIdle();
    select(rowOf("lab", "alpha", "100"));
    // A copy by value, from which each case starts, so that the cases do not build on one another.
    const Window::Connection original = window.connectionList().records().value("lab");
    // The Overview's cell of a guest, found by its id in the first column.
    const auto overviewCell = [&window](const QString& id, int col) {
        const int row = int(column(window.parts().overviewTable, 0).indexOf(id));
        // A missing row gives a text that no case wants. The comparison then fails with a readable
        // message instead of reading a cell that is not there.
        return row < 0 ? QStringLiteral("(no row %1)").arg(id) : cellText(window.parts().overviewTable, row, col);
    };
    // Made with the window's own formatter, so the expected text does not depend on how
    // percentages are rounded.
    const QString busy = formatPercent(0.8125);
    // If the text were there already, the case of the busier host would prove nothing.
    QVERIFY(!window.parts().overviewText->text().contains(busy));

    // One change to the record and up to three places to look at afterwards. A null action or an
    // empty text leaves that place out; each case fills in at least one of them.
    const struct {
        const char* what;
        // Gets a copy of the original record, so it can change what it likes.
        std::function<void(Window::Connection&)> change;
        QAction* action; // with its status tip afterwards
        QString statusTip;
        QString overviewText; // a part of the Overview's text afterwards; empty: not looked at
        QString guest; // the Overview's cell of this guest afterwards; empty: not looked at
        // Column of the Overview's table, read only when a guest is named. In the cases below
        // column 1 holds the name and column 4 the state.
        int column;
        QString cell;
    } cases[] = {
        { "the current guest stopped",
            [](auto& r) {
                // Once web is stopped, the status tip of Start changes from the reason it was
                // refused to the plain tip.
                changeGuest(r, "100", [](QJsonObject& g) { g["state"] = QJsonObject { { "state", "stopped" } }; });
            },
            window.parts().startAction, "Start this guest", {}, "100", 4, "stopped" },
        { "the current guest renamed",
            [](auto& r) { changeGuest(r, "100", [](QJsonObject& g) { g["name"] = "web-2"; }); }, nullptr, {}, {}, "100",
            1, "web-2" },
        { "the current guest locked",
            [](auto& r) { changeGuest(r, "100", [](QJsonObject& g) { g["lock"] = "backup"; }); },
            window.parts().shutdownAction, "The server has this guest locked (backup).", {}, {}, 0, {} },
        { "another guest of its host paused",
            [](auto& r) {
                changeGuest(r, "101", [](QJsonObject& g) { g["state"] = QJsonObject { { "state", "paused" } }; });
            },
            nullptr, {}, {}, "101", 4, "paused" },
        { "its host offline", [](auto& r) { changeHost(r, "alpha", [](QJsonObject& n) { n["status"] = "offline"; }); },
            nullptr, {}, "<br>Host <b>alpha</b>: offline, ", {}, 0, {} },
        { "its host busier (the tree shows no CPU)",
            [](auto& r) { changeHost(r, "alpha", [](QJsonObject& n) { n["cpu_usage"] = 0.8125; }); }, nullptr, {}, busy,
            {}, 0, {} },
        { "power no longer allowed (the tree shows no capability)",
            [](auto& r) {
                // Capabilities are pairs of a name and an object. This replaces the whole list,
                // leaving "power" as its one entry, and the reason given here is what the status
                // tip has to end with.
                r.capabilities = QJsonArray { QJsonArray {
                    "power", QJsonObject { { "support", "restricted" }, { "reason", "no rights" } } } };
            },
            window.parts().shutdownAction, "Not allowed: no rights.", {}, {}, 0, {} },
        { "the connection made read-only", [](auto& r) { r.readOnly = true; }, window.parts().shutdownAction,
            "This connection is read-only. Choose File, Allow Changes to switch that off.",
            "Read-only: Stallwick will not change anything here.", {}, 0, {} },
        { "the server's version (the tree shows none)", [](auto& r) { r.server.insert("version", "9.9-test"); },
            nullptr, {}, " 9.9-test, signed in as ", {}, 0, {} },
        { "a refresh failed", [](auto& r) { r.problem = "Not refreshed: gone"; }, nullptr, {},
            "<b>Not refreshed: gone</b> What is shown may be out of date.", {}, 0, {} },
    };
    for (const auto& c : cases) {
        // Collects only the places the case looks at, in the same order in which the wanted list
        // is put together below; the two are compared as lists.
        const auto shown = [&] {
            QStringList seen;
            if (c.action)
                seen << c.action->statusTip();
            // When the wanted part is found, that part is listed and equals the expectation.
            // Otherwise the whole text goes in, so that the failure message shows what the
            // Overview really said.
            if (!c.overviewText.isEmpty())
                seen << (window.parts().overviewText->text().contains(c.overviewText)
                        ? c.overviewText
                        : window.parts().overviewText->text());
            if (!c.guest.isEmpty())
                seen << overviewCell(c.guest, c.column);
            return seen;
        };
        QStringList wanted;
        if (c.action)
            wanted << c.statusTip;
        if (!c.overviewText.isEmpty())
            wanted << c.overviewText;
        if (!c.guest.isEmpty())
            wanted << c.cell;
        // From the record as the server gave it, rebuilt once with nothing changed.
        RecordsForTest::of(window.connectionList())["lab"] = original;
        window.fillTree();
        // The first rebuild undoes the case before. The second finds nothing to change, so the
        // rebuild under test starts from a settled tree.
        window.fillTree();
        // Before the change the places must show something else, or the case would pass without
        // the window doing anything.
        QVERIFY2(shown() != wanted, c.what);
        Window::Connection changed = original;
        c.change(changed);
        RecordsForTest::of(window.connectionList())["lab"] = changed;
        window.fillTree();
        // The change must reach the screen with web still the current guest, not because the
        // selection went elsewhere.
        QVERIFY2(window.selection().guest.value("guest").toObject().value("id") == "100", c.what);
        QVERIFY2(shown() == wanted, qPrintable(QStringLiteral("%1: %2").arg(c.what, shown().join(" | "))));
    }
}

// Rows that come and go around the selection leave the current row, the
// selected rows and the folds as they were.
void TreeTest::rowsComingAndGoingKeepSelectionAndFolds()
{
    makeWindow();
    signIn("lab");
    // Both connections are signed in, and they share their host names. The folds of one must not
    // be taken for those of the other.
    signIn("spare");
    Window& window = *m_lab->window();
    window.parts().refreshTimer->stop();
    waitIdle();
    QItemSelectionModel* selected = window.parts().tree->selectionModel();
    select(rowOf("lab", "alpha", "100"));
    // Added to the selection without becoming current, so a current row and a merely selected one
    // are both watched.
    selected->select(rowOf("lab", "alpha", "101"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    window.parts().tree->collapse(rowOf("spare", "beta"));
    window.fillTree();
    // All records are kept, since some cases add or remove whole connections.
    const QMap<QString, Window::Connection> original = window.connectionList().records();
    // What a person sees of it: the current row, the selected rows, and which hosts are open.
    const auto looks = [&] {
        QStringList seen;
        // Turned into text rather than kept as indexes: rows may be removed and put in again as
        // long as they look the same.
        const QModelIndex current = selected->currentIndex().siblingAtColumn(0);
        seen << "current " + current.data().toString();
        QStringList rows;
        for (const QModelIndex& row : selected->selectedRows())
            rows << row.data().toString();
        // The selection model promises no order for its rows, and a rebuild may well change it.
        rows.sort();
        seen << "selected " + rows.join(", ");
        for (const char* name : { "lab", "spare" }) {
            for (const char* host : { "alpha", "beta" })
                seen << QStringLiteral("%1/%2 %3")
                            .arg(name, host, window.parts().tree->isExpanded(rowOf(name, host)) ? "open" : "folded");
        }
        return seen;
    };
    const QStringList before = looks();
    QCOMPARE(before,
        (QStringList { "current web (100)", "selected database (101), web (100)", "lab/alpha open", "lab/beta open",
            "spare/alpha open", "spare/beta folded" }));

    const struct {
        const char* what;
        // Changes the whole map. Its keys are sorted, so the "alpha-lab" added below comes before
        // "lab" and pushes the selected rows down.
        std::function<void(QMap<QString, Window::Connection>&)> change;
        // Removing a connection counts as 1, although its hosts and guests disappear with it.
        int added; // rows the rebuild added and removed; -1: some
        int removed;
    } cases[] = {
        { "a guest added beside them", [](auto& all) { all["lab"].guests.append(guestEntry("777", "running")); }, 1,
            0 },
        { "a guest of the other host removed",
            [](auto& all) {
                // JSON arrays are filtered by building a new one of the entries to keep; guest 102
                // is on beta, away from the selection.
                QJsonArray kept;
                for (const auto& guest : all["lab"].guests) {
                    if (guest.toObject().value("guest").toObject().value("id") != "102")
                        kept.append(guest);
                }
                all["lab"].guests = kept;
            },
            0, 1 },
        { "a guest moved to their host",
            [](auto& all) {
                // The host is part of the nested reference. With another host there the row leaves
                // beta and a new one appears under alpha: one added, one removed.
                changeGuest(all["lab"], "200", [](QJsonObject& g) {
                    QJsonObject ref = g["guest"].toObject();
                    ref["node"] = "alpha";
                    g["guest"] = ref;
                });
            },
            1, 1 },
        { "a host of the other connection offline, its guests gone",
            [](auto& all) {
                changeHost(all["spare"], "alpha", [](QJsonObject& n) { n["status"] = "offline"; });
                QJsonArray kept;
                for (const auto& guest : all["spare"].guests) {
                    if (guest.toObject().value("guest").toObject().value("node") != "alpha")
                        kept.append(guest);
                }
                // How many rows go depends on the demo data, so the case asks only for some, and
                // for none added.
                all["spare"].guests = kept;
            },
            0, -1 },
        { "their guests listed the other way round (the rows move)",
            [](auto& all) {
                // Prepending each entry turns the order round. Rows out of order are removed and
                // added again, which puts the selection of the current host's guests at risk.
                QJsonArray reversed;
                for (const auto& guest : all["lab"].guests)
                    reversed.prepend(guest);
                all["lab"].guests = reversed;
            },
            -1, -1 },
        { "a connection added above them", [](auto& all) { all.insert("alpha-lab", Window::Connection {}); }, 1, 0 },
        { "a connection removed", [](auto& all) { all.remove("spare"); }, 0, 1 },
    };
    for (const auto& c : cases) {
        RecordsForTest::of(window.connectionList()) = original;
        window.fillTree();
        // The way back is a check too: rows the last case took out return here, and the current
        // row, the selection and the folds must look as they did at the start.
        QVERIFY2(looks() == before, c.what);
        QMap<QString, Window::Connection> changed = original;
        c.change(changed);
        RecordsForTest::of(window.connectionList()) = changed;
        window.fillTree();
        const TreeModel::Touched touched = window.parts().treeModel->lastTouched();
        // A negative number asks for at least one such row, any other for exactly that many.
        QVERIFY2(c.added < 0 ? touched.added > 0 : touched.added == c.added, c.what);
        QVERIFY2(c.removed < 0 ? touched.removed > 0 : touched.removed == c.removed, c.what);
        QStringList wanted = before;
        // Without the connection there are no hosts to look at, and isExpanded says false for an
        // invalid index. Its lines are dropped from both lists instead of being compared as
        // folded.
        if (!changed.contains("spare"))
            wanted.removeIf([](const QString& line) { return line.startsWith("spare/"); });
        QStringList seen = looks();
        if (!changed.contains("spare"))
            seen.removeIf([](const QString& line) { return line.startsWith("spare/"); });
        QVERIFY2(seen == wanted, qPrintable(QStringLiteral("%1: %2").arg(c.what, seen.join(" | "))));
    }

    // The current guest gone: the first connection's row is current, the other guest stays selected.
    RecordsForTest::of(window.connectionList()) = original;
    window.fillTree();
    QJsonArray kept;
    for (const auto& guest : original.value("lab").guests) {
        if (guest.toObject().value("guest").toObject().value("id") != "100")
            kept.append(guest);
    }
    RecordsForTest::of(window.connectionList())["lab"].guests = kept;
    window.fillTree();
    // Only the first two lines count here, the current row and the selection. The row that takes
    // over as current is selected along with database.
    QCOMPARE(looks().mid(0, 2), (QStringList { "current lab", "selected database (101), lab" }));
}

// The pane widens for rows a rebuild shows, also when no row changed: a host
// unfolded, or room made by a wider window.
void TreeTest::thePaneMakesRoomForRowsShownLater()
{
    makeWindow();
    signIn("lab");
    Window& window = *m_lab->window();
    window.parts().refreshTimer->stop();
    waitIdle();
    window.resize(1280, 800);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const auto pane = [&window] { return window.parts().tree->parentWidget()->width(); };
    const auto fits = [&window](const QModelIndex& row) {
        const int text = window.parts().tree->fontMetrics().horizontalAdvance(row.data().toString());
        return window.parts().tree->visualRect(row).width() >= text + 16;
    };
    // Shows that the last rebuild left each row as it was, so a new width after it cannot come
    // from a changed row.
    const auto nothingChanged = [&window] {
        const TreeModel::Touched touched = window.parts().treeModel->lastTouched();
        return touched.added == 0 && touched.removed == 0 && touched.changed == 0;
    };

    // A long name under a folded host is not made room for, until the host is unfolded.
    QJsonObject restored = guestEntry("3001", "stopped");
    restored["name"] = "restored-from-100 (3 December, the second try)";
    RecordsForTest::of(window.connectionList())["lab"].guests.append(restored);
    // Folded before the rebuild that brings in the long name, so its row is hidden when the width
    // is worked out.
    window.parts().tree->collapse(rowOf("lab", "alpha"));
    window.fillTree();
    const int folded = pane();
    // Unfolding alone changes no record. The rebuild that follows has no row to touch and still
    // has to measure the rows now in sight.
    window.parts().tree->expand(rowOf("lab", "alpha"));
    window.fillTree();
    QVERIFY(nothingChanged());
    QTRY_VERIFY_WITH_TIMEOUT(fits(rowOf("lab", "alpha", "3001")), k_limit);
    QVERIFY(pane() > folded);

    // Longer than half of this window; a rebuild after the window grew makes room.
    const int letter = window.parts().tree->fontMetrics().horizontalAdvance(QLatin1Char('w'));
    // As many letters as go into 600 pixels; at 12 pixels each that is 50. With icon, indentation
    // and the state column beside it this is too much for 640, half of the window now, but not for
    // 900, half of the later one.
    restored["name"] = QString(600 / letter, 'w');
    RecordsForTest::of(window.connectionList())["lab"].guests.removeLast();
    RecordsForTest::of(window.connectionList())["lab"].guests.append(restored);
    window.fillTree();
    QVERIFY(pane() <= window.width() / 2);
    QVERIFY(!fits(rowOf("lab", "alpha", "3001")));
    window.resize(1800, 800);
    // The window system may apply the new size late, and the rebuild below must see the wider
    // window.
    QTRY_COMPARE_WITH_TIMEOUT(window.width(), 1800, k_limit);
    window.fillTree();
    QVERIFY(nothingChanged());
    QTRY_VERIFY_WITH_TIMEOUT(fits(rowOf("lab", "alpha", "3001")), k_limit);
}

void TreeTest::groupsAndFavouritesRows()
{
    makeWindow();
    signIn("lab");
    Window& window = *m_lab->window();
    // A member is noted as connection, kind and id, without the host, so it is found again on
    // whatever host it runs.
    window.favourites = { "lab|vm|100" };
    // Guest 999 does not exist in the demo data, and one group has no members; the counts below
    // show how each is told.
    window.groups = { { "team", { "lab|vm|100", "lab|vm|101", "lab|vm|999" } }, { "empty", {} } };
    window.fillTree();
    TreeModel* model = window.parts().treeModel;
    // Favourites come first, then the groups by name: "empty" stands above "team" although it was
    // given second.
    const QModelIndex favourites = model->index(0, 0);
    QCOMPARE(model->data(favourites, Qt::DisplayRole).toString(), QStringLiteral("Favourites"));
    QCOMPARE(model->data(favourites, GroupRole).toString(), k_favouritesKey);
    // The key is not the shown text, which has ten letters.
    QCOMPARE(k_favouritesKey.size(), 9);
    QCOMPARE(model->data(favourites.siblingAtColumn(1), Qt::DisplayRole).toString(), QStringLiteral("1 in all"));
    QCOMPARE(model->data(model->index(1, 0), Qt::DisplayRole).toString(), QStringLiteral("empty"));
    QCOMPARE(model->data(model->index(1, 1), Qt::DisplayRole).toString(), QStringLiteral("0 in all"));
    // Two of the three members were found; the third stays in the group and is only counted.
    QCOMPARE(model->data(model->index(2, 1), Qt::DisplayRole).toString(), QStringLiteral("2 of 3 reachable"));
    // The fourth argument names the group to look under. Without it the row under the host is
    // meant.
    const QModelIndex inTeam = rowOf("lab", "alpha", "100", "team");
    // Under a group the place of the row no longer tells the host and connection, so the tooltip
    // does.
    QCOMPARE(model->data(inTeam, Qt::ToolTipRole).toString(), QStringLiteral("web (100) on host alpha (lab)"));

    // The row under the group stays the selected one, not its twins.
    select(inTeam);
    // The guest now has three rows: under Favourites, under team and under its host. The rebuild
    // must bring the selection back to the one that was chosen, not just to the same guest.
    window.fillTree();
    QVERIFY(window.parts().tree->selectionModel()->isSelected(rowOf("lab", "alpha", "100", "team")));
    QVERIFY(!window.parts().tree->selectionModel()->isSelected(rowOf("lab", "alpha", "100")));
    QVERIFY(!window.parts().tree->selectionModel()->isSelected(rowOf("lab", "alpha", "100", k_favouritesKey)));
    QCOMPARE(window.selection().group, QStringLiteral("team"));
    // A guest under its group and its host counts once as a target.
    window.parts().tree->selectionModel()->select(
        rowOf("lab", "alpha", "100"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Both rows are selected, but an action must not be sent to the same guest twice.
    QCOMPARE(window.selectedTargets().size(), 1);
    // Selecting by id finds the guest under its host, not under a group.
    QVERIFY(window.selectTreeItem("lab", "100"));
    QVERIFY(window.selection().group.isEmpty());
    // An unknown id is reported to the caller by false.
    QVERIFY(!window.selectTreeItem("lab", "nope"));

    // A folded group stays folded.
    window.parts().tree->collapse(rowOf("", "", "", "team"));
    window.fillTree();
    // Groups are noted with a prefix of their own, beside the "connection/host" form used for
    // hosts.
    QVERIFY(window.folded.contains("group:team"));
    QVERIFY(!window.parts().tree->isExpanded(rowOf("", "", "", "team")));
}

int runTreeTests(int argc, char** argv)
{
    // Leaves setting up the application to the shared runner.
    return runAsDesktop<TreeTest>(argc, argv);
}

#include "gui_tree_test.moc"
