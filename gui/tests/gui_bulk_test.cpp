// Power, deletion and snapshots of several guests from the main window, over
// two writable demo connections: the confirmation tables, what is sent, the
// summary after the last answer, and a guest that fails among the others.

#include "gui/bulk_dialog.hpp"
#include "gui/guest_text.hpp"
#include "gui/page.hpp"
#include "gui/requests.hpp"
#include "gui/snapshot_dialog.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/tests/records_for_test.hpp"
#include "gui/tree_model.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QInputDialog>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using namespace stallwick::gui;
using namespace stallwick::gui::testing;

namespace {

using GuestId = std::pair<QString, QString>; // connection, guest id

// Runs `open`, which shows a context menu and waits for it; returns its entries
// ("-" for a separator), after `inside` saw the menu; an empty list when none showed.
QStringList menuOf(const std::function<void()>& open, const std::function<void(QMenu*)>& inside = {})
{
    QStringList texts;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        timer.stop();
        for (const QAction* action : menu->actions())
            texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
        if (inside)
            inside(menu);
        menu->close();
    });
    timer.start();
    open();
    return texts;
}

} // namespace

class BulkTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void powerTablesSayWhatHappensToEachGuest();
    void threeGuestsWithOneFailureGiveOneSummary();
    void oneGuestIsAskedByTheCoreWithoutATable();
    void deletingSeveralClosesOnlyTheDeletedPages();
    void deletingWithNoneStoppedShowsNothing();
    void snapshotOfOneGuest_data();
    void snapshotOfOneGuest();
    void snapshotsOfSeveralUnderOneName();
    void aSnapshotThatFailsIsNotCounted();
    void memoryRules();
    void actionsCountTheGuestsThatCanTakeThem();
    void treeRowsHaveTheirMenus();
    void tabsHaveTheirMenus();

private:
    QModelIndex rowWhere(const std::function<bool(const TreeRow&)>& wanted) const;
    QPoint pointOf(const QModelIndex& index) const { return m_window->parts().tree->visualRect(index).center(); }
    void selectGuests(const QList<GuestId>& ids);
    QList<Window::Target> targets(const QList<GuestId>& ids) const;
    bool apply(const GuestId& id, const QJsonObject& change);
    QJsonArray snapshotsOf(const GuestId& id);
    bool snapshotMemory(const GuestId& id, const QString& name, bool* found);
    int count(const QString& message) const { return int(m_messages.count(message)); }

    std::unique_ptr<GuiLab> m_lab;
    Window* m_window = nullptr;
    QStringList m_messages;
};

void BulkTest::init()
{
    m_lab = std::make_unique<GuiLab>(QList<LabConnection> { { "lab", false }, { "other", false } });
    QVERIFY(m_lab->makeWindow());
    m_window = m_lab->window();
    m_messages.clear();
    connect(m_window->statusBar(), &QStatusBar::messageChanged, this, [this](const QString& text) {
        if (!text.isEmpty())
            m_messages << text;
    });
    QVERIFY(m_lab->signIn("lab"));
    QVERIFY(m_lab->signIn("other"));
    m_messages.clear();
}

void BulkTest::cleanup()
{
    m_window = nullptr;
    m_lab.reset();
}

void BulkTest::selectGuests(const QList<GuestId>& ids)
{
    QItemSelectionModel* selection = m_window->parts().tree->selectionModel();
    bool first = true;
    for (const GuestId& id : ids) {
        QModelIndex found;
        std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
            for (int r = 0; r < m_window->parts().treeModel->rowCount(parent) && !found.isValid(); ++r) {
                const QModelIndex index = m_window->parts().treeModel->index(r, 0, parent);
                const TreeRow* row = m_window->parts().treeModel->rowAt(index);
                if (row->group.isEmpty() && row->connection == id.first
                    && row->guest.value("guest").toObject().value("id").toString() == id.second)
                    found = index;
                walk(index);
            }
        };
        walk({});
        QVERIFY2(found.isValid(), qPrintable(id.first + ":" + id.second));
        if (first)
            selection->setCurrentIndex(found, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        else
            selection->select(found, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        first = false;
    }
    QCOMPARE(m_window->selectedTargets().size(), ids.size());
}

QModelIndex BulkTest::rowWhere(const std::function<bool(const TreeRow&)>& wanted) const
{
    QModelIndex found;
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int r = 0; r < m_window->parts().treeModel->rowCount(parent) && !found.isValid(); ++r) {
            const QModelIndex index = m_window->parts().treeModel->index(r, 0, parent);
            if (wanted(*m_window->parts().treeModel->rowAt(index)))
                found = index;
            walk(index);
        }
    };
    walk({});
    return found;
}

QList<Window::Target> BulkTest::targets(const QList<GuestId>& ids) const
{
    QList<Window::Target> list;
    for (const GuestId& id : ids)
        list.append({ id.first, m_lab->guest(id.first, id.second) });
    return list;
}

// A change made behind the window's back, as another user would.
bool BulkTest::apply(const GuestId& id, const QJsonObject& change)
{
    QJsonObject confirmed = change;
    confirmed.insert("guest", m_lab->guest(id.first, id.second).value("guest"));
    confirmed.insert("confirmed", true);
    return m_lab->ask(requests::apply(id.first, confirmed));
}

QJsonArray BulkTest::snapshotsOf(const GuestId& id)
{
    QJsonValue ok;
    if (!m_lab->ask(requests::snapshots(id.first, m_lab->guest(id.first, id.second).value("guest")), &ok))
        return {};
    return ok.toArray();
}

bool BulkTest::snapshotMemory(const GuestId& id, const QString& name, bool* found)
{
    *found = false;
    for (const auto& element : snapshotsOf(id)) {
        const QJsonObject snapshot = element.toObject();
        if (snapshot.value("name").toString() == name) {
            *found = true;
            return snapshot.value("includes_memory").toBool();
        }
    }
    return false;
}

void BulkTest::powerTablesSayWhatHappensToEachGuest()
{
    // web and mail run, database is stopped.
    const QList<GuestId> chosen { { "lab", "100" }, { "lab", "101" }, { "other", "102" } };
    selectGuests(chosen);
    const QString web = guestLabel(m_lab->guest("lab", "100"));
    const QString database = guestLabel(m_lab->guest("lab", "101"));
    const struct {
        const char* word;
        QString title;
        QString text;
        QString button;
        QStringList what;
    } cases[] = {
        { "start", "Start Several Guests", "Start: 1 of the 3 selected guests. The others are left alone.",
            "Start 1 Guests", { "left alone: It is not stopped.", "Start", "left alone: It is not stopped." } },
        { "stop", "Stop Several Guests",
            "Stop: 2 of the 3 selected guests. The others are left alone. A forced stop switches a guest off without "
            "asking it; unsaved work in it is lost.",
            "Stop 2 Guests", { "Stop", "left alone: It is not running.", "Stop" } },
        { "suspend", "Pause Several Guests", "Pause: 2 of the 3 selected guests. The others are left alone.",
            "Pause 2 Guests", { "Pause", "left alone: It is not running.", "Pause" } },
        { "resume", "Resume Several Guests", "Resume: 0 of the 3 selected guests. The others are left alone.",
            "Resume 0 Guests",
            { "left alone: It is not paused.", "left alone: It is not paused.", "left alone: It is not paused." } },
    };
    for (const auto& c : cases) {
        ModalWatch<BulkDialog> watch([&](BulkDialog* dialog) {
            QCOMPARE(dialog->windowTitle(), c.title);
            QCOMPARE(questionOf(dialog), c.text);
            QCOMPARE(dialog->acceptButton->text(), c.button);
            QCOMPARE(dialog->acceptButton->isEnabled(), c.what.count(c.what.first()) != 3);
            QCOMPARE(
                column(dialog->table, 0), (QStringList { web, database, guestLabel(m_lab->guest("other", "102")) }));
            QCOMPARE(column(dialog->table, 1), (QStringList { "lab", "lab", "other" }));
            QCOMPARE(column(dialog->table, 3), c.what);
            dialog->reject();
        });
        m_window->askPowerSeveral(QLatin1String(c.word));
        QVERIFY2(watch.seen, c.word);
    }
    // Declined tables send nothing.
    QVERIFY(m_lab->waitIdle());
    QVERIFY(m_messages.isEmpty());
    QCOMPARE(stateOf(m_lab->guest("lab", "101")), QStringLiteral("stopped"));
}

void BulkTest::threeGuestsWithOneFailureGiveOneSummary()
{
    const QList<GuestId> chosen { { "lab", "100" }, { "lab", "102" }, { "other", "100" } };
    selectGuests(chosen);
    QVERIFY(m_window->parts().shutdownAction->isEnabled());
    ModalWatch<BulkDialog> watch([&](BulkDialog* dialog) {
        QCOMPARE(column(dialog->table, 3), (QStringList { "Shut down", "Shut down", "Shut down" }));
        // Someone else shuts mail down while the table is open: its change fails.
        QVERIFY(apply({ "lab", "102" }, { { "change", "power" }, { "action", "shutdown" } }));
        QTest::mouseClick(dialog->acceptButton, Qt::LeftButton);
    });
    m_window->parts().shutdownAction->trigger();
    QVERIFY(watch.seen);
    const QString summary = "Shut down: done for 2 of 3 guests.";
    QTRY_VERIFY_WITH_TIMEOUT(m_messages.contains(summary), k_limit);
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(count(summary), 1);
    QCOMPARE(m_messages.last(), summary);
    const QString mail = guestLabel(m_lab->guest("lab", "102"));
    QVERIFY(std::ranges::any_of(
        m_messages, [&](const QString& m) { return m.startsWith("Shut down " + mail + " did not happen: "); }));
    QVERIFY(m_messages.contains("Shut down " + guestLabel(m_lab->guest("lab", "100")) + ": done."));
    // The table stood for the core's question.
    QVERIFY(m_lab->asked.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(m_lab->guest("lab", "100")), QStringLiteral("stopped"), k_limit);
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(m_lab->guest("other", "100")), QStringLiteral("stopped"), k_limit);

    // Answers in any order, an empty run and a label holding "%1".
    m_messages.clear();
    QList<Window::Target> run = targets({ { "lab", "101" }, { "lab", "102" }, { "other", "101" } });
    run[0].guest.insert("name", "a%1b");
    m_window->bulkPower({}, "start");
    m_window->bulkPower(run, "start");
    QTRY_VERIFY_WITH_TIMEOUT(m_messages.contains("Start: done for 3 of 3 guests."), k_limit);
    QVERIFY(m_messages.contains("Start a%1b (101): done."));
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(count("Start: done for 3 of 3 guests."), 1);
    QVERIFY(!std::ranges::any_of(m_messages, [](const QString& m) { return m.contains("of 0 guests"); }));
}

void BulkTest::oneGuestIsAskedByTheCoreWithoutATable()
{
    selectGuests({ { "lab", "100" } });
    m_lab->answer = false;
    ModalWatch<BulkDialog> watch([](BulkDialog* dialog) { dialog->reject(); });
    m_window->parts().stopAction->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!m_lab->asked.isEmpty(), k_limit);
    QVERIFY(m_lab->waitIdle());
    QVERIFY(!watch.seen);
    QCOMPARE(m_lab->asked,
        QStringList { "stop alpha/vm/100 without asking the guest to shut down; unsaved work in it is lost" });
    QCOMPARE(stateOf(m_lab->guest("lab", "100")), QStringLiteral("running"));
}

void BulkTest::deletingSeveralClosesOnlyTheDeletedPages()
{
    const QList<GuestId> chosen { { "lab", "101" }, { "lab", "100" }, { "other", "101" } };
    const QString labKey = guestKey("lab", m_lab->guest("lab", "101"));
    const QString otherKey = guestKey("other", m_lab->guest("other", "101"));
    m_window->addPage(new StandInPage({}, labKey), false);
    m_window->addPage(new StandInPage({}, otherKey), false);
    selectGuests(chosen);
    QVERIFY(m_window->parts().deleteAction->isEnabled());
    ModalWatch<BulkDialog> watch([&](BulkDialog* dialog) {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Delete Several Guests"));
        QCOMPARE(questionOf(dialog),
            QStringLiteral("<b>Delete 2 of the 3 selected guests, with their disks, for good.</b> Nothing of them can "
                           "be brought back. Backups of them are kept. The others are left alone."));
        // Rows in tree order: web before database.
        QCOMPARE(column(dialog->table, 3),
            (QStringList { "left alone: it is not stopped", "DELETED, with its disks", "DELETED, with its disks" }));
        QCOMPARE(dialog->acceptButton->text(), QStringLiteral("Delete 2 Guests for Good"));
        QVERIFY(dialog->acceptButton->isEnabled());
        // The other connection's database is started meanwhile: its deletion is refused.
        QVERIFY(apply({ "other", "101" }, { { "change", "power" }, { "action", "start" } }));
        QTest::mouseClick(dialog->acceptButton, Qt::LeftButton);
    });
    m_window->parts().deleteAction->trigger();
    QVERIFY(watch.seen);
    QTRY_VERIFY_WITH_TIMEOUT(m_messages.contains("Deleted 1 of 2 guests."), k_limit);
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(count("Deleted 1 of 2 guests."), 1);
    QVERIFY(!m_window->findPage(labKey));
    QVERIFY(m_window->findPage(otherKey));
    QTRY_VERIFY_WITH_TIMEOUT(m_lab->guest("lab", "101").isEmpty(), k_limit);
    QVERIFY(!m_lab->guest("other", "101").isEmpty());
    QVERIFY(!m_lab->guest("lab", "100").isEmpty());
    QVERIFY(m_lab->asked.isEmpty());
}

void BulkTest::deletingWithNoneStoppedShowsNothing()
{
    selectGuests({ { "lab", "100" }, { "other", "102" } });
    QVERIFY(!m_window->parts().deleteAction->isEnabled());
    QCOMPARE(m_window->parts().deleteAction->statusTip(),
        QStringLiteral("None of the 2 selected guests can be deleted now: only a stopped guest is deleted."));
    ModalWatch<BulkDialog> watch([](BulkDialog* dialog) { dialog->reject(); });
    m_window->askDeleteSeveral();
    QVERIFY(!watch.seen);
    QVERIFY(m_lab->waitIdle());
    QVERIFY(m_messages.isEmpty());
}

void BulkTest::snapshotOfOneGuest_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("provider");
    QTest::addColumn<bool>("pause");
    QTest::addColumn<bool>("tick");
    QTest::addColumn<bool>("offered");
    QTest::addColumn<bool>("memory");
    QTest::newRow("running vm, memory asked") << "100"
                                              << "mock" << false << true << true << true;
    QTest::newRow("running vm, memory not asked") << "100"
                                                  << "mock" << false << false << true << false;
    QTest::newRow("running container") << "200"
                                       << "mock" << false << false << false << false;
    QTest::newRow("stopped vm") << "101"
                                << "mock" << false << false << false << false;
    QTest::newRow("running libvirt vm") << "100"
                                        << "libvirt" << false << false << false << true;
    QTest::newRow("paused libvirt vm") << "102"
                                       << "libvirt" << true << false << false << true;
}

void BulkTest::snapshotOfOneGuest()
{
    QFETCH(QString, id);
    QFETCH(QString, provider);
    QFETCH(bool, pause);
    QFETCH(bool, tick);
    QFETCH(bool, offered);
    QFETCH(bool, memory);
    const GuestId guest { "lab", id };
    if (pause) {
        QVERIFY(apply(guest, { { "change", "power" }, { "action", "suspend" } }));
        m_window->refresh("lab");
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(m_lab->guest("lab", id)), QStringLiteral("paused"), k_limit);
    }
    RecordsForTest::of(m_window->connectionList())["lab"].provider = providerFrom(provider);
    selectGuests({ guest });
    QVERIFY(m_window->parts().snapshotAction->isEnabled());
    const QString libvirtTip = "libvirt always keeps the running memory in a snapshot of a running guest. Shut the "
                               "guest down first for a snapshot without it.";
    ModalWatch<SnapshotDialog> watch([&](SnapshotDialog* dialog) {
        QCOMPARE(dialog->memoryBox->isEnabled(), offered);
        QCOMPARE(dialog->memoryBox->isChecked(), provider == "libvirt");
        QCOMPARE(dialog->memoryBox->toolTip() == libvirtTip, provider == "libvirt");
        if (tick)
            dialog->memoryBox->setChecked(true);
        QTest::keyClicks(dialog->nameEdit, "pre-test");
        dialog->descriptionEdit->setPlainText("one <b>line</b>");
        QTest::mouseClick(dialog->acceptButton, Qt::LeftButton);
    });
    m_window->parts().snapshotAction->trigger();
    QVERIFY(watch.seen);
    const QString done = "Snapshot pre-test of " + guestLabel(m_lab->guest("lab", id)) + ": done.";
    QTRY_VERIFY_WITH_TIMEOUT(m_messages.contains(done), k_limit);
    bool found = false;
    QCOMPARE(snapshotMemory(guest, "pre-test", &found), memory);
    QVERIFY(found);
    QVERIFY(m_lab->asked.isEmpty());
}

void BulkTest::snapshotsOfSeveralUnderOneName()
{
    // A running and a stopped vm, a running container, a template, and a running vm elsewhere.
    const QList<GuestId> chosen { { "lab", "100" }, { "lab", "101" }, { "lab", "200" }, { "lab", "900" },
        { "other", "100" } };
    selectGuests(chosen);
    ModalWatch<BulkDialog> confirm([&](BulkDialog* dialog) {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Snapshot Several Guests"));
        QCOMPARE(questionOf(dialog),
            QStringLiteral("Snapshot \u201cnightly\u201d: 4 of the 5 selected guests. The others are left alone."));
        QCOMPARE(column(dialog->table, 3),
            (QStringList { "snapshot \u201cnightly\u201d, with its running memory", "snapshot \u201cnightly\u201d",
                "left alone: it is a template", "snapshot \u201cnightly\u201d",
                "snapshot \u201cnightly\u201d, with its running memory" }));
        QCOMPARE(dialog->acceptButton->text(), QStringLiteral("Take 4 Snapshots"));
        QTest::mouseClick(dialog->acceptButton, Qt::LeftButton);
    });
    ModalWatch<SnapshotDialog> ask([&](SnapshotDialog* dialog) {
        QVERIFY(questionOf(dialog).contains("4 guests"));
        QVERIFY(dialog->memoryBox->isEnabled());
        QCOMPARE(dialog->memoryBox->text(),
            QStringLiteral("Include the running memory (for the virtual machines that are running)"));
        dialog->memoryBox->setChecked(true);
        QTest::keyClicks(dialog->nameEdit, "nightly");
        QTest::mouseClick(dialog->acceptButton, Qt::LeftButton);
    });
    m_window->parts().snapshotAction->trigger();
    QVERIFY(ask.seen);
    QVERIFY(confirm.seen);
    const QString summary = "Snapshot \u201cnightly\u201d: taken of 4 of 4 guests.";
    QTRY_VERIFY_WITH_TIMEOUT(m_messages.contains(summary), k_limit);
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(count(summary), 1);
    const std::pair<GuestId, bool> memory[] = { { { "lab", "100" }, true }, { { "lab", "101" }, false },
        { { "lab", "200" }, false }, { { "other", "100" }, true } };
    for (const auto& [guest, withMemory] : memory) {
        bool found = false;
        QCOMPARE(snapshotMemory(guest, "nightly", &found), withMemory);
        QVERIFY2(found, qPrintable(guest.second));
    }
    QVERIFY(snapshotsOf({ "lab", "900" }).isEmpty());

    // Only templates: nothing is shown.
    selectGuests({ { "lab", "900" }, { "other", "900" } });
    QVERIFY(!m_window->parts().snapshotAction->isEnabled());
    ModalWatch<SnapshotDialog> none([](SnapshotDialog* dialog) { dialog->reject(); });
    m_window->takeSnapshot();
    QVERIFY(!none.seen);
}

void BulkTest::aSnapshotThatFailsIsNotCounted()
{
    // web already has "before-upgrade"; the stopped database and the other web do not.
    QList<Window::Target> run = targets({ { "lab", "100" }, { "lab", "101" } });
    m_window->snapshotSeveral(run, { true }, "before-upgrade", "again");
    const QString summary = "Snapshot \u201cbefore-upgrade\u201d: taken of 1 of 2 guests.";
    QTRY_VERIFY_WITH_TIMEOUT(m_messages.contains(summary), k_limit);
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(count(summary), 1);
    const QString failed = "Snapshot before-upgrade of " + guestLabel(run[0].guest) + " did not happen: ";
    QVERIFY(std::ranges::any_of(m_messages, [&](const QString& m) { return m.startsWith(failed); }));
    bool found = false;
    // A flag list shorter than the guests leaves the rest without memory.
    QCOMPARE(snapshotMemory({ "lab", "101" }, "before-upgrade", &found), false);
    QVERIFY(found);
}

void BulkTest::memoryRules()
{
    const auto entry = [](const char* kind, const char* state) {
        return QJsonObject { { "guest", QJsonObject { { "node", "n" }, { "kind", kind }, { "id", "1" } } },
            { "state", QJsonObject { { "state", state } } } };
    };
    RecordsForTest::of(m_window->connectionList())["lv"].provider = Provider::libvirt;
    RecordsForTest::of(m_window->connectionList())["pv"].provider = Provider::proxmox;
    const struct {
        const char* connection;
        const char* kind;
        const char* state;
        bool asked;
        bool memory;
    } cases[] = {
        { "lv", "vm", "running", false, true },
        { "lv", "container", "paused", false, true },
        { "lv", "vm", "stopped", true, false },
        { "pv", "vm", "running", false, false },
        { "pv", "vm", "running", true, true },
        { "pv", "container", "running", true, false },
        { "pv", "vm", "paused", true, false },
        { "pv", "vm", "stopped", true, false },
        { "gone", "vm", "running", true, true },
        { "gone", "vm", "paused", true, false },
    };
    for (const auto& c : cases) {
        const Window::Target target { c.connection, entry(c.kind, c.state) };
        QVERIFY2(includesMemory(m_window, c.asked, target) == c.memory,
            qPrintable(QStringLiteral("%1 %2 %3").arg(c.connection, c.kind, c.state)));
    }
}

void BulkTest::actionsCountTheGuestsThatCanTakeThem()
{
    selectGuests({ { "lab", "100" }, { "lab", "101" }, { "lab", "900" } });
    QVERIFY(m_window->parts().snapshotAction->isEnabled());
    QCOMPARE(m_window->parts().snapshotAction->statusTip(),
        QStringLiteral("Take a snapshot, under one name, of each selected guest that can take one (2 of 3); they are "
                       "listed first"));
    QVERIFY(m_window->parts().deleteAction->isEnabled());
    QCOMPARE(m_window->parts().deleteAction->statusTip(),
        QStringLiteral("Remove, with their disks and for good, the selected guests that are stopped (2 of 3); they "
                       "are listed first"));
    QVERIFY(m_window->parts().startAction->isEnabled());
    QVERIFY(m_window->parts().busiestAction->isEnabled());

    // A read-only connection's guests can take none of it.
    QVERIFY(m_lab->ask(requests::addConnection(demoProfile("shut", true), "demo")));
    m_window->reloadConnections();
    QTRY_VERIFY_WITH_TIMEOUT(m_window->connectionList().records().contains("shut"), k_limit);
    QVERIFY(m_lab->signIn("shut"));
    selectGuests({ { "shut", "100" }, { "shut", "101" } });
    QCOMPARE(m_window->parts().snapshotAction->statusTip(),
        QStringLiteral("None of the 2 selected guests can take a snapshot now."));
    QVERIFY(!m_window->parts().startAction->isEnabled());

    // One guest: its own reasons.
    selectGuests({ { "lab", "900" } });
    QCOMPARE(m_window->parts().snapshotAction->statusTip(), QStringLiteral("A template cannot be run."));
    selectGuests({ { "shut", "100" } });
    QCOMPARE(m_window->parts().snapshotAction->statusTip(),
        QStringLiteral("This connection is read-only. Choose File, Allow Changes to switch that off."));
}

void BulkTest::treeRowsHaveTheirMenus()
{
    Window& window = *m_window;
    window.groups.insert("web", { memberKey("lab", m_lab->guest("lab", "100")) });
    window.favourites.insert(memberKey("lab", m_lab->guest("lab", "102")));
    window.fillTree();
    window.resize(1200, 900);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const auto treeMenuAt = [&](const QPoint& point, const std::function<void(QMenu*)>& inside = {}) {
        return menuOf([&] { emit window.parts().tree->customContextMenuRequested(point); }, inside);
    };

    // Nothing below the last row (folded, so that there is room below it), and
    // nothing on Favourites.
    window.parts().tree->collapseAll();
    QVERIFY(treeMenuAt(QPoint(5, window.parts().tree->viewport()->height() - 2)).isEmpty());
    window.parts().tree->expandAll();
    QVERIFY(treeMenuAt(pointOf(rowWhere([](const TreeRow& r) { return r.group == k_favouritesKey; }))).isEmpty());

    QStringList entries;
    QString renamed;
    QString removed;
    connect(&window, &Window::renameGroupRequested, this, [&](const QString& group) { renamed = group; });
    connect(&window, &Window::removeGroupRequested, this, [&](const QString& group) { removed = group; });
    entries = treeMenuAt(
        pointOf(rowWhere([](const TreeRow& r) { return r.group == "web" && r.guest.isEmpty(); })), [](QMenu* menu) {
            QVERIFY(menu->actions().at(0)->isEnabled());
            // Renaming asks for the new name: declined here.
            QTimer declineName;
            connect(&declineName, &QTimer::timeout, [&] {
                if (auto* ask = qobject_cast<QInputDialog*>(QApplication::activeModalWidget()))
                    ask->reject();
            });
            declineName.start(10);
            menu->actions().at(0)->trigger();
            menu->actions().at(1)->trigger();
        });
    QCOMPARE(entries, (QStringList { "&Rename Group…", "Re&move Group" }));
    QCOMPARE(renamed, QStringLiteral("web"));
    QCOMPARE(removed, QStringLiteral("web"));
    QVERIFY(!window.groups.contains("web"));
    window.groups.insert("web", { memberKey("lab", m_lab->guest("lab", "100")) });
    window.fillTree();

    const struct {
        std::function<bool(const TreeRow&)> row;
        QStringList entries;
    } kinds[] = {
        { [](const TreeRow& r) { return !r.storage.isEmpty(); }, { "&Open in a Tab" } },
        { [](const TreeRow& r) { return r.node == "alpha" && r.guest.isEmpty() && r.storage.isEmpty(); },
            { "&Open in a Tab", "&New Guest…" } },
        { [](const TreeRow& r) { return r.connection == "lab" && r.node.isEmpty() && r.group.isEmpty(); },
            { "&Connect", "&Disconnect", "&Refresh", "Allow C&hanges", "&New Guest…", "Re&move Connection…" } },
    };
    for (const auto& kind : kinds)
        QCOMPARE(treeMenuAt(pointOf(rowWhere(kind.row))), kind.entries);

    // A stopped guest of a writable signed-in connection.
    const QModelIndex database = rowWhere([](const TreeRow& r) {
        return r.group.isEmpty() && r.connection == "lab" && r.guest.value("guest").toObject().value("id") == "101";
    });
    selectGuests({ { "lab", "101" } });
    entries = treeMenuAt(pointOf(database), [&](QMenu*) {
        QVERIFY(!window.parts().shutdownAction->isEnabled());
        QVERIFY(window.parts().shutdownAction->toolTip().endsWith("\nIt is not running."));
        QVERIFY(window.parts().startAction->isEnabled());
    });
    QCOMPARE(entries,
        (QStringList { "&Open in a Tab", "&Console", "&Start", "Shut &Down", "Re&boot", "&Pause", "R&esume",
            "S&top (Force)…", "Take S&napshot…", "&Back Up Now…", "-", "Change Se&ttings…", "C&lone…",
            "Copy to Another Co&nnection…", "Turn into Te&mplate…", "De&lete Guest…", "-", "&Favourite",
            "Put in &Group" }));

    // Three running guests and a click on one: the entries speak for all three.
    selectGuests({ { "lab", "100" }, { "lab", "102" }, { "other", "100" } });
    treeMenuAt(pointOf(database.siblingAtRow(0)), [&](QMenu* menu) {
        QVERIFY(menu->actions().contains(window.parts().shutdownAction));
        QVERIFY(window.parts().shutdownAction->isEnabled());
        QCOMPARE(window.parts().shutdownAction->statusTip(),
            QStringLiteral("Shut down the selected guests that can take it (3 of 3); they are listed first"));
        QCOMPARE(window.parts().startAction->statusTip(),
            QStringLiteral("None of the 3 selected guests can take this now."));
    });
    QCOMPARE(window.selectedTargets().size(), 3);
}

void BulkTest::tabsHaveTheirMenus()
{
    Window& window = *m_window;
    window.resize(1200, 900);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* first = new StandInPage({}, "first");
    auto* pinned = new StandInPage({}, "pinned");
    auto* beside = new StandInPage({}, "beside");
    window.addPage(first, false);
    window.addPage(pinned, false);
    pinned->pinned = true;
    window.decorateTab(pinned);
    window.addPage(beside, true);
    const auto tabMenuOf = [&](QTabWidget* area, int tab, const std::function<void(QMenu*)>& inside = {}) {
        return menuOf(
            [&] { emit area->tabBar()->customContextMenuRequested(area->tabBar()->tabRect(tab).center()); }, inside);
    };

    QVERIFY(tabMenuOf(window.parts().mainTabs, 0).isEmpty()); // the Overview
    QVERIFY(menuOf([&] { window.tabMenu(window.parts().mainTabs, QPoint(-50, -50)); }).isEmpty());

    const QStringList entries = tabMenuOf(
        window.parts().mainTabs, window.parts().mainTabs->indexOf(pinned), [&](QMenu*) {
            QCOMPARE(window.currentPage(), pinned);
            QVERIFY(!window.parts().closeTabAction->isEnabled());
            QCOMPARE(window.parts().closeTabAction->statusTip(), QStringLiteral("This tab is pinned. Unpin it first."));
        });
    QCOMPARE(entries,
        (QStringList { "&Pin This Tab", "Show &Beside the Others", "Open in a &Window of Its Own", "-", "&Close Tab",
            "Close &Other Tabs" }));

    // The second tab area: its page comes to the front and can be put back.
    window.addPage(new StandInPage({}, "beside 2"), true);
    QVERIFY(window.parts().secondTabs->currentWidget() != beside);
    const QStringList second
        = tabMenuOf(window.parts().secondTabs, window.parts().secondTabs->indexOf(beside), [&](QMenu*) {
              QCOMPARE(window.parts().secondTabs->currentWidget(), beside);
              QCOMPARE(window.currentPage(), beside);
              QVERIFY(window.parts().closeTabAction->isEnabled());
          });
    QVERIFY(second.contains("Put &Back with the Others"));
}

int runBulkTests(int argc, char** argv)
{
    return runAsQtTestMain<BulkTest>(argc, argv, __FILE__);
}

#include "gui_bulk_test.moc"
