// Copying a guest to another connection over the real bridge in practice
// mode: the copy dialog's rules and the record it hands over, the places the
// main window offers, the action's availability, and a copy between two demo
// connections with the progress lines the bridge reports while it runs.

#include "gui/copy_dialog.hpp"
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
#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using namespace stallwick::gui;
using stallwick::gui::testing::GuiLab;
using stallwick::gui::testing::items;
using stallwick::gui::testing::k_limit;
using stallwick::gui::testing::ModalWatch;
using stallwick::gui::testing::storageRecord;

namespace {

// The demo connection "other" with storages of every sort, and a libvirt target the bridge does not know.
QList<CopyToDialog::Place> places()
{
    // Each storage stands for one rule of the dialog: "both" takes disks and imports, "off" would
    // too but is inactive, "plain" takes disks only, "elsewhere" lies on the other host, and
    // "unsaid" does not say whether it is active. The last value marks the place as Proxmox.
    CopyToDialog::Place demo { "other", "a practice cluster", { "alpha", "beta" },
        { storageRecord("both", "alpha", { "images", "import" }, true),
            storageRecord("off", "alpha", { "images", "import" }, false),
            storageRecord("plain", "alpha", { "images" }, true), storageRecord("elsewhere", "beta", { "images" }, true),
            QJsonObject { { "name", "unsaid" }, { "node", "alpha" }, { "content", QJsonArray { "images" } } } },
        true };
    // Not a Proxmox place, so the dialog should ask for neither a guest number nor an import
    // storage here.
    CopyToDialog::Place virt { "virt", "this computer (libvirt)", { "host1" },
        { storageRecord("pool", "host1", { "images" }, true) }, false };
    return { demo, virt };
}

} // namespace

// Each test begins with start(), which builds a lab of three signed-in connections. Dialog tests
// use the made-up places() and need the lab only for its core, while the others work on the main
// window and its records.
class CopyTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void dialogOffersWhatTheTargetTakes();
    void dialogRefusesWithItsReasons();
    void sshUserOfAProxmoxSource();
    void windowOffersTheOtherWritableConnections();
    void actionSaysWhyItCannotCopy();
    void copiesBetweenTwoDemoConnections();
    void aRefusedCopyIsReported();

private:
    bool start();

    std::unique_ptr<GuiLab> m_lab;
    // Title, text and whether it was critical, for each notice the window gave during the test.
    QList<std::tuple<QString, QString, bool>> m_notes;
};

void CopyTest::init()
{
    m_notes.clear();
}

void CopyTest::cleanup()
{
    m_lab.reset();
}

bool CopyTest::start()
{
    // The second value makes a connection read-only: "spare" can be a source for a copy but not
    // its target.
    m_lab = std::make_unique<GuiLab>(
        QList<stallwick::gui::testing::LabConnection> { { "lab", false }, { "other", false }, { "spare", true } });
    if (!m_lab->makeWindow())
        return false;
    Window* window = m_lab->window();
    // A refresh by timer could start requests of its own in the middle of a test and disturb the
    // waits for an idle bridge.
    window->parts().refreshTimer->stop();
    // Replaces the window's notices with a list, so the tests can compare them word for word.
    window->notifier = [this](const QString& title, const QString& text, bool critical) {
        m_notes.append({ title, text, critical });
    };
    for (const char* name : { "lab", "other", "spare" }) {
        if (!m_lab->signIn(QLatin1String(name)))
            return false;
    }
    // Signing in starts further reads; the tests need the guests and storages to be there.
    return m_lab->waitIdle();
}

void CopyTest::dialogOffersWhatTheTargetTakes()
{
    QVERIFY(start());
    // The last argument says whether the source is a Proxmox connection. With false the SSH user
    // is not asked for.
    CopyToDialog dialog(m_lab->core(), "database (101)", "database", places(), false);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Copy database (101) to Another Connection"));
    QCOMPARE(items(dialog.targetBox), QStringList({ "other: a practice cluster", "virt: this computer (libvirt)" }));
    QCOMPARE(dialog.target(), QStringLiteral("other"));
    QCOMPARE(items(dialog.hostBox), QStringList({ "alpha", "beta" }));
    // Inactive storages are offered nowhere; a missing "active" counts as active.
    QCOMPARE(items(dialog.storeBox), QStringList({ "both", "plain", "unsaid" }));
    // "plain" and "unsaid" lack the import content and "off" is inactive, which leaves one.
    QCOMPARE(items(dialog.importBox), QStringList({ "both" }));
    QVERIFY(!dialog.sshEdit->isVisibleTo(&dialog));
    QVERIFY(dialog.numberEdit->isVisibleTo(&dialog));
    QVERIFY(dialog.importBox->isVisibleTo(&dialog));
    QCOMPARE(dialog.nameEdit->text(), QStringLiteral("database"));
    QCOMPARE(dialog.nameEdit->maxLength(), 63);
    QCOMPARE(dialog.windowsBox->text(), QStringLiteral("The guest runs &Windows"));

    // Before the networks answer only "no card"; then the host's first network is chosen.
    QCOMPARE(items(dialog.networkBox), QStringList({ "(no network card)" }));
    // Three entries: the fixed "no card" and the two networks of alpha. They come with an answer
    // from the bridge, so they have to be waited for.
    QTRY_COMPARE_WITH_TIMEOUT(dialog.networkBox->count(), 3, k_limit);
    QCOMPARE(items(dialog.networkBox), QStringList({ "(no network card)", "vmbr0 (LAN)", "vmbr1 (guests only)" }));
    QCOMPARE(dialog.networkBox->currentIndex(), 1);
    QVERIFY(dialog.acceptButton->isEnabled());
    QCOMPARE(dialog.hintLabel->text(), QString());

    QTest::keyClicks(dialog.numberEdit, "444");
    dialog.windowsBox->setChecked(true);
    // The request carries the bare network name "vmbr0", not the shown "vmbr0 (LAN)", and the
    // guest number as text.
    QCOMPARE(dialog.request(),
        QJsonObject({ { "node", "alpha" }, { "store", "both" }, { "import_store", "both" }, { "name", "database" },
            { "windows", true }, { "id", "444" }, { "network", "vmbr0" } }));
    // A source that is not Proxmox VE leaves the SSH user alone.
    QVERIFY(!QSettings().contains("copy/ssh_user"));

    // A libvirt target takes no number and no import storage, whatever was typed before.
    dialog.targetBox->setCurrentIndex(1);
    QVERIFY(!dialog.numberEdit->isVisibleTo(&dialog));
    QVERIFY(!dialog.importBox->isVisibleTo(&dialog));
    QCOMPARE(items(dialog.hostBox), QStringList({ "host1" }));
    // Its networks request failed: only "no card", and the copy can still be made.
    QCOMPARE(items(dialog.networkBox), QStringList({ "(no network card)" }));
    QVERIFY(dialog.acceptButton->isEnabled());
    // The typed 444 is not carried over: the record has no "id", and no "network" as no card is
    // chosen. "import_store" is still filled, with the same pool as "store".
    QCOMPARE(dialog.request(),
        QJsonObject({ { "node", "host1" }, { "store", "pool" }, { "import_store", "pool" }, { "name", "database" },
            { "windows", true } }));
}

void CopyTest::dialogRefusesWithItsReasons()
{
    QVERIFY(start());
    {
        // With no place to copy to, the dialog can still be made; it gives the reason and keeps
        // its button disabled.
        CopyToDialog nowhere(m_lab->core(), "database (101)", "database", {}, false);
        QCOMPARE(
            nowhere.hintLabel->text(), QStringLiteral("No other connection is signed in that a copy can be made on."));
        QVERIFY(!nowhere.acceptButton->isEnabled());
    }
    CopyToDialog dialog(m_lab->core(), "database (101)", "database", places(), false);
    // beta has only "elsewhere", which takes disks but no imports, so the advice on adding Import
    // is shown.
    dialog.hostBox->setCurrentIndex(1);
    QCOMPARE(dialog.hintLabel->text(),
        QStringLiteral("No storage on beta takes disk images brought in from elsewhere. On Proxmox: Datacenter, "
                       "Storage, edit a storage and add Import to its Content. Then choose Refresh here."));
    QVERIFY(!dialog.acceptButton->isEnabled());

    // This host lacks both sorts of storage. The missing place for disks is named first, not the
    // missing import.
    CopyToDialog::Place bare { "bare", "a practice cluster", { "alpha" },
        { storageRecord("iso", "alpha", { "iso" }, true) }, true };
    CopyToDialog noDisks(m_lab->core(), "database (101)", "database", { bare }, false);
    QCOMPARE(noDisks.hintLabel->text(), QStringLiteral("Host alpha has no storage for virtual machine disks."));

    // Back to alpha, where the storages are in order, so that only the name can be at fault below.
    dialog.hostBox->setCurrentIndex(0);
    QVERIFY(dialog.acceptButton->isEnabled());
    const QString nameRule = "A name is letters, digits and -, starting and ending with a letter or digit.";
    // Each name breaks the rule in one way: empty, a leading hyphen, a space, an underscore.
    for (const char* name : { "", "-db", "db copy", "db_copy" }) {
        dialog.nameEdit->setText(QLatin1String(name));
        QCOMPARE(dialog.hintLabel->text(), nameRule);
        QVERIFY(!dialog.acceptButton->isEnabled());
    }
    dialog.nameEdit->setText("db-copy-2");
    QVERIFY(dialog.acceptButton->isEnabled());
}

void CopyTest::sshUserOfAProxmoxSource()
{
    QVERIFY(start());
    {
        CopyToDialog dialog(m_lab->core(), "database (101)", "database", places(), true);
        QVERIFY(dialog.sshEdit->isVisibleTo(&dialog));
        // "root" is proposed as long as no other name has been stored.
        QCOMPARE(dialog.sshEdit->text(), QStringLiteral("root"));
        QCOMPARE(dialog.sshEdit->maxLength(), 32);
        // Spaces alone count as no name, because the text is trimmed before it is judged; the
        // request below carries the trimmed form too.
        dialog.sshEdit->setText("   ");
        QCOMPARE(dialog.hintLabel->text(),
            QStringLiteral("Give the name to sign in with over SSH on the Proxmox host (often root)."));
        QVERIFY(!dialog.acceptButton->isEnabled());
        dialog.sshEdit->setText("  admin ");
        QVERIFY(dialog.acceptButton->isEnabled());
        QCOMPARE(dialog.request().value("ssh_user").toString(), QStringLiteral("admin"));
    }
    // The name is kept although the dialog was never accepted, and the next dialog proposes it.
    QCOMPARE(QSettings().value("copy/ssh_user").toString(), QStringLiteral("admin"));
    CopyToDialog again(m_lab->core(), "database (101)", "database", places(), true);
    QCOMPARE(again.sshEdit->text(), QStringLiteral("admin"));
}

void CopyTest::windowOffersTheOtherWritableConnections()
{
    QVERIFY(start());
    Window* window = m_lab->window();
    // Built by hand, as the lab has only demo connections. Signed in and not read-only, it meets
    // the conditions that do not depend on the provider.
    Window::Connection virt;
    virt.profile = { { "host", "" } };
    virt.provider = Provider::libvirt;
    virt.signIn = SignIn::in;
    virt.readOnly = false;
    // One host per case: online, offline and no status given. Only the offline one is dropped from
    // the offer.
    virt.nodes = { QJsonObject { { "name", "h1" }, { "status", "online" } },
        QJsonObject { { "name", "h2" }, { "status", "offline" } }, QJsonObject { { "name", "h3" }, { "status", "" } } };
    virt.storages = { storageRecord("pool", "h1", { "images" }, true) };
    RecordsForTest::of(window->connectionList()).insert("virt", virt);
    // Differs from "virt" only in host and provider, so if it is left out, that is due to the kind
    // of server.
    Window::Connection server = virt;
    server.profile = { { "host", "b" } };
    server.provider = Provider::backupServer;
    RecordsForTest::of(window->connectionList()).insert("keeper", server);

    // Read-only "spare" and the Backup Server are left out; the source itself too.
    const QList<CopyToDialog::Place> offered = copyPlaces(window, "lab");
    QCOMPARE(offered.size(), 2);
    QCOMPARE(offered[0].connection, QStringLiteral("other"));
    QCOMPARE(offered[0].label, QStringLiteral("a practice cluster"));
    QCOMPARE(offered[0].hosts, QStringList({ "alpha", "beta" }));
    // The storages are handed on unfiltered, inactive ones included; choosing among them is left
    // to the dialog.
    QCOMPARE(offered[0].storages, window->connectionList().records().value("other").storages);
    QVERIFY(offered[0].proxmox);
    QCOMPARE(offered[1].connection, QStringLiteral("virt"));
    QCOMPARE(offered[1].label, QStringLiteral("this computer (libvirt)"));
    QCOMPARE(offered[1].hosts, QStringList({ "h1", "h3" }));
    QVERIFY(!offered[1].proxmox);
}

void CopyTest::actionSaysWhyItCannotCopy()
{
    QVERIFY(start());
    Window* window = m_lab->window();
    const QString tip = "Make this guest again on another connection; this one stays as it is";
    // An empty reason means the copy is allowed, and the action then shows its ordinary tip.
    const struct {
        const char* connection;
        const char* id;
        QString reason;
    } cases[] = {
        { "lab", "200", "Only a virtual machine can be copied to another connection." },
        { "lab", "900", "A template is not copied to another connection. Clone it first, and copy the clone." },
        { "lab", "100", "Shut it down first: a disk is copied only while nothing is writing to it." },
        // A read-only source may be copied from.
        { "spare", "101", "" },
        { "lab", "101", "" },
    };
    for (const auto& c : cases) {
        QVERIFY(window->selectTreeItem(QLatin1String(c.connection), QLatin1String(c.id)));
        QCOMPARE(window->parts().copyAction->isEnabled(), c.reason.isEmpty());
        QCOMPARE(window->parts().copyAction->statusTip(), c.reason.isEmpty() ? tip : c.reason);
    }
    // Set by hand to imitate a running copy. Changing the field does not update the actions, so
    // updateActions has to follow, both here and when it is set back.
    window->copying = true;
    window->updateActions();
    QCOMPARE(
        window->parts().copyAction->statusTip(), QStringLiteral("A guest is being copied now. Wait for it to finish."));
    window->copying = false;
    window->updateActions();

    // Cancelling the dialog sends nothing.
    ModalWatch<CopyToDialog> cancel([](CopyToDialog* dialog) { dialog->reject(); });
    // Anything still under way is finished first, so that a message found afterwards comes from
    // the dialog.
    QVERIFY(m_lab->waitIdle());
    window->parts().copyAction->trigger();
    QVERIFY(cancel.seen);
    QCOMPARE(cancel.title, QStringLiteral("Copy database (101) to Another Connection"));
    QVERIFY(!window->copying);
    QVERIFY(m_lab->waitIdle());
    QVERIFY(!window->lastMessage().startsWith("Copying"));

    QItemSelectionModel* selected = window->parts().tree->selectionModel();
    // Select without Clear adds guest 102 to the selected 101, which makes two rows.
    selected->select(m_lab->guestIndex("lab", "102"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QVERIFY(!window->parts().copyAction->isEnabled());
    QCOMPARE(
        window->parts().copyAction->toolTip(), QStringLiteral("Copy to Another Connection\nSelect one guest only."));
    QCOMPARE(window->parts().copyAction->statusTip(), QStringLiteral("Select one guest only."));

    // After this no target remains: "lab" is the source and "spare" is read-only.
    window->disconnectFrom("other");
    QTRY_VERIFY_WITH_TIMEOUT(!window->connectionList().records().value("other").isSignedIn(), k_limit);
    // Choosing a single guest again, since the reason for two selected guests would otherwise hide
    // the one tested here.
    QVERIFY(window->selectTreeItem("lab", "101"));
    QCOMPARE(window->parts().copyAction->statusTip(),
        QStringLiteral("Sign in to a Proxmox VE connection that allows changes first: the copy is made there."));
}

void CopyTest::copiesBetweenTwoDemoConnections()
{
    QVERIFY(start());
    Window* window = m_lab->window();
    QJsonValue next;
    // The next free number is asked for beforehand, because the messages and the new guest are
    // expected to carry it.
    QVERIFY(m_lab->ask(requests::nextGuestId("other"), &next));
    const QString id = next.toString();
    QVERIFY(window->selectTreeItem("lab", "101"));
    QVERIFY(window->parts().copyAction->isEnabled());

    QStringList targets;
    ModalWatch<CopyToDialog> copy([&](CopyToDialog* dialog) {
        targets = items(dialog->targetBox);
        // Accepted as proposed, so the dialog's own defaults must make a copy that works.
        dialog->acceptButton->click();
    });
    // Set up before the copy starts; a signal sent earlier than the spy would be lost.
    QSignalSpy events(m_lab->core(), &Core::alertEvent);
    window->parts().copyAction->trigger();
    QCOMPARE(targets, QStringList({ "other: a practice cluster" }));
    // True as soon as the trigger returns, which keeps a second copy from being started meanwhile.
    QVERIFY(window->copying);
    QVERIFY(!window->parts().copyAction->isEnabled());
    QCOMPARE(window->lastMessage(), QStringLiteral("Copying database (101) to other\u2026"));

    QTRY_VERIFY_WITH_TIMEOUT(!window->copying, k_limit);
    QCOMPARE(
        window->lastMessage(), "database (101) was copied to other as guest " + id + ". The original is as it was.");
    QCOMPARE(m_notes.size(), 1);
    // The notice leaves out the sentence about the original that the status line has; false marks
    // it as not critical.
    QCOMPARE(m_notes[0],
        std::make_tuple(QStringLiteral("Copy to Another Connection"),
            "database (101) was copied to other as guest " + id + ".", false));
    // The steps came as notes while the copy ran.
    QStringList steps;
    for (const QList<QVariant>& event : events) {
        // The same signal carries other kinds of events as well, so only those of kind "not_sent"
        // are taken as progress lines.
        if (event.at(0).toString() == "not_sent")
            steps.append(event.at(1).toJsonObject().value("text").toString());
    }
    QCOMPARE(steps,
        QStringList({ "Copying database: reading disk 1 of 1 from lab\u2026",
            "Copying database: sending disk 1 of 1 to other\u2026",
            "Copying database: making database on other\u2026" }));

    // The target is read again and shows the copy; the original is as it was.
    QTRY_VERIFY_WITH_TIMEOUT(!m_lab->guest("other", id).isEmpty(), k_limit);
    QCOMPARE(m_lab->guest("other", id).value("name").toString(), QStringLiteral("database"));
    QCOMPARE(m_lab->guest("lab", "101").value("state").toObject().value("state").toString(), QStringLiteral("stopped"));
    // The new number must turn up on the target alone, not on the source.
    QVERIFY(m_lab->guest("lab", id).isEmpty());
    QVERIFY(window->parts().copyAction->isEnabled());
}

void CopyTest::aRefusedCopyIsReported()
{
    QVERIFY(start());
    Window* window = m_lab->window();
    const QJsonObject web = m_lab->guest("lab", "100");
    // Calls the window's method directly. The action and its dialog would not let a running guest
    // through, so this is how the refusal during the copy itself is reached.
    window->copyGuestTo("lab", web, "other",
        { { "node", "alpha" }, { "store", "local" }, { "import_store", "local" }, { "name", "web" },
            { "windows", false } });
    // The copy does start; the refusal comes back later as its result and must clear the mark
    // again.
    QVERIFY(window->copying);
    QTRY_VERIFY_WITH_TIMEOUT(!window->copying, k_limit);
    const QString text = "web (100) was not copied to other: web is not stopped. Shut it down first: a disk is "
                         "copied only while nothing is writing to it";
    QCOMPARE(window->lastMessage(), text);
    QCOMPARE(m_notes.size(), 1);
    // The notice has the same text as the status line and is marked critical, unlike the one for a
    // copy that worked.
    QCOMPARE(m_notes[0], std::make_tuple(QStringLiteral("Copy to Another Connection"), text, true));
}

int runCopyTests(int argc, char** argv)
{
    return runAsDesktop<CopyTest>(argc, argv);
}

#include "gui_copy_test.moc"
