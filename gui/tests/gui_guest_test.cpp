// The guest page and its changes over the real bridge in practice mode: what it
// reads and shows, how it follows the inventory, which actions it offers, and
// every change it starts from its dialogs; and the guest settings dialog.

#include "gui/backup_panel.hpp"
#include "gui/console_panel.hpp"
#include "gui/disk_dialog.hpp"
#include "gui/edit_guest_dialog.hpp"
#include "gui/formats.hpp"
#include "gui/guest_page.hpp"
#include "gui/guest_text.hpp"
#include "gui/metrics_panel.hpp"
#include "gui/pick_dialog.hpp"
#include "gui/requests.hpp"
#include "gui/snapshot_dialog.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/tests/records_for_test.hpp"
#include "gui/tree_model.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using namespace stallwick::gui;
using namespace stallwick::gui::testing;

namespace {

// Looks for an exact match in the first column and gives the topmost row that has it, or -1.
// Passing -1 on to setCurrentCell() leaves the table without a current cell, so a slot that is
// missing shows up later as a "Select a disk first." reason rather than as a crash.
int rowOf(const QTableWidget* table, const QString& first)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (cellText(table, row, 0) == first)
            return row;
    }
    return -1;
}

// An action's tip is its text, then a line break and the reason it is disabled. Everything after
// the first break is returned, so a tip of one line gives an empty string, which the tests read as
// "enabled". The snapshot actions carry the reason as their whole tip; for those the tests compare
// toolTip() itself.
QString tipReason(const QAction* action)
{
    return action->toolTip().section(QLatin1Char('\n'), 1);
}

// A hardware record for the dialog tests, which need no server. The memory is in bytes: 2048 *
// 1048576 is 2048 MiB. The boot order starts with "cdrom" while the choices start with "hd", so
// the boot box must begin at index 1 and a test can tell the order of the guest from the order of
// the choices.
QJsonObject webHardware()
{
    return { { "name", "web" }, { "description", "front end" }, { "cpus", 2 }, { "memory", 2048.0 * 1048576 },
        { "autostart", false }, { "cpu_type", "host" }, { "cpu_types", QJsonArray { "kvm64", "host", "max" } },
        { "boot", QJsonArray { "cdrom", "hd", "network" } },
        { "boot_choices", QJsonArray { "hd", "cdrom", "network" } } };
}

} // namespace

// Qt Test finds the tests by going through the private slots in the order they are declared, and
// runs init() before and cleanup() after each one. A test added below but not declared as a slot
// would not run. Because the class has Q_OBJECT inside a .cpp file, the .moc include at the end of
// the file is needed to link.
class GuestTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void treeActivationOpensOnePagePerGuest();
    void pageShowsWhatTheServerReads();
    void summaryMergesNewerRecords();
    void summaryFollowsTheInventory();
    void settingsWaitingForARestart();
    void aGuestTheServerDoesNotKnow();
    void actionsSayWhyTheyCannotWork();
    void aReadOnlyConnectionStopsEveryChange();
    void containerDisksAndDrive();
    void refillKeepsTheRowIndex();

    void snapshotsAreRolledBackAndDeleted();
    void disksAreAddedGrownAndRemoved();
    void biggerStartsAtTheNextWholeGib();
    void aMoveListsOtherStoragesOnly();
    void cardsAreAddedAndRemoved();
    void cdGoesInAndOut();
    void choiceDialogsSayWhenThereIsNothing();
    void settingsAreChangedFromThePage();
    void aClosedPageStillGetsItsChangeReported();

    void settingsDialogHandsBackOnlyChanges();
    void settingsDialogRules();
    void settingsDialogLayout();

private:
    // Gives null when the page could not be opened or its tables did not fill in time. It leaves
    // the check to the caller because QVERIFY returns only from the function it stands in.
    GuestTab* open(const QString& connection, const QString& id);
    bool loaded(GuestTab* page);
    bool said(const QString& text);

    // Lives for one test function. The window, its pages and the connection records are all
    // reached through it, so pointers taken from it must not be kept across tests.
    std::unique_ptr<GuiLab> m_lab;
};

// Builds the window first and then signs in to "lab", the connection most tests work on. The one
// test that needs "spare" signs in to it by itself.
void GuestTest::init()
{
    m_lab = std::make_unique<GuiLab>();
    QVERIFY(m_lab->makeWindow());
    QVERIFY(m_lab->signIn("lab"));
}

// Ends the lab here instead of letting the next init() replace it: the assignment there would
// build the new lab while the old one was still alive.
void GuestTest::cleanup()
{
    m_lab.reset();
}

// Takes the guest's record from the lab's inventory and waits until the page has read its data. A
// test that wants to see the page before its first answer calls openGuest() on the window instead.
GuestTab* GuestTest::open(const QString& connection, const QString& id)
{
    GuestTab* page = m_lab->window()->openGuest(connection, m_lab->guest(connection, id));
    return page && loaded(page) ? page : nullptr;
}

// A failed read also puts a row into these tables, so this succeeds for a guest the server cannot
// find. A guest for which either table stays empty runs into the time limit. The wait for idle
// afterwards lets the other reads, such as the snapshots, finish too.
bool GuestTest::loaded(GuestTab* page)
{
    return QTest::qWaitFor(
               [&] { return page->settingsTable->rowCount() > 0 && page->disksTable->rowCount() > 0; }, k_limit)
        && m_lab->waitIdle();
}

// Waits for the status bar to say `text` (the outcome of a change).
bool GuestTest::said(const QString& text)
{
    // The whole message has to match. If the same text is already standing there from an earlier
    // change, this returns at once, so two changes in a row that report the same outcome cannot be
    // told apart by it.
    const bool came = QTest::qWaitFor([&] { return m_lab->window()->lastMessage() == text; }, k_limit);
    // QVERIFY(said(...)) would print nothing but "false" on a failure, so the message that was
    // really there is logged.
    if (!came)
        qWarning("the status bar says: %s", qPrintable(m_lab->window()->lastMessage()));
    // The outcome can be shown before follow-up requests are answered. Waiting here keeps them
    // from changing the page in the middle of the next step; where a test depends on a table's new
    // content it still waits for that itself.
    return came && m_lab->waitIdle();
}

void GuestTest::treeActivationOpensOnePagePerGuest()
{
    Window* window = m_lab->window();
    QVERIFY(window->selectTreeItem("lab", "100"));
    // Sends the tree's own signal, the one a double click or Enter leads to, so the test covers
    // the window's connection to it without imitating mouse events.
    emit window->parts().tree->activated(window->parts().tree->currentIndex());
    auto* page = qobject_cast<GuestTab*>(window->currentPage());
    QVERIFY(page);
    // The key is connection, node, kind and id joined by bars. The window finds an open page by
    // it, so two guests with the same id on different connections have different keys.
    QCOMPARE(page->key(), QString("lab|alpha|vm|100"));
    QCOMPARE(page->title(), QString("web (100)"));
    // What the page hands over to be found again: the guest's reference alone, without its name or
    // readings, which would be out of date later.
    QCOMPARE(page->state(),
        (QJsonObject { { "what", "guest" },
            { "guest", QJsonObject { { "id", "100" }, { "kind", "vm" }, { "node", "alpha" } } } }));
    QCOMPARE(window->parts().mainTabs->tabText(window->parts().mainTabs->indexOf(page)), QString("web (100)"));

    // The same guest again shows the open page; another guest gets its own.
    const int tabs = window->parts().mainTabs->count();
    // Comparing the pointers shows that the page was reused; an equal title would also fit a
    // second page for the same guest.
    QCOMPARE(window->openGuest("lab", m_lab->guest("lab", "100")), page);
    QCOMPARE(window->parts().mainTabs->count(), tabs);
    GuestTab* other = window->openGuest("lab", m_lab->guest("lab", "101"));
    QVERIFY(other != page);
    QCOMPARE(window->parts().mainTabs->count(), tabs + 1);
    // The tree still stands on guest 100 although the page of 101 was opened last, so activating
    // it has to bring the first page to the front.
    emit window->parts().tree->activated(window->parts().tree->currentIndex());
    QCOMPARE(window->currentPage(), page);

    // A host row opens no guest page.
    QVERIFY(window->selectTreeItem("lab", ""));
    emit window->parts().tree->activated(window->parts().tree->currentIndex());
    QCOMPARE(window->parts().mainTabs->count(), tabs + 1);
}

// Checks the page against the fixed guest of the demo lab, table by table. The column positions
// used here are the ones the other tests rely on: for disks these are slot, kind, size and place.
void GuestTest::pageShowsWhatTheServerReads()
{
    GuestTab* page = open("lab", "100");
    QVERIFY(page);
    // The text is compared up to "Memory: " and again from the disk size on. The memory reading
    // between them is left out of the comparison.
    QVERIFY2(
        page->summary->text().startsWith(
            "<b>web</b>: virtual machine 100 on host alpha (lab). State: <b>running</b>.<br>CPUs: 2, in use 7.0 %. "
            "Memory: "),
        qPrintable(page->summary->text()));
    QVERIFY2(page->summary->text().endsWith(". Disk: 32.0 GiB. Up for 1 d 0 h."), qPrintable(page->summary->text()));

    QCOMPARE(column(page->settingsTable, 0), (QStringList { "name", "cores", "memory" }));
    QCOMPARE(cellText(page->settingsTable, 0, 1), QString("web"));
    // The demo lab reports nothing waiting for a restart.
    QVERIFY(page->pendingLabel->isHidden());
    QVERIFY(page->pendingTable->isHidden());

    QCOMPARE(page->disksTable->rowCount(), 2);
    // An empty drive keeps its row: a dash stands for the size and "(empty)" for the place. The
    // tests for putting a CD in and taking it out look at the fourth of these cells.
    const QStringList cd { cellText(page->disksTable, 0, 0), cellText(page->disksTable, 0, 1),
        cellText(page->disksTable, 0, 2), cellText(page->disksTable, 0, 3) };
    QCOMPARE(cd, (QStringList { "ide2", "CD drive", "\u2013", "(empty)" }));
    QCOMPARE(cellText(page->disksTable, 1, 1), QString("disk"));
    QCOMPARE(cellText(page->disksTable, 1, 2), formatSize(32 * k_gib));
    QCOMPARE(cellText(page->disksTable, 1, 3), QString("local:disk-scsi0"));
    QCOMPARE(page->cardsTable->horizontalHeaderItem(2)->text(), QString("Address"));
    QCOMPARE(cellText(page->cardsTable, 0, 0), QString("net0"));
    QCOMPARE(cellText(page->cardsTable, 0, 1), QString("vmbr0"));
    QCOMPARE(cellText(page->cardsTable, 0, 3), QString("virtio"));

    QCOMPARE(page->snapshotsTable->rowCount(), 1);
    QCOMPARE(cellText(page->snapshotsTable, 0, 0), QString("before-upgrade"));
    // The expected text comes from the same function the page's format follows, so the test does
    // not depend on how a time is written on the machine it runs on.
    QCOMPARE(cellText(page->snapshotsTable, 0, 1), formatTime(1796000000));
    QCOMPARE(cellText(page->snapshotsTable, 0, 2), QString("\u2013"));
    QCOMPARE(cellText(page->snapshotsTable, 0, 3), QString("no"));
    QCOMPARE(cellText(page->snapshotsTable, 0, 4), QString("taken before the upgrade"));

    QStringList tabs;
    for (int i = 0; i < page->tabs->count(); ++i)
        tabs.append(page->tabs->tabText(i));
    QCOMPARE(tabs, (QStringList { "Settings", "Disks and Network", "Snapshots", "Console", "Backups", "Metrics" }));
    // Tab titles alone would not show that each title belongs to the right panel, so the widgets
    // behind the last three tabs are compared as well.
    QCOMPARE(page->tabs->widget(3), static_cast<QWidget*>(page->consolePanel));
    QCOMPARE(page->tabs->widget(4), static_cast<QWidget*>(page->backupPanel));
    QCOMPARE(page->tabs->widget(5), static_cast<QWidget*>(page->metricsPanel));
}

// showSummary() takes a partial record and lays it over what the page already knows. A key that is
// absent leaves the old value, and what a null does depends on the key, which is what the first
// half of this test pins down.
void GuestTest::summaryMergesNewerRecords()
{
    GuestTab* page = open("lab", "100");
    QVERIFY(page);
    const QString memory = formatSize(4 * k_gib);
    QVERIFY(page->summary->text().contains("of " + memory + "."));

    // A null memory size keeps the one shown; a null reading or lock clears it.
    page->showSummary({ { "mem_max", QJsonValue() }, { "cpu_usage", QJsonValue() }, { "uptime", QJsonValue() },
        { "lock", "backup" } });
    QString text = page->summary->text();
    QVERIFY2(text.contains("of " + memory + "."), qPrintable(text));
    QVERIFY2(text.contains("in use \u2013.") && text.contains("Up for \u2013."), qPrintable(text));
    QVERIFY2(text.contains("State: <b>running (locked: backup)</b>"), qPrintable(text));
    // The record names nothing but the lock, and the state "running" from before is still there:
    // only the part in brackets goes away.
    page->showSummary({ { "lock", QJsonValue() } });
    QVERIFY2(page->summary->text().contains("State: <b>running</b>"), qPrintable(page->summary->text()));

    // Names are escaped, and one holding a place marker is shown as it is.
    page->showSummary({ { "name", "<i>a%10b</i>" } });
    // The name holds "%10", which QString::arg() would take for a place marker if the name were
    // filled in before the other values. The disk size still standing in its place below shows
    // that this does not happen.
    text = page->summary->text();
    QVERIFY2(text.startsWith("<b>&lt;i&gt;a%10b&lt;/i&gt;</b>: virtual machine 100"), qPrintable(text));
    QVERIFY2(text.contains("Disk: 32.0 GiB."), qPrintable(text));
    // The summary is rich text and needs the escaped name. The title and the tab text are plain
    // text, where escaping would show as "&lt;i&gt;", so they keep the name as it is.
    QCOMPARE(page->title(), QString("<i>a%10b</i> (100)"));
    QCOMPARE(
        m_lab->window()->parts().mainTabs->tabText(m_lab->window()->parts().mainTabs->indexOf(page)), page->title());
}

void GuestTest::summaryFollowsTheInventory()
{
    GuestTab* page = open("lab", "100");
    QVERIFY(page);
    Window* window = m_lab->window();
    // A change made elsewhere reaches the page through the next inventory.
    window->power("lab", m_lab->guest("lab", "100"), "stop");
    QVERIFY(said("Stop web (100): done."));
    // The status bar reports the change before the page necessarily has the new inventory, so the
    // summary is waited for separately.
    QTRY_VERIFY_WITH_TIMEOUT(page->summary->text().contains("State: <b>stopped</b>"), k_limit);

    // Gone from the inventory: said so, tables kept; back again: shown again.
    const QJsonArray guests = RecordsForTest::of(window->connectionList())["lab"].guests;
    QJsonArray without;
    for (const QJsonValue& guest : guests) {
        if (guest.toObject().value("guest").toObject().value("id").toString() != "100")
            without.append(guest);
    }
    // Writes into the window's own record of the connection and sends the signal by hand. No event
    // loop runs between this and the comparisons below, so a real refresh cannot put guest 100
    // back in the meantime.
    RecordsForTest::of(window->connectionList())["lab"].guests = without;
    emit window->connectionList().inventoryChanged("lab");
    // No waiting is needed: the page handles the signal before emit returns.
    QCOMPARE(page->summary->text(), QString("<b>web (100)</b> is no longer on the server."));
    QCOMPARE(page->disksTable->rowCount(), 2);
    // Another connection's inventory is not this page's business.
    emit window->connectionList().inventoryChanged("spare");
    QCOMPARE(page->summary->text(), QString("<b>web (100)</b> is no longer on the server."));
    // The full list was copied before the change, so putting it back restores guest 100 exactly as
    // it was and the page has to recover from the "no longer" text by itself.
    RecordsForTest::of(window->connectionList())["lab"].guests = guests;
    emit window->connectionList().inventoryChanged("lab");
    QVERIFY(page->summary->text().startsWith("<b>web</b>: virtual machine"));
}

// fillSettings() takes the answer and the error as two objects, the unused one being empty.
// Calling it directly gives the page pending values, which the demo lab does not report.
void GuestTest::settingsWaitingForARestart()
{
    GuestTab* page = m_lab->window()->openGuest("lab", m_lab->guest("lab", "100"));
    // Until the first answer both are shown.
    QVERIFY(!page->pendingLabel->isHidden() && !page->pendingTable->isHidden());
    QVERIFY(loaded(page));
    QVERIFY(page->pendingTable->isHidden());

    page->fillSettings(
        QJsonObject { { "settings", QJsonArray { QJsonArray { "memory", "4096" }, QJsonArray { 7, true } } },
            { "pending", QJsonArray { QJsonArray { "memory", "8192" } } } },
        {});
    // The second pair is made of a number and a boolean. Values that are not strings become empty
    // cells, and the row itself is kept, so the table has two rows and not one.
    QCOMPARE(column(page->settingsTable, 0), (QStringList { "memory", "" }));
    QCOMPARE(cellText(page->settingsTable, 1, 1), QString());
    QVERIFY(!page->pendingLabel->isHidden() && !page->pendingTable->isHidden());
    QCOMPARE(page->pendingTable->horizontalHeaderItem(1)->text(), QString("New value"));
    QCOMPARE(cellText(page->pendingTable, 0, 1), QString("8192"));

    // An error shows in the settings table alone; what waits stays listed.
    page->fillSettings({}, { { "kind", "network" }, { "text", "no answer" } });
    QCOMPARE(column(page->settingsTable, 1), QStringList { "no answer" });
    QCOMPARE(cellText(page->settingsTable, 0, 0), QString("(could not be read)"));
    QCOMPARE(cellText(page->pendingTable, 0, 1), QString("8192"));
    QVERIFY(!page->pendingTable->isHidden());
}

// Opens a page from a record made by hand, as could happen when a guest is removed between the
// inventory and the click. Each table then says on its own that it could not be read.
void GuestTest::aGuestTheServerDoesNotKnow()
{
    const QJsonObject ghost { { "guest", QJsonObject { { "id", "999" }, { "kind", "vm" }, { "node", "alpha" } } },
        { "name", "ghost" }, { "state", QJsonObject { { "state", "running" } } } };
    GuestTab* page = m_lab->window()->openGuest("lab", ghost);
    QVERIFY(loaded(page));
    QCOMPARE(cellText(page->settingsTable, 0, 0), QString("(could not be read)"));
    // Only the presence of an error text is checked, since its wording comes from the other side
    // of the bridge.
    QVERIFY(!cellText(page->settingsTable, 0, 1).isEmpty());
    QCOMPARE(column(page->disksTable, 0), QStringList { "(could not be read)" });
    QCOMPARE(cellText(page->disksTable, 0, 1), QString());
    QVERIFY(!cellText(page->disksTable, 0, 3).isEmpty());
    QCOMPARE(cellText(page->snapshotsTable, 0, 0), QString("(could not be read)"));
    // The failed read leaves the page's hardware record empty, which is why the CD actions below
    // report that there is no drive. Adding a disk does not depend on what was read and stays
    // possible.
    QVERIFY(page->hardware.isEmpty());
    // The error row is no disk: nothing can be done with it.
    page->disksTable->setCurrentCell(0, 0);
    QCOMPARE(tipReason(page->deleteDiskAction), QString("Select a disk first."));
    QCOMPARE(tipReason(page->cdInAction), QString("This guest has no CD drive."));
    QVERIFY(page->addDiskAction->isEnabled());
    // The real inventory has no guest 999, so the first update that reaches the page turns the
    // summary into the "no longer" text, using the name from the record the page was opened with.
    emit m_lab->window()->connectionList().inventoryChanged("lab");
    QCOMPARE(page->summary->text(), QString("<b>ghost (999)</b> is no longer on the server."));
}

void GuestTest::actionsSayWhyTheyCannotWork()
{
    GuestTab* page = open("lab", "100");
    QVERIFY(page);
    // If no cell was current before, this changes nothing and the table sends no signal, so the
    // actions are brought up to date by hand in the next line.
    page->disksTable->setCurrentCell(-1, -1);
    page->updateActions();
    for (QAction* action : { page->takeOffAction, page->deleteDiskAction, page->moveDiskAction, page->growDiskAction })
        QCOMPARE(tipReason(action), QString("Select a disk first."));
    QVERIFY(page->cdInAction->isEnabled());
    QCOMPARE(page->cdInAction->toolTip(), QString("Put CD In\u2026"));
    QCOMPARE(tipReason(page->cdOutAction), QString("The drive is empty."));
    QCOMPARE(tipReason(page->removeCardAction), QString("Select a network card first."));
    QVERIFY(page->addDiskAction->isEnabled() && page->addCardAction->isEnabled()
        && page->changeSettingsAction->isEnabled());
    QVERIFY(page->disksNote->isHidden());
    QCOMPARE(
        page->snapshotNote->text(), QString("A snapshot is not a backup: it lives on the same storage as the guest."));

    // One disk action with one row selected, and the reason expected after the line break of its
    // tip.
    struct Case {
        const char* slot;
        QAction* action;
        const char* reason; // empty: enabled
    };
    const Case cases[] = {
        { "ide2", page->takeOffAction, "That is the CD drive, not a disk." },
        { "ide2", page->moveDiskAction, "That is the CD drive, not a disk." },
        { "ide2", page->growDiskAction, "A CD drive has no size to change." },
        { "scsi0", page->takeOffAction, "" },
        { "scsi0", page->deleteDiskAction, "" },
        { "scsi0", page->growDiskAction, "" },
        // The demo host has one storage for disks.
        { "scsi0", page->moveDiskAction, "This host has no other storage that takes a disk." },
    };
    for (const Case& c : cases) {
        // Changing the current row is enough to update the actions; updateActions() is not called
        // in this loop on purpose.
        page->disksTable->setCurrentCell(rowOf(page->disksTable, c.slot), 0);
        QCOMPARE(tipReason(c.action), QString(c.reason));
        // Ties the two together: an action is enabled exactly when it gives no reason, so none can
        // be greyed out without an explanation.
        QCOMPARE(c.action->isEnabled(), QString(c.reason).isEmpty());
    }

    // Snapshots: rolling back needs a row; the tips are the texts alone.
    page->snapshotsTable->setCurrentCell(-1, -1);
    page->updateActions();
    QVERIFY(page->takeSnapshotAction->isEnabled());
    QVERIFY(!page->rollBackAction->isEnabled());
    page->snapshotsTable->setCurrentCell(0, 0);
    QVERIFY(page->rollBackAction->isEnabled() && page->deleteSnapshotAction->isEnabled());
    QCOMPARE(page->rollBackAction->toolTip(), QString("Roll Back to This\u2026"));

    // Disk storages are those of the guest's host that take disks, in their order.
    // (No refresh may bring the server's list back meanwhile.)
    m_lab->window()->parts().refreshTimer->stop();
    RecordsForTest::of(m_lab->window()->connectionList())["lab"].storages.append(
        QJsonObject { { "name", "fast" }, { "node", "alpha" }, { "content", QJsonArray { "images" } } });
    RecordsForTest::of(m_lab->window()->connectionList())["lab"].storages.append(
        QJsonObject { { "name", "elsewhere" }, { "node", "beta" }, { "content", QJsonArray { "images" } } });
    RecordsForTest::of(m_lab->window()->connectionList())["lab"].storages.append(
        QJsonObject { { "name", "isos" }, { "node", "alpha" }, { "content", QJsonArray { "iso" } } });
    // Four storages are known by now. "elsewhere" is on host beta and "isos" takes no "images", so
    // both drop out, and "local" comes before "fast" because that is their order in the record.
    QCOMPARE(page->diskStores(), (QStringList { "local", "fast" }));
    // The row of scsi0 is still current from the last case above. With "fast" as a second storage,
    // the action that had been refused for want of one becomes available.
    emit m_lab->window()->connectionList().inventoryChanged("lab");
    QVERIFY(page->moveDiskAction->isEnabled());
    // libvirt moves the disks of stopped guests only.
    RecordsForTest::of(m_lab->window()->connectionList())["lab"].provider = Provider::libvirt;
    // The provider was changed behind the page's back and no signal was sent, so the page has to
    // be told to look again.
    page->updateActions();
    QCOMPARE(tipReason(page->moveDiskAction),
        QString("Shut it down first: libvirt moves a disk only while the guest is stopped."));
    // A partial record with the state alone is enough: showSummary() also updates the actions, so
    // a guest that stops while the page is open can have its disks moved without another click.
    page->showSummary({ { "state", QJsonObject { { "state", "stopped" } } } });
    QVERIFY(page->moveDiskAction->isEnabled());
}

void GuestTest::aReadOnlyConnectionStopsEveryChange()
{
    QVERIFY(m_lab->signIn("spare"));
    GuestTab* page = open("spare", "100");
    QVERIFY(page);
    const QString readOnly = "This connection is read-only. Choose File, Allow Changes to switch that off.";
    page->disksTable->setCurrentCell(rowOf(page->disksTable, "scsi0"), 0);
    // A list of the changes the disk, card and settings parts can start; an action added to the
    // page belongs here too. The read-only reason comes before reasons about a selection, which is
    // why the test needs no current card row to find it on removeCardAction.
    for (QAction* action : { page->changeSettingsAction, page->addDiskAction, page->growDiskAction, page->cdInAction,
             page->cdOutAction, page->moveDiskAction, page->takeOffAction, page->deleteDiskAction, page->addCardAction,
             page->removeCardAction }) {
        QVERIFY2(!action->isEnabled(), qPrintable(action->text()));
        QCOMPARE(tipReason(action), readOnly);
    }
    // The note under the tables is hidden while changes are possible and repeats the reason when
    // they are not, so it can be read without hovering over an action.
    QVERIFY(!page->disksNote->isHidden());
    QCOMPARE(page->disksNote->text(), readOnly);
    page->snapshotsTable->setCurrentCell(0, 0);
    for (QAction* action : { page->takeSnapshotAction, page->rollBackAction, page->deleteSnapshotAction }) {
        QVERIFY(!action->isEnabled());
        QCOMPARE(action->toolTip(), readOnly);
    }
    QCOMPARE(page->snapshotNote->text(), readOnly);

    // Signed out, every reason becomes "Connect first."
    m_lab->window()->disconnectFrom("spare");
    // Signing out is answered later, so the record is watched until it has really happened before
    // the reasons are compared.
    QTRY_VERIFY_WITH_TIMEOUT(!RecordsForTest::of(m_lab->window()->connectionList())["spare"].isSignedIn(), k_limit);
    page->updateActions();
    QCOMPARE(tipReason(page->addDiskAction), QString("Connect first."));
    QCOMPARE(page->takeSnapshotAction->toolTip(), QString("Connect first."));
}

// The demo lab's container is on another host than guest 100, which also shows that the page takes
// host and kind from the guest and not from a default.
void GuestTest::containerDisksAndDrive()
{
    GuestTab* page = open("lab", "200");
    QVERIFY(page);
    QVERIFY(page->summary->text().startsWith("<b>dns</b>: container 200 on host beta (lab)."));
    QCOMPARE(tipReason(page->cdInAction), QString("A container has no CD drive."));
    QCOMPARE(tipReason(page->cdOutAction), QString("A container has no CD drive."));
    page->disksTable->setCurrentCell(rowOf(page->disksTable, "rootfs"), 0);
    QCOMPARE(tipReason(page->takeOffAction), QString("A container cannot be without its root disk."));
    QCOMPARE(tipReason(page->deleteDiskAction), QString("A container cannot be without its root disk."));
    // The root disk may still be moved, and grown.
    QCOMPARE(tipReason(page->moveDiskAction), QString("This host has no other storage that takes a disk."));
    QVERIFY(page->growDiskAction->isEnabled());
}

// The page keeps the row number over a refill, not the disk. Anything that acts on the selection
// must therefore look up the disk at the time it is used.
void GuestTest::refillKeepsTheRowIndex()
{
    GuestTab* page = open("lab", "100");
    QVERIFY(page);
    page->disksTable->setCurrentCell(1, 0);
    // A refill with the same number of rows keeps the index, whatever stands there now.
    QJsonObject swapped = page->hardware;
    QJsonArray disks = swapped.value("disks").toArray();
    const QJsonValue first = disks.at(0);
    // The first entry was saved above because this overwrites it; the next line then puts it into
    // second place.
    disks.replace(0, disks.at(1));
    disks.replace(1, first);
    swapped.insert("disks", disks);
    page->fillHardware(swapped, {});
    // The index is still 1, but scsi0 stood there before and ide2 stands there now. The current
    // cell did not change, so the table gives no signal; the refill itself has to update the
    // actions, as the changed reason for growing shows.
    QCOMPARE(page->disksTable->currentRow(), 1);
    QCOMPARE(page->selectedDisk().value("slot").toString(), QString("ide2"));
    QCOMPARE(tipReason(page->growDiskAction), QString("A CD drive has no size to change."));
}

void GuestTest::snapshotsAreRolledBackAndDeleted()
{
    GuestTab* page = open("lab", "100");
    QVERIFY(page);
    page->snapshotsTable->setCurrentCell(0, 0);

    // Declined: nothing is done, and the page reads itself again.
    m_lab->answer = false;
    // The lab's answer has to be set before the trigger, since the question comes up while the
    // change is being carried out. A refusal is an outcome of its own with its own message, not an
    // error.
    page->rollBackAction->trigger();
    QVERIFY(said("Roll back to before-upgrade on web (100): not done. Nothing was changed."));
    QCOMPARE(m_lab->asked,
        QStringList {
            "roll alpha/vm/100 back to snapshot \"before-upgrade\"; everything it has done since then is lost" });

    m_lab->answer = true;
    page->rollBackAction->trigger();
    QVERIFY(said("Roll back to before-upgrade on web (100): done."));

    page->snapshotsTable->setCurrentCell(0, 0);
    page->deleteSnapshotAction->trigger();
    QVERIFY(said("Delete snapshot before-upgrade of web (100): done."));
    // One question each for the refused roll back, the accepted one and the deletion: a refusal is
    // not remembered, and nothing is asked twice.
    QCOMPARE(m_lab->asked.size(), 3);
    QCOMPARE(m_lab->asked.last(),
        QStringLiteral("delete snapshot \"before-upgrade\" of alpha/vm/100; it cannot be brought back"));
    QTRY_COMPARE_WITH_TIMEOUT(page->snapshotsTable->rowCount(), 0, k_limit);
    QVERIFY(!page->rollBackAction->isEnabled());

    // Taking a snapshot goes to the main window's action, for this page's guest
    // even when the tree showed another one.
    Window* window = m_lab->window();
    // Puts the tree on a different guest and then shows the page again, so that a snapshot action
    // going by the tree's selection would name 101.
    QVERIFY(window->selectTreeItem("lab", "101"));
    window->showPage(page);
    QStringList shown;
    // The watch must exist before the action is triggered, because the dialog is modal and
    // trigger() does not return until it is closed. The function passed in is what closes it.
    ModalWatch<SnapshotDialog> snapshot([&](SnapshotDialog* dialog) {
        for (const QLabel* label : dialog->findChildren<QLabel*>())
            shown.append(label->text());
        dialog->reject();
    });
    page->takeSnapshotAction->trigger();
    QVERIFY(snapshot.seen);
    // Triggering moved the window's selection from 101 to the guest of this page, and the window's
    // action then worked on that.
    QCOMPARE(window->selection().guest.value("guest").toObject().value("id").toString(), QString("100"));
    QCOMPARE(window->currentPage(), page);
    QVERIFY2(shown.join('|').contains("web (100)"), qPrintable(shown.join('|')));
    QVERIFY(m_lab->waitIdle());

    // No current row: nothing is sent.
    page->snapshotChange("snapshot_delete", "Delete snapshot %1 of %2");
    // The snapshot table is empty since the deletion above, so the call had no row to work on. Any
    // request it had sent would be finished after the wait and would have changed the message.
    const QString before = window->lastMessage();
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(window->lastMessage(), before);
}

void GuestTest::disksAreAddedGrownAndRemoved()
{
    GuestTab* page = open("lab", "100");
    QVERIFY(page);
    {
        // Each watch has its own block so that it is gone before the next dialog of the same type
        // opens; otherwise two of them would wait for the same dialog.
        ModalWatch<DiskDialog> add([](DiskDialog* dialog) {
            QCOMPARE(dialog->windowTitle(), QString("Add Disk"));
            QCOMPARE(items(dialog->storageBox), QStringList { "local" });
            dialog->sizeBox->setValue(20);
            dialog->accept();
        });
        page->addDiskAction->trigger();
        QVERIFY(add.seen);
    }
    QVERIFY(said("Add a disk to web (100): done."));
    QTRY_COMPARE_WITH_TIMEOUT(page->disksTable->rowCount(), 3, k_limit);
    // The guest has scsi0, so the new disk gets the next slot, scsi1. The rest of the test finds
    // it by this name because the row can change with each refill.
    const int added = rowOf(page->disksTable, "scsi1");
    QVERIFY(added >= 0);
    QCOMPARE(cellText(page->disksTable, added, 2), formatSize(20 * k_gib));

    // 20 GiB offers 21 at least; the new size is what was chosen.
    page->disksTable->setCurrentCell(added, 0);
    {
        ModalWatch<DiskDialog> grow([](DiskDialog* dialog) {
            QCOMPARE(dialog->windowTitle(), QString("Make Disk Bigger"));
            // The smallest size offered is one whole GiB above the present one: 20 gives 21.
            // Growing uses the same dialog as adding, with the storage box hidden, since the disk
            // stays where it is.
            QCOMPARE(dialog->sizeBox->minimum(), 21);
            QVERIFY(dialog->storageBox->isHidden());
            dialog->sizeBox->setValue(25);
            dialog->accept();
        });
        page->growDiskAction->trigger();
        QVERIFY(grow.seen);
    }
    QVERIFY(said("Make disk scsi1 of web (100) bigger: done."));
    // Reads the row afresh on each try. While the table is being refilled the slot can be missing
    // or still show 20 GiB, and both simply lead to another try.
    QTRY_COMPARE_WITH_TIMEOUT(
        cellText(page->disksTable, rowOf(page->disksTable, "scsi1"), 2), formatSize(25 * k_gib), k_limit);

    // A cancelled dialog sends nothing.
    {
        ModalWatch<DiskDialog> cancel([](DiskDialog* dialog) { dialog->reject(); });
        page->growDiskAction->trigger();
        QVERIFY(cancel.seen);
    }
    QCOMPARE(m_lab->window()->lastMessage(), QString("Make disk scsi1 of web (100) bigger: done."));

    // Taking off and deleting are one change kind; the question tells them apart.
    m_lab->answer = false;
    page->disksTable->setCurrentCell(rowOf(page->disksTable, "scsi1"), 0);
    page->takeOffAction->trigger();
    QVERIFY(said("Take disk scsi1 off web (100): not done. Nothing was changed."));
    QVERIFY2(m_lab->asked.last().startsWith("take disk scsi1 off"), qPrintable(m_lab->asked.last()));
    m_lab->answer = true;
    // The page may have read itself again after the refusal, so the disk is selected once more by
    // its slot before the second change.
    page->disksTable->setCurrentCell(rowOf(page->disksTable, "scsi1"), 0);
    page->deleteDiskAction->trigger();
    QVERIFY(said("Delete disk scsi1 of web (100): done."));
    QVERIFY2(m_lab->asked.last().startsWith("delete disk scsi1 of"), qPrintable(m_lab->asked.last()));
    QTRY_COMPARE_WITH_TIMEOUT(rowOf(page->disksTable, "scsi1"), -1, k_limit);
}

void GuestTest::biggerStartsAtTheNextWholeGib()
{
    GuestTab* page = open("lab", "100");
    QVERIFY(page);
    // The rule is the size rounded down to whole GiB, plus one: 32 gives 33, 32.5 gives 33 and 0.5
    // gives 1. Rounding up instead would offer 32 for a disk that already has 32.
    const std::pair<double, int> cases[] = { { 32 * k_gib, 33 }, { 32.5 * k_gib, 33 }, { 0.5 * k_gib, 1 } };
    for (const auto& [size, smallest] : cases) {
        // Replaces what the page shows with one disk of the size under test. The lab knows nothing
        // of it, which does no harm because the dialog is rejected and nothing is sent.
        page->fillHardware(
            QJsonObject {
                { "disks", QJsonArray { QJsonObject { { "slot", "scsi0" }, { "is_cd", false }, { "size", size } } } } },
            {});
        page->disksTable->setCurrentCell(0, 0);
        QString text;
        // The text is copied out and checked after the dialog has closed, where a failed check
        // ends the test itself and not just this function.
        ModalWatch<DiskDialog> grow([&](DiskDialog* dialog) {
            QCOMPARE(dialog->sizeBox->minimum(), smallest);
            text = questionOf(dialog);
            dialog->reject();
        });
        page->growDiskAction->trigger();
        QVERIFY(grow.seen);
        QVERIFY2(text.startsWith(QString("Disk scsi0 of web (100) is %1 now. A disk can be made bigger, never smaller.")
                                     .arg(formatSize(size))),
            qPrintable(text));
    }
}

void GuestTest::aMoveListsOtherStoragesOnly()
{
    GuestTab* page = open("lab", "100");
    QVERIFY(page);
    // The storage added below exists only in the window's record. A refresh would bring back the
    // server's list without it and disable the action again.
    m_lab->window()->parts().refreshTimer->stop();
    RecordsForTest::of(m_lab->window()->connectionList())["lab"].storages.append(
        QJsonObject { { "name", "fast" }, { "node", "alpha" }, { "content", QJsonArray { "images", "iso" } } });
    emit m_lab->window()->connectionList().inventoryChanged("lab");
    page->disksTable->setCurrentCell(rowOf(page->disksTable, "scsi0"), 0);
    QVERIFY(page->moveDiskAction->isEnabled());
    ModalWatch<PickDialog> move([](PickDialog* dialog) {
        QCOMPARE(dialog->windowTitle(), QString("Move Disk"));
        QCOMPARE(dialog->acceptButton->text(), QString("&Move It"));
        // "local" already holds the disk and is left out, so "fast" is the one entry and is chosen
        // by accepting the dialog as it stands.
        QCOMPARE(items(dialog->listBox), QStringList { "fast" });
        dialog->accept();
    });
    page->moveDiskAction->trigger();
    QVERIFY(move.seen);
    // The demo lab has no storage "fast": it refuses, and the refusal is reported.
    QTRY_VERIFY_WITH_TIMEOUT(
        m_lab->window()->lastMessage().startsWith("Move disk scsi0 of web (100) to fast did not happen: "), k_limit);
    QVERIFY2(m_lab->window()->lastMessage().contains("fast"), qPrintable(m_lab->window()->lastMessage()));
}

void GuestTest::cardsAreAddedAndRemoved()
{
    GuestTab* page = open("lab", "100");
    QVERIFY(page);
    {
        // The networks are read from the server before the dialog can open, so trigger() returns
        // first and the dialog is waited for. The disk dialog needs no such read and is there at
        // once.
        ModalWatch<PickDialog> add([](PickDialog* dialog) {
            QCOMPARE(dialog->windowTitle(), QString("Add Network Card"));
            // Only the networks of the guest's host, with their notes.
            QCOMPARE(items(dialog->listBox), (QStringList { "vmbr0 (LAN)", "vmbr1 (guests only)" }));
            QVERIFY(dialog->acceptButton->isEnabled());
            // The second entry is "vmbr1 (guests only)". The table later shows plain "vmbr1", so
            // the note belongs to the text in the list and not to the value that is sent.
            dialog->listBox->setCurrentIndex(1);
            dialog->accept();
        });
        page->addCardAction->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(add.seen, k_limit);
    }
    QVERIFY(said("Add a network card to web (100): done."));
    QTRY_COMPARE_WITH_TIMEOUT(page->cardsTable->rowCount(), 2, k_limit);
    const int added = rowOf(page->cardsTable, "net1");
    QCOMPARE(cellText(page->cardsTable, added, 1), QString("vmbr1"));

    // The new card is selected by the row just found. Removing a card asks first, adding one does
    // not check for a question here.
    page->cardsTable->setCurrentCell(added, 0);
    page->removeCardAction->trigger();
    QVERIFY(said("Remove network card net1 of web (100): done."));
    QVERIFY2(m_lab->asked.last().startsWith("take network card net1 out of"), qPrintable(m_lab->asked.last()));
    QTRY_COMPARE_WITH_TIMEOUT(page->cardsTable->rowCount(), 1, k_limit);
}

void GuestTest::cdGoesInAndOut()
{
    GuestTab* page = open("lab", "100");
    QVERIFY(page);
    QString chosen;
    {
        ModalWatch<PickDialog> put([&](PickDialog* dialog) {
            QCOMPARE(dialog->windowTitle(), QString("Put CD In"));
            QCOMPARE(dialog->acceptButton->text(), QString("&Put It In"));
            // CD images only, never container templates.
            QCOMPARE(items(dialog->listBox), QStringList { "debian-13.iso (on local)" });
            // An entry's text is made for reading, "debian-13.iso (on local)", while its data is
            // the value sent to the server. The disk table shows that value once the CD is in, so
            // the data is what has to be compared.
            chosen = dialog->listBox->currentData().toString();
            dialog->accept();
        });
        page->cdInAction->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(put.seen, k_limit);
    }
    QVERIFY(said("Put a CD in web (100): done."));
    QTRY_COMPARE_WITH_TIMEOUT(cellText(page->disksTable, rowOf(page->disksTable, "ide2"), 3), chosen, k_limit);
    QVERIFY(page->cdOutAction->isEnabled());

    page->cdOutAction->trigger();
    QVERIFY(said("Take the CD out of web (100): done."));
    QTRY_COMPARE_WITH_TIMEOUT(
        cellText(page->disksTable, rowOf(page->disksTable, "ide2"), 3), QString("(empty)"), k_limit);
    // With the drive empty again the action goes back to being disabled, as it was before the CD
    // went in.
    QVERIFY(!page->cdOutAction->isEnabled());
}

// Covers what happens when a list or the settings cannot be read. A choice dialog still opens,
// with the reason as its note and nothing to accept, while the settings dialog stays away because
// it would have no values to show.
void GuestTest::choiceDialogsSayWhenThereIsNothing()
{
    GuestTab* page = open("lab", "100");
    QVERIFY(page);
    // Signed out, the lists cannot be read: the dialog says why and only cancels.
    m_lab->window()->disconnectFrom("lab");
    QTRY_VERIFY_WITH_TIMEOUT(!RecordsForTest::of(m_lab->window()->connectionList())["lab"].isSignedIn(), k_limit);
    QVERIFY(m_lab->waitIdle());
    QString note;
    {
        ModalWatch<PickDialog> networks([&](PickDialog* dialog) {
            QCOMPARE(dialog->listBox->count(), 0);
            QVERIFY(!dialog->acceptButton->isEnabled());
            note = dialog->noteLabel->text();
            dialog->reject();
        });
        // The method is called directly because the action is disabled when signed out, and
        // triggering a disabled action does nothing.
        page->chooseNetwork();
        QTRY_VERIFY_WITH_TIMEOUT(networks.seen, k_limit);
    }
    // The fixed beginning has 32 characters, so a note longer than 33 is certain to carry some of
    // the error's own text after it.
    QVERIFY2(note.startsWith("The networks could not be read: ") && note.size() > 33, qPrintable(note));
    {
        ModalWatch<PickDialog> media([&](PickDialog* dialog) {
            QVERIFY(!dialog->acceptButton->isEnabled());
            note = dialog->noteLabel->text();
            dialog->reject();
        });
        page->chooseCd();
        QTRY_VERIFY_WITH_TIMEOUT(media.seen, k_limit);
    }
    // The error's text alone.
    QVERIFY(!note.isEmpty());
    QVERIFY2(!note.contains("could not be read") && !note.contains("CD images"), qPrintable(note));

    // The settings' read failing opens no dialog.
    page->changeSettings();
    QTRY_VERIFY_WITH_TIMEOUT(m_lab->window()->lastMessage().startsWith("The settings could not be read: "), k_limit);
    // The message proves that the read has ended, so a dialog that was going to open would be
    // there by now.
    QVERIFY(!QApplication::activeModalWidget());
}

void GuestTest::settingsAreChangedFromThePage()
{
    GuestTab* page = open("lab", "100");
    QVERIFY(page);
    {
        // The settings are read anew before this dialog opens, so it is waited for after the
        // trigger, as with the network list.
        ModalWatch<EditGuestDialog> edit([](EditGuestDialog* dialog) {
            QCOMPARE(dialog->cpusBox->value(), 2);
            QCOMPARE(dialog->memoryBox->value(), 4096);
            // The demo guest runs and its server renames running guests.
            QVERIFY(dialog->runningNote);
            QVERIFY(dialog->nameEdit->isEnabled());
            dialog->cpusBox->setValue(4);
            QCOMPARE(dialog->changes(), (QJsonObject { { "cpus", 4 } }));
            // Goes through the button and not accept(), so the test would fail if Save were
            // disabled for a valid change.
            dialog->saveButton->click();
        });
        page->changeSettingsAction->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(edit.seen, k_limit);
    }
    QVERIFY(said("Change the settings of web (100): done."));
    QJsonValue hardware;
    // Asks the lab itself through the bridge. The page could show the new number merely because it
    // was typed in; this shows that the change arrived.
    QVERIFY(m_lab->ask(requests::hardware("lab", page->entry.value("guest")), &hardware));
    QCOMPARE(hardware.toObject().value("cpus").toInt(), 4);
    // The answer's guest record reaches the summary.
    QTRY_VERIFY_WITH_TIMEOUT(page->summary->text().contains("CPUs: 4,"), k_limit);
    QCOMPARE(page->hardware.value("cpus").toInt(), 4);

    // The main window's Change Settings opens the guest's page and asks there.
    Window* window = m_lab->window();
    QVERIFY(window->selectTreeItem("lab", "101"));
    QVERIFY(window->parts().settingsAction->isEnabled());
    {
        ModalWatch<EditGuestDialog> edit([](EditGuestDialog* dialog) {
            QCOMPARE(dialog->nameEdit->text(), QString("database"));
            // The note is created only for a guest that is running. For others the pointer stays
            // null, so it has to be tested before use.
            QVERIFY(!dialog->runningNote);
            dialog->reject();
        });
        window->parts().settingsAction->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(edit.seen, k_limit);
    }
    // Nothing opened a page for 101 before, so finding one by its key shows that the window's
    // action opened it, even though the dialog was cancelled.
    QVERIFY(qobject_cast<GuestTab*>(window->findPage("lab|alpha|vm|101")));
}

void GuestTest::aClosedPageStillGetsItsChangeReported()
{
    GuestTab* page = open("lab", "100");
    QVERIFY(page);
    page->disksTable->setCurrentCell(rowOf(page->disksTable, "scsi0"), 0);
    // The change is started and the page closed without returning to the event loop, so the answer
    // arrives when the page is no longer open. The report must therefore not depend on the page,
    // and the test does not touch it again either.
    page->takeOffAction->trigger();
    m_lab->window()->closePage(page);
    QVERIFY(said("Take disk scsi0 off web (100): done."));
    QVERIFY(!m_lab->window()->findPage("lab|alpha|vm|100"));
}

// changes() compares each field with what the dialog started from and returns just the ones that
// differ. Since that object is what gets sent, an untouched setting in it could undo a change made
// elsewhere in the meantime.
void GuestTest::settingsDialogHandsBackOnlyChanges()
{
    // The two flags say whether the guest is running and whether the server renames a guest only
    // while it is stopped.
    EditGuestDialog dialog(webHardware(), false, false);
    QCOMPARE(dialog.changes(), QJsonObject());
    QCOMPARE(dialog.hintLabel->text(), QString("Nothing has been changed yet."));
    QVERIFY(!dialog.saveButton->isEnabled());

    dialog.cpusBox->setValue(4);
    QCOMPARE(dialog.changes(), (QJsonObject { { "cpus", 4 } }));
    QVERIFY(dialog.saveButton->isEnabled());
    // Going back to the starting value withdraws the change. The fields are compared, not marked
    // as touched, so Save is disabled again without the dialog being reopened.
    dialog.cpusBox->setValue(2);
    QCOMPARE(dialog.hintLabel->text(), QString("Nothing has been changed yet."));

    QCOMPARE(dialog.memoryBox->value(), 2048);
    dialog.memoryBox->setValue(4096);
    // The box counts in MiB and the record in bytes: 4096 in the box becomes 4096 * 1048576, which
    // is 4294967296.
    QCOMPARE(dialog.changes(), (QJsonObject { { "memory", 4096.0 * 1048576 } }));
    dialog.memoryBox->setValue(2048);

    dialog.startBox->setChecked(true);
    QCOMPARE(dialog.changes(), (QJsonObject { { "autostart", true } }));
    dialog.startBox->setChecked(false);

    // The chosen device first, the others in the order they had.
    QCOMPARE(dialog.bootBox->currentText(), QString("the CD drive"));
    // Choosing "hd" moves it to the front of cdrom, hd, network and leaves the other two in their
    // order. Going back to "cdrom" gives the guest's own order again, and with it no change.
    dialog.bootBox->setCurrentIndex(0);
    QCOMPARE(dialog.changes(), (QJsonObject { { "boot", QJsonArray { "hd", "cdrom", "network" } } }));
    dialog.bootBox->setCurrentIndex(1);
    QCOMPARE(dialog.changes(), QJsonObject());

    dialog.cpuTypeBox->setCurrentIndex(dialog.cpuTypeBox->findText("max"));
    dialog.nameEdit->setText("web2");
    dialog.descriptionEdit->setPlainText("");
    // An emptied description is sent as an empty string. Leaving it out would mean "unchanged" and
    // the old text could not be removed.
    QCOMPARE(dialog.changes(), (QJsonObject { { "name", "web2" }, { "description", "" }, { "cpu_type", "max" } }));

    // Devices the server does not offer as a first choice keep their place behind it.
    QJsonObject odd = webHardware();
    odd.insert("boot", QJsonArray { "net1", "cdrom", "usb" });
    EditGuestDialog other(odd, false, false);
    // The first device, "net1", is not among the choices, so nothing is selected. Guessing one
    // would turn opening the dialog into a change of the boot order.
    QCOMPARE(other.bootBox->currentIndex(), -1);
    other.bootBox->setCurrentIndex(other.bootBox->findData("hd"));
    QCOMPARE(other.bootOrder(), (QJsonArray { "hd", "net1", "cdrom", "usb" }));

    // Settings the server did not report.
    QJsonObject bare = webHardware();
    bare.remove("cpus");
    bare.remove("memory");
    bare.insert("cpu_type", "unknown-kind");
    EditGuestDialog unreported(bare, false, false);
    // Zero stands for "not reported" and is shown as that text. It is the starting value here, so
    // it counts as no change until a real number is chosen.
    QCOMPARE(unreported.cpusBox->value(), 0);
    QCOMPARE(unreported.cpusBox->text(), QString("(not reported)"));
    QCOMPARE(unreported.memoryBox->text(), QString("(not reported)"));
    // The same for a CPU type that is not in the list: no entry is selected and the unknown type
    // is left alone.
    QCOMPARE(unreported.cpuTypeBox->currentIndex(), -1);
    QCOMPARE(unreported.changes(), QJsonObject());
    unreported.cpusBox->setValue(2);
    QCOMPARE(unreported.changes(), (QJsonObject { { "cpus", 2 } }));

    // A value the box has to bring into its range is no change by itself.
    QJsonObject small = webHardware();
    small.insert("memory", 8.0 * 1048576);
    small.insert("cpus", 512);
    QCOMPARE(EditGuestDialog(small, false, false).changes(), QJsonObject());
}

void GuestTest::settingsDialogRules()
{
    EditGuestDialog dialog(webHardware(), false, false);
    struct Case {
        QString name;
        // The length of the description, which is filled with that many x. Each case without a
        // hint differs from "front end", or the hint would be that nothing has been changed.
        int description;
        const char* hint;
    };
    // 4000 and 4001 sit on both sides of the limit. The case with "-web" breaks both rules at once
    // and shows that the name is judged first. The last case returns to valid input, so a hint
    // must also go away again.
    const Case cases[] = {
        { "web", 4000, "" },
        { "web", 4001, "A description is at most 4000 characters." },
        { "-web", 4001, "A name is letters, digits and -, starting and ending with a letter or digit." },
        { "", 0, "A name is letters, digits and -, starting and ending with a letter or digit." },
        { "web", 0, "" },
    };
    for (const Case& c : cases) {
        dialog.nameEdit->setText(c.name);
        dialog.descriptionEdit->setPlainText(QString(c.description, QLatin1Char('x')));
        QCOMPARE(dialog.hintLabel->text(), QString(c.hint));
        QCOMPARE(dialog.saveButton->isEnabled(), QString(c.hint).isEmpty());
    }

    // The name rule holds for a name that is unchanged and cannot be edited.
    QJsonObject odd = webHardware();
    odd.insert("name", "web_1");
    EditGuestDialog running(odd, true, true);
    QVERIFY(!running.nameEdit->isEnabled());
    QCOMPARE(running.nameEdit->toolTip(), QString("This kind of server renames a guest only while it is stopped."));
    // Makes a real change, so that the hint cannot be the one about nothing being changed. The
    // underscore in "web_1" then blocks saving although the field is locked.
    running.cpusBox->setValue(3);
    QCOMPARE(running.hintLabel->text(),
        QString("A name is letters, digits and -, starting and ending with a letter or digit."));
}

void GuestTest::settingsDialogLayout()
{
    QJsonObject container = webHardware();
    // Empty lists mean the server offers no choice of CPU type or boot device. The form then has
    // no rows for them, but the boxes still exist, so code that reads them needs no null check.
    container.insert("cpu_types", QJsonArray());
    container.insert("boot_choices", QJsonArray());
    EditGuestDialog dialog(container, true, false);
    QCOMPARE(dialog.windowTitle(), QString("Change Settings"));
    QCOMPARE(dialog.width(), 480);
    auto* form = dialog.findChild<QFormLayout*>();
    QVERIFY(form);
    QStringList labels;
    for (int row = 0; row < form->rowCount(); ++row) {
        // A row that spans the form has no item in the label column, and itemAt() gives null for
        // it. Such rows are skipped and only labelled ones are collected.
        if (auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)
                    ? form->itemAt(row, QFormLayout::LabelRole)->widget()
                    : nullptr))
            labels.append(label->text());
    }
    QCOMPARE(labels, (QStringList { "&Name:", "&CPUs:", "&Memory:", "&Description:" }));
    QVERIFY(dialog.cpuTypeBox->isHidden() && dialog.bootBox->isHidden());
    dialog.cpuTypeBox->setCurrentIndex(-1);
    // A hidden box with nothing selected must not hand back an empty type as a change.
    QVERIFY(!dialog.changes().contains("cpu_type"));
    QVERIFY(dialog.runningNote);
    QCOMPARE(dialog.runningNote->text(),
        QString("This guest is running. New CPU and memory settings are saved now and used from its next start; until "
                "then they are listed as waiting."));
    // The guest is running, but this server can rename running guests, so the name stays open. It
    // takes both flags together to lock it.
    QVERIFY(dialog.nameEdit->isEnabled());
}

// Called in place of a main() of its own, so this group can be run from a shared test program. The
// result is passed on to the caller, which has to take it into account.
int runGuestTests(int argc, char** argv)
{
    return runAsQtTestMain<GuestTest>(argc, argv, __FILE__);
}

#include "gui_guest_test.moc"
