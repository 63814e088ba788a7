// Alerts in the desktop program over the real bridge in practice mode: alerts
// raised by inventory passes of the demo lab with low levels, listed, counted,
// seen and followed in the panel; the window's status line, notices, count and
// quiet times; the levels and sending dialogs, the latter against a local mail
// server and a local web address.

#include "gui/alert_dialogs.hpp"
#include "gui/alerts_panel.hpp"
#include "gui/requests.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/tests/records_for_test.hpp"
#include "gui/window.hpp"

#include "core/alert_sending.hpp"
#include "metrics/alert_log.hpp"
#include "metrics/metrics_store.hpp"
#include "testing/https_post_peer.hpp"
#include "testing/scoped_environment.hpp"
#include "testing/smtp_peer.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDockWidget>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace stallwick::gui;
using stallwick::gui::testing::column;
using stallwick::gui::testing::GuiLab;
using stallwick::gui::testing::k_limit;

namespace {

// The core's usual rules with some levels changed.
QJsonObject rulesWith(GuiLab& lab, const QJsonObject& changed)
{
    QJsonValue answer;
    if (!lab.ask(requests::alertRules(), &answer))
        return {};
    QJsonObject rules = answer.toObject().value("defaults").toObject();
    for (auto it = changed.begin(); it != changed.end(); ++it)
        rules.insert(it.key(), it.value());
    return rules;
}

QJsonObject level(const QJsonValue& warning, const QJsonValue& critical, int minutes = 0)
{
    return { { "warning", warning }, { "critical", critical }, { "minutes", minutes } };
}

// Makes the first row current and selects the rows given, as a user with Ctrl would.
void pick(QTableWidget* table, const QList<int>& rows)
{
    table->clearSelection();
    table->setCurrentCell(rows.first(), 0, QItemSelectionModel::NoUpdate);
    for (const int r : rows)
        table->selectionModel()->select(
            table->model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

} // namespace

class AlertsTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void passRaisesAlertsThatAreListedCountedSeenAndEnded();
    void openFollowsTheAlertToItsPage();
    void alertEventsInTheWindow_data();
    void alertEventsInTheWindow();
    void alertCountOnTheButton_data();
    void alertCountOnTheButton();
    void quietTimeFromTheMenu();
    void manyAlertsAtOnceWhileOneConnectionIsQuiet();
    void levelsDialogShowsSavesAndRefuses();
    void sendingDialogFormAndPort_data();
    void sendingDialogFormAndPort();
    void sendingDialogSavesAndTestsAgainstLocalServers();
    void sendingDialogHidesAStoredPasswordAndKeepsTheAddress();
    void manySeenAtOnceReloadTheListOnce();
    void aRemovedConnectionsAlertsLeaveAtOnce();

private:
    // Saves the rules and runs an inventory pass of "lab".
    void passWith(const QJsonObject& rules);

    std::unique_ptr<GuiLab> m_lab;
    Window* m_window = nullptr;
    QList<QStringList> m_notices;
    int m_attention = 0;
};

void AlertsTest::init()
{
    m_lab = std::make_unique<GuiLab>();
    QVERIFY(m_lab->makeWindow());
    m_window = m_lab->window();
    m_notices.clear();
    m_attention = 0;
    m_window->notifier = [this](const QString& title, const QString& text, bool critical) {
        m_notices.append({ title, text, critical ? "critical" : "warning" });
    };
    m_window->attention = [this] { ++m_attention; };
    QVERIFY(m_lab->signIn("lab"));
}

void AlertsTest::cleanup()
{
    m_window = nullptr;
    m_lab.reset();
}

void AlertsTest::passWith(const QJsonObject& rules)
{
    QJsonObject error;
    QVERIFY2(m_lab->ask(requests::setAlertRules(rules), nullptr, &error), qPrintable(error.value("text").toString()));
    m_window->refresh("lab");
    QVERIFY(m_lab->waitIdle());
}

void AlertsTest::passRaisesAlertsThatAreListedCountedSeenAndEnded()
{
    AlertsPanel* panel = m_window->parts().alertsPanel;
    QVERIFY(panel);
    QCOMPARE(m_window->parts().alertsDock->objectName(), QStringLiteral("alerts"));
    QCOMPARE(panel->list->accessibleName(), QStringLiteral("Alerts"));
    QCOMPARE(panel->list->columnCount(), 6);
    QCOMPARE(panel->note->text(),
        QStringLiteral("No open alerts. Alerts are noticed while Stallwick is open and connected."));
    QVERIFY(m_window->parts().alertsButton->isHidden());
    QSignalSpy counted(panel, &AlertsPanel::counted);

    // The demo storages are 24 % ("local") and 15 % ("vault") full.
    passWith(rulesWith(*m_lab, { { "storage", level(10, 20) } }));
    QTRY_VERIFY_WITH_TIMEOUT(panel->list->rowCount() >= 3 && m_lab->waitIdle(), k_limit);
    const int open = panel->list->rowCount();
    QCOMPARE(panel->openCount(), open);
    QVERIFY(!counted.isEmpty());
    QCOMPARE(counted.last(), (QVariantList { open, open, true }));
    const QStringList severities = column(panel->list, 0);
    QVERIFY(severities.contains("Critical") && severities.contains("Warning"));
    QCOMPARE(column(panel->list, 5), QStringList(open, "open"));
    QVERIFY(column(panel->list, 1).count("lab") == open);
    QCOMPARE(panel->note->text(), QStringLiteral("Alerts are noticed while Stallwick is open and connected."));
    // The window said it, drew attention and gave a desktop notice for each.
    QVERIFY(!m_window->parts().alertsButton->isHidden());
    QCOMPARE(m_window->parts().alertsButton->text(), QStringLiteral("%1 open alerts").arg(open));
    QCOMPARE(m_window->parts().alertsDock->windowTitle(), QStringLiteral("Alerts (%1)").arg(open));
    QCOMPARE(m_notices.size(), open);
    QCOMPARE(m_attention, open);
    const auto heads = [this](const QString& head, const QString& severity) {
        return std::count_if(m_notices.begin(), m_notices.end(),
            [&](const QStringList& notice) { return notice.at(0) == head && notice.at(2) == severity; });
    };
    QCOMPARE(heads("Critical on lab", "critical") + heads("Warning on lab", "warning"), open);
    QVERIFY(heads("Critical on lab", "critical") > 0);

    // Nothing chosen: Mark as Seen says why.
    panel->list->clearSelection();
    QVERIFY(!panel->markSeenAction->isEnabled());
    QCOMPARE(panel->markSeenAction->statusTip(), QStringLiteral("Select an alert first."));

    // Two rows seen at once, then one of them with a third: only the third is sent.
    pick(panel->list, { 0 });
    QVERIFY(panel->markSeenAction->isEnabled());
    pick(panel->list, { 0, 1 });
    panel->markSeenAction->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(counted.last(), (QVariantList { open, open - 2, true }), k_limit);
    QVERIFY(column(panel->list, 5).at(0).startsWith("seen "));
    QVERIFY(column(panel->list, 5).at(1).startsWith("seen "));
    pick(panel->list, { 1 });
    QVERIFY(!panel->markSeenAction->isEnabled());
    QCOMPARE(panel->markSeenAction->statusTip(), QStringLiteral("This alert has been seen already, or is over."));
    pick(panel->list, { 2, 1 });
    panel->markSeenAction->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(counted.last(), (QVariantList { open, open - 3, true }), k_limit);
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(m_window->parts().alertsButton->text(),
        open > 3 ? QStringLiteral("%1 open alerts, %2 not yet seen").arg(open).arg(open - 3)
                 : QStringLiteral("%1 open alerts").arg(open));

    // Usual levels again: every alert ends, nothing is notified for it.
    const auto noticesBefore = m_notices.size();
    passWith(rulesWith(*m_lab, {}));
    QTRY_COMPARE_WITH_TIMEOUT(panel->list->rowCount(), 0, k_limit);
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(counted.last(), (QVariantList { 0, 0, false }));
    QCOMPARE(m_notices.size(), noticesBefore);
    QVERIFY(m_window->lastMessage().startsWith("Alert over: "));
    QVERIFY(m_window->parts().alertsButton->isHidden());
    QCOMPARE(m_window->parts().alertsDock->windowTitle(), QStringLiteral("Alerts"));
    QCOMPARE(panel->note->text(),
        QStringLiteral("No open alerts. Alerts are noticed while Stallwick is open and connected."));

    // Ended ones are listed on request and change no count.
    panel->showEndedAction->setChecked(true);
    QTRY_COMPARE_WITH_TIMEOUT(panel->list->rowCount(), open, k_limit);
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(counted.last(), (QVariantList { 0, 0, false }));
    for (const QString& state : column(panel->list, 5))
        QVERIFY2(state.startsWith("ended "), qPrintable(state));
    pick(panel->list, { 0 });
    QVERIFY(!panel->markSeenAction->isEnabled());
    QVERIFY(panel->openAction->isEnabled());
}

void AlertsTest::openFollowsTheAlertToItsPage()
{
    AlertsPanel* panel = m_window->parts().alertsPanel;
    QList<AlertsPanel::Subject> opened;
    panel->opener = [&opened](const AlertsPanel::Subject& subject) { opened.append(subject); };
    // Hosts run at 12 % CPU; running guests use some CPU too.
    passWith(rulesWith(*m_lab,
        { { "storage", level(10, QJsonValue()) }, { "host_cpu", level(5, QJsonValue()) },
            { "guest_cpu", level(1, QJsonValue()) } }));
    QTRY_VERIFY_WITH_TIMEOUT(!panel->alerts().isEmpty() && m_lab->waitIdle(), k_limit);

    QSet<QString> kinds;
    for (int r = 0; r < panel->alerts().size(); ++r) {
        const QJsonObject alert = panel->alerts().at(r).toObject();
        const QStringList parts = alert.value("resource").toString().split('/');
        kinds.insert(parts.first());
        opened.clear();
        pick(panel->list, { r });
        QVERIFY(panel->openAction->isEnabled());
        panel->openAction->trigger();
        QCOMPARE(opened.size(), 1);
        const AlertsPanel::Subject& subject = opened.first();
        QCOMPARE(subject.what, parts.first());
        QCOMPARE(subject.connection, QStringLiteral("lab"));
        if (parts.first() == "node") {
            QCOMPARE(subject.host, parts.at(1));
        } else if (parts.first() == "storage") {
            QCOMPARE(subject.host, parts.at(1));
            QCOMPARE(subject.storage, parts.at(2));
        } else {
            QCOMPARE(subject.what, QStringLiteral("guest"));
            QCOMPARE(subject.guest, m_lab->guest("lab", parts.at(2)));
            QCOMPARE(subject.guest.value("guest").toObject().value("kind").toString(), parts.at(1));
        }
    }
    QCOMPARE(kinds, (QSet<QString> { "node", "storage", "guest" }));

    // A double click opens it too.
    opened.clear();
    emit panel->list->cellActivated(0, 0);
    QCOMPARE(opened.size(), 1);

    // A guest the window no longer lists.
    int guestRow = -1;
    for (int r = 0; r < panel->alerts().size() && guestRow < 0; ++r) {
        if (panel->alerts().at(r).toObject().value("resource").toString().startsWith("guest/"))
            guestRow = r;
    }
    QVERIFY(guestRow >= 0);
    const QJsonArray guests = RecordsForTest::of(m_window->connectionList())["lab"].guests;
    RecordsForTest::of(m_window->connectionList())["lab"].guests = {};
    opened.clear();
    pick(panel->list, { guestRow });
    panel->openAction->trigger();
    QVERIFY(opened.isEmpty());
    QCOMPARE(m_window->lastMessage(), QStringLiteral("That guest is no longer on lab."));
    RecordsForTest::of(m_window->connectionList())["lab"].guests = guests;

    // A connection signed out opens nothing.
    m_window->disconnectFrom("lab");
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->connectionList().record("lab")->isSignedIn(), k_limit);
    opened.clear();
    panel->list->setCurrentCell(0, 0);
    panel->openAction->trigger();
    QVERIFY(opened.isEmpty());
    QCOMPARE(m_window->lastMessage(), QStringLiteral("lab is not connected."));
}

void AlertsTest::alertEventsInTheWindow_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QJsonObject>("alert");
    QTest::addColumn<bool>("notify");
    QTest::addColumn<QString>("said");
    QTest::addColumn<bool>("reloads");
    QTest::addColumn<QStringList>("notice");

    const auto alert = [](const QString& severity, bool quiet) {
        return QJsonObject { { "connection", "lab" }, { "severity", severity }, { "text", "local is 95 % full" },
            { "quiet", quiet } };
    };
    QTest::newRow("raised critical") << "raised" << alert("critical", false) << true
                                     << "Critical on lab: local is 95 % full" << true
                                     << QStringList { "Critical on lab", "local is 95 % full", "critical" };
    QTest::newRow("raised warning") << "raised" << alert("warning", false) << true
                                    << "Warning on lab: local is 95 % full" << true
                                    << QStringList { "Warning on lab", "local is 95 % full", "warning" };
    QTest::newRow("worse of a warning") << "worse" << alert("warning", false) << true
                                        << "Now critical on lab: local is 95 % full" << true
                                        << QStringList { "Now critical on lab", "local is 95 % full", "warning" };
    QTest::newRow("resolved") << "resolved" << alert("critical", false) << true << "Alert over: local is 95 % full"
                              << true << QStringList();
    QTest::newRow("quiet raised") << "raised" << alert("critical", true) << true
                                  << "local is 95 % full (quiet time: not notified or sent on)" << true
                                  << QStringList();
    QTest::newRow("not sent, even when quiet")
        << "not_sent" << alert("critical", true) << true << "local is 95 % full" << false << QStringList();
    QTest::newRow("notices switched off") << "raised" << alert("critical", false) << false
                                          << "Critical on lab: local is 95 % full" << true << QStringList();
}

void AlertsTest::alertEventsInTheWindow()
{
    QFETCH(QString, what);
    QFETCH(QJsonObject, alert);
    QFETCH(bool, notify);
    QFETCH(QString, said);
    QFETCH(bool, reloads);
    QFETCH(QStringList, notice);

    // The choice is kept at once.
    m_window->parts().notifyAction->setChecked(!notify);
    m_window->parts().notifyAction->setChecked(notify);
    QCOMPARE(QSettings().value("alerts/notify").toBool(), notify);
    QVERIFY(m_lab->waitIdle());
    m_window->onAlert(what, alert);
    QCOMPARE(m_window->lastMessage(), said);
    // The list is read again (a request is under way) unless it was a plain note.
    QCOMPARE(m_lab->core()->pendingCount() > 0, reloads);
    QCOMPARE(m_notices, notice.isEmpty() ? QList<QStringList>() : QList<QStringList> { notice });
    // Attention is drawn for raised and worse alerts outside a quiet time, notices or not.
    const bool attention = (what == "raised" || what == "worse") && !alert.value("quiet").toBool();
    QCOMPARE(m_attention, attention ? 1 : 0);
    QVERIFY(m_lab->waitIdle());
}

void AlertsTest::alertCountOnTheButton_data()
{
    QTest::addColumn<int>("open");
    QTest::addColumn<int>("unseen");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("title");
    QTest::newRow("some unseen") << 3 << 1 << "3 open alerts, 1 not yet seen"
                                 << "Alerts (3)";
    QTest::newRow("all unseen") << 3 << 3 << "3 open alerts"
                                << "Alerts (3)";
    QTest::newRow("all seen") << 3 << 0 << "3 open alerts"
                              << "Alerts (3)";
    QTest::newRow("one") << 1 << 1 << "1 open alert"
                         << "Alerts (1)";
    QTest::newRow("none") << 0 << 0 << QString() << "Alerts";
}

void AlertsTest::alertCountOnTheButton()
{
    QFETCH(int, open);
    QFETCH(int, unseen);
    QFETCH(QString, text);
    QFETCH(QString, title);
    m_window->show();
    m_window->showAlertCount(open, unseen, false);
    QCOMPARE(m_window->parts().alertsButton->isVisible(), open > 0);
    if (open > 0)
        QCOMPARE(m_window->parts().alertsButton->text(), text);
    QCOMPARE(m_window->parts().alertsDock->windowTitle(), title);

    // The button brings the dock to the front with the focus in its table.
    if (open > 0) {
        m_window->parts().tasksDock->raise();
        QTest::mouseClick(m_window->parts().alertsButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(
            m_window->parts().alertsPanel->list->hasFocus() || !QApplication::focusWindow(), k_limit);
        QVERIFY(m_window->parts().alertsDock->isVisible());
    }
}

void AlertsTest::quietTimeFromTheMenu()
{
    AlertsPanel* panel = m_window->parts().alertsPanel;
    const QList<QAction*> entries = m_window->parts().quietMenu->actions();
    QCOMPARE(entries.size(), 5);
    const auto quietOf = [this]() {
        QJsonValue answer;
        m_lab->ask(requests::alertSending(), &answer);
        return answer.toObject().value("sending").toObject().value("quiet").toObject().value("lab");
    };

    // No connection selected: nothing is sent.
    m_window->parts().tree->clearSelection();
    m_window->parts().tree->setCurrentIndex({});
    QVERIFY(m_window->selection().connection.isEmpty());
    entries.at(3)->trigger();
    QCOMPARE(m_lab->core()->pendingCount(), 0);

    QVERIFY(m_window->selectTreeItem("lab", {}));
    QVERIFY(m_window->parts().quietMenu->menuAction()->isEnabled());
    entries.at(3)->trigger(); // until switched off
    QTRY_COMPARE_WITH_TIMEOUT(m_window->lastMessage(),
        QStringLiteral("lab is quiet: its alerts are listed, but nothing is sent on or notified."), k_limit);
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(quietOf().toDouble(), 41024448000.0);
    QVERIFY2(panel->note->text().endsWith(" Quiet: lab, until switched off."), qPrintable(panel->note->text()));

    // A quiet connection's alerts are listed, but only said in the status bar.
    passWith(rulesWith(*m_lab, { { "storage", level(10, 20) } }));
    QTRY_VERIFY_WITH_TIMEOUT(panel->list->rowCount() > 0 && m_lab->waitIdle(), k_limit);
    QVERIFY(m_notices.isEmpty());
    QCOMPARE(m_attention, 0);
    QVERIFY(m_window->lastMessage().endsWith(" (quiet time: not notified or sent on)"));

    entries.at(0)->trigger(); // an hour
    QTRY_COMPARE_WITH_TIMEOUT(m_window->lastMessage(),
        QStringLiteral("lab is quiet: its alerts are listed, but nothing is sent on or notified."), k_limit);
    QVERIFY(m_lab->waitIdle());
    const double now = double(QDateTime::currentSecsSinceEpoch());
    QVERIFY(std::abs(quietOf().toDouble() - (now + 3600)) < 60);
    QVERIFY2(panel->note->text().contains(" Quiet: lab, until "), qPrintable(panel->note->text()));
    QVERIFY(!panel->note->text().contains("switched off"));

    entries.at(4)->trigger(); // the end
    QTRY_COMPARE_WITH_TIMEOUT(m_window->lastMessage(), QStringLiteral("lab is no longer quiet."), k_limit);
    QVERIFY(m_lab->waitIdle());
    QVERIFY(quietOf().toDouble() <= now);
    QVERIFY(!panel->note->text().contains("Quiet:"));
}

void AlertsTest::manyAlertsAtOnceWhileOneConnectionIsQuiet()
{
    // A lab of several connections, one of them quiet for an hour.
    m_lab.reset();
    m_lab = std::make_unique<GuiLab>(QList<stallwick::gui::testing::LabConnection> {
        { "d01", false }, { "d02", false }, { "d03", false }, { "d04", false }, { "d05", false }, { "d06", false } });
    QVERIFY(m_lab->makeWindow());
    m_window = m_lab->window();
    m_window->notifier = [](const QString&, const QString&, bool) {};
    m_window->resize(1280, 800);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    m_window->parts().alertsDock->raise();
    const QStringList names { "d01", "d02", "d03", "d04", "d05", "d06" };
    for (const QString& name : names)
        QVERIFY(m_lab->signIn(name));
    QJsonValue sending;
    QVERIFY(m_lab->ask(requests::alertSending(), &sending));
    const qint64 now = qint64(sending.toObject().value("now").toDouble());
    QVERIFY(m_lab->ask(requests::quietAlerts("d02", now + 3600)));
    AlertsPanel* panel = m_window->parts().alertsPanel;
    panel->reload();
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(panel->note->text().count("Quiet: d02, until "), 1);
    QCoreApplication::processEvents();
    const int room = panel->list->height();
    const int noteRoom = panel->note->height();
    QVERIFY(room > 0 && noteRoom > 0);

    // Every level as low as it goes: each connection's next pass raises a dozen alerts,
    // and each alert event reads the list again.
    QJsonObject error;
    QVERIFY2(m_lab->ask(requests::setAlertRules(rulesWith(*m_lab,
                            { { "host_cpu", level(1, QJsonValue()) }, { "host_memory", level(1, QJsonValue()) },
                                { "storage", level(1, QJsonValue()) }, { "guest_cpu", level(1, QJsonValue()) },
                                { "guest_memory", level(1, QJsonValue()) }, { "guest_stopped", true } })),
                 nullptr, &error),
        qPrintable(error.value("text").toString()));
    for (const QString& name : names)
        m_window->refresh(name);
    QTRY_VERIFY_WITH_TIMEOUT(panel->list->rowCount() >= 50 && m_lab->waitIdle(), k_limit);
    QCoreApplication::processEvents();

    // One sentence per quiet connection, however many answers came in, and the list keeps its room.
    const QString note = panel->note->text();
    QVERIFY2(note.startsWith("Alerts are noticed while Stallwick is open and connected. Quiet: d02, until "),
        qPrintable(note.left(200)));
    QCOMPARE(note.count("Quiet: d02, until "), 1);
    QVERIFY2(note.endsWith("."), qPrintable(note));
    QVERIFY2(panel->note->height() <= noteRoom,
        qPrintable(QString("the note is %1 high, was %2").arg(panel->note->height()).arg(noteRoom)));
    QVERIFY2(panel->list->height() >= room,
        qPrintable(QString("the list is %1 high, was %2").arg(panel->list->height()).arg(room)));
}

void AlertsTest::levelsDialogShowsSavesAndRefuses()
{
    // Before the rules arrive the usual button clears the form; OK cannot save.
    {
        LevelsDialog dialog(m_lab->core(), m_window);
        QVERIFY(!dialog.okButton->isEnabled());
        dialog.usualButton->click();
        for (const LevelsRow& row : dialog.rows) {
            QVERIFY(!row.warnTick->isChecked() && !row.criticalTick->isChecked());
            QCOMPARE(row.warnBox->value(), 90);
            QCOMPARE(row.criticalBox->value(), 97);
            QCOMPARE(row.minutesBox->value(), 0);
        }
        QCOMPARE(dialog.daysBox->value(), 3);
        QVERIFY(!dialog.okButton->isEnabled());
    }

    // Saved: host CPU without a warning while the usual rules give 90; a backup rule.
    QJsonObject saved = rulesWith(*m_lab,
        { { "host_cpu", level(QJsonValue(), 95, 7) }, { "storage", level(QJsonValue(), QJsonValue(), 0) },
            { "guest_stopped", false }, { "backup_overdue_days", 14 } });
    QVERIFY(m_lab->ask(requests::setAlertRules(saved)));

    LevelsDialog dialog(m_lab->core(), m_window);
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(dialog.okButton->isEnabled(), k_limit);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Alert Levels"));
    const LevelsRow& hostCpu = dialog.rows.at(0);
    QCOMPARE(hostCpu.key, QStringLiteral("host_cpu"));
    QVERIFY(!hostCpu.warnTick->isChecked());
    QCOMPARE(hostCpu.warnBox->value(), 90);
    QVERIFY(!hostCpu.warnBox->isEnabled());
    QVERIFY(hostCpu.criticalTick->isChecked());
    QCOMPARE(hostCpu.criticalBox->value(), 95);
    QCOMPARE(hostCpu.minutesBox->value(), 7);
    // Storage falls back on the usual 80 and 90.
    QCOMPARE(dialog.rows.at(2).warnBox->value(), 80);
    QCOMPARE(dialog.rows.at(2).criticalBox->value(), 90);
    QVERIFY(dialog.hostDownTick->isChecked());
    QVERIFY(!dialog.guestStoppedTick->isChecked());
    QVERIFY(dialog.backupTick->isChecked());
    QCOMPARE(dialog.daysBox->value(), 14);

    // The usual levels as the core gives them.
    dialog.usualButton->click();
    QVERIFY(hostCpu.warnTick->isChecked());
    QCOMPARE(hostCpu.warnBox->value(), 90);
    QVERIFY(!hostCpu.criticalTick->isChecked());
    QCOMPARE(hostCpu.criticalBox->value(), 97);
    QVERIFY(!hostCpu.criticalBox->isEnabled());
    for (const int guestRow : { 3, 4 }) {
        const LevelsRow& row = dialog.rows.at(guestRow);
        QVERIFY(!row.warnTick->isChecked() && !row.criticalTick->isChecked());
        QCOMPARE(row.warnBox->value(), 90);
        QCOMPARE(row.criticalBox->value(), 97);
    }
    QVERIFY(!dialog.backupTick->isChecked());
    QCOMPARE(dialog.daysBox->value(), 3);
    QVERIFY(!dialog.daysBox->isEnabled());

    // A critical level under the warning level is refused by the core; the form keeps it.
    dialog.rows.at(2).warnTick->setChecked(true);
    dialog.rows.at(2).criticalTick->setChecked(true);
    dialog.rows.at(2).warnBox->setValue(70);
    dialog.rows.at(2).criticalBox->setValue(60);
    dialog.okButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(dialog.status->text().startsWith("Not saved: "), k_limit);
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(dialog.rows.at(2).criticalBox->value(), 60);

    // Every box unticked: nulls and falses, the minutes as shown.
    for (const LevelsRow& row : dialog.rows) {
        row.warnTick->setChecked(false);
        row.criticalTick->setChecked(false);
    }
    for (QCheckBox* tick : { dialog.hostDownTick, dialog.guestStoppedTick, dialog.unreachableTick, dialog.backupTick })
        tick->setChecked(false);
    dialog.rows.at(4).minutesBox->setValue(12);
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    dialog.okButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), 1, k_limit);
    QJsonValue answer;
    QVERIFY(m_lab->ask(requests::alertRules(), &answer));
    const QJsonObject rules = answer.toObject().value("rules").toObject();
    for (const char* key : { "host_cpu", "host_memory", "storage", "guest_cpu", "guest_memory" }) {
        QVERIFY(rules.value(key).toObject().value("warning").isNull());
        QVERIFY(rules.value(key).toObject().value("critical").isNull());
    }
    QCOMPARE(rules.value("guest_memory").toObject().value("minutes").toInt(), 12);
    QCOMPARE(rules.value("host_cpu").toObject().value("minutes").toInt(), 5);
    QVERIFY(rules.value("backup_overdue_days").isNull());
    QCOMPARE(rules.value("host_down"), QJsonValue(false));
    QCOMPARE(rules.value("unreachable"), QJsonValue(false));

    // Ticking a level whose box shows the fallback sends that value.
    LevelsDialog again(m_lab->core(), m_window);
    QTRY_VERIFY_WITH_TIMEOUT(again.okButton->isEnabled(), k_limit);
    QCOMPARE(again.rows.at(2).warnBox->value(), 80);
    again.rows.at(2).warnTick->setChecked(true);
    QCOMPARE(again.rules().value("storage").toObject().value("warning"), QJsonValue(80));
}

void AlertsTest::sendingDialogFormAndPort_data()
{
    QTest::addColumn<QString>("security");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("portShown");
    QTest::addColumn<int>("afterNone");
    QTest::newRow("tls on its own port") << "tls" << 2525 << "tls" << 2525 << 2525;
    QTest::newRow("tls on 465") << "tls" << 465 << "tls" << 465 << 25;
    QTest::newRow("starttls on 587") << "starttls" << 587 << "starttls" << 587 << 25;
    QTest::newRow("none on 25") << "none" << 25 << "none" << 25 << 25;
}

void AlertsTest::sendingDialogFormAndPort()
{
    QFETCH(QString, security);
    QFETCH(int, port);
    QFETCH(QString, shown);
    QFETCH(int, portShown);
    QFETCH(int, afterNone);
    const QJsonObject sending { { "email",
                                    QJsonObject { { "on", true }, { "server", "127.0.0.1" }, { "port", port },
                                        { "security", security }, { "user", "" }, { "from", "a@example.test" },
                                        { "to", "b@example.test" } } },
        { "webhook", QJsonObject { { "on", false }, { "url", "" } } } };
    QJsonObject error;
    QVERIFY2(
        m_lab->ask(requests::setAlertSending(sending), nullptr, &error), qPrintable(error.value("text").toString()));

    SendingDialog dialog(m_lab->core(), m_window);
    QVERIFY(!dialog.saveButton->isEnabled());
    QVERIFY(!dialog.testButton->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(dialog.saveButton->isEnabled(), k_limit);
    QCOMPARE(dialog.security->currentData().toString(), shown);
    QCOMPARE(dialog.port->value(), portShown);
    QVERIFY(dialog.emailTick->isChecked());
    QVERIFY(dialog.server->parentWidget()->isEnabled());
    QVERIFY(!dialog.address->parentWidget()->isEnabled());
    QVERIFY(dialog.password->text().isEmpty());
    dialog.security->setCurrentIndex(dialog.security->findData("none"));
    QCOMPARE(dialog.port->value(), afterNone);
}

void AlertsTest::sendingDialogSavesAndTestsAgainstLocalServers()
{
    using stallwick::testing::HttpsPostPeer;
    using stallwick::testing::SmtpPeer;
    if (const auto why = SmtpPeer::why_unavailable())
        QSKIP(why->c_str());
    auto mail = SmtpPeer::start({ SmtpPeer::Security::starttls_required, std::string("u"), " p w " });
    QVERIFY2(mail.has_value(), mail ? "" : mail.error().c_str());
    auto web = HttpsPostPeer::start(200, true);
    QVERIFY2(web.has_value(), web ? "" : web.error().c_str());
    stallwick::testing::ScopedEnvironment environment;
    environment.set("SSL_CERT_FILE", (*mail)->certificate().string());

    auto dialog = std::make_unique<SendingDialog>(m_lab->core(), m_window);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->saveButton->isEnabled(), k_limit);
    QVERIFY(!dialog->emailTick->isChecked());
    QVERIFY(!dialog->server->parentWidget()->isEnabled());
    dialog->emailTick->setChecked(true);
    dialog->webTick->setChecked(true);
    QTest::keyClicks(dialog->server, "  127.0.0.1 ");
    dialog->port->setValue((*mail)->port());
    QTest::keyClicks(dialog->user, " u ");
    QTest::keyClicks(dialog->password, " p w "); // spaces in a password are its own
    QTest::keyClicks(dialog->from, " alerts@example.test ");
    QTest::keyClicks(dialog->to, "ops@example.test ");
    const QString url = QStringLiteral("http://127.0.0.1:%1/hook").arg((*web)->port());
    QTest::keyClicks(dialog->address, " " + url + " ");

    // Saved, then a test by mail and to the web address; the password is gone from the field.
    dialog->testButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->testButton->isEnabled() && m_lab->core()->pendingCount() == 0, k_limit);
    QVERIFY2(!dialog->status->text().startsWith("The test was not sent"), qPrintable(dialog->status->text()));
    QVERIFY(!dialog->status->text().isEmpty());
    QVERIFY(dialog->password->text().isEmpty());
    QCOMPARE(dialog->result(), int(QDialog::Rejected));
    QCOMPARE((*mail)->messages().size(), std::size_t(1));
    QCOMPARE((*mail)->messages().front().login, std::string("u"));
    QCOMPARE((*mail)->messages().front().rcpt_to, std::string("ops@example.test"));
    QCOMPARE((*web)->posts().size(), std::size_t(1));

    QJsonValue answer;
    QVERIFY(m_lab->ask(requests::alertSending(), &answer));
    const QJsonObject email = answer.toObject().value("sending").toObject().value("email").toObject();
    QCOMPARE(email.value("server").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(email.value("user").toString(), QStringLiteral("u"));
    QCOMPARE(email.value("from").toString(), QStringLiteral("alerts@example.test"));
    QCOMPARE(email.value("to").toString(), QStringLiteral("ops@example.test"));
    QCOMPARE(answer.toObject().value("sending").toObject().value("webhook").toObject().value("url").toString(), url);

    // A refused save sends no test and keeps the typed password.
    dialog->server->clear();
    QTest::keyClicks(dialog->password, "typed");
    dialog->testButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->status->text().startsWith("Not saved: "), k_limit);
    QVERIFY(m_lab->waitIdle());
    QCOMPARE((*mail)->messages().size(), std::size_t(1));
    QCOMPARE(dialog->password->text(), QStringLiteral("typed"));
    dialog.reset();

    // Reopened: the form as saved, no password; Save with an empty field keeps the saved one.
    dialog = std::make_unique<SendingDialog>(m_lab->core(), m_window);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->saveButton->isEnabled(), k_limit);
    QCOMPARE(dialog->server->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(dialog->port->value(), int((*mail)->port()));
    QVERIFY(dialog->webTick->isChecked());
    QVERIFY(dialog->password->text().isEmpty());
    dialog->webTick->setChecked(false);
    dialog->show();
    QSignalSpy accepted(dialog.get(), &QDialog::accepted);
    dialog->saveButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), 1, k_limit);
    QVERIFY(m_lab->ask(requests::sendTestAlert()));
    QCOMPARE((*mail)->messages().size(), std::size_t(2));
    QCOMPARE((*web)->posts().size(), std::size_t(1));

    // No sign-in name: the saved password is forgotten, whatever the field holds.
    dialog = std::make_unique<SendingDialog>(m_lab->core(), m_window);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->saveButton->isEnabled(), k_limit);
    dialog->user->clear();
    QTest::keyClicks(dialog->password, "p");
    dialog->show();
    QSignalSpy acceptedAgain(dialog.get(), &QDialog::accepted);
    dialog->saveButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(acceptedAgain.size(), 1, k_limit);
    QJsonObject userAgain { { "on", true }, { "server", "127.0.0.1" }, { "port", int((*mail)->port()) },
        { "security", "starttls" }, { "user", "u" }, { "from", "alerts@example.test" }, { "to", "ops@example.test" } };
    QVERIFY(m_lab->ask(requests::setAlertSending(
        QJsonObject { { "email", userAgain }, { "webhook", QJsonObject { { "on", false }, { "url", "" } } } })));
    QJsonObject error;
    QVERIFY(!m_lab->ask(requests::sendTestAlert(), nullptr, &error));
    QCOMPARE(error.value("text").toString(),
        QStringLiteral("the mail password is not in the keyring; enter it again under Alerts, Sending"));

    // Its failure as the dialog shows it.
    dialog = std::make_unique<SendingDialog>(m_lab->core(), m_window);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->saveButton->isEnabled(), k_limit);
    dialog->testButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(dialog->status->text(),
        QStringLiteral("The test was not sent: the mail password is not in the keyring; enter it again under Alerts, "
                       "Sending"),
        k_limit);
    QVERIFY(dialog->testButton->isEnabled());
}

// An address with a password that an earlier version stored: the dialog shows it without the
// password, and saving it as shown (here switched off) keeps the stored address.
void AlertsTest::sendingDialogHidesAStoredPasswordAndKeepsTheAddress()
{
    const std::string withPassword = "https://user:secret@hooks.example.test/alerts";
    auto store = stallwick::metrics::MetricsStore::open(m_lab->folder("data").toStdString() + "/metrics.db");
    QVERIFY(store.has_value());
    stallwick::core::Sending old;
    old.webhook = { true, withPassword };
    QVERIFY((*store)->put_setting(stallwick::core::k_sending_key, stallwick::core::sending_document(old)).has_value());

    SendingDialog dialog(m_lab->core(), m_window);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.saveButton->isEnabled(), k_limit);
    QVERIFY(dialog.webTick->isChecked());
    QCOMPARE(dialog.address->text(), QStringLiteral("https://***@hooks.example.test/alerts"));
    dialog.webTick->setChecked(false);
    dialog.show();
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    dialog.saveButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), 1, k_limit);
    const auto kept = stallwick::core::load_sending(**store);
    QCOMPARE(kept.webhook.on, false);
    QCOMPARE(kept.webhook.url, withPassword);

    // A new address with user information is refused, and the dialog stays open.
    SendingDialog again(m_lab->core(), m_window);
    QTRY_VERIFY_WITH_TIMEOUT(again.saveButton->isEnabled(), k_limit);
    again.webTick->setChecked(true);
    again.address->setText(QStringLiteral("https://other:pw@hooks.example.test/alerts"));
    again.show();
    again.saveButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(again.status->text().startsWith("Not saved: "), k_limit);
    QVERIFY(again.status->text().contains("it carries user information"));
    QVERIFY(again.isVisible());
    QCOMPARE(stallwick::core::load_sending(**store).webhook.url, withPassword);
    // Back as it was.
    QVERIFY(m_lab->ask(requests::setAlertSending(QJsonObject { { "email", QJsonObject { { "on", false } } },
        { "webhook", QJsonObject { { "on", false }, { "url", "" } } } })));
}

// Many alerts (of a connection that is not signed in, so no pass ends them) marked as seen at
// once: the list is read again once they are all answered, not once for each (500 lists of 500
// kept the window busy for a minute).
void AlertsTest::manySeenAtOnceReloadTheListOnce()
{
    constexpr int k_many = 100;
    {
        auto store = stallwick::metrics::MetricsStore::open(m_lab->folder("data").toStdString() + "/metrics.db");
        QVERIFY(store.has_value());
        std::vector<stallwick::metrics::AlertEvent> events;
        for (int n = 0; n < k_many; ++n) {
            const std::string target = "guest/vm/" + std::to_string(1000 + n);
            QVERIFY((stallwick::metrics::upsert_alert(**store, events, "elsewhere", target, target, "guest-stopped",
                         1700000000 + n,
                         stallwick::metrics::AlertCondition::found(stallwick::metrics::Severity::warning, "stopped")))
                        .has_value());
        }
    }
    AlertsPanel* panel = m_window->parts().alertsPanel;
    panel->reload();
    QTRY_COMPARE_WITH_TIMEOUT(panel->list->rowCount(), k_many, k_limit);
    QVERIFY(m_lab->waitIdle());
    panel->list->setCurrentCell(0, 0);
    panel->list->selectAll();
    QVERIFY(panel->markSeenAction->isEnabled());
    const quint64 before = panel->listRounds();
    panel->markSeenAction->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(m_lab->core()->pendingCount() == 0 && panel->listRounds() > before, 4 * k_limit);
    QVERIFY(m_lab->waitIdle());
    const QStringList states = column(panel->list, 5);
    QCOMPARE(states.size(), k_many);
    QVERIFY(std::all_of(states.begin(), states.end(), [](const QString& state) { return state.startsWith("seen "); }));
    QCOMPARE(panel->listRounds() - before, quint64(1));
}

void AlertsTest::aRemovedConnectionsAlertsLeaveAtOnce()
{
    AlertsPanel* panel = m_window->parts().alertsPanel;
    QSignalSpy counted(panel, &AlertsPanel::counted);
    passWith(rulesWith(*m_lab, { { "storage", level(10, 20) } }));
    QTRY_VERIFY_WITH_TIMEOUT(panel->list->rowCount() >= 3 && m_lab->waitIdle(), k_limit);
    QVERIFY(column(panel->list, 1).count("lab") == panel->list->rowCount());

    // Nothing else happens after the removal that would read the list again.
    QVERIFY(m_window->selectTreeItem("lab", {}));
    m_window->removeConnection();
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->connectionList().records().contains("lab"), k_limit);
    QTRY_COMPARE_WITH_TIMEOUT(panel->list->rowCount(), 0, k_limit);
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(counted.last(), (QVariantList { 0, 0, false }));
    QVERIFY(m_window->parts().alertsButton->isHidden());
    QCOMPARE(m_window->lastMessage(), QStringLiteral("Removed lab."));
}

int runAlertsTests(int argc, char** argv)
{
    return runAsQtTestMain<AlertsTest>(argc, argv, __FILE__);
}

#include "gui_alerts_test.moc"
