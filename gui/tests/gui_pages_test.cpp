// The host and storage pages over the real bridge in practice mode with the demo
// lab: summaries, tables, the task list, following the inventory, opening what a
// row names, the lists read from the core and CD images copied onto a storage.

#include "gui/formats.hpp"
#include "gui/host_page.hpp"
#include "gui/metrics_panel.hpp"
#include "gui/requests.hpp"
#include "gui/storage_page.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/tests/records_for_test.hpp"
#include "gui/tree_model.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QProgressBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using namespace stallwick::gui;
using stallwick::gui::testing::column;
using stallwick::gui::testing::GuiLab;
using stallwick::gui::testing::headers;
using stallwick::gui::testing::k_limit;
using stallwick::gui::testing::rowsOf;
using stallwick::gui::testing::rowTexts;
using stallwick::gui::testing::treeRow;

namespace {

// Names a guest in the form that both the records and the requests use. The kind defaults to a
// virtual machine, so a container has to be named as one.
QJsonObject reference(const QString& node, const QString& id, const QString& kind = "vm")
{
    return { { "node", node }, { "kind", kind }, { "id", id } };
}

} // namespace

// Each test starts from a fresh window signed in to "lab". Two ways of testing are mixed: real
// requests through the core, whose answers have to be waited for, and records or answers supplied
// by hand, whose effect can be checked at once.
class PagesTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init() before and cleanup() after each test function, so pages and changed
    // records never reach the next test.
    void init();
    void cleanup();

    void hostSummaryGuestsAndStorage();
    void hostPagesAreKeptByHost();
    void readingsTargetsAreTheBridges();
    void hostTasksAreReadWhenTheirTabIsInFront();
    void hostTaskResults();
    void hostFollowsItsConnectionOnly();
    void hostRowsOpenWhatTheyName();
    void treeRowsOpenHostAndStoragePages();

    void contentWords();
    void storageSummaryBarAndLists();
    void storageBarAndMissingStorage();
    void sharedStorageListsGuestsOfEveryHost();
    void unreadableGuestsAreCounted();
    void storageWithoutMediaOrBackupsAsksForNeither();
    void backupsOfThisStorage();
    void listsThatCannotBeRead();
    void addImageAvailability();
    void addImageCopiesAndReadsAgain();
    void aCopyOutlivesItsPage();

private:
    Window* window() const { return m_lab->window(); }
    // Gives the window's own record, not a copy. Writing to it tells no page anything;
    // changeRecord() adds that step.
    Window::Connection& record() { return RecordsForTest::of(window()->connectionList())["lab"]; }
    // Changes the lab's record by hand and tells the pages.
    void changeRecord(const std::function<void(Window::Connection&)>& change);

    std::unique_ptr<GuiLab> m_lab;
};

// Signing in comes last because it needs the window, and the timer is stopped once the first
// inventory is there, as a later refresh would undo changes made by hand.
void PagesTest::init()
{
    m_lab = std::make_unique<GuiLab>();
    QVERIFY(m_lab->makeWindow());
    QVERIFY(m_lab->signIn("lab"));
    // The records change only when a test says so.
    window()->parts().refreshTimer->stop();
}

void PagesTest::cleanup()
{
    m_lab.reset();
}

// The record is changed before the signal goes out, because the pages read it while handling the
// signal. They have redrawn by the time this returns, so tests compare right after it without
// waiting.
void PagesTest::changeRecord(const std::function<void(Window::Connection&)>& change)
{
    change(record());
    emit window()->connectionList().inventoryChanged("lab");
}

// Host page

void PagesTest::hostSummaryGuestsAndStorage()
{
    HostTab* page = window()->openHost("lab", "alpha");
    QVERIFY(page);
    // The sizes are 20 and 64 GiB. They start from a double, since 20 * (1 << 30) would overflow
    // an int. Of the three guests the template and "database" do not run, which leaves 1.
    QCOMPARE(page->summary->text(),
        QString("Host <b>alpha</b> (lab): online. 8 CPUs, in use 12.0 %. Memory: %1 of %2. Up for 11 d 13 h.<br>"
                "1 of its 3 guests are running.")
            .arg(formatSize(20.0 * (1 << 30)), formatSize(64.0 * (1 << 30))));

    // Unlike the Overview's table this one has no Node column, because all its rows belong to the
    // page's host.
    QCOMPARE(headers(page->guestsTable),
        QStringList({ "ID", "Name", "Kind", "State", "CPUs", "CPU", "Memory", "Disk", "Up for" }));
    // The record's order, alpha's guests only.
    QCOMPARE(column(page->guestsTable, 0), QStringList({ "100", "101", "900" }));
    const QJsonObject web = m_lab->guest("lab", "100");
    QCOMPARE(rowTexts(page->guestsTable, 0),
        QStringList({ "100", "web", "virtual machine", "running", "2", "7.0 %",
            formatSize(web["mem_used"]) + " of " + formatSize(web["mem_max"]), formatSize(web["disk_max"]),
            "1 d 0 h" }));
    // For a template the State column says so in place of a running state.
    QCOMPARE(rowTexts(page->guestsTable, 2).mid(1, 4),
        QStringList({ "debian-template", "virtual machine", "template", "2" }));
    // 101 is not running, so its uptime is a dash and not zero.
    QCOMPARE(rowTexts(page->guestsTable, 1).last(), k_dash);

    QCOMPARE(headers(page->storageTable), QStringList({ "Storage", "Kind", "State", "Used", "Size", "Takes" }));
    QCOMPARE(rowsOf(page->storageTable),
        QList<QStringList>({ { "local", "dir", "available", formatSize(120.0 * (1 << 30)),
                                 formatSize(500.0 * (1 << 30)), "virtual machine disks, CD images, imports" },
            { "vault", "pbs", "available", formatSize(300.0 * (1 << 30)), formatSize(2000.0 * (1 << 30)),
                "backups" } }));

    // Missing values and names that need escaping.
    changeRecord([](Window::Connection& r) {
        // This host has a name and a status but no figures. The status is not a known word and
        // holds markup, so it must come out escaped.
        r.nodes = { QJsonObject { { "name", "alpha" }, { "status", "<odd>" } } };
        r.guests = { QJsonObject { { "guest", reference("alpha", "7", "container") } } };
        // "yes" is a text, not a boolean, so it counts as no statement at all and the State cell
        // shows a dash.
        r.storages = { QJsonObject { { "name", "bare" }, { "node", "alpha" }, { "active", "yes" } } };
    });
    // One argument fills all five places marked %1, so each missing figure must appear as the same
    // dash.
    QCOMPARE(page->summary->text(),
        QString("Host <b>alpha</b> (lab): &lt;odd&gt;. %1 CPUs, in use %1. Memory: %1 of %1. Up for %1.<br>"
                "0 of its 1 guests are running.")
            .arg(k_dash));
    // A missing state reads "unknown" while other missing values give a dash; the memory cell
    // keeps its form with a dash on either side of "of".
    QCOMPARE(rowTexts(page->guestsTable, 0),
        QStringList({ "7", k_dash, "container", "unknown", k_dash, k_dash, k_dash + " of " + k_dash, k_dash, k_dash }));
    QCOMPARE(rowTexts(page->storageTable, 0), QStringList({ "bare", k_dash, k_dash, k_dash, k_dash, k_dash }));

    // A host without guests: headers and no rows.
    changeRecord([](Window::Connection& r) { r.guests = {}; });
    // The zero counts have to be written out, and the table keeps its nine columns so that the
    // headers stay visible.
    QVERIFY(page->summary->text().endsWith("<br>0 of its 0 guests are running."));
    QCOMPARE(page->guestsTable->rowCount(), 0);
    QCOMPARE(page->guestsTable->columnCount(), 9);

    // A name with a place marker in it is shown as it is.
    changeRecord([](Window::Connection& r) { r.nodes = { QJsonObject { { "name", "a%1" }, { "cpu_count", 4.7 } } }; });
    // The name holds a marker of QString::arg(); if the summary were filled in step by step, a
    // later value could land inside the name. The missing status leaves nothing between the colon
    // and the full stop, and a count of 4.7 is cut to 4.
    HostTab* marked = window()->openHost("lab", "a%1");
    QVERIFY(marked->summary->text().startsWith("Host <b>a%1</b> (lab): . 4 CPUs"));
    // 1e30 lies far outside the range of an int, so the count must not pass through one. The
    // digits expected are the exact value of the double nearest to 1e30.
    changeRecord([](Window::Connection& r) { r.nodes = { QJsonObject { { "name", "a%1" }, { "cpu_count", 1e30 } } }; });
    QVERIFY(marked->summary->text().startsWith("Host <b>a%1</b> (lab): . 1000000000000000019884624838656 CPUs"));
    QVERIFY(marked->summary->text().endsWith("<br>0 of its 0 guests are running."));
}

void PagesTest::hostPagesAreKeptByHost()
{
    HostTab* alpha = window()->openHost("lab", "alpha");
    HostTab* beta = window()->openHost("lab", "beta");
    QVERIFY(alpha && beta && alpha != beta);
    QCOMPARE(alpha->key(), QString("lab|host|alpha"));
    QCOMPARE(beta->key(), QString("lab|host|beta"));
    // The parts are joined as they are, even when a connection's name contains the separator.
    QCOMPARE(HostTab::keyFor("a|b", "c"), QString("a|b|host|c"));
    QCOMPARE(alpha->title(), QString("alpha"));
    // The state names the kind of page and the host but not the connection.
    QCOMPARE(alpha->state(), QJsonObject({ { "what", "host" }, { "node", "alpha" } }));
    QVERIFY(!alpha->icon().isNull());
    QCOMPARE(window()->parts().mainTabs->currentWidget(), beta);

    // Opening a host a second time returns the page that exists and brings it to the front, so the
    // count below stays at 2.
    QCOMPARE(window()->openHost("lab", "alpha"), alpha);
    QCOMPARE(window()->parts().mainTabs->currentWidget(), alpha);
    QCOMPARE(window()->pages().size(), 2);
    QCOMPARE(alpha->tabs->count(), 4);
    QCOMPARE(alpha->tabs->tabText(3), QString("Metrics"));
}

// Each panel's target is sent to the bridge in a real history request. A target in a form the
// bridge does not read comes back as an error, whose text is then printed.
void PagesTest::readingsTargetsAreTheBridges()
{
    // The readings part of each page names its object in the form the bridge reads.
    const QList<MetricsPanel*> panels = { window()->openHost("lab", "alpha")->metricsPanel,
        window()->openStorage("lab", "alpha", "local")->metricsPanel };
    for (const MetricsPanel* panel : panels) {
        const QJsonObject target = panel->target();
        QJsonObject error;
        QVERIFY2(m_lab->ask(requests::history("lab", target, "hour"), nullptr, &error),
            qPrintable(error.value("text").toString()));
    }
}

void PagesTest::hostTasksAreReadWhenTheirTabIsInFront()
{
    HostTab* page = window()->openHost("lab", "alpha");
    // One task is made on each host, so the single row expected later also proves that beta's task
    // is filtered out.
    for (const auto& [node, id] : { std::pair { "alpha", "100" }, std::pair { "beta", "102" } }) {
        QVERIFY(m_lab->ask(requests::apply(
            "lab", { { "change", "snapshot_create" }, { "guest", reference(node, id) }, { "name", "first" } })));
    }
    // Gives a read started too early the time to finish. No columns afterwards means that the
    // table was never filled, because a filling sets the headers even when it has no rows.
    QVERIFY(m_lab->waitIdle());
    // Not read before the tab comes to the front.
    QCOMPARE(page->tasksTable->columnCount(), 0);

    // Coming to the front is what starts the read. The answer arrives later, so the row count is
    // waited for.
    page->tabs->setCurrentWidget(page->tasksTable);
    QTRY_COMPARE_WITH_TIMEOUT(page->tasksTable->rowCount(), 1, k_limit);
    QCOMPARE(headers(page->tasksTable), QStringList({ "Started", "Task", "Target", "User", "Result" }));
    // The first two cells, the start time and the task's name, are skipped; the time depends on
    // when the test runs.
    QCOMPARE(rowTexts(page->tasksTable, 0).mid(2), QStringList({ "100", "mock@local", "done" }));

    // While in front, each inventory change of the connection reads them again.
    QVERIFY(m_lab->ask(requests::apply(
        "lab", { { "change", "snapshot_create" }, { "guest", reference("alpha", "101") }, { "name", "second" } })));
    window()->refresh("lab");
    QTRY_COMPARE_WITH_TIMEOUT(page->tasksTable->rowCount(), 2, k_limit);
    // The newest task is at the top, so 101 stands above the earlier 100.
    QCOMPARE(page->tasksTable->item(0, 2)->text(), QString("101"));

    // Not in front: an inventory change leaves the table as it is.
    page->tabs->setCurrentWidget(page->guestsTable);
    QVERIFY(m_lab->ask(requests::apply(
        "lab", { { "change", "snapshot_create" }, { "guest", reference("alpha", "900") }, { "name", "third" } })));
    window()->refresh("lab");
    // A third task exists on the server by now. Waiting until all is answered makes the unchanged
    // count of 2 meaningful, since a read would have shown 3.
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(page->tasksTable->rowCount(), 2);
}

void PagesTest::hostTaskResults()
{
    HostTab* page = window()->openHost("lab", "alpha");
    // Builds one entry of a task list. A state that is passed as a null QJsonValue is stored as
    // null, because null and undefined differ; task 3 below is such an entry.
    auto task = [](const QString& node, const QString& target, const QJsonValue& state) {
        QJsonObject t { { "node", node }, { "kind", "backup" }, { "target", target }, { "user", "root" },
            { "started", 1796000000 } };
        if (!state.isUndefined())
            t.insert("state", state);
        return t;
    };
    const QJsonArray answer { task("alpha", "1", QJsonObject { { "state", "failed" }, { "detail", "disk full" } }),
        task("beta", "2", QJsonObject { { "state", "ok" } }), task("alpha", "3", QJsonValue()),
        task("alpha", "4", QJsonObject { { "state", "running" } }),
        task("alpha", "5", QJsonObject { { "state", "odd" } }), task("alpha", "6", QJsonObject { { "state", "ok" } }) };
    // The answer is handed over directly, with an empty error, so results can be tested without
    // the demo server having to produce them.
    page->fillTasks(answer, {});
    QCOMPARE(column(page->tasksTable, 0).first(), formatTime(1796000000));
    QStringList results;
    for (int row = 0; row < page->tasksTable->rowCount(); ++row)
        results.append(page->tasksTable->item(row, 2)->text() + "=" + page->tasksTable->item(row, 4)->text());
    // Task 2 ran on beta and is dropped. A failure carries its detail after a colon. A null state
    // and the unknown word "odd" both read "no result given", so an unknown word is not taken for
    // success.
    QCOMPARE(results,
        QStringList({ "1=failed: disk full", "3=no result given", "4=running", "5=no result given", "6=done" }));

    // A non-empty error replaces the earlier rows with a single one: the first cell says that the
    // list could not be read, the last one why.
    page->fillTasks({}, { { "kind", "timeout" }, { "text", "the server did not answer in time" } });
    QCOMPARE(rowsOf(page->tasksTable),
        QList<QStringList>({ { "(could not be read)", "", "", "", "the server did not answer in time" } }));

    // None on this host: headers and no rows.
    page->fillTasks(QJsonArray { task("beta", "2", QJsonObject { { "state", "ok" } }) }, {});
    // An answer without tasks of this host must look different from a failed read: no row at all,
    // but the five headers.
    QCOMPARE(page->tasksTable->rowCount(), 0);
    QCOMPARE(page->tasksTable->columnCount(), 5);
}

void PagesTest::hostFollowsItsConnectionOnly()
{
    QVERIFY(m_lab->signIn("spare"));
    HostTab* page = window()->openHost("lab", "alpha");
    // The task list is put in front because that is when an inventory change would read it again.
    // A reaction to the wrong connection would then show as a pending request.
    page->tabs->setCurrentWidget(page->tasksTable);
    QVERIFY(m_lab->waitIdle());
    const QString summary = page->summary->text();

    // Another connection's change leaves the page untouched, even when its record
    // differs from what the page shows.
    RecordsForTest::of(window()->connectionList())["lab"].guests = {};
    emit window()->connectionList().inventoryChanged("spare");
    QCOMPARE(page->summary->text(), summary);
    QCOMPARE(page->guestsTable->rowCount(), 3);
    // The count is taken directly after the signal, so a request sent by mistake would still be
    // waiting for its answer.
    QCOMPARE(m_lab->core()->pendingCount(), 0);

    // The host gone from the inventory: said, tables unchanged.
    changeRecord([](Window::Connection& r) {
        QJsonArray nodes;
        // Copies all hosts but alpha into a new array, which then takes the old one's place.
        for (const QJsonValue& node : r.nodes)
            if (node["name"] != "alpha")
                nodes.append(node);
        r.nodes = nodes;
    });
    QCOMPARE(page->summary->text(), QString("<b>alpha</b> is no longer on the server."));
    // Only the summary reports the loss; the rows last shown are kept for the user to read.
    QCOMPARE(page->guestsTable->rowCount(), 3);

    // Signed out: said with escaped names, tables kept, no task list asked for.
    window()->disconnectFrom("lab");
    // Signing out finishes later, so the text is waited for.
    QTRY_COMPARE_WITH_TIMEOUT(page->summary->text(),
        QString("<b>alpha</b>: lab is not connected. What is shown may be out of date."), k_limit);
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(page->guestsTable->rowCount(), 3);
    // Called directly because a signed-out page must refuse by itself, whoever asks for the list.
    page->loadTasks();
    QCOMPARE(m_lab->core()->pendingCount(), 0);

    // Built on the stack for a connection that has no record, which the page treats like one
    // signed out. It is destroyed at the end of the test, before the window that is its parent.
    HostTab odd(*window(), window()->connectionList(), m_lab->core(), "a&b", "<x>", window());
    QCOMPARE(
        odd.summary->text(), QString("<b>&lt;x&gt;</b>: a&amp;b is not connected. What is shown may be out of date."));
}

void PagesTest::hostRowsOpenWhatTheyName()
{
    HostTab* page = window()->openHost("lab", "alpha");
    // The id alone does not name a guest: the same id on another host is not it.
    changeRecord([](Window::Connection& r) {
        // Put in front, so a search by id alone would meet beta's 101 first and return "elsewhere"
        // instead of "database".
        r.guests.prepend(QJsonObject { { "guest", reference("beta", "101") }, { "name", "elsewhere" } });
    });
    QCOMPARE(column(page->guestsTable, 0), QStringList({ "100", "101", "900" }));
    const QJsonObject entry = page->guestOfRow(1);
    QCOMPARE(entry["name"].toString(), QString("database"));
    QCOMPARE(entry["guest"]["node"].toString(), QString("alpha"));
    // A row outside the table gives an empty object, which callers can test for.
    QVERIFY(page->guestOfRow(7).isEmpty());

    // A storage row opens that storage's page on this host.
    emit page->storageTable->cellActivated(1, 3);
    // The cast gives null for another kind of page, so the check after it also proves that a
    // storage page is in front.
    auto* storage = qobject_cast<StorageTab*>(window()->currentPage());
    QVERIFY(storage);
    QCOMPARE(storage->key(), QString("lab|storage|alpha|vault"));
}

void PagesTest::treeRowsOpenHostAndStoragePages()
{
    // The guests and storages of beta carry the same node, so these fields have to be empty for
    // the host's own row.
    const QModelIndex host = treeRow(*window(), [](const TreeRow& row) {
        return row.connection == "lab" && row.node == "beta" && row.guest.isEmpty() && row.storage.isEmpty()
            && row.group.isEmpty();
    });
    QVERIFY(host.isValid());
    emit window()->parts().tree->activated(host);
    QVERIFY(qobject_cast<HostTab*>(window()->currentPage()));
    QCOMPARE(window()->currentPage()->key(), QString("lab|host|beta"));

    // Takes the first storage row of alpha in tree order, which is "local".
    const QModelIndex storage = treeRow(*window(),
        [](const TreeRow& row) { return row.connection == "lab" && row.node == "alpha" && !row.storage.isEmpty(); });
    QVERIFY(storage.isValid());
    emit window()->parts().tree->activated(storage);
    auto* page = qobject_cast<StorageTab*>(window()->currentPage());
    QVERIFY(page);
    QCOMPARE(page->key(), QString("lab|storage|alpha|local"));
    QCOMPARE(window()->pages().size(), 2);
}

// Storage page

void PagesTest::contentWords()
{
    struct Case {
        QJsonArray content;
        QString text;
    };
    // The words keep the order of the content list. The comparison is exact: "Images" with a
    // capital is not the known "images" and passes through unchanged, as "other" does. An empty
    // list gives a dash.
    const Case cases[] = {
        { {}, k_dash },
        { { "images", "rootdir", "iso", "vztmpl", "backup", "snippets", "import" },
            "virtual machine disks, container disks, CD images, container templates, backups, snippets, imports" },
        { { "backup", "Images", "other" }, "backups, Images, other" },
    };
    for (const Case& c : cases)
        QCOMPARE(StorageTab::contentText(c.content), c.text);
}

void PagesTest::storageSummaryBarAndLists()
{
    // A CD in a drive with its image on this storage is not a guest disk.
    QVERIFY(m_lab->ask(requests::apply("lab",
        { { "change", "media_set" }, { "guest", reference("alpha", "100") },
            { "media", "local:iso/debian-13.iso" } })));

    StorageTab* page = window()->openStorage("lab", "alpha", "local");
    QCOMPARE(page->key(), QString("lab|storage|alpha|local"));
    QCOMPARE(page->title(), QString("local on alpha"));
    QCOMPARE(page->state(), QJsonObject({ { "what", "storage" }, { "node", "alpha" }, { "name", "local" } }));
    QCOMPARE(StorageTab::keyFor("c", "h", "s"), QString("c|storage|h|s"));
    // The text has three lines: what and where the storage is, what it takes, and how full it is,
    // here 120 of 500 GiB.
    QCOMPARE(page->summary->text(),
        QString("Storage <b>local</b> on host alpha (lab): kind dir, available. On this host only.<br>"
                "Takes: virtual machine disks, CD images, imports.<br>%1 used of %2.")
            .arg(formatSize(120.0 * (1 << 30)), formatSize(500.0 * (1 << 30))));
    // isHidden() tells whether the page itself hid the bar. isVisible() would also be false when a
    // parent is not on screen.
    QVERIFY(!page->fillBar->isHidden());
    // The bar counts in thousandths: 120 of 500 is 0.24, thus 240, and the text shows the same
    // share as 24.0%.
    QCOMPARE(page->fillBar->value(), 240);
    QCOMPARE(page->fillBar->text(), QString("24.0% used"));

    // The disks are collected from one answer per guest, so the table is complete only after the
    // last of them.
    QTRY_COMPARE_WITH_TIMEOUT(page->disksTable->rowCount(), 3, k_limit);
    QCOMPARE(headers(page->disksTable), QStringList({ "Guest", "Disk", "Size", "Holds" }));
    // Sorted by their cells, not in the record's order.
    const QString size = formatSize(32.0 * (1 << 30));
    // "database" comes before "web" although 100 precedes 101 in the record. Guest 100 has one row
    // only: the CD put in above refers to "local" as well but is left out.
    QCOMPARE(rowsOf(page->disksTable),
        QList<QStringList>({ { "database (101)", "scsi0", size, "local:disk-scsi0" },
            { "debian-template (900)", "scsi0", size, "local:disk-scsi0" },
            { "web (100)", "scsi0", size, "local:disk-scsi0" } }));

    QTRY_COMPARE_WITH_TIMEOUT(page->imagesTable->rowCount(), 2, k_limit);
    QCOMPARE(headers(page->imagesTable), QStringList({ "Name", "Kind", "Size" }));
    // This host's media only; beta's of the same store are not listed.
    QCOMPARE(rowsOf(page->imagesTable),
        QList<QStringList>({ { "debian-13.iso", "CD image", formatSize(700.0 * (1 << 20)) },
            { "alpine-3.24.tar.xz", "container template", formatSize(3.0 * (1 << 20)) } }));
    // A storage that takes no backups says so in a row, which tells it from one that takes them
    // and has none yet.
    QCOMPARE(rowsOf(page->backupsTable), QList<QStringList>({ { "(this storage keeps no backups)", "", "", "", "" } }));
    QCOMPARE(headers(page->backupsTable), QStringList({ "Guest", "Taken", "Size", "Protected", "Notes" }));

    // "Read Again" reads the lists again: a guest that came meanwhile is asked about.
    changeRecord([](Window::Connection& r) {
        // The server knows 102 on beta, not on alpha, so the question about this entry fails and
        // must be counted.
        r.guests.append(QJsonObject { { "guest", reference("alpha", "102") }, { "name", "moved" } });
    });
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(page->disksTable->rowCount(), 3); // the inventory alone does not read the lists
    page->readAgainAction->trigger();
    // Three disks and one row for the guest that could not be read, which is put after the sorted
    // rows.
    QTRY_COMPARE_WITH_TIMEOUT(page->disksTable->rowCount(), 4, k_limit);
    QCOMPARE(page->disksTable->item(3, 0)->text(), QString("(1 guests could not be read)"));
}

void PagesTest::storageBarAndMissingStorage()
{
    StorageTab* page = window()->openStorage("lab", "alpha", "local");
    QVERIFY(m_lab->waitIdle());
    // Changes fields of alpha's "local" and leaves other storages as they are. An undefined value
    // takes the key out, while a null one is stored as null. The array is built anew because
    // toObject() returns a copy, so editing it would not alter the record.
    auto setLocal = [this](const QJsonObject& changes) {
        changeRecord([&](Window::Connection& r) {
            QJsonArray storages;
            for (const QJsonValue& s : r.storages) {
                QJsonObject storage = s.toObject();
                // Both fields are compared, since beta has a "local" of its own.
                if (storage["name"] == "local" && storage["node"] == "alpha") {
                    for (auto it = changes.begin(); it != changes.end(); ++it) {
                        if (it->isUndefined())
                            storage.remove(it.key());
                        else
                            storage.insert(it.key(), *it);
                    }
                }
                storages.append(storage);
            }
            r.storages = storages;
        });
    };
    struct Case {
        QJsonValue used;
        QJsonValue total;
        int value; // -1: hidden
        QString text;
    };
    // In the first case 4257 of 10000 is 425.7 thousandths: the bar cuts this to 425 while the
    // text rounds 42.57 to 42.6%. A total of zero, a null total or a size given as text leaves no
    // share to compute, so the bar is hidden.
    const Case cases[] = {
        { 4257, 10000, 425, "42.6% used" },
        { 0, 10000, 0, "0.0% used" },
        { 10, 0, -1, {} },
        { 10, QJsonValue(), -1, {} },
        { "10", 100, -1, {} },
        { 1000, 1000, 1000, "100.0% used" },
    };
    for (const Case& c : cases) {
        setLocal({ { "used", c.used }, { "total", c.total } });
        QCOMPARE(page->fillBar->isHidden(), c.value < 0);
        // A hidden bar's value and text do not matter and are not compared.
        if (c.value >= 0) {
            QCOMPARE(page->fillBar->value(), c.value);
            QCOMPARE(page->fillBar->text(), c.text);
        }
    }

    // A storage that is shared says so instead of "On this host only", and a null kind becomes a
    // dash.
    setLocal({ { "active", false }, { "shared", true }, { "kind", QJsonValue() }, { "used", 5 }, { "total", 10 } });
    QVERIFY(page->summary->text().startsWith(
        "Storage <b>local</b> on host alpha (lab): kind " + k_dash + ", not available. Shared between hosts.<br>"));
    // "no" is a text and not a boolean, so the state is unknown rather than not available. With
    // sharing null nothing is said about it, and "Takes" follows directly.
    setLocal({ { "active", "no" }, { "shared", QJsonValue() } });
    QVERIFY(page->summary->text().contains(", state unknown.<br>Takes:"));
    // Words the page does not know come from the server as they are: escaped.
    setLocal({ { "content", QJsonArray { "iso", "<b>odd" } } });
    QVERIFY(page->summary->text().contains("<br>Takes: CD images, &lt;b&gt;odd.<br>"));

    changeRecord([](Window::Connection& r) { r.storages = {}; });
    QVERIFY(page->fillBar->isHidden());
    QCOMPARE(page->summary->text(), QString("<b>local</b> is no longer on host alpha."));
    // Its content now counts as empty.
    page->load();
    QCOMPARE(rowTexts(page->imagesTable, 0).first(), QString("(this storage keeps nothing to install from)"));
    QCOMPARE(rowTexts(page->backupsTable, 0).first(), QString("(this storage keeps no backups)"));
    QVERIFY(!page->addImageAction->isEnabled());
    // The disks do not depend on the storage's record: alpha's three guests are still asked and
    // their disks still listed.
    QTRY_COMPARE_WITH_TIMEOUT(page->disksTable->rowCount(), 3, k_limit);
}

void PagesTest::sharedStorageListsGuestsOfEveryHost()
{
    StorageTab* page = window()->openStorage("lab", "alpha", "local");
    // Lets the first reading finish, so the second one starts from a full table of three.
    QTRY_COMPARE_WITH_TIMEOUT(page->disksTable->rowCount(), 3, k_limit);
    // The demo's "local" of each host holds the disks of that host's guests; said
    // to be shared, the page asks about every guest of the connection.
    changeRecord([](Window::Connection& r) {
        QJsonArray storages;
        for (const QJsonValue& s : r.storages) {
            QJsonObject storage = s.toObject();
            storage.insert("shared", true);
            storages.append(storage);
        }
        r.storages = storages;
    });
    // The changed record alone does not read the lists again, so the page is told to.
    page->load();
    QTRY_COMPARE_WITH_TIMEOUT(page->disksTable->rowCount(), 5, k_limit);
    // The three guests of alpha are joined by beta's two, and all five are sorted together rather
    // than host by host.
    QCOMPARE(column(page->disksTable, 0),
        QStringList({ "database (101)", "debian-template (900)", "dns (200)", "mail (102)", "web (100)" }));
    QCOMPARE(page->disksTable->item(2, 1)->text(), QString("rootfs"));
}

void PagesTest::unreadableGuestsAreCounted()
{
    // Two of five guests on this host are not known to the server.
    changeRecord([](Window::Connection& r) {
        // Added before the page is opened, because opening it sends the questions about the
        // guests.
        r.guests.append(QJsonObject { { "guest", reference("alpha", "998") }, { "name", "ghost" } });
        r.guests.append(QJsonObject { { "guest", reference("alpha", "999") }, { "name", "shade" } });
    });
    StorageTab* page = window()->openStorage("lab", "alpha", "local");
    // Four rows, not five: guests that cannot be read share one row with their number.
    QTRY_COMPARE_WITH_TIMEOUT(page->disksTable->rowCount(), 4, k_limit);
    QCOMPARE(column(page->disksTable, 0),
        QStringList({ "database (101)", "debian-template (900)", "web (100)", "(2 guests could not be read)" }));
    QCOMPARE(rowTexts(page->disksTable, 3).mid(1), QStringList({ "", "", "" }));

    // Each batch fills the table once, after its last answer.
    auto batch = std::make_shared<StorageTab::DiskBatch>();
    batch->waiting = 2;
    // Of these three only "b" belongs here: the second is a CD drive, the third lies on another
    // store.
    const QJsonObject disks { { "disks",
        QJsonArray { QJsonObject { { "slot", "b" }, { "store", "local" }, { "volume", "v" }, { "is_cd", false } },
            QJsonObject { { "slot", "cd" }, { "store", "local" }, { "is_cd", true } },
            QJsonObject { { "slot", "c" }, { "store", "other" } } } } };
    page->fillGuestDisks(batch, { { "name", "b" }, { "guest", reference("alpha", "1") } }, disks, {});
    // One answer is still missing, so the table keeps its earlier four rows and does not show half
    // a list.
    QCOMPARE(page->disksTable->rowCount(), 4);
    page->fillGuestDisks(batch, { { "name", "Zed" }, { "guest", reference("alpha", "2") } }, disks, {});
    // By code units, not by the locale: upper case before lower case.
    QCOMPARE(rowsOf(page->disksTable),
        QList<QStringList>({ { "Zed (2)", "b", k_dash, "v" }, { "b (1)", "b", k_dash, "v" } }));
}

void PagesTest::storageWithoutMediaOrBackupsAsksForNeither()
{
    changeRecord([](Window::Connection& r) {
        r.guests = {};
        r.storages = { QJsonObject { { "name", "disks" }, { "node", "alpha" },
                           { "content", QJsonArray { "images", "rootdir" } } },
            QJsonObject { { "name", "tmpl" }, { "node", "alpha" }, { "content", QJsonArray { "vztmpl" } } } };
    });
    StorageTab* page = window()->openStorage("lab", "alpha", "disks");
    // No guests, no media, no backups: nothing is asked at all.
    QCOMPARE(m_lab->core()->pendingCount(), 0);
    QCOMPARE(
        rowsOf(page->imagesTable), QList<QStringList>({ { "(this storage keeps nothing to install from)", "", "" } }));
    QCOMPARE(rowsOf(page->backupsTable), QList<QStringList>({ { "(this storage keeps no backups)", "", "", "", "" } }));
    QCOMPARE(page->disksTable->rowCount(), 0);
    // With no guest to ask there is no last answer to fill the table, yet the four headers must be
    // there.
    QCOMPARE(page->disksTable->columnCount(), 4);

    // Templates only: media are asked for, CD images cannot be added.
    StorageTab* templates = window()->openStorage("lab", "alpha", "tmpl");
    // Exactly one request, the one for media: there are no guests to ask about and no backups are
    // kept here.
    QCOMPARE(m_lab->core()->pendingCount(), 1);
    QVERIFY(!templates->addImageAction->isEnabled());
    QCOMPARE(templates->addImageAction->toolTip(), QString("This storage does not keep CD images."));
    QVERIFY(m_lab->waitIdle());
    // The media were asked for and none belongs to this storage, so the table is empty and has no
    // explaining row.
    QCOMPARE(templates->imagesTable->rowCount(), 0); // the demo's media lie on "local"
}

void PagesTest::backupsOfThisStorage()
{
    StorageTab* page = window()->openStorage("lab", "alpha", "vault");
    QTRY_COMPARE_WITH_TIMEOUT(page->backupsTable->rowCount(), 3, k_limit);
    // The newest backup comes first, whatever guest it is of. Backups of one guest are therefore
    // not kept together.
    QCOMPARE(rowsOf(page->backupsTable),
        QList<QStringList>({ { "virtual machine 100", formatTime(1796000000), formatSize(950.0 * (1 << 20)), "no", "" },
            { "container 200", formatTime(1795500000), formatSize(40.0 * (1 << 20)), "no", "" },
            { "virtual machine 100", formatTime(1795000000), formatSize(900.0 * (1 << 20)), "yes",
                "before the move" } }));
    QCOMPARE(page->disksTable->rowCount(), 0); // shared: every guest asked, none keeps a disk there

    // Which backups are this page's, and the words of their cells.
    auto backup = [](const QString& store, const QString& node, const QJsonObject& more) {
        // Makes a backup entry of which a test has to give only what matters; fields left out stay
        // missing on purpose.
        QJsonObject b { { "backup", QJsonObject { { "store", store }, { "node", node }, { "id", "x" } } } };
        for (auto it = more.begin(); it != more.end(); ++it)
            b.insert(it.key(), *it);
        return b;
    };
    // The first entry names no host and still belongs to the page. The second is beta's and the
    // third lies in another store, so both are dropped.
    const QJsonArray backups {
        backup("vault", "", { { "guest_kind", "container" }, { "guest_id", "200" }, { "protected", true } }),
        backup("vault", "beta", { { "guest_id", "1" } }),
        backup("other", "alpha", { { "guest_id", "2" } }),
        backup("vault", "alpha",
            { { "guest_kind", "vm" }, { "guest_name", "web" }, { "guest_id", "100" }, { "protected", "yes" },
                { "notes", "n" } }),
        backup("vault", "alpha", { { "guest_kind", "odd" }, { "guest_id", 5 } }),
    };
    page->fillBackups(QJsonObject { { "backups", backups } }, {});
    // A guest's name is preferred to its id, as in "virtual machine web"; without a name the id is
    // used. An unknown kind becomes "guest" and an id that is a number a dash. Protection given as
    // the text "yes" also ends as a dash, because only a boolean counts.
    QCOMPARE(rowsOf(page->backupsTable),
        QList<QStringList>(
            { { "container 200", k_dash, k_dash, "yes", "" }, { "virtual machine web", k_dash, k_dash, k_dash, "n" },
                { "guest " + k_dash, k_dash, k_dash, k_dash, "" } }));
}

void PagesTest::listsThatCannotBeRead()
{
    StorageTab* page = window()->openStorage("lab", "alpha", "vault");
    // Lets the page's own requests finish first, as a late answer would overwrite the errors
    // handed over below.
    QVERIFY(m_lab->waitIdle());
    const QJsonObject error { { "kind", "connection" }, { "text", "the server went away" } };
    page->fillImages({}, error);
    // The reason stands in the last column, so its position follows each table's width: the third
    // cell here, the fifth for backups.
    QCOMPARE(rowsOf(page->imagesTable), QList<QStringList>({ { "(could not be read)", "", "the server went away" } }));
    page->fillBackups({}, error);
    QCOMPARE(rowsOf(page->backupsTable),
        QList<QStringList>({ { "(could not be read)", "", "", "", "the server went away" } }));

    // Signed out: nothing is asked and the lists keep what they show.
    window()->disconnectFrom("lab");
    QTRY_VERIFY_WITH_TIMEOUT(
        page->summary->text().endsWith("lab is not connected. What is shown may be out of date."), k_limit);
    page->load();
    QCOMPARE(m_lab->core()->pendingCount(), 0);
    // The one row is the error from above. Loading while signed out neither clears the lists nor
    // replaces them.
    QCOMPARE(page->backupsTable->rowCount(), 1);
}

void PagesTest::addImageAvailability()
{
    QVERIFY(m_lab->signIn("spare"));
    StorageTab* readOnly = window()->openStorage("spare", "alpha", "local");
    // The storage itself would take images, but this connection is read-only. The tool tip has to
    // give the reason that applies, so each case below checks its own words.
    QVERIFY(!readOnly->addImageAction->isEnabled());
    QCOMPARE(readOnly->addImageAction->toolTip(),
        QString("This connection is read-only. Choose File, Allow Changes to switch that off."));

    StorageTab* page = window()->openStorage("lab", "alpha", "local");
    QVERIFY(page->addImageAction->isEnabled());
    QCOMPARE(page->addImageAction->toolTip(),
        QString("Copy a CD image (.iso) from this computer onto this storage, to install guests from"));
    StorageTab* vault = window()->openStorage("lab", "alpha", "vault");
    QCOMPARE(vault->addImageAction->toolTip(), QString("This storage does not keep CD images."));

    // The page stays open after signing out; its action is disabled with a new reason.
    window()->disconnectFrom("lab");
    QTRY_COMPARE_WITH_TIMEOUT(page->addImageAction->toolTip(), QString("Connect first."), k_limit);
}

void PagesTest::addImageCopiesAndReadsAgain()
{
    QTemporaryDir folder;
    const QString image = folder.filePath("tiny.iso");
    {
        // The inner block closes the file and so writes it out in full before the copy reads it.
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
    }
    StorageTab* page = window()->openStorage("lab", "alpha", "local");
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(page->imagesTable->rowCount(), 2);

    QStringList asked;
    QString answer;
    // Stands in for the file dialog, which would block the test. It notes what it was asked and
    // returns whatever answer holds at that moment, so assigning answer later changes the choice.
    // An empty path means cancelled.
    window()->openChooser = [&](QWidget* parent, const QString& caption, const QString&, const QString& filter) {
        asked.append(caption + "|" + filter + "|" + (parent == page ? "page" : "other"));
        return answer;
    };
    // Cancelled: nothing happens.
    page->addImageAction->trigger();
    QCOMPARE(asked, QStringList({ "CD Image to Add to local|CD images (*.iso)|page" }));
    QCOMPARE(m_lab->core()->pendingCount(), 0);
    QVERIFY(page->addImageAction->isEnabled());

    answer = image;
    page->addImageAction->trigger();
    // The flag is set before the action returns, without waiting for the core, so a second click
    // cannot start another copy.
    QVERIFY(page->copying);
    QVERIFY(!page->addImageAction->isEnabled());
    QCOMPARE(page->addImageAction->toolTip(), QString("A CD image is being copied here now."));
    // An inventory change meanwhile keeps it disabled.
    emit window()->connectionList().inventoryChanged("lab");
    // An inventory change works out anew whether the action is available, and the running copy
    // must count there too.
    QVERIFY(!page->addImageAction->isEnabled());

    QTRY_VERIFY_WITH_TIMEOUT(!page->copying, k_limit);
    QVERIFY(page->addImageAction->isEnabled());
    QCOMPARE(window()->lastMessage(), QString("Copy tiny.iso to local. A large image takes some minutes: done."));
    // The third row appears without Read Again: a finished copy makes the page read its images
    // itself.
    QTRY_COMPARE_WITH_TIMEOUT(page->imagesTable->rowCount(), 3, k_limit);
    QCOMPARE(rowTexts(page->imagesTable, 2), QStringList({ "tiny.iso", "CD image", formatSize(4096) }));

    // The same image again is refused by the server: reported, the action back.
    page->addImage(image);
    QTRY_VERIFY_WITH_TIMEOUT(!page->copying, k_limit);
    // The message keeps the task's sentence and adds the server's reason. A failed copy must also
    // end the copying state, or the action would stay disabled.
    QCOMPARE(window()->lastMessage(),
        QString("Copy tiny.iso to local. A large image takes some minutes did not happen: the server refused: tiny.iso "
                "is already on local"));
    QVERIFY(page->addImageAction->isEnabled());
}

void PagesTest::aCopyOutlivesItsPage()
{
    QTemporaryDir folder;
    const QString image = folder.filePath("late.iso");
    {
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    StorageTab* page = window()->openStorage("lab", "alpha", "local");
    // Only starts the copy. No event is handled before the page is deleted, so the answer is
    // certain to find it gone.
    page->addImage(image);
    window()->closePage(page);
    // Deleted at once and not left to the event loop. The answer must not touch the page, and
    // reporting the result falls to the window.
    delete page; // gone before the answer comes
    QVERIFY(m_lab->waitIdle());
    QVERIFY(window()->lastMessage().startsWith("Copy late.iso to local. A large image takes some minutes:"));
    // The copy went on in the core.
    QJsonValue media;
    // The store is asked directly, because no page is left whose table could show the new image.
    QVERIFY(m_lab->ask(requests::media("lab"), &media));
    bool found = false;
    for (const QJsonValue& medium : media.toArray())
        found = found || medium["name"] == "late.iso";
    QVERIFY(found);
}

int runPagesTests(int argc, char** argv)
{
    // The names are set before the application object exists, so settings and standard paths that
    // depend on them use this test's own place from the start.
    QApplication::setOrganizationName("Stallwick");
    QApplication::setApplicationName("stallwick-pages-test");
    // Declared before the test object, so it is destroyed after it; widgets need a living
    // QApplication.
    QApplication application(argc, argv);
    PagesTest test;
    // Returns the number of failed checks as Qt Test counts them, so zero means success.
    return QTest::qExec(&test, argc, argv);
}

#include "gui_pages_test.moc"
