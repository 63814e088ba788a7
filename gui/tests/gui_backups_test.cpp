// Backups over the real bridge in practice mode: the backup and restore
// dialogs' rules and texts, the backup panel of a connection and of a guest
// making, checking, protecting, restoring and deleting demo backups, and the
// main window backing up one guest or several one after another.

#include "gui/backup_dialogs.hpp"
#include "gui/backup_panel.hpp"
#include "gui/bulk_dialog.hpp"
#include "gui/core.hpp"
#include "gui/requests.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/tests/records_for_test.hpp"
#include "gui/theme.hpp"
#include "gui/tree_model.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <functional>
#include <memory>

using namespace stallwick::gui;
using stallwick::gui::testing::capabilityList;
using stallwick::gui::testing::column;
using stallwick::gui::testing::GuiLab;
using stallwick::gui::testing::items;
using stallwick::gui::testing::k_limit;
using stallwick::gui::testing::ModalWatch;
using stallwick::gui::testing::rowsOf;

namespace {

// A record of a connection the bridge does not know, for rules that depend on its kind.
Window::Connection fakeRecord(const QString& provider)
{
    // The record is signed in, writable and able to back up, so none of these can be why an action
    // is off; what differs between kinds then comes from the provider alone. Nodes, guests and
    // storages are left for the test to fill before it inserts the record.
    Window::Connection record;
    record.profile = { { "host", "h" } };
    record.provider = providerFrom(provider);
    record.signIn = SignIn::in;
    record.readOnly = false;
    record.capabilities = capabilityList({ "backup" });
    return record;
}

// Looks the backup up by column 8, the name on the server, because its row changes as newer
// backups come in above it. Gives -1 when no row matches, which the delete test relies on. Every
// row must have an item in that column, since item() is null for an empty cell.
int rowOfBackup(const QTableWidget* table, const QString& id)
{
    for (int r = 0; r < table->rowCount(); ++r) {
        if (table->item(r, 8)->text() == id)
            return r;
    }
    return -1;
}

} // namespace

// The dialog tests build their dialogs directly and need no lab. The others begin with start() and
// act on the window, on a panel or, to change things without the window knowing, on the bridge
// through the lab. Slots ending in _data supply the rows for the slot of the same name.
class BackupsTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void backupDialogRules();
    void restoreDialogIds_data();
    void restoreDialogIds();
    void restoreDialogNames_data();
    void restoreDialogNames();
    void restoreDialogChoices();
    void guestTexts();

    void connectionPanelReadsTheBackupsOnceShown();
    void guestPanelMakesProtectsDeletesAndRestores();
    void guestPanelShowsOnlyItsGuest();
    void checkingAndItsRulesByKind();
    void hypervRestoreProposesAFreeName();
    void failedReadsAndUnreadStoresAreSaid();
    void anAnswerForAnotherConnectionIsDropped();

    void oneStoppedGuestFromTheMainWindow();
    void threeGuestsOneAfterAnotherWithOneFailure();
    void severalWithoutOneThatCanBeBackedUpShowsNothing();
    void severalOnHostsWithDifferentStores();
    void aModeThatStopsIsAskedForEachGuest();

private:
    // The flag in each entry makes the connection read-only. By default "lab" can be changed and
    // "spare" cannot, so a single window can show both an allowed action and the reason for a
    // refused one.
    bool start(
        const QList<stallwick::gui::testing::LabConnection>& connections = { { "lab", false }, { "spare", true } });
    // Gives an empty object when the request fails, so a test that counts the backups in it then
    // sees none.
    QJsonObject labBackups(const QString& connection);

    // Owns the window and the bridge of the running test. It is null until start() has run, so a
    // test that skips start() must not touch it.
    std::unique_ptr<GuiLab> m_lab;
};

void BackupsTest::init()
{
    // Qt Test calls this before each test function and each data row, so no test begins with demo
    // data changed by an earlier one.
    m_lab.reset();
}

void BackupsTest::cleanup()
{
    // This also runs when a check has failed and the test function returned early, so the lab goes
    // away in that case too.
    m_lab.reset();
}

// Builds a lab with these connections, shows its window and signs in to each. Tests wrap the call
// in QVERIFY, because after a false return the window may be missing or some connections not
// signed in.
bool BackupsTest::start(const QList<stallwick::gui::testing::LabConnection>& connections)
{
    m_lab = std::make_unique<GuiLab>(connections);
    if (!m_lab->makeWindow())
        return false;
    // A refresh on the timer would send requests at moments the test does not control, and several
    // tests compare the number of pending requests or wait for the core to be idle.
    m_lab->window()->parts().refreshTimer->stop();
    m_lab->window()->resize(1100, 700);
    m_lab->window()->show();
    for (const auto& connection : connections) {
        if (!m_lab->signIn(connection.name))
            return false;
    }
    // Nothing may be left pending when a test begins: guestPanelShowsOnlyItsGuest expects a count
    // of exactly 0 right after it builds its panel.
    return m_lab->waitIdle();
}

// Asks the bridge directly instead of reading a panel, so the answer is what the demo server
// holds, whatever the window currently shows.
QJsonObject BackupsTest::labBackups(const QString& connection)
{
    QJsonValue ok;
    if (!m_lab->ask(requests::backups(connection), &ok))
        return {};
    return ok.toObject();
}

// Dialogs

void BackupsTest::backupDialogRules()
{
    // The last argument says whether the guest is running. With false the mode box is off but
    // still has a value, "snapshot", so the request always has a mode to carry. Of the two stores
    // the first is preselected.
    BackupDialog stopped("database", { "vault", "tape" }, false);
    QCOMPARE(stopped.windowTitle(), QStringLiteral("Back Up Now"));
    QVERIFY(!stopped.modeBox->isEnabled());
    QCOMPARE(stopped.modeBox->toolTip(), QStringLiteral("The guest is not running, so there is nothing to choose."));
    QCOMPARE(stopped.mode(), QStringLiteral("snapshot"));
    QCOMPARE(stopped.store(), QStringLiteral("vault"));
    QVERIFY(stopped.backUpButton->isEnabled());
    QCOMPARE(stopped.notesEdit->maxLength(), 200);
    QCOMPARE(stopped.notesEdit->placeholderText(), QStringLiteral("optional, such as: before the upgrade"));
    QCOMPARE(stopped.width(), 480);
    QVERIFY(stopped.findChildren<QLabel*>().size() > 0);
    bool heading = false;
    // The heading is found by its text among all labels of the dialog, so its place in the layout
    // may change without breaking this test.
    for (const QLabel* label : stopped.findChildren<QLabel*>())
        heading = heading || label->text() == QStringLiteral("Back up database");
    QVERIFY(heading);

    BackupDialog running("web", { "vault" }, true);
    QVERIFY(running.modeBox->isEnabled());
    QCOMPARE(running.modeBox->count(), 3);
    const QStringList texts = { "Keep it running while it is backed up", "Freeze it while it is backed up",
        "Shut it down, back it up, start it again" };
    // Each entry pairs the sentence the user reads with the word that mode() returns. The two
    // lists must stay in the same order: entry 2 reads "Shut it down, back it up, start it again"
    // and yields "stop".
    const QStringList modes = { "snapshot", "suspend", "stop" };
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(running.modeBox->itemText(i), texts[i]);
        QCOMPARE(running.modeBox->itemData(i).toString(), modes[i]);
    }
    running.modeBox->setCurrentIndex(2);
    QTest::keyClicks(running.notesEdit, "before the upgrade");
    QCOMPARE(running.mode(), QStringLiteral("stop"));
    QCOMPARE(running.notes(), QStringLiteral("before the upgrade"));

    BackupDialog nowhere("web", {}, true);
    // With no store the button is off even though the guest is running, and the note has to say
    // why, since nothing the user enters in the dialog can change that.
    QVERIFY(!nowhere.backUpButton->isEnabled());
    QCOMPARE(nowhere.noteLabel->text(),
        QStringLiteral("This connection has no storage that takes backups. Add one on the server first."));
}

// The message and the state of the button are separate columns because they do not follow from
// each other: an empty field gives no message and still keeps the button off.
void BackupsTest::restoreDialogIds_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("restore");
    const QString rule = "A guest id is a number from 100 up.";
    QTest::newRow("leading zero") << "099" << rule << false;
    QTest::newRow("two digits") << "99" << rule << false;
    QTest::newRow("letters") << "1a0" << rule << false;
    // The input is not trimmed first: without its space this would be the valid id 100.
    QTest::newRow("space") << " 100" << rule << false;
    QTest::newRow("lowest") << "100"
                            << "" << true;
    // Nine digits are the most the field takes, so this is the highest id that can be entered at
    // all.
    QTest::newRow("highest") << "999999999"
                             << "" << true;
    QTest::newRow("empty") << ""
                           << "" << false;
    // The id has the right form but is in the list of taken ids that restoreDialogIds() passes, so
    // it gets a message of its own instead of the rule.
    QTest::newRow("taken")
        << "101"
        << "There is already a guest with the id 101. Choose another: a restore never replaces a guest." << false;
}

void BackupsTest::restoreDialogIds()
{
    // Each row gets a fresh dialog without a proposed id, so the text set here is the only input.
    // The hosts are in order, which leaves the id as the one thing that can turn the button off.
    QFETCH(QString, typed);
    QFETCH(QString, message);
    QFETCH(bool, restore);
    RestoreDialog dialog(
        "the backup of virtual machine 100", { "alpha", "beta" }, "alpha", "", { "101", "555" }, { "local" });
    QCOMPARE(dialog.idEdit->maxLength(), 9);
    dialog.idEdit->setText(typed);
    QCOMPARE(dialog.noteLabel->text(), message);
    QCOMPARE(dialog.restoreButton->isEnabled(), restore);
}

// There is no column for the button here: each row with a message expects it off and each row
// without one expects it on. An empty name is not among the rows.
void BackupsTest::restoreDialogNames_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    const QString rule
        = "A name has up to 100 characters, none of \\ / : * ? \" < > |, and no space or dot at the end.";
    QTest::newRow("free") << "web (restored)"
                          << "";
    // Names are compared without regard to case, so "WEB" collides with the taken "web". The
    // message repeats the name as it was typed, not as the existing guest has it.
    QTest::newRow("taken in other letters")
        << "WEB"
        << "There is already a guest called WEB. Choose another: a restore never replaces a guest.";
    QTest::newRow("leading space") << " web2" << rule;
    QTest::newRow("trailing space") << "web2 " << rule;
    QTest::newRow("final dot") << "web2." << rule;
    QTest::newRow("slash") << "web/2" << rule;
    // A tab is refused with the same sentence, although the sentence does not list it.
    QTest::newRow("tab") << "web\t2" << rule;
    // Exactly at the limit. One character more cannot be tried through the field, whose maximum
    // length is 100.
    QTest::newRow("hundred characters") << QString(100, QLatin1Char('n')) << "";
}

void BackupsTest::restoreDialogNames()
{
    QFETCH(QString, typed);
    QFETCH(QString, message);
    // The final true makes the dialog identify the new guest by name. The same idEdit then holds a
    // name, takes 100 characters instead of 9 and is checked against taken names.
    RestoreDialog dialog("the backup of web", { "hv1" }, "hv1", "", { "web" }, {}, nullptr, true);
    QCOMPARE(dialog.idEdit->maxLength(), 100);
    dialog.idEdit->setText(typed);
    QCOMPARE(dialog.noteLabel->text(), message);
    QCOMPARE(dialog.restoreButton->isEnabled(), message.isEmpty());
    // isGuestName() judges only the form of a name, not whether it is free. For "WEB" it is
    // therefore true while the button is off, which is why the message about an existing guest
    // counts as a pass here.
    QCOMPARE(isGuestName(typed), message.isEmpty() || message.startsWith("There is already"));
}

void BackupsTest::restoreDialogChoices()
{
    // A proposal that is taken stands unchanged, and the message shows at once.
    RestoreDialog taken(
        "the backup of virtual machine 100", { "alpha", "beta" }, "gamma", "101", { "101" }, { "local", "fast" });
    QCOMPARE(taken.windowTitle(), QStringLiteral("Restore as a New Guest"));
    QCOMPARE(taken.idEdit->text(), QStringLiteral("101"));
    QVERIFY(taken.noteLabel->text().startsWith("There is already a guest with the id 101."));
    QVERIFY(!taken.restoreButton->isEnabled());
    // The preferred host "gamma" is not among those offered, so the choice falls back to the first
    // one.
    QCOMPARE(taken.host(), QStringLiteral("alpha"));
    QCOMPARE(taken.storageBox->itemText(0), QStringLiteral("As the backup says"));
    // The first entry is not a storage. It yields an empty string, which stands for leaving the
    // choice to the backup.
    QCOMPARE(taken.storage(), QString());
    // Entry 0 is "As the backup says", so the storages begin at 1: "local" is 1 and "fast" is 2.
    taken.storageBox->setCurrentIndex(2);
    QCOMPARE(taken.storage(), QStringLiteral("fast"));

    // A tenth digit cannot be typed.
    taken.idEdit->clear();
    QTest::keyClicks(taken.idEdit, "1234567890");
    // Of the ten digits typed the field keeps the first nine. That leaves 123456789, a free id of
    // the right form, so the button comes on even though the dialog opened with a taken one.
    QCOMPARE(taken.newId(), QStringLiteral("123456789"));
    QVERIFY(taken.restoreButton->isEnabled());

    RestoreDialog beta("x", { "alpha", "beta" }, "beta", "300", {}, {});
    QCOMPARE(beta.host(), QStringLiteral("beta"));

    // No host offered: the button stays off without a word.
    RestoreDialog nowhere("x", {}, "alpha", "300", {}, {});
    // The id 300 is valid and free, so the empty host list is the only thing that can hold the
    // button back.
    QVERIFY(!nowhere.restoreButton->isEnabled());
    QCOMPARE(nowhere.noteLabel->text(), QString());
}

// The name is preferred, and the id takes its place when the name is null or absent. The kind must
// match exactly: "VM" is not "vm", so that backup is shown by its bare id, 100. With neither kind
// nor id a dash is left.
void BackupsTest::guestTexts()
{
    const struct {
        QJsonObject backup;
        QString text;
    } cases[] = {
        { { { "guest_kind", "vm" }, { "guest_id", "100" }, { "guest_name", "web" } }, "virtual machine web" },
        { { { "guest_kind", "vm" }, { "guest_id", "100" }, { "guest_name", QJsonValue() } }, "virtual machine 100" },
        { { { "guest_kind", "container" }, { "guest_id", "200" } }, "container 200" },
        { { { "guest_kind", "VM" }, { "guest_id", "100" } }, "100" },
        { { { "guest_kind", QJsonValue() }, { "guest_id", QJsonValue() } }, "\u2013" },
    };
    for (const auto& [backup, text] : cases)
        QCOMPARE(backupGuestText(backup), text);
    QCOMPARE(yesNoText(true), QStringLiteral("yes"));
    QCOMPARE(yesNoText(false), QStringLiteral("no"));
    // Null is not the same as false: a value the server did not give shows as a dash, not as "no".
    QCOMPARE(yesNoText(QJsonValue()), QStringLiteral("\u2013"));
}

// The panel

void BackupsTest::connectionPanelReadsTheBackupsOnceShown()
{
    QVERIFY(start());
    Window* window = m_lab->window();
    BackupPanel* panel = window->parts().backupPanel;
    // Selecting the connection only tells the panel which one it belongs to. Reading waits until
    // the tab is shown, so users who never open the tab cause no request.
    QVERIFY(window->selectTreeItem("lab", {}));
    QCOMPARE(panel->connection, QStringLiteral("lab"));
    // Not shown yet: nothing read.
    QCOMPARE(panel->info->text(),
        QStringLiteral("Not read yet.<br>A restore always makes a new guest. It never replaces one."));
    QCOMPARE(panel->table->rowCount(), 0);

    window->parts().mainTabs->setCurrentWidget(panel);
    // The request goes out while the tab is being switched, but its answer needs the event loop,
    // so this text can be compared before the wait begins.
    QCOMPARE(panel->info->text().section("<br>", 0, 0), QStringLiteral("Reading the backups\u2026"));
    // readFor takes the connection's name once its answer has been taken in, which makes it the
    // value to wait on before looking at rows.
    QTRY_COMPARE_WITH_TIMEOUT(panel->readFor, QStringLiteral("lab"), k_limit);
    QCOMPARE(panel->table->accessibleName(), QStringLiteral("Backups"));
    QCOMPARE(panel->table->columnCount(), 9);
    // Other tests reach these columns by number: 3 is the store, 4 checked, 5 protected, 7 the
    // notes and 8 the id. Moving a column means changing those numbers and rowOfBackup() too.
    const QStringList headers
        = { "Of", "Taken", "Size", "Kept in", "Checked", "Protected", "Encrypted", "Notes", "Name on the server" };
    for (int c = 0; c < 9; ++c)
        QCOMPARE(panel->table->horizontalHeaderItem(c)->text(), headers[c]);
    // The answer's order: the demo lists its newest first.
    QCOMPARE(column(panel->table, 8),
        QStringList(
            { "vault:backup/vm/100/1796000000", "vault:backup/ct/200/1795500000", "vault:backup/vm/100/1795000000" }));
    QCOMPARE(column(panel->table, 0), QStringList({ "virtual machine 100", "container 200", "virtual machine 100" }));
    QCOMPARE(column(panel->table, 4), QStringList({ "good", "not checked", "not checked" }));
    QCOMPARE(column(panel->table, 5), QStringList({ "no", "no", "yes" }));
    QCOMPARE(column(panel->table, 7), QStringList({ "", "", "before the move" }));
    QCOMPARE(column(panel->table, 3), QStringList({ "vault", "vault", "vault" }));
    QCOMPARE(panel->info->text(), QStringLiteral("A restore always makes a new guest. It never replaces one."));

    // Every action but Read Again needs a row; the main window's panel never backs up.
    QVERIFY(!panel->findChild<QToolBar*>()->actions().contains(panel->backUpNowAction));
    // The check action is not in this list because its tooltip depends on the kind of connection,
    // which checkingAndItsRulesByKind() covers.
    for (QAction* action : { panel->restoreAction, panel->protectAction, panel->deleteAction }) {
        QVERIFY(!action->isEnabled());
        QVERIFY(action->toolTip().endsWith("\nSelect a backup first."));
    }
    QVERIFY(panel->readAgainAction->isEnabled());
    QCOMPARE(panel->readAgainAction->toolTip(), QStringLiteral("Read the list of backups from the server again"));

    // Selecting the protected backup.
    panel->table->setCurrentCell(2, 0);
    // Protection blocks deletion only: restoring stays possible, and the protect action turns into
    // its own opposite, so the same action takes the protection off.
    QVERIFY(!panel->deleteAction->isEnabled());
    QCOMPARE(panel->deleteAction->toolTip(),
        QStringLiteral("Delete this backup for good\nThis backup is protected. Take the protection off first."));
    QCOMPARE(panel->protectAction->text(), QStringLiteral("Un&protect"));
    QCOMPARE(panel->protectAction->toolTip(), QStringLiteral("Let this backup be deleted again"));
    QVERIFY(panel->restoreAction->isEnabled());

    // The list is read once per connection; refreshing the inventory does not read it again.
    const int before = m_lab->core()->pendingCount();
    // Leaves the tab and comes back. A second reading would be sent during the switch and raise
    // the pending count at once, so no wait is needed to rule it out.
    window->parts().mainTabs->setCurrentIndex(0);
    window->parts().mainTabs->setCurrentWidget(panel);
    QCOMPARE(m_lab->core()->pendingCount(), before);

    // A read-only connection: every action but Read Again carries its reason.
    QVERIFY(window->selectTreeItem("spare", {}));
    window->parts().mainTabs->setCurrentWidget(panel);
    QCOMPARE(panel->connection, QStringLiteral("spare"));
    QTRY_COMPARE_WITH_TIMEOUT(panel->readFor, QStringLiteral("spare"), k_limit);
    // A row is selected so that a missing selection cannot be the reason given below.
    panel->table->setCurrentCell(0, 0);
    const QString readOnly = "This connection is read-only. Choose File, Allow Changes to switch that off.";
    for (QAction* action : { panel->restoreAction, panel->protectAction, panel->deleteAction, panel->checkAction })
        QVERIFY2(action->toolTip().endsWith("\n" + readOnly), qPrintable(action->toolTip()));
    QVERIFY(panel->info->text().endsWith(readOnly));

    // Signed out: the list goes.
    window->disconnectFrom("spare");
    // The rows must go with the session, as they could no longer be acted on. Reading again goes
    // off as well, since there is nothing left to read from.
    QTRY_COMPARE_WITH_TIMEOUT(panel->table->rowCount(), 0, k_limit);
    QCOMPARE(panel->info->text(), QStringLiteral("Connect to see the backups."));
    QVERIFY(!panel->readAgainAction->isEnabled());
}

void BackupsTest::guestPanelMakesProtectsDeletesAndRestores()
{
    QVERIFY(start());
    Window* window = m_lab->window();
    const QJsonObject web = m_lab->guest("lab", "100");
    // Giving the panel a guest limits its table to that guest's backups and makes Back Up Now
    // refer to it. The object also holds the guest's reference under "guest", which is used
    // further down to make a backup without the panel.
    auto* panel = new BackupPanel(*window, window->connectionList(), m_lab->core(), "lab", web, window);
    panel->setGeometry(0, 0, 900, 400);
    panel->show();
    panel->refreshIfNeeded();
    QTRY_COMPARE_WITH_TIMEOUT(panel->readFor, QStringLiteral("lab"), k_limit);
    // Two of the demo's three backups are of virtual machine 100; the third belongs to container
    // 200.
    QCOMPARE(panel->table->rowCount(), 2);
    QVERIFY(panel->backUpNowAction->isEnabled());
    QCOMPARE(panel->backUpNowAction->toolTip(), QStringLiteral("Back this guest up now"));

    // Make one: the dialog offers the host's backup storage and the modes of a running guest.
    QStringList offered;
    bool modes = false;
    // The watch must exist before the action is triggered. The dialog is modal and is handled
    // while trigger() is still running, so the values recorded here can be compared on the lines
    // straight after it.
    ModalWatch<BackupDialog> backUp([&](BackupDialog* dialog) {
        offered = items(dialog->storeBox);
        modes = dialog->modeBox->isEnabled();
        QTest::keyClicks(dialog->notesEdit, "before the upgrade");
        dialog->backUpButton->click();
    });
    panel->backUpNowAction->trigger();
    QCOMPARE(offered, QStringList({ "vault" }));
    QVERIFY(modes);
    // The panel reads the list again by itself after the change: the two demo backups and the new
    // one make 3, with the new one first.
    QTRY_COMPARE_WITH_TIMEOUT(panel->table->rowCount(), 3, k_limit);
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(panel->table->item(0, 7)->text(), QStringLiteral("before the upgrade"));
    QCOMPARE(window->lastMessage(), QStringLiteral("Back up web to vault: done."));
    // The id is kept because the row of this backup changes later in the test, while its id does
    // not.
    const QString made = panel->table->item(0, 8)->text();

    // Protect it; the selection stays on it after the list is read again.
    panel->table->setCurrentCell(0, 0);
    QCOMPARE(panel->protectAction->text(), QStringLiteral("&Protect"));
    panel->protectAction->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(panel->table->item(0, 5)->text(), QStringLiteral("yes"), k_limit);
    QVERIFY(m_lab->waitIdle());
    // The list was replaced by the new reading, so comparing ids shows that the selection was
    // restored on the same backup and not merely on the same row.
    QCOMPARE(panel->selectedBackup().value("backup").toObject().value("id").toString(), made);
    QVERIFY(!panel->deleteAction->isEnabled());

    // Take the protection off again: "protect": false reaches the demo lab.
    panel->protectAction->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(panel->table->item(0, 5)->text(), QStringLiteral("no"), k_limit);
    QVERIFY(m_lab->waitIdle());
    QVERIFY(window->lastMessage().startsWith("Take the protection off the backup of virtual machine 100 taken "));

    // Checking, by its handler (the demo is neither a Backup Server nor Hyper-V, so its action is off).
    QVERIFY(!panel->checkAction->isEnabled());
    // Calling the handler directly gets past the disabled action, so the request, the new reading
    // and the "Checked" column can be tried against the demo.
    panel->checkSelected();
    QTRY_COMPARE_WITH_TIMEOUT(panel->table->item(0, 4)->text(), QStringLiteral("good"), k_limit);
    QVERIFY(m_lab->waitIdle());

    // A backup made elsewhere comes in front; reading again keeps the selection on the same backup.
    QVERIFY(m_lab->ask(requests::apply("lab",
        { { "change", "backup_create" }, { "guest", web.value("guest") }, { "store", "vault" }, { "mode", "snapshot" },
            { "notes", "" } })));
    // The panel did not make that backup itself, so it has to be told to read again before it can
    // show it.
    panel->readAgainAction->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(panel->table->rowCount(), 4, k_limit);
    // The newer backup took row 0 and pushed the selected one from 0 to 1. Had the selection been
    // kept by row number, the delete below would hit the wrong backup.
    QCOMPARE(panel->table->currentRow(), 1);
    QCOMPARE(panel->selectedBackup().value("backup").toObject().value("id").toString(), made);

    // Delete it: the core asks first, and the answer is the confirmer's.
    m_lab->asked.clear();
    panel->deleteAction->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(panel->table->rowCount(), 3, k_limit);
    QVERIFY(m_lab->waitIdle());
    // Exactly one question is expected. The list was emptied before the delete, so questions from
    // earlier steps cannot be mistaken for this one.
    QCOMPARE(m_lab->asked, QStringList { "delete backup " + made + " in vault; it cannot be brought back" });
    QCOMPARE(rowOfBackup(panel->table, made), -1);
    // This count covers the whole connection: three demo backups plus two made here less the
    // deleted one gives 4. The panel shows 3, as it leaves out the container's.
    QCOMPARE(labBackups("lab").value("backups").toArray().size(), 4);

    // Restore one as a new guest: the next free id, the backup's host and the disk storages are proposed.
    QJsonValue next;
    // The next free id is asked for before the dialog opens. Nothing makes a guest in between, so
    // the dialog must propose the same one.
    QVERIFY(m_lab->ask(requests::nextGuestId("lab"), &next));
    // The row is looked up by id because the backup made in between now stands above this one.
    panel->table->setCurrentCell(rowOfBackup(panel->table, "vault:backup/vm/100/1796000000"), 0);
    QString proposal, host, label, description;
    QStringList storages;
    ModalWatch<RestoreDialog> restore([&](RestoreDialog* dialog) {
        proposal = dialog->idEdit->text();
        host = dialog->host();
        storages = items(dialog->storageBox);
        for (const QLabel* text : dialog->findChildren<QLabel*>()) {
            if (text->text().startsWith("Restore "))
                description = text->text();
        }
        QVERIFY(dialog->restoreButton->isEnabled());
        dialog->restoreButton->click();
    });
    panel->restoreAction->trigger();
    // The restore is over for the user once the window's own inventory holds the new guest, so the
    // wait is on that and not on the answer to the request.
    QTRY_VERIFY_WITH_TIMEOUT(!m_lab->guest("lab", next.toString()).isEmpty(), k_limit);
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(proposal, next.toString());
    QCOMPARE(host, QStringLiteral("alpha"));
    // "vault" takes backups but is not offered as a place for disks.
    QCOMPARE(storages, QStringList({ "As the backup says", "local" }));
    QVERIFY(description.startsWith("Restore the backup of virtual machine 100 taken "));
    QVERIFY(description.endsWith(" as a new guest. No existing guest is touched, and the new one is not started."));
    QVERIFY(window->lastMessage().endsWith(" as new guest " + next.toString() + ": done."));
    // Deleted while the window, the connection list and the core it was given still exist;
    // cleanup() ends those.
    delete panel;
}

void BackupsTest::guestPanelShowsOnlyItsGuest()
{
    QVERIFY(start());
    Window* window = m_lab->window();
    // A virtual machine numbered like the demo's container: the container's backup is not its own.
    QJsonObject other = m_lab->guest("lab", "101");
    // Only the kind tells this guest from container 200, which has a backup in the demo. A filter
    // on the id alone would show that backup here and offer to restore it as this guest's.
    other["guest"] = QJsonObject { { "id", "200" }, { "kind", "vm" }, { "node", "beta" } };
    BackupPanel panel(*window, window->connectionList(), m_lab->core(), "lab", other, window);
    QCOMPARE(panel.info->text().section("<br>", 0, 0), QStringLiteral("Not read yet."));
    // Building the panel sends nothing. A reading starts only once it is shown and
    // refreshIfNeeded() is called.
    QCOMPARE(m_lab->core()->pendingCount(), 0);
    panel.show();
    panel.refreshIfNeeded();
    QCOMPARE(panel.info->text().section("<br>", 0, 0), QStringLiteral("Reading the backups\u2026"));
    QTRY_COMPARE_WITH_TIMEOUT(panel.readFor, QStringLiteral("lab"), k_limit);
    QCOMPARE(panel.table->rowCount(), 0);
    // The panel keeps all three backups of the connection and filters them when it fills the
    // table, so an empty table does not mean that nothing was read.
    QCOMPARE(panel.backups.size(), 3);
    QCOMPARE(panel.info->text(),
        QStringLiteral("No backups of this guest were found in the places this connection can read.<br>"
                       "A restore always makes a new guest. It never replaces one."));

    // A template is not backed up from here.
    QJsonObject base = m_lab->guest("lab", "900");
    // Changing the guest of an existing panel must bring its actions up to date as well, without a
    // new reading.
    panel.setGuest(base);
    QCOMPARE(panel.backUpNowAction->toolTip(),
        QStringLiteral("Back this guest up now\nA template is not backed up from here."));
}

void BackupsTest::checkingAndItsRulesByKind()
{
    QVERIFY(start());
    Window* window = m_lab->window();
    // Real demo entries are reused so that the rows have every field the panel expects. The copy
    // added below differs from the second entry only in its kind, which is null.
    const QJsonArray seeded = labBackups("lab").value("backups").toArray();
    QJsonArray backups = seeded;
    QJsonObject unknown = seeded.at(1).toObject();
    unknown["guest_kind"] = QJsonValue();
    backups.append(unknown);

    // One row for each kind of connection: whether the three actions are on, and the texts that go
    // with them. An empty backUpReason means that backing up is allowed, so its tooltip is not
    // compared.
    const struct {
        const char* provider;
        bool backUp;
        bool restore;
        bool check;
        QString backUpReason;
        QString checkTip;
    } cases[] = {
        { "pbs", false, false, true, "A backup is started on the Proxmox VE connection, not on the Backup Server.",
            "Have the Backup Server read this backup through and check every part" },
        { "proxmox", true, true, false, "",
            "Have the Backup Server read this backup through and check every part\nChecking is done on the Backup "
            "Server itself. Add a connection to it to check its backups." },
        { "hyperv", true, true, true, "",
            "Read this backup through and compare every file with the sums taken when it was made" },
    };
    for (const auto& c : cases) {
        const QString name = QStringLiteral("kind-") + QLatin1String(c.provider);
        // The bridge does not know this connection, so the panel cannot read anything for it. Its
        // backups are set by hand and fill() is called directly, which keeps the test to the rules
        // of the panel.
        RecordsForTest::of(window->connectionList()).insert(name, fakeRecord(c.provider));
        BackupPanel panel(*window, window->connectionList(), m_lab->core(), name, m_lab->guest("lab", "100"), window);
        panel.backups = backups;
        panel.fill();
        // Of the four entries only the two of virtual machine 100 belong to this guest.
        QCOMPARE(panel.table->rowCount(), 2);
        panel.table->setCurrentCell(0, 0);
        QCOMPARE(panel.backUpNowAction->isEnabled(), c.backUp);
        if (!c.backUp)
            QCOMPARE(panel.backUpNowAction->toolTip(), "Back this guest up now\n" + c.backUpReason);
        QCOMPARE(panel.restoreAction->isEnabled(), c.restore);
        QCOMPARE(panel.checkAction->isEnabled(), c.check);
        QCOMPARE(panel.checkAction->toolTip(), c.checkTip);
        // Protecting and deleting do not depend on the kind of connection. Both rows of this guest
        // must be checked for protection before another is selected here, since a protected backup
        // cannot be deleted.
        QVERIFY(panel.protectAction->isEnabled());
        QVERIFY(panel.deleteAction->isEnabled());
    }

    // A backup of no known kind cannot be restored (shown only on the connection's panel).
    BackupPanel all(*window, window->connectionList(), m_lab->core(), "kind-proxmox", {}, window);
    // An empty guest object makes this the panel of a whole connection, so all four entries appear
    // and the one without a kind is the last, row 3. The record "kind-proxmox" was inserted by the
    // loop above and does allow restoring, which leaves the kind as the only reason against it.
    all.backups = backups;
    all.fill();
    QCOMPARE(all.table->rowCount(), 4);
    all.table->setCurrentCell(3, 0);
    QVERIFY(!all.restoreAction->isEnabled());
    QVERIFY(all.restoreAction->toolTip().endsWith("\nThis is not a backup of a virtual machine or container."));
}

void BackupsTest::hypervRestoreProposesAFreeName()
{
    QVERIFY(start());
    Window* window = m_lab->window();
    Window::Connection record = fakeRecord("hyperv");
    // The backup below lies on "hv2", which is offline. A restore needs a host that is online, so
    // only "hv1" may be offered and it is chosen in spite of where the backup lies.
    record.nodes = { QJsonObject { { "name", "hv1" }, { "status", "online" } },
        QJsonObject { { "name", "hv2" }, { "status", "offline" } } };
    // The two taken names force the proposal to count on: "web (restored)" is in use, and so is
    // "web (restored) 2" once case is ignored, which leaves "web (restored) 3". "db" has no
    // influence.
    for (const char* name : { "web (restored)", "Web (Restored) 2", "db" })
        record.guests.append(QJsonObject { { "name", name },
            { "guest", QJsonObject { { "id", QString("id-") + name }, { "kind", "vm" }, { "node", "hv1" } } } });
    // A virtual machine needs storage for "images". "cts" holds only "rootdir", so it must not
    // appear in the choice.
    record.storages = { QJsonObject { { "name", "disks" }, { "node", "hv1" }, { "content", QJsonArray { "images" } } },
        QJsonObject { { "name", "cts" }, { "node", "hv1" }, { "content", QJsonArray { "rootdir" } } } };
    RecordsForTest::of(window->connectionList()).insert("hv", record);
    BackupPanel panel(*window, window->connectionList(), m_lab->core(), "hv", {}, window);
    panel.backups
        = { QJsonObject { { "backup", QJsonObject { { "store", "share" }, { "node", "hv2" }, { "id", "b1" } } },
            { "guest_kind", "vm" }, { "guest_id", "id-web" }, { "guest_name", "web" }, { "time", 1796000000 } } };
    panel.fill();
    panel.table->setCurrentCell(0, 0);

    QString proposal, host;
    QStringList hosts, storages;
    bool named = false;
    ModalWatch<RestoreDialog> restore([&](RestoreDialog* dialog) {
        proposal = dialog->idEdit->text();
        host = dialog->host();
        hosts = items(dialog->hostBox);
        storages = items(dialog->storageBox);
        named = dialog->byName;
        // Only the proposals are of interest. Rejecting the dialog ends the test without sending a
        // restore to a connection the bridge does not have.
        dialog->reject();
    });
    // The bridge knows no "hv": its next-id request fails, which proposes nothing but the name.
    panel.restoreAsNew();
    // The dialog opens only after the request for the next id has been answered, so restoreAsNew()
    // returns before there is a proposal to compare.
    QTRY_VERIFY_WITH_TIMEOUT(!proposal.isEmpty(), k_limit);
    QCOMPARE(proposal, QStringLiteral("web (restored) 3"));
    QVERIFY(named);
    QCOMPARE(hosts, QStringList({ "hv1" }));
    QCOMPARE(host, QStringLiteral("hv1"));
    QCOMPARE(storages, QStringList({ "As the backup says", "disks" }));
}

void BackupsTest::failedReadsAndUnreadStoresAreSaid()
{
    QVERIFY(start());
    Window* window = m_lab->window();
    BackupPanel panel(*window, window->connectionList(), m_lab->core(), "lab", {}, window);
    panel.show();
    panel.refreshIfNeeded();
    QTRY_COMPARE_WITH_TIMEOUT(panel.table->rowCount(), 3, k_limit);

    // The session goes behind the window's back: the next read fails and the rows stay.
    QVERIFY(m_lab->ask(requests::close("lab")));
    // reload() reads in any case, whereas refreshIfNeeded() is the call used above for the first
    // reading. The window still takes the connection for signed in, so the failure comes from the
    // bridge's answer.
    panel.reload();
    QTRY_VERIFY_WITH_TIMEOUT(!panel.error.isEmpty(), k_limit);
    QCOMPARE(panel.table->rowCount(), 3);
    // The label shows rich text, so the quotation marks in the bridge's message arrive escaped.
    QCOMPARE(panel.info->text(),
        QStringLiteral("<b>The backups could not be read again: &quot;lab&quot; is not connected</b> What is shown "
                       "may be out of date.<br>A restore always makes a new guest. It never replaces one."));

    panel.error.clear();
    // Set by hand, as updateActions() composes the text from these fields without a request. An
    // empty node leaves out the "on alpha" part. The angle brackets must be escaped, or the label
    // would take "<route>" for a tag and the word would vanish.
    panel.unread = { QJsonObject { { "store", "vault" }, { "node", "" }, { "problem", "no <route>" } },
        QJsonObject { { "store", "vault" }, { "node", "alpha" }, { "problem", "refused" } } };
    panel.updateActions();
    QCOMPARE(panel.info->text(),
        QStringLiteral("<b>vault could not be read: no &lt;route&gt;</b> Its backups are not shown.<br>"
                       "<b>vault on alpha could not be read: refused</b> Its backups are not shown.<br>"
                       "A restore always makes a new guest. It never replaces one."));
}

void BackupsTest::anAnswerForAnotherConnectionIsDropped()
{
    QVERIFY(start({ { "lab", false }, { "other", false } }));
    Window* window = m_lab->window();
    // One more backup in "lab", so the two lists differ.
    QVERIFY(m_lab->ask(requests::apply("lab",
        { { "change", "backup_create" }, { "guest", m_lab->guest("lab", "101").value("guest") }, { "store", "vault" },
            { "mode", "snapshot" }, { "notes", "" } })));
    BackupPanel* panel = window->parts().backupPanel;
    QVERIFY(window->selectTreeItem("lab", {}));
    window->parts().mainTabs->setCurrentWidget(panel);
    // The first answer must still be outstanding when the connection changes, or there would be no
    // late answer to drop. No events are processed between these lines, so it cannot arrive too
    // early.
    QVERIFY(panel->reading);
    QVERIFY(window->selectTreeItem("other", {}));
    window->parts().mainTabs->setCurrentWidget(panel);
    QCOMPARE(panel->connection, QStringLiteral("other"));
    // Both answers are in after this wait, in whichever order they came, so a wrongly accepted one
    // would have left its mark by now.
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(panel->readFor, QStringLiteral("other"));
    // "lab" has 4 backups and "other" has 3, so 4 rows here would mean that the wrong list was
    // taken in.
    QCOMPARE(panel->table->rowCount(), 3);
}

// The main window

void BackupsTest::oneStoppedGuestFromTheMainWindow()
{
    QVERIFY(start());
    Window* window = m_lab->window();
    QVERIFY(window->selectTreeItem("lab", "101"));
    QVERIFY(window->parts().backupAction->isEnabled());
    QCOMPARE(window->parts().backupAction->toolTip(), QStringLiteral("Back this guest up now"));
    // Starts out as true so that the check below also fails when the dialog never opened.
    bool modes = true;
    QString mode;
    ModalWatch<BackupDialog> backUp([&](BackupDialog* dialog) {
        modes = dialog->modeBox->isEnabled();
        mode = dialog->mode();
        dialog->backUpButton->click();
    });
    window->parts().backupAction->trigger();
    QVERIFY(!modes);
    QCOMPARE(mode, QStringLiteral("snapshot"));
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(window->lastMessage(), QStringLiteral("Back up database to vault: done."));
    // The newest backup is listed first, so entry 0 is the one just made. Asking the bridge shows
    // that it was made for the selected guest and not merely reported.
    QCOMPARE(labBackups("lab").value("backups").toArray().at(0).toObject().value("guest_id").toString(),
        QStringLiteral("101"));

    // On the read-only connection the action says why.
    QVERIFY(window->selectTreeItem("spare", "101"));
    QVERIFY(!window->parts().backupAction->isEnabled());
    QCOMPARE(window->parts().backupAction->statusTip(),
        QStringLiteral("This connection is read-only. Choose File, Allow Changes to switch that off."));
}

void BackupsTest::threeGuestsOneAfterAnotherWithOneFailure()
{
    QVERIFY(start());
    Window* window = m_lab->window();
    // The first guest replaces whatever was selected, and the others are added with Select alone.
    // Using ClearAndSelect for them too would leave only the last one selected.
    QItemSelectionModel* selected = window->parts().tree->selectionModel();
    selected->setCurrentIndex(
        m_lab->guestIndex("lab", "100"), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    for (const char* id : { "102", "200" })
        selected->select(m_lab->guestIndex("lab", id), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QCOMPARE(window->selectedTargets().size(), 3);
    QVERIFY(window->parts().backupAction->isEnabled());
    QCOMPARE(window->parts().backupAction->toolTip(),
        QStringLiteral("Back up, one after another, each selected guest that can be (3 of 3); they are listed first"));

    // The middle guest goes on the server behind the window's back, so its backup fails.
    const QJsonValue mail = m_lab->guest("lab", "102").value("guest");
    // The guest is stopped and deleted through the bridge, not through the window. The window goes
    // on listing it as running, so it passes the confirmation and fails only when its turn comes.
    QVERIFY(m_lab->ask(requests::apply(
        "lab", { { "change", "power" }, { "guest", mail }, { "action", "stop" }, { "confirmed", true } })));
    QVERIFY(m_lab->ask(requests::apply(
        "lab", { { "change", "guest_delete" }, { "guest", mail }, { "delete_disks", true }, { "confirmed", true } })));

    QString guestText, text, acceptText, title;
    QStringList stores;
    QList<QStringList> rows;
    ModalWatch<BackupDialog> backUp([&](BackupDialog* dialog) {
        for (const QLabel* label : dialog->findChildren<QLabel*>()) {
            if (label->text().startsWith("Back up "))
                guestText = label->text();
        }
        stores = items(dialog->storeBox);
        QTest::keyClicks(dialog->notesEdit, "nightly");
        dialog->backUpButton->click();
    });
    // Two dialogs follow each other within one trigger(): the choice of store and notes, then the
    // list to confirm. Both watches have to be in place before it, as there is no chance to add
    // the second in between.
    ModalWatch<BulkDialog> confirmation([&](BulkDialog* confirm) {
        title = confirm->windowTitle();
        acceptText = confirm->acceptButton->text();
        // The texts of all labels are joined, so the comparison also fails when the dialog says
        // anything more than the expected sentence.
        for (const QLabel* label : confirm->findChildren<QLabel*>())
            text += label->text();
        for (const QStringList& row : rowsOf(confirm->table))
            rows.append(row.mid(0, 4));
        confirm->acceptButton->click();
    });
    // Has to exist before the trigger to catch the first title. lastMessage() gives only the
    // latest message, while the order of the steps is what this test is about.
    QSignalSpy said(window->statusBar(), &QStatusBar::messageChanged);
    window->parts().backupAction->trigger();
    QCOMPARE(guestText, QStringLiteral("Back up 3 guests"));
    QCOMPARE(stores, QStringList({ "vault" }));
    QCOMPARE(title, QStringLiteral("Back Up Several Guests"));
    QCOMPARE(acceptText, QStringLiteral("Back Up 3 Guests"));
    QCOMPARE(text,
        QStringLiteral("Back up to vault: 3 of the 3 selected guests, one after another. The others are left alone."));
    QCOMPARE(rows,
        QList<QStringList>({ { "web (100)", "lab", "running", "backed up to vault" },
            { "mail (102)", "lab", "running", "backed up to vault" },
            { "dns (200)", "lab", "running", "backed up to vault" } }));

    // The summary begins with "Backup to", the single steps with "Back up", so this prefix appears
    // only when the whole run is over.
    QTRY_VERIFY_WITH_TIMEOUT(window->lastMessage().startsWith("Backup to vault"), k_limit);
    QCOMPARE(window->lastMessage(), QStringLiteral("Backup to vault: done for 2 of 3 guests."));
    QStringList messages;
    for (const QList<QVariant>& signal : said) {
        // The status bar also signals an empty text when a message is cleared, and those are
        // dropped.
        if (!signal.at(0).toString().isEmpty())
            messages.append(signal.at(0).toString());
    }
    // One after another: each title, then its outcome, and the third after the second's answer.
    const QStringList expected = { "Back up web (100) (1 of 3)\u2026", "Back up web (100) (1 of 3): done.",
        "Back up mail (102) (2 of 3)\u2026", "Back up dns (200) (3 of 3)\u2026",
        "Backup to vault: done for 2 of 3 guests." };
    // Other messages may fall between the steps, so only those of the run are kept: three titles,
    // three outcomes and the summary make 7. The failure is matched by its beginning, because the
    // reason after it comes from the bridge.
    QStringList steps;
    for (const QString& message : messages) {
        if (expected.contains(message) || message.startsWith("Back up mail (102) (2 of 3) did not happen: ")
            || message == "Back up dns (200) (3 of 3): done.")
            steps.append(message);
    }
    QCOMPARE(steps.size(), 7);
    QCOMPARE(steps.mid(0, 3), expected.mid(0, 3));
    QVERIFY2(steps[3].startsWith("Back up mail (102) (2 of 3) did not happen: "), qPrintable(steps[3]));
    // From here the numbers are one apart, since the failure at step 3 is not in the expected
    // list.
    QCOMPARE(steps[4], expected[3]);
    QCOMPARE(steps[5], QStringLiteral("Back up dns (200) (3 of 3): done."));
    QCOMPARE(steps[6], expected[4]);

    QVERIFY(m_lab->waitIdle());
    QStringList made;
    for (const QJsonValue& backup : labBackups("lab").value("backups").toArray()) {
        // The note typed into the dialog marks the backups of this run and sets them apart from
        // the demo's own.
        if (backup.toObject().value("notes").toString() == "nightly")
            made.append(backup.toObject().value("guest_id").toString());
    }
    // The list comes newest first, so sorting makes the comparison independent of the order in
    // which they were made.
    made.sort();
    QCOMPARE(made, QStringList({ "100", "200" }));
}

void BackupsTest::severalWithoutOneThatCanBeBackedUpShowsNothing()
{
    QVERIFY(start());
    Window* window = m_lab->window();
    QItemSelectionModel* selected = window->parts().tree->selectionModel();
    // Both guests are on the read-only connection, so neither can be backed up and the action is
    // off for the selection as a whole.
    selected->setCurrentIndex(
        m_lab->guestIndex("spare", "100"), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    selected->select(m_lab->guestIndex("spare", "101"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QCOMPARE(window->selectedTargets().size(), 2);
    QVERIFY(!window->parts().backupAction->isEnabled());
    QCOMPARE(window->parts().backupAction->statusTip(),
        QStringLiteral("None of the 2 selected guests can be backed up now."));
    // Asked anyway, nothing is shown and nothing is sent.
    QVERIFY(m_lab->waitIdle());
    // The call goes past the disabled action, so the function itself must refuse. The wait before
    // it makes the count of 0 meaningful: a request sent here would show up as 1.
    window->askBackUpSeveral();
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(m_lab->core()->pendingCount(), 0);
}

void BackupsTest::severalOnHostsWithDifferentStores()
{
    QVERIFY(start());
    Window* window = m_lab->window();
    Window::Connection record = fakeRecord("proxmox");
    record.nodes = { QJsonObject { { "name", "h1" }, { "status", "online" } },
        QJsonObject { { "name", "h2" }, { "status", "online" } },
        QJsonObject { { "name", "h3" }, { "status", "online" } } };
    // Builds a guest with just the fields used here: its name, its reference with the host, and
    // its state.
    const auto entry = [](const char* id, const char* node, const char* state) {
        return QJsonObject { { "name", QString("g") + id },
            { "guest", QJsonObject { { "id", id }, { "kind", "vm" }, { "node", node } } },
            { "state", QJsonObject { { "state", state } } } };
    };
    record.guests = { entry("1", "h1", "stopped"), entry("2", "h2", "stopped"), entry("3", "h3", "stopped") };
    const auto store = [](const char* name, const char* node, const char* content, bool active) {
        return QJsonObject { { "name", name }, { "node", node }, { "content", QJsonArray { content } },
            { "active", active } };
    };
    // h3 has only an inactive backup store and one that holds disks.
    record.storages = { store("s1", "h1", "backup", true), store("s1", "h1", "backup", true),
        store("s2", "h2", "backup", true), store("s3", "h3", "backup", false), store("disks", "h3", "images", true) };
    // The bridge does not know "far", so this test stops at the confirmation. The stores and
    // problems are worked out from the record alone.
    RecordsForTest::of(window->connectionList()).insert("far", record);
    // The record was put in behind the window's back, so the tree must be filled again before its
    // guests can be found and selected.
    window->fillTree();
    // "s1" is recorded twice for h1 and must still be offered once.
    QCOMPARE(backupStores(window->connectionList(), "far", record.guests.at(0).toObject()), QStringList({ "s1" }));
    QCOMPARE(backupProblem(window->connectionList(), "far", record.guests.at(2).toObject()),
        QStringLiteral("its host has no storage that takes backups"));

    QItemSelectionModel* selected = window->parts().tree->selectionModel();
    selected->setCurrentIndex(
        m_lab->guestIndex("far", "1"), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    for (const char* id : { "2", "3" })
        selected->select(m_lab->guestIndex("far", id), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QCOMPARE(window->selectedTargets().size(), 3);
    QCOMPARE(window->parts().backupAction->toolTip(),
        QStringLiteral("Back up, one after another, each selected guest that can be (2 of 3); they are listed first"));

    QStringList stores;
    bool modes = true;
    QString text;
    QStringList rows;
    ModalWatch<BackupDialog> backUp([&](BackupDialog* dialog) {
        // The box offers the stores of all guests that can be backed up, taken together: "s1" from
        // h1 and "s2" from h2. Neither is reachable from both hosts.
        stores = items(dialog->storeBox);
        modes = dialog->modeBox->isEnabled();
        dialog->backUpButton->click();
    });
    ModalWatch<BulkDialog> confirmation([&](BulkDialog* confirm) {
        for (const QLabel* label : confirm->findChildren<QLabel*>())
            text += label->text();
        rows = column(confirm->table, 3);
        confirm->reject();
    });
    QVERIFY(m_lab->waitIdle());
    window->parts().backupAction->trigger();
    // All candidates are stopped: no mode to choose.
    QVERIFY(!modes);
    QCOMPARE(stores, QStringList({ "s1", "s2" }));
    // The first store, "s1", is taken, and only guest 1 can reach it. The count therefore falls
    // from the 2 of 3 in the tooltip to 1 of 3, because the tooltip speaks before a store is
    // chosen.
    QCOMPARE(text,
        QStringLiteral("Back up to s1: 1 of the 3 selected guests, one after another. The others are left alone."));
    // Guest 2 is left alone because of the store chosen, guest 3 because its host has no active
    // backup store at all, so the reasons differ.
    QCOMPARE(rows,
        QStringList({ "backed up to s1", "left alone: its host cannot reach s1",
            "left alone: its host has no storage that takes backups" }));
    // Declined: nothing was sent.
    QCOMPARE(m_lab->core()->pendingCount(), 0);
}

void BackupsTest::aModeThatStopsIsAskedForEachGuest()
{
    QVERIFY(start());
    Window* window = m_lab->window();
    QItemSelectionModel* selected = window->parts().tree->selectionModel();
    selected->setCurrentIndex(
        m_lab->guestIndex("lab", "100"), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    for (const char* id : { "101", "102" })
        selected->select(m_lab->guestIndex("lab", id), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // The second guest's turn is declined; the run goes on with the third.
    QStringList asked;
    // Says no to the second question only: the question is added before the count is compared, so
    // the size is 2 exactly during that call.
    window->confirmer = [&](const QString& what) {
        asked.append(what);
        return asked.size() != 2;
    };
    ModalWatch<BackupDialog> backUp([&](BackupDialog* dialog) {
        // Entry 2 is "stop". It can be chosen although guest 101 is stopped, because others in the
        // selection are running.
        dialog->modeBox->setCurrentIndex(2);
        dialog->backUpButton->click();
    });
    ModalWatch<BulkDialog> confirmation([](BulkDialog* confirm) { confirm->acceptButton->click(); });
    QSignalSpy said(window->statusBar(), &QStatusBar::messageChanged);
    window->parts().backupAction->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(window->lastMessage().startsWith("Backup to vault"), k_limit);
    // The declined guest counts as not done, just as a failed one does, and does not end the run:
    // 100 and 102 are backed up.
    QCOMPARE(window->lastMessage(), QStringLiteral("Backup to vault: done for 2 of 3 guests."));
    // The questions expected, built from each guest's own reference as node/kind/id. All three are
    // there in the order of the run, including the one for the second guest that was declined.
    QStringList shutDown;
    for (const char* id : { "100", "101", "102" }) {
        const QJsonObject ref = m_lab->guest("lab", id).value("guest").toObject();
        shutDown.append(
            QStringLiteral("shut %1/%2/%3 down for as long as the backup takes; it is started again afterwards")
                .arg(ref.value("node").toString(), ref.value("kind").toString(), ref.value("id").toString()));
    }
    QCOMPARE(asked, shutDown);
    // The message for the declined turn is soon replaced by the next one, so it is looked for
    // among all recorded messages and not in lastMessage().
    bool declined = false;
    for (const QList<QVariant>& signal : said)
        declined = declined
            || signal.at(0).toString()
                == QStringLiteral("Back up database (101) (2 of 3): not done. Nothing was changed.");
    QVERIFY(declined);
}

int runBackupsTests(int argc, char** argv)
{
    return runAsDesktop<BackupsTest>(argc, argv);
}

#include "gui_backups_test.moc"
