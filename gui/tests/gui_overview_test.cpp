// The Overview tab: a connection, one of its hosts, a group, the Favourites and
// the busiest guests of every signed-in connection, from the window's records;
// its rows open their guests.

#include "gui/formats.hpp"
#include "gui/guest_text.hpp"
#include "gui/page.hpp"
#include "gui/requests.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/tests/records_for_test.hpp"
#include "gui/tree_model.hpp"

#include "testing/scoped_environment.hpp"

#include <QAction>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using namespace stallwick::gui;
using namespace stallwick::gui::testing;

namespace {

// The column order matters to the tests below, which read cells by position: 0 is the guest's id
// and 3 its place. guestRow() returns its texts in this same order, so a column added or moved
// here has to move there and in the index checks as well.
const QStringList k_headers { "ID", "Name", "Kind", "Node", "State", "CPUs", "CPU", "Memory", "Disk", "Up for",
    "Tags" };

// Builds by hand the record of a connection that counts as signed in, with no sign-in through the
// bridge. Changes are allowed, so texts made from it say "Changes are allowed."; the server's
// words, the storages and the problem keep their defaults until a test sets them.
Window::Connection signedIn(const QJsonArray& guests, const QJsonArray& nodes = {})
{
    Window::Connection record;
    record.provider = Provider::mock;
    record.signIn = SignIn::in;
    record.readOnly = false;
    record.nodes = nodes;
    record.guests = guests;
    return record;
}

} // namespace

// There is no init(): a test that needs the usual window calls make() itself, because one of them
// needs a lab with no saved connections instead. Most tests then alter the records in place, call
// fillTree() to rebuild the tree and the Overview, and compare the label, the table and
// overviewTargets.
class OverviewTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls a slot of this name after each test function, also after a failed one, so no
    // lab is carried over into the next test.
    void cleanup();

    void withoutAConnection();
    void aNewWindowWithNoConnectionSaved();
    void aGuestRowReadsLeniently();
    void aSignedInConnectionAndOneOfItsHosts();
    void signedOutAndServerTextsAreShownSafely();
    void aServerThatNamesNoAccount();
    void busiestGuestsOfEveryConnection();
    void groupsAndFavourites();
    void activatingARowOpensThatRowsGuest();

private:
    void make();
    void selectRow(const std::function<bool(const TreeRow&)>& wanted);
    // Returns the label's source text, not what is painted, so markup and escapes such as &lt; are
    // compared literally. It is read afresh at each call and needs a window from make().
    QString text() const { return m_window->parts().overviewText->text(); }

    std::unique_ptr<GuiLab> m_lab;
    // Borrowed from m_lab, which owns the window; it is valid only while that lab lives and stays
    // null in a test that builds its own window.
    Window* m_window = nullptr;
};

void OverviewTest::make()
{
    m_lab = std::make_unique<GuiLab>();
    QVERIFY(m_lab->makeWindow());
    m_window = m_lab->window();
}

void OverviewTest::cleanup()
{
    // The borrowed pointer is cleared before the lab takes its window down, so it never points at
    // a destroyed window.
    m_window = nullptr;
    m_lab.reset();
}

// Makes the first tree row that satisfies the condition the current one, which is what the
// Overview follows. Rows are visited depth first, a parent before its children, so a loose
// condition such as "connection is spare" finds the connection's own row before the rows below it.
// Finding no row fails the test.
void OverviewTest::selectRow(const std::function<bool(const TreeRow&)>& wanted)
{
    QModelIndex found;
    // A std::function held by name, because the lambda has to call itself for the children of each
    // row.
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        // Testing found in the loop condition stops the search at each level: after a match the
        // walk() below returns at once, and so do the loops further up, so a later match cannot
        // replace the first.
        for (int r = 0; r < m_window->parts().treeModel->rowCount(parent) && !found.isValid(); ++r) {
            const QModelIndex index = m_window->parts().treeModel->index(r, 0, parent);
            if (wanted(*m_window->parts().treeModel->rowAt(index)))
                found = index;
            walk(index);
        }
    };
    // An invalid index stands for the root of a Qt model, so the search starts with the top-level
    // rows.
    walk({});
    QVERIFY(found.isValid());
    // Sets the current row and the selection together, replacing any earlier selection, as a click
    // would. The change of the current row is also what ends the list of busiest guests.
    m_window->parts().tree->selectionModel()->setCurrentIndex(
        found, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void OverviewTest::withoutAConnection()
{
    make();
    // The records are emptied in place, so the window takes notice only at the fillTree() that
    // follows.
    RecordsForTest::of(m_window->connectionList()).clear();
    m_window->fillTree();
    QCOMPARE(text(), QStringLiteral("<b>No connections yet.</b> Choose File, Add Connection to save one."));
    QCOMPARE(headers(m_window->parts().overviewTable), k_headers);
    QCOMPARE(m_window->parts().overviewTable->rowCount(), 0);
    // overviewTargets runs parallel to the table's rows, so an empty table must leave no target
    // behind for openOverviewRow() to find.
    QVERIFY(m_window->overviewTargets.isEmpty());
}

// The first rebuild fills the Overview and the actions, though nothing is current.
void OverviewTest::aNewWindowWithNoConnectionSaved()
{
    // An empty list gives the lab no saved connections, and the window is built here directly
    // instead of through make().
    m_lab = std::make_unique<GuiLab>(QList<LabConnection> {});
    // A local object, so it is destroyed when the test returns, before cleanup() resets the lab
    // whose core it uses.
    Window window(m_lab->core());
    // Waits until nothing is outstanding. Without this the empty record list checked next could
    // just mean that the answer had not come yet.
    QVERIFY(m_lab->waitIdle());
    QVERIFY(window.connectionList().records().isEmpty());
    QCOMPARE(window.parts().overviewText->text(),
        QStringLiteral("<b>No connections yet.</b> Choose File, Add Connection to save one."));
    QCOMPARE(headers(window.parts().overviewTable), k_headers);
    QCOMPARE(window.parts().startAction->statusTip(), QStringLiteral("Select a guest first."));
    QCOMPARE(window.parts().reportAction->statusTip(), QStringLiteral("Select a connection first."));
}

void OverviewTest::aGuestRowReadsLeniently()
{
    // Every field is present and of the expected type except one tag, the number 7. The memory is
    // 1 GiB of 4 GiB, and the uptime of 93784 seconds is 1 day, 2 hours, 3 minutes and 4 seconds.
    const QJsonObject full { { "guest", QJsonObject { { "node", "alpha" }, { "kind", "vm" }, { "id", "100" } } },
        { "name", "web" }, { "state", QJsonObject { { "state", "running" } } }, { "cpu_count", 4 },
        { "cpu_usage", 0.125 }, { "mem_used", 1073741824.0 }, { "mem_max", 4294967296.0 },
        { "disk_max", 34359738368.0 }, { "uptime", 93784 }, { "tags", QJsonArray { "prod", 7, "web" } } };
    // The expected cells use the same formatting functions as the row, so this checks which field
    // lands in which column, not how a size looks. The place is taken from the second argument,
    // not from the guest's node "alpha". The tag 7 becomes an empty text but keeps its position,
    // hence "prod, , web".
    QCOMPARE(guestRow(full, "alpha (lab)"),
        (QStringList { "100", "web", "virtual machine", "alpha (lab)", stateText(full), "4", formatPercent(0.125),
            formatSize(1073741824.0) + " of " + formatSize(4294967296.0), formatSize(34359738368.0),
            formatUptime(93784), "prod, , web" }));
    // Here the id and the name are numbers and most other fields are missing. A wrong type is
    // treated like a missing value: the id becomes empty and the name a dash, and neither is
    // converted to "5" or "3".
    const QJsonObject bare { { "guest", QJsonObject { { "kind", "container" }, { "id", 5 } } }, { "name", 3 } };
    const QStringList row = guestRow(bare, "");
    // Checked before the cells, because the indexes below run up to 10 and would go past the end
    // of a shorter list.
    QCOMPARE(row.size(), 11);
    QCOMPARE(row[0], QString()); // an id that is not text
    QCOMPARE(row[1], k_dash);
    QCOMPARE(row[2], QStringLiteral("container"));
    QCOMPARE(row[5], k_dash);
    QCOMPARE(row[6], k_dash);
    QCOMPARE(row[7], k_dash + " of " + k_dash);
    QCOMPARE(row[9], k_dash);
    QCOMPARE(row[10], QString());
}

void OverviewTest::aSignedInConnectionAndOneOfItsHosts()
{
    make();
    QVERIFY(m_lab->signIn("lab"));
    // A tree row carries the names of what it stands for, so the connection's own row is the one
    // with a connection but neither a node nor a group.
    selectRow([](const TreeRow& row) { return row.connection == "lab" && row.node.isEmpty() && row.group.isEmpty(); });
    // The expected words and counts come from the record itself, so the test keeps to the demo
    // lab's data without repeating it.
    const Window::Connection record = m_window->connectionList().records().value("lab");
    QVERIFY(
        text().startsWith(QStringLiteral("<b>lab</b>: %1 %2, signed in as %3. Changes are allowed.")
                              .arg(record.server.value("product").toString(), record.server.value("version").toString(),
                                  record.server.value("identity").toString())));
    // Each host and each storage adds a line that opens with this markup, so counting the opening
    // counts the lines.
    QCOMPARE(text().count("<br>Host <b>"), record.nodes.size());
    QCOMPARE(text().count("<br>Storage <b>"), record.storages.size());
    QVERIFY(!text().contains("What is shown may be out of date."));
    // Every guest, the template too, with its host alone as the place.
    QCOMPARE(m_window->parts().overviewTable->rowCount(), record.guests.size());
    QCOMPARE(m_window->overviewTargets.size(), record.guests.size());
    for (int r = 0; r < record.guests.size(); ++r) {
        const QJsonObject guest = record.guests[r].toObject();
        QCOMPARE(rowTexts(m_window->parts().overviewTable, r),
            guestRow(guest, guest.value("guest").toObject().value("node").toString()));
        // Row r must open the guest at position r of overviewTargets, so the two are compared in
        // step.
        QCOMPARE(m_window->overviewTargets[r].guest, guest);
    }
    // 900 is the lab's template. It is listed for its connection, whereas the list of busiest
    // guests leaves templates out.
    QVERIFY(column(m_window->parts().overviewTable, 0).contains("900"));

    // The host beta: its line, its storage and its guests only.
    selectRow([](const TreeRow& row) {
        return row.connection == "lab" && row.node == "beta" && row.guest.isEmpty() && row.storage.isEmpty();
    });
    QCOMPARE(text().count("<br>Host <b>"), 1);
    QVERIFY(text().contains("<br>Host <b>beta</b>: "));
    // Counted from the record by node, because hosts can each have a storage of the same name,
    // such as "local".
    int betaStorages = 0;
    for (const auto& storage : record.storages)
        betaStorages += storage.toObject().value("node").toString() == "beta" ? 1 : 0;
    QCOMPARE(text().count("<br>Storage <b>"), betaStorages);
    // A storage's line gives its host as " on alpha (", so the absence of that text shows that no
    // line of the other host slipped in.
    QVERIFY(!text().contains(" on alpha ("));
    QCOMPARE(column(m_window->parts().overviewTable, 3), (QStringList { "beta", "beta" }));
    QCOMPARE(column(m_window->parts().overviewTable, 0), (QStringList { "102", "200" }));

    // A read-only connection says so.
    QVERIFY(m_lab->signIn("spare"));
    selectRow(
        [](const TreeRow& row) { return row.connection == "spare" && row.node.isEmpty() && row.group.isEmpty(); });
    QVERIFY(text().contains(". Read-only: Stallwick will not change anything here."));
}

void OverviewTest::signedOutAndServerTextsAreShownSafely()
{
    make();
    // A refresh would read the inventory again and could overwrite the records this test puts in
    // by hand.
    m_window->parts().refreshTimer->stop();
    selectRow([](const TreeRow& row) { return row.connection == "spare"; });
    QCOMPARE(text(), QStringLiteral("<b>spare</b> is not connected. Double-click it, or choose File, Connect."));
    QCOMPARE(m_window->parts().overviewTable->rowCount(), 0);
    // With a problem recorded, a signed-out connection says why it failed instead of offering to
    // connect. The row stays current across fillTree(), so the label follows without another
    // selectRow().
    RecordsForTest::of(m_window->connectionList())["spare"].problem = "refused <here> & there";
    m_window->fillTree();
    QCOMPARE(text(), QStringLiteral("<b>spare</b> could not connect: refused &lt;here&gt; &amp; there"));

    // A record with awkward texts and missing values.
    Window::Connection odd = signedIn({ guestEntry("1", "running") },
        { QJsonObject { { "name", "n<1>" }, { "status", "online" }, { "cpu_usage", 0.5 }, { "mem_used", 0 },
            { "mem_total", 1024 }, { "uptime", 60 } } });
    // libvirt is chosen for its note on tasks, which has to appear between the storage lines and
    // the problem.
    odd.provider = Provider::libvirt;
    odd.server = { { "product", "<i>libvirt</i>" }, { "version", "10" }, { "identity", "me&you" } };
    odd.storages
        = { QJsonObject { { "name", "pool" }, { "node", "n<1>" }, { "kind", "dir" }, { "used", 1 }, { "total", 2 } },
              QJsonObject { { "name", "off" }, { "node", "n<1>" }, { "active", false }, { "kind", 3 } } };
    // On a signed-in record a problem does not replace the text. It is added at the end in bold,
    // escaped, with the warning that the data may be out of date.
    odd.problem = "<b>late</b>";
    RecordsForTest::of(m_window->connectionList()).insert("a<b&c", odd);
    m_window->fillTree();
    selectRow([](const TreeRow& row) { return row.connection == "a<b&c" && row.node.isEmpty(); });
    // The host has no CPU count and the second storage has a number as its kind, so both share the
    // dash in %1. A storage without "active" reads "state unknown", one with false "not
    // available". Its missing sizes share %8. Passing all values to one arg() call matters: they
    // are put in together, so a percent sign inside a value is not taken for another marker.
    const QString expected
        = QStringLiteral("<b>a&lt;b&amp;c</b>: &lt;i&gt;libvirt&lt;/i&gt; 10, signed in as me&amp;you. Changes are "
                         "allowed.<br>Host <b>n&lt;1&gt;</b>: online, %1 CPUs at %2, memory %3 of %4, up for %5."
                         "<br>Storage <b>pool</b> on n&lt;1&gt; (dir): state unknown, %6 used of %7."
                         "<br>Storage <b>off</b> on n&lt;1&gt; (%1): not available, %8 used of %8."
                         "<br>libvirt keeps no list of tasks: Recent Tasks shows what Stallwick did here since it "
                         "connected.<br><b>&lt;b&gt;late&lt;/b&gt;</b> What is shown may be out of date.")
              .arg(k_dash, formatPercent(0.5), formatSize(0), formatSize(1024), formatUptime(60), formatSize(1),
                  formatSize(2), formatSize(QJsonValue()));
    QCOMPARE(text(), expected);

    // The record still holds the server, hosts and storages from above, yet while connecting the
    // label is reduced to this one line.
    RecordsForTest::of(m_window->connectionList())["a<b&c"].signIn = SignIn::connecting;
    m_window->fillTree();
    QCOMPARE(text(), QStringLiteral("<b>a&lt;b&amp;c</b>: connecting\u2026"));

    // The provider notes.
    const std::pair<const char*, const char*> notes[]
        = { { "hyperv",
                "<br>Hyper-V keeps no list of tasks Stallwick can read: Recent Tasks shows what Stallwick "
                "did here since it connected." },
              { "pbs", "<br>A Backup Server has no guests of its own. What it keeps is on the Backups tab." } };
    for (const auto& [provider, note] : notes) {
        // A fresh record without a problem, since a problem is written after the provider's note
        // and endsWith() would then fail.
        RecordsForTest::of(m_window->connectionList())["a<b&c"] = signedIn({});
        RecordsForTest::of(m_window->connectionList())["a<b&c"].provider = providerFrom(provider);
        m_window->fillTree();
        QVERIFY2(text().endsWith(QLatin1String(note)), provider);
    }
}

// "signed in as" is said only with an account to name: libvirt on this computer with no USER
// set (through the bridge, against virsh's test driver) names none.
void OverviewTest::aServerThatNamesNoAccount()
{
    make();
    m_window->parts().refreshTimer->stop();
    // An empty identity and an absent one must read the same: the sentence ends right after the
    // version. The null in the last pair means that the key is left out, not stored as null.
    const std::pair<QJsonValue, QString> identities[] = {
        { "alice", "<b>lab</b>: Demo 1, signed in as alice. Changes are allowed." },
        { "", "<b>lab</b>: Demo 1. Changes are allowed." },
        { QJsonValue(), "<b>lab</b>: Demo 1. Changes are allowed." },
    };
    for (const auto& [identity, expected] : identities) {
        Window::Connection record = signedIn({});
        record.server = { { "product", "Demo" }, { "version", "1" } };
        if (!identity.isNull())
            record.server.insert("identity", identity);
        RecordsForTest::of(m_window->connectionList())["lab"] = record;
        m_window->fillTree();
        selectRow([](const TreeRow& row) { return row.connection == "lab" && row.node.isEmpty(); });
        QCOMPARE(text(), expected);
    }

    // The cases above need no outside program and have run by now; without virsh only the rest of
    // the test is skipped.
    if (QStandardPaths::findExecutable("virsh").isEmpty())
        QSKIP("virsh is not installed (package libvirt-clients)");
    stallwick::testing::ScopedEnvironment environment;
    // Both variables have to be gone before the sign-in below, which is to meet a server side with
    // no user name to report.
    environment.unset("USER");
    environment.unset("USERNAME");
    const QJsonObject virt { { "name", "virt" }, { "provider", "libvirt" }, { "host", "localhost" }, { "port", 0 },
        { "user", "" }, { "uri", "test:///default" }, { "read_only", true } };
    QJsonObject error;
    QVERIFY2(m_lab->ask(requests::addConnection(virt), nullptr, &error), qPrintable(error.value("text").toString()));
    // The connection was added through the core, behind the window's back, so the window is told
    // to read its list again. The record arrives later, hence the wait before signing in.
    m_window->reloadConnections();
    QTRY_VERIFY_WITH_TIMEOUT(m_window->connectionList().records().contains("virt"), k_limit);
    QVERIFY(m_lab->signIn("virt"));
    selectRow([](const TreeRow& row) { return row.connection == "virt" && row.node.isEmpty(); });
    const Window::Connection* signedInVirt = m_window->connectionRecord("virt");
    QVERIFY(signedInVirt->server.value("identity").toString().isEmpty());
    // Product and version come from a real libvirt and are escaped here just as the label does it.
    // The full stop directly after the version is the point: no "signed in as" comes between.
    const QString head = QStringLiteral("<b>virt</b>: %1 %2. Read-only: Stallwick will not change anything here.")
                             .arg(signedInVirt->server.value("product").toString().toHtmlEscaped(),
                                 signedInVirt->server.value("version").toString().toHtmlEscaped());
    QVERIFY2(text().startsWith(head), qPrintable(text()));
    QVERIFY2(!text().contains("signed in as"), qPrintable(text()));
}

// The expected order can be traced from the records. b1 leads with a CPU share of 0.9; a3 and a2
// tie at 0.2 and are split by memory, 7 before 5; a4 runs without a reading. Then come those not
// running: a6 with 20, a1 and b3 with 10 each in connection order, and b2 with 0. Being paused, b2
// gains nothing from its share of 0.95.
void OverviewTest::busiestGuestsOfEveryConnection()
{
    make();
    m_window->parts().refreshTimer->stop();
    const auto cpu = [](double share, double memory = 0) {
        return QJsonObject { { "cpu_usage", share }, { "mem_used", memory } };
    };
    // With a share of 0.99 this template would head the list if templates were counted.
    QJsonObject tmpl = guestEntry("900", "running", "alpha", cpu(0.99));
    tmpl.insert("is_template", true);
    // Inventory order: a1 .. a6 on "a", b1 .. b3 on "b".
    RecordsForTest::of(m_window->connectionList()) = {
        { "a",
            signedIn({ guestEntry("a1", "stopped", "alpha", { { "mem_used", 10 } }),
                guestEntry("a2", "running", "alpha", cpu(0.2, 5)), guestEntry("a3", "running", "alpha", cpu(0.2, 7)),
                guestEntry("a4", "running"), tmpl, guestEntry("a6", "stopped", "alpha", { { "mem_used", 20 } }) }) },
        { "b",
            signedIn({ guestEntry("b1", "running", "beta", cpu(0.9)), guestEntry("b2", "paused", "beta", cpu(0.95)),
                guestEntry("b3", "stopped", "beta", { { "mem_used", 10 } }) }) },
        { "c", signedIn({}) },
        { "d", Window::Connection {} },
    };
    // d is not signed in, so its guest must not appear although its CPU share is the highest of
    // all.
    RecordsForTest::of(m_window->connectionList())["d"].guests = { guestEntry("d1", "running", "delta", cpu(1)) };
    m_window->fillTree();

    // Another page is brought to the front first, so that the check for tab 0 below proves that
    // the action itself returns to the Overview.
    m_window->addPage(new StandInPage({}, "note"), false);
    QVERIFY(m_window->parts().mainTabs->currentIndex() != 0);
    m_window->parts().busiestAction->trigger();
    QVERIFY(m_window->busiestShown);
    QCOMPARE(m_window->parts().mainTabs->currentIndex(), 0);
    // Eight guests are five of a, without its template, and three of b. Three connections are a, b
    // and c: c counts although it has no guests, d does not.
    QCOMPARE(text(),
        QStringLiteral("<b>Busiest guests</b>: the 8 guests of the 3 connections that are signed in, by CPU in use. "
                       "Choose anything in the tree to go back."));
    // Running by CPU, then memory; running without a reading; then the rest by
    // memory, equal ones in connection and inventory order.
    QCOMPARE(
        column(m_window->parts().overviewTable, 0), (QStringList { "b1", "a3", "a2", "a4", "a6", "a1", "b3", "b2" }));
    // With guests of several connections in one table, the place names the connection after the
    // host.
    QCOMPARE(column(m_window->parts().overviewTable, 3).first(), QStringLiteral("beta (b)"));
    QCOMPARE(m_window->overviewTargets.size(), 8);
    QCOMPARE(m_window->overviewTargets[0].connection, QStringLiteral("b"));

    // It stays across rebuilds and ends when the tree's current row changes.
    m_window->fillTree();
    QVERIFY(text().startsWith("<b>Busiest guests</b>"));
    // Choosing any row of the tree leaves this mode, even that of a connection without guests.
    selectRow([](const TreeRow& row) { return row.connection == "c"; });
    QVERIFY(!m_window->busiestShown);
    QVERIFY(text().startsWith("<b>c</b>: "));
}

void OverviewTest::groupsAndFavourites()
{
    make();
    QVERIFY(m_lab->signIn("lab"));
    const QJsonObject web = m_lab->guest("lab", "100");
    const QJsonObject mail = m_lab->guest("lab", "102");
    // Groups and favourites store member keys made from the connection's name and the guest, not
    // copies of the guest. They are set directly here, so the tree shows them only after
    // fillTree().
    m_window->groups.insert("Web <servers>", { memberKey("lab", web), memberKey("lab", mail) });
    m_window->favourites.insert(memberKey("lab", mail));
    m_window->fillTree();

    // Guest rows below a group carry the group's name too; the empty guest singles out the
    // heading.
    selectRow([](const TreeRow& row) { return row.group == "Web <servers>" && row.guest.isEmpty(); });
    QCOMPARE(text(),
        QStringLiteral("<b>Web &lt;servers&gt;</b>: a group of your own. It only arranges the tree here; nothing on a "
                       "server is moved."));
    QCOMPARE(column(m_window->parts().overviewTable, 0), (QStringList { "100", "102" }));
    QCOMPARE(column(m_window->parts().overviewTable, 3), (QStringList { "alpha (lab)", "beta (lab)" }));
    QCOMPARE(m_window->overviewTargets[1].guest, mail);

    // The favourites' heading is found by a fixed key in the group field, while the label shows
    // the word "Favourites".
    selectRow([](const TreeRow& row) { return row.group == k_favouritesKey && row.guest.isEmpty(); });
    QCOMPARE(
        text(), QStringLiteral("<b>Favourites</b>: the guests you marked, from every connection that is signed in."));
    QCOMPARE(rowTexts(m_window->parts().overviewTable, 0), guestRow(mail, "beta (lab)"));

    // A guest row under a group is a guest of its connection, not the group.
    selectRow([](const TreeRow& row) { return row.group == "Web <servers>" && !row.guest.isEmpty(); });
    QVERIFY(text().startsWith("<b>lab</b>: "));
}

void OverviewTest::activatingARowOpensThatRowsGuest()
{
    make();
    m_window->parts().refreshTimer->stop();
    // The page opened last, by its key.
    const auto opened = [&] { return m_window->currentPage() ? m_window->currentPage()->key() : QString(); };
    RecordsForTest::of(m_window->connectionList())
        = { { "a", signedIn({ guestEntry("1", "running"), guestEntry("2", "stopped") }) } };
    m_window->fillTree();
    selectRow([](const TreeRow& row) { return row.connection == "a" && row.node.isEmpty(); });
    QTableWidget* table = m_window->parts().overviewTable;
    // Sends the table's own signal, as a double-click or Enter on the second row would, so the
    // connection to the window is tested too.
    emit table->activated(table->model()->index(1, 0));
    QCOMPARE(opened(), guestKey("a", guestEntry("2", "stopped")));

    // Rebuilt in another order: the row stands for its new guest.
    RecordsForTest::of(m_window->connectionList())["a"].guests
        = { guestEntry("3", "running"), guestEntry("1", "running") };
    // Row 1 stood for guest 2 and now stands for guest 1. The guest has to be looked up at the
    // moment of activation; one remembered from the first filling would open the wrong page.
    m_window->fillTree();
    emit table->activated(table->model()->index(1, 0));
    QCOMPARE(opened(), guestKey("a", guestEntry("1", "running")));
    const int pages = int(m_window->pages().size());
    // The table has two rows, so 2 is just past the end and -1 stands for no row. Both must be
    // ignored without opening a page.
    m_window->openOverviewRow(2);
    m_window->openOverviewRow(-1);
    QCOMPARE(int(m_window->pages().size()), pages);
}

// A function of its own name instead of main(), so it can be linked into one program beside
// runPagesTests().
int runOverviewTests(int argc, char** argv)
{
    return runAsQtTestMain<OverviewTest>(argc, argv, __FILE__);
}

#include "gui_overview_test.moc"
