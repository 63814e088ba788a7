// The readings panel against the bridge in practice mode: the demo lab's
// history of a guest, host and storage as charts and as a table, the range
// choice and its late answers, reading only while connected and at most once a
// minute, the notes of each kind of history, and saving the CSV.

#include "gui/chart.hpp"
#include "gui/formats.hpp"
#include "gui/metrics_panel.hpp"
#include "gui/requests.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/theme.hpp"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDate>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>

#include <cmath>
#include <memory>

using namespace stallwick::gui;
using stallwick::gui::testing::GuiLab;
using stallwick::gui::testing::headers;
using stallwick::gui::testing::k_limit;

namespace {

QJsonObject guestTarget(const QJsonObject& guest)
{
    return { { "what", "guest" }, { "guest", guest.value("guest") } };
}

QStringList chartTitlesOf(const MetricsPanel& panel)
{
    QStringList titles;
    for (const Chart* chart : panel.charts)
        titles.append(chart->title());
    return titles;
}

// Whether any pixel of the picture has the colour.
bool holdsColour(const QImage& picture, const QColor& colour)
{
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            if (picture.pixelColor(x, y) == colour)
                return true;
        }
    }
    return false;
}

} // namespace

class ReadingsTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_lab = std::make_unique<GuiLab>();
        QVERIFY(m_lab->makeWindow());
        QVERIFY(m_lab->signIn("lab"));
        Theme::instance()->select("default", 1);
    }
    void cleanup() { m_lab.reset(); }

    void aGuestsServerHistoryBecomesChartsAndATable();
    void eachKindOfTargetHasItsCharts();
    void theChartsFollowTheTheme();
    void aLateAnswerForAnotherRangeIsDropped();
    void readsOnlyWhileConnectedAndAtMostOnceAMinute();
    void aFailedReadKeepsWhatWasShown();
    void eachKindOfHistoryHasItsNote();
    void savesTheAnswersCsv();

private:
    // A panel of the guest "web" of "lab", shown, with its first answer in.
    std::unique_ptr<MetricsPanel> shownWebPanel()
    {
        auto panel = std::make_unique<MetricsPanel>(*m_lab->window(), m_lab->window()->connectionList(), m_lab->core(),
            "lab", guestTarget(m_lab->guest("lab", "100")), m_lab->window());
        // a window of its own, as a page would show it
        panel->setWindowFlag(Qt::Window);
        panel->resize(900, 700);
        panel->show();
        if (!m_lab->waitIdle())
            return nullptr;
        return panel;
    }

    std::unique_ptr<GuiLab> m_lab;
};

void ReadingsTest::aGuestsServerHistoryBecomesChartsAndATable()
{
    const QJsonObject web = m_lab->guest("lab", "100");
    QCOMPARE(web.value("name").toString(), QStringLiteral("web"));
    QJsonValue ok;
    QVERIFY(m_lab->ask(requests::history("lab", guestTarget(web), "hour"), &ok));
    const QJsonArray points = ok.toObject().value("points").toArray();
    QVERIFY(points.size() > 10);

    auto panel = shownWebPanel();
    QVERIFY(panel);
    QCOMPARE(panel->note->text(),
        QStringLiteral("Kept by the server: %1 readings. A break in a line is a time the server has nothing for.")
            .arg(points.size()));
    QVERIFY(panel->saveAction->isEnabled());

    // CPU: the bridge's fraction as percent; every chart of a server history is shown
    Chart* cpu = panel->charts[0];
    for (const Chart* chart : panel->charts)
        QVERIFY(!chart->isHidden());
    QCOMPARE(cpu->maximum(), 100.0);
    QCOMPARE(cpu->end() - cpu->start(), qint64(3600));
    QVERIFY(cpu->end() >= QDateTime::currentSecsSinceEpoch() - 5);

    // the lab leaves readings out: the line breaks where a step is longer than
    // 2.5 times the usual one
    QCOMPARE(cpu->maxGap(), qint64(150));
    bool broken = false;
    for (qsizetype i = 1; i < points.size(); ++i)
        broken = broken
            || points[i].toObject().value("time").toInteger() - points[i - 1].toObject().value("time").toInteger()
                > 150;
    QVERIFY(broken);

    // memory runs to the largest total the points name
    double total = 0;
    for (const auto& point : points)
        total = std::max(total, point.toObject().value("mem_total").toDouble());
    QCOMPARE(panel->charts[1]->maximum(), total);

    // the picked reading of the last point, in words
    QTest::keyClick(cpu, Qt::Key_End);
    QCOMPARE(cpu->picked(), int(points.size() - 1));
    const double lastCpu = points.last().toObject().value("cpu").toDouble() * 100;
    QVERIFY2(
        cpu->updateTip().endsWith("\n" + Chart::formatValue(Chart::Percent, lastCpu)), qPrintable(cpu->updateTip()));

    // the table: one row per point, one column per line; a reading the lab never
    // takes (disk writes) is a dash
    QCOMPARE(headers(panel->table),
        QStringList({ "Time", "CPU in use", "Memory in use", "Network traffic: In", "Network traffic: Out",
            "Disk activity: Read", "Disk activity: Write" }));
    QCOMPARE(panel->table->rowCount(), int(points.size()));
    const QJsonObject first = points.first().toObject();
    QCOMPARE(panel->table->item(0, 0)->text(),
        QLocale().toString(QDateTime::fromSecsSinceEpoch(first.value("time").toInteger()), QLocale::ShortFormat));
    QCOMPARE(panel->table->item(0, 1)->text(), Chart::formatValue(Chart::Percent, first.value("cpu").toDouble() * 100));
    QCOMPARE(panel->table->item(0, 3)->text(), Chart::formatValue(Chart::Rate, first.value("net_in").toDouble()));
    QCOMPARE(panel->table->item(0, 6)->text(), QStringLiteral("\u2013"));

    QCOMPARE(panel->stack->currentIndex(), 0);
    panel->showTable->trigger();
    QCOMPARE(panel->stack->currentIndex(), 1);
    panel->showTable->trigger();
    QCOMPARE(panel->stack->currentIndex(), 0);
}

void ReadingsTest::eachKindOfTargetHasItsCharts()
{
    struct Case {
        QJsonObject target;
        QStringList titles;
        QString lastHeader;
    };
    const Case cases[] = {
        { { { "what", "node" }, { "node", "alpha" } }, { "CPU in use", "Memory in use", "Network traffic" },
            "Network traffic: Out" },
        { { { "what", "storage" }, { "node", "alpha" }, { "name", "local" } }, { "Space used" }, "Space used" },
    };
    for (const Case& c : cases) {
        MetricsPanel panel(
            *m_lab->window(), m_lab->window()->connectionList(), m_lab->core(), "lab", c.target, m_lab->window());
        QCOMPARE(chartTitlesOf(panel), c.titles);
        panel.load();
        QVERIFY(m_lab->waitIdle());
        QVERIFY2(panel.note->text().startsWith("Kept by the server"), qPrintable(panel.note->text()));
        QCOMPARE(headers(panel.table).last(), c.lastHeader);
    }
    // a storage's chart runs to its largest total
    MetricsPanel storage(*m_lab->window(), m_lab->window()->connectionList(), m_lab->core(), "lab",
        { { "what", "storage" }, { "node", "alpha" }, { "name", "local" } }, m_lab->window());
    storage.load();
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(storage.charts[0]->maximum(), 500.0 * 1024 * 1024 * 1024);
}

void ReadingsTest::theChartsFollowTheTheme()
{
    auto panel = shownWebPanel();
    QVERIFY(panel);
    Chart* cpu = panel->charts[0];
    const QColor lightBase = Theme::instance()->colour("base");
    QCOMPARE(cpu->grab().toImage().pixelColor(2, 2), lightBase);
    QVERIFY(holdsColour(cpu->grab().toImage(), Chart::seriesColour(0, false)));

    Theme::instance()->select("default", 2);
    QVERIFY(Theme::instance()->isDark());
    const QColor darkBase = Theme::instance()->colour("base");
    QVERIFY(darkBase != lightBase);
    const QImage dark = cpu->grab().toImage();
    QCOMPARE(dark.pixelColor(2, 2), darkBase);
    QVERIFY(holdsColour(dark, Chart::seriesColour(0, true)));
    QVERIFY(!holdsColour(dark, Chart::seriesColour(0, false)));
}

void ReadingsTest::aLateAnswerForAnotherRangeIsDropped()
{
    auto panel = shownWebPanel();
    QVERIFY(panel);
    // both asked before either answer can arrive; only the day's may be shown
    panel->rangeBox->setCurrentIndex(2);
    panel->rangeBox->setCurrentIndex(1);
    QCOMPARE(m_lab->core()->pendingCount(), 2);
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(panel->rangeBox->currentText(), QStringLiteral("The last day"));
    for (const Chart* chart : panel->charts)
        QCOMPARE(chart->end() - chart->start(), qint64(86400));
    // the lab's day has a reading every 1440 s
    QCOMPARE(panel->charts[0]->maxGap(), qint64(3600));

    // "Read Again" asks for the chosen range
    panel->readAgain->trigger();
    QCOMPARE(m_lab->core()->pendingCount(), 1);
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(panel->charts[0]->end() - panel->charts[0]->start(), qint64(86400));
}

void ReadingsTest::readsOnlyWhileConnectedAndAtMostOnceAMinute()
{
    // "spare" is saved but not signed in: nothing is asked
    MetricsPanel spare(*m_lab->window(), m_lab->window()->connectionList(), m_lab->core(), "spare",
        { { "what", "node" }, { "node", "alpha" } }, m_lab->window());
    spare.setWindowFlag(Qt::Window);
    spare.show();
    QCOMPARE(m_lab->core()->pendingCount(), 0);
    QCOMPARE(spare.note->text(), QStringLiteral("spare is not connected, so its history cannot be read."));
    QVERIFY(!spare.saveAction->isEnabled());
    QVERIFY(spare.charts[0]->times().isEmpty());

    // shown, hidden and shown again within the minute: one read
    auto panel = shownWebPanel();
    QVERIFY(panel);
    panel->hide();
    panel->show();
    QCOMPARE(m_lab->core()->pendingCount(), 0);
}

void ReadingsTest::aFailedReadKeepsWhatWasShown()
{
    // the bridge refuses a target of no known kind; "Read Again" then fails the same way
    auto panel = shownWebPanel();
    QVERIFY(panel);
    const qsizetype shown = panel->charts[0]->times().size();
    const QString saved = panel->csv;
    QVERIFY(shown > 0);

    MetricsPanel broken(*m_lab->window(), m_lab->window()->connectionList(), m_lab->core(), "lab",
        { { "what", "planet" } }, m_lab->window());
    broken.load();
    QVERIFY(m_lab->waitIdle());
    QVERIFY2(broken.note->text().startsWith("The history could not be read: "), qPrintable(broken.note->text()));
    QVERIFY(broken.note->text().size() > QString("The history could not be read: ").size());

    // a disconnected connection afterwards: the note says so, the readings stay
    m_lab->window()->disconnectFrom("lab");
    QTRY_VERIFY_WITH_TIMEOUT(!m_lab->window()->connectionList().records().value("lab").isSignedIn(), k_limit);
    QVERIFY(m_lab->waitIdle());
    panel->readAgain->trigger();
    QCOMPARE(panel->note->text(), QStringLiteral("lab is not connected, so its history cannot be read."));
    QCOMPARE(panel->charts[0]->times().size(), shown);
    QCOMPARE(panel->csv, saved);
    QVERIFY(panel->saveAction->isEnabled());
}

void ReadingsTest::eachKindOfHistoryHasItsNote()
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // a host of a kind that keeps no history: what this computer wrote down, without network readings
    const QJsonArray written { QJsonObject { { "time", double(now - 120) + 0.7 }, { "cpu", 0.25 },
                                   { "mem_used", 1024.0 }, { "mem_total", 4096.0 }, { "net_in", QJsonValue() } },
        QJsonObject {
            { "time", double(now - 60) }, { "cpu", QJsonValue() }, { "mem_used", 2048.0 }, { "mem_total", 8192.0 } } };
    MetricsPanel host(*m_lab->window(), m_lab->window()->connectionList(), m_lab->core(), "lab",
        { { "what", "node" }, { "node", "alpha" } }, m_lab->window());
    host.showReadings({ { "source", "local" }, { "range", "day" }, { "since", double(now - 3600) },
        { "points", written }, { "csv", "time,cpu\n" } });
    QCOMPARE(host.note->text(),
        QStringLiteral("This kind of server keeps no history of its own. These are the readings Stallwick wrote down "
                       "while it was open and connected, from %1 on. Network and disk readings are not kept.")
            .arg(formatTime(double(now - 3600))));
    QVERIFY(!host.charts[0]->isHidden());
    QVERIFY(!host.charts[1]->isHidden());
    QVERIFY(host.charts[2]->isHidden());
    QCOMPARE(headers(host.table), QStringList({ "Time", "CPU in use", "Memory in use" }));
    QCOMPARE(host.table->item(0, 1)->text(), QStringLiteral("25 %"));
    QCOMPARE(host.table->item(1, 1)->text(), QStringLiteral("\u2013"));
    QCOMPARE(host.charts[0]->times(), QList<qint64>({ now - 120, now - 60 }));
    QCOMPARE(host.charts[1]->maximum(), 8192.0);
    QCOMPARE(host.charts[0]->end() - host.charts[0]->start(), qint64(86400));

    // nothing written down yet
    host.showReadings({ { "source", "local" }, { "range", "hour" }, { "since", QJsonValue() },
        { "points", QJsonArray() }, { "csv", "" } });
    QCOMPARE(host.note->text(),
        QStringLiteral("This kind of server keeps no history of its own. Stallwick writes readings down while it is "
                       "open and connected; so far there are none of this one."));
    QVERIFY(!host.saveAction->isEnabled());

    // a server with nothing for the time: every chart stays, the table keeps its headers
    MetricsPanel guest(*m_lab->window(), m_lab->window()->connectionList(), m_lab->core(), "lab",
        guestTarget(m_lab->guest("lab", "100")), m_lab->window());
    guest.showReadings({ { "source", "server" }, { "range", "week" }, { "points", QJsonArray() }, { "csv", "" } });
    QCOMPARE(guest.note->text(), QStringLiteral("The server has no readings for this time."));
    for (const Chart* chart : guest.charts)
        QVERIFY(!chart->isHidden());
    QCOMPARE(guest.table->columnCount(), 7);
    QCOMPARE(guest.table->rowCount(), 0);
    QVERIFY(!guest.saveAction->isEnabled());
    // an unknown range spans an hour
    guest.showReadings({ { "source", "server" }, { "range", "decade" }, { "points", QJsonArray() } });
    QCOMPARE(guest.charts[0]->end() - guest.charts[0]->start(), qint64(3600));
}

void ReadingsTest::savesTheAnswersCsv()
{
    auto panel = shownWebPanel();
    QVERIFY(panel);
    QVERIFY(panel->csv.count('\n') > panel->charts[0]->times().size() - 1);
    const QString today = QDate::currentDate().toString(Qt::ISODate);

    // cancelled: nothing written, nothing said
    const QString before = m_lab->window()->lastMessage();
    m_lab->savePath.clear();
    panel->saveAction->trigger();
    QCOMPARE(m_lab->saveNames, QStringList({ "readings-" + today + ".csv" }));
    QCOMPARE(m_lab->window()->lastMessage(), before);

    // written as the answer gave it, over an older file
    const QString path = m_lab->folder("readings.csv");
    {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(100000, 'x'));
    }
    m_lab->savePath = path;
    panel->saveAction->trigger();
    QCOMPARE(m_lab->window()->lastMessage(), QStringLiteral("Readings saved to %1.").arg(path));
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), panel->csv.toUtf8());

    // a folder that is not there
    const QString nowhere = m_lab->folder("no-such-folder/readings.csv");
    m_lab->savePath = nowhere;
    panel->saveAction->trigger();
    QVERIFY2(m_lab->window()->lastMessage().startsWith(QStringLiteral("Could not write %1: ").arg(nowhere)),
        qPrintable(m_lab->window()->lastMessage()));
}

int runReadingsTests(int argc, char** argv)
{
    return runAsDesktop<ReadingsTest>(argc, argv);
}

#include "gui_readings_test.moc"
