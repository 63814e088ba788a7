/*
 * Reads the history of a host, guest or storage and shows it as charts or as a table of numbers.
 * chartsFor is the plan behind both: the constructor makes one chart for each definition, and
 * showReadings walks the same list, so a chart and its definition share an index. A load starts
 * when the panel is shown with readings older than a minute, when the range changes or on request.
 * Its answer fills the charts, table, note and CSV text together, and saving writes that kept text
 * without asking again.
 */
#include "gui/metrics_panel.hpp"

#include "gui/chart.hpp"
#include "gui/connection_list.hpp"
#include "gui/core.hpp"
#include "gui/file_check.hpp"
#include "gui/formats.hpp"
#include "gui/page_host.hpp"
#include "gui/requests.hpp"
#include "gui/theme.hpp"

#include <QAction>
#include <QComboBox>
#include <QDate>
#include <QDateTime>
#include <QGridLayout>
#include <QHash>
#include <QJsonArray>
#include <QLabel>
#include <QLocale>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace stallwick::gui {

namespace {

// Stands for a missing reading, so that each series stays as long as the list of times.
constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();

// `text` is translated when the box is filled; `data` goes into the request and is compared with
// the box later, so it must stay untranslated.
struct RangeChoice {
    const char* text;
    const char* data;
};

// Each `data` word also needs an entry in spanOf; without one, the charts of that range would span
// only an hour.
constexpr RangeChoice k_ranges[] = {
    { QT_TRANSLATE_NOOP("MetricsPanel", "The last hour"), "hour" },
    { QT_TRANSLATE_NOOP("MetricsPanel", "The last day"), "day" },
    { QT_TRANSLATE_NOOP("MetricsPanel", "The last week"), "week" },
    { QT_TRANSLATE_NOOP("MetricsPanel", "The last month"), "month" },
    { QT_TRANSLATE_NOOP("MetricsPanel", "The last year"), "year" },
};

// How many seconds a range's charts span; an unknown range spans an hour.
qint64 spanOf(const QString& range)
{
    // A month counts as 30 days (30 * 86400 = 2592000) and a year as 365.
    static const QHash<QString, qint64> spans = {
        { QStringLiteral("hour"), 3600 },
        { QStringLiteral("day"), 86400 },
        { QStringLiteral("week"), 604800 },
        { QStringLiteral("month"), 2592000 },
        { QStringLiteral("year"), 31536000 },
    };
    return spans.value(range, 3600);
}

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// The colours are looked up at each call and not kept, so a repaint after a theme change gets the
// new ones.
ChartColours themeColours(const QWidget&)
{
    const Theme* theme = Theme::instance();
    ChartColours colours;
    colours.base = theme->colour(QStringLiteral("base"));
    colours.text = theme->colour(QStringLiteral("text"));
    colours.dim = theme->colour(QStringLiteral("dim"));
    colours.border = theme->colour(QStringLiteral("border"));
    colours.focus = theme->colour(QStringLiteral("focus"));
    colours.dark = theme->isDark();
    return colours;
}

} // namespace

void useThemeForCharts()
{
    // The initialiser of a function's static runs once, so the source is set a single time however
    // many panels are made.
    static const bool done = [] {
        Chart::setColourSource(themeColours);
        return true;
    }();
    Q_UNUSED(done);
}

// `kind` is the "what" of the target; any kind other than "storage" and "node" gets all four
// charts. The number in a line multiplies its readings: a CPU share of 0.25 times 100 is drawn as
// 25 percent. The last member names the reading that gives the chart its top, or is null when
// there is none.
QList<MetricsPanel::ChartDef> MetricsPanel::chartsFor(const QString& kind)
{
    const ChartDef cpu { QT_TRANSLATE_NOOP("MetricsPanel", "CPU in use"), Chart::Percent,
        { { QT_TRANSLATE_NOOP("MetricsPanel", "CPU"), "cpu", 100 } }, nullptr };
    const ChartDef memory { QT_TRANSLATE_NOOP("MetricsPanel", "Memory in use"), Chart::Bytes,
        { { QT_TRANSLATE_NOOP("MetricsPanel", "Memory"), "mem_used", 1 } }, "mem_total" };
    const ChartDef network { QT_TRANSLATE_NOOP("MetricsPanel", "Network traffic"), Chart::Rate,
        { { QT_TRANSLATE_NOOP("MetricsPanel", "In"), "net_in", 1 },
            { QT_TRANSLATE_NOOP("MetricsPanel", "Out"), "net_out", 1 } },
        nullptr };
    if (kind == QLatin1String("storage")) {
        return { { QT_TRANSLATE_NOOP("MetricsPanel", "Space used"), Chart::Bytes,
            { { QT_TRANSLATE_NOOP("MetricsPanel", "Used"), "used", 1 } }, "total" } };
    }
    if (kind == QLatin1String("node"))
        return { cpu, memory, network };
    const ChartDef disk { QT_TRANSLATE_NOOP("MetricsPanel", "Disk activity"), Chart::Rate,
        { { QT_TRANSLATE_NOOP("MetricsPanel", "Read"), "disk_read", 1 },
            { QT_TRANSLATE_NOOP("MetricsPanel", "Write"), "disk_write", 1 } },
        nullptr };
    return { cpu, memory, network, disk };
}

// Builds the widgets but reads nothing; the first load comes from showEvent, so a panel whose tab
// is never opened costs no request.
MetricsPanel::MetricsPanel(PageHost& host, const ConnectionList& connections, Core* core, const QString& connection,
    const QJsonObject& target, QWidget* parent)
    : QWidget(parent)
    , m_host(host)
    , m_connections(connections)
    , m_core(core)
    , m_connection(connection)
    , m_target(target)
{
    useThemeForCharts();

    rangeBox = new QComboBox;
    rangeBox->setAccessibleName(tr("How far back to show"));
    for (const RangeChoice& range : k_ranges)
        rangeBox->addItem(tr(range.text), QString::fromLatin1(range.data));
    rangeBox->setCurrentIndex(0);

    readAgain = new QAction(iconFor(QStringLiteral("refresh")), tr("&Read Again"), this);
    readAgain->setToolTip(tr("Read the history again"));
    showTable = new QAction(iconFor(QStringLiteral("table")), tr("Show as &Table"), this);
    showTable->setToolTip(tr("Show the readings as a table of numbers instead of charts"));
    showTable->setCheckable(true);
    saveAction = new QAction(iconFor(QStringLiteral("save")), tr("&Save as CSV\u2026"), this);
    saveAction->setToolTip(tr("Save these readings to a file a spreadsheet can open"));
    // There is nothing to save until an answer with points has arrived.
    saveAction->setEnabled(false);

    auto* toolbar = new QToolBar;
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->setIconSize(QSize(16, 16));
    toolbar->addWidget(rangeBox);
    toolbar->addAction(readAgain);
    toolbar->addAction(showTable);
    toolbar->addAction(saveAction);

    note = makeTextLabel({}, 6);

    auto* chartArea = new QWidget;
    auto* grid = new QGridLayout(chartArea);
    grid->setContentsMargins(8, 4, 8, 8);
    grid->setSpacing(10);
    const QList<ChartDef> defs = chartsFor(m_target.value(QLatin1String("what")).toString());
    for (qsizetype i = 0; i < defs.size(); ++i) {
        auto* chart = new Chart(tr(defs[i].title), defs[i].unit);
        // With the chart as receiver, the connection ends when the chart is deleted. The empty
        // qOverload picks the update() without arguments.
        connect(Theme::instance(), &Theme::changed, chart, qOverload<>(&QWidget::update));
        charts.append(chart);
        // Two charts to a row: index 3 lands in row 1, column 1. A single chart takes both
        // columns.
        grid->addWidget(chart, int(i / 2), int(i % 2), 1, defs.size() == 1 ? 2 : 1);
    }
    auto* scroll = new QScrollArea;
    scroll->setWidget(chartArea);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);

    table = new QTableWidget;
    table->setAccessibleName(tr("Readings over time"));
    setUpTable(table);

    // The order matters: the table switch selects page 0 for the charts and page 1 for the table.
    stack = new QStackedWidget;
    stack->addWidget(scroll);
    stack->addWidget(table);
    stack->setCurrentIndex(0);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolbar);
    layout->addWidget(note);
    layout->addWidget(stack, 1);

    connect(readAgain, &QAction::triggered, this, &MetricsPanel::load);
    // Connected only after the box was filled, because adding its first item already changes the
    // index and would start a load.
    connect(rangeBox, &QComboBox::currentIndexChanged, this, &MetricsPanel::load);
    connect(showTable, &QAction::toggled, this, [this](bool checked) { stack->setCurrentIndex(checked ? 1 : 0); });
    connect(saveAction, &QAction::triggered, this, &MetricsPanel::saveCsv);
}

// Going back and forth between tabs does not ask again at once: after a load at second 1000,
// showing the panel at 1060 does nothing, and at 1061 it loads.
void MetricsPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (nowSeconds() - m_lastLoad > 60)
        load();
}

void MetricsPanel::load()
{
    // Noted before the connection is checked, so the minute in showEvent counts from the last
    // attempt, not from the last answer.
    m_lastLoad = nowSeconds();
    const Connection* record = m_connections.record(m_connection);
    if (!record || !record->isSignedIn()) {
        note->setText(tr("%1 is not connected, so its history cannot be read.").arg(m_connection));
        return;
    }
    // The callback keeps its own copy of the range. If the user switches from hour to day while
    // the hour is still being read, the hour's answer no longer fits the box and is dropped.
    const QString range = rangeBox->currentData().toString();
    m_core->ask(
        requests::history(m_connection, m_target, range), this,
        [this, range](const QJsonValue& ok, const QJsonObject& error) {
            if (rangeBox->currentData().toString() != range)
                return; // a newer request is on its way
            if (!error.isEmpty()) {
                note->setText(
                    tr("The history could not be read: %1").arg(error.value(QLatin1String("text")).toString()));
                return;
            }
            showReadings(ok.toObject());
        },
        Core::ContextGone::stops);
}

void MetricsPanel::showReadings(const QJsonObject& answer)
{
    QList<QJsonObject> points;
    for (const auto& point : answer.value(QLatin1String("points")).toArray())
        points.append(point.toObject());
    const bool local = answer.value(QLatin1String("source")).toString() == QLatin1String("local");

    QList<qint64> times;
    times.reserve(points.size());
    for (const QJsonObject& point : points)
        times.append(qint64(std::trunc(point.value(QLatin1String("time")).toDouble())));
    // The charts end now, or at the last point if the server's clock is ahead; this relies on the
    // points being in order of time. With now at 10000, a last point at 10030 and the range
    // "hour", they run from 6430 to 10030.
    const qint64 end = std::max(nowSeconds(), times.isEmpty() ? qint64(0) : times.last());
    const qint64 start = end - spanOf(answer.value(QLatin1String("range")).toString());

    QStringList headers { tr("Time") };
    QList<QStringList> rows;
    rows.reserve(points.size());
    const QLocale locale;
    // One row for each point in the same order, so a row number below is also the index into a
    // series.
    for (qint64 time : times)
        rows.append({ locale.toString(QDateTime::fromSecsSinceEpoch(time), QLocale::ShortFormat) });

    const QList<ChartDef> defs = chartsFor(m_target.value(QLatin1String("what")).toString());
    for (qsizetype i = 0; i < defs.size() && i < charts.size(); ++i) {
        const ChartDef& def = defs[i];
        Chart* chart = charts[i];
        QList<Series> series;
        // Becomes true once a line of this chart has at least one number among the points.
        bool any = false;
        for (const LineDef& line : def.lines) {
            Series s { tr(line.label), {} };
            s.values.reserve(points.size());
            for (const QJsonObject& point : points) {
                const QJsonValue value = point.value(QLatin1String(line.key));
                any = any || value.isDouble();
                s.values.append(value.isDouble() ? value.toDouble() * line.scale : k_nan);
            }
            series.append(std::move(s));
        }
        // The highest value of the maximum reading over all points: 8, a gap and 16 give 16. It
        // stays NaN when the chart has no such reading or no point holds a number. The isnan test
        // lets the first number in, since a comparison with NaN is false.
        double top = k_nan;
        if (def.maxKey) {
            for (const QJsonObject& point : points) {
                const QJsonValue value = point.value(QLatin1String(def.maxKey));
                if (value.isDouble() && (std::isnan(top) || value.toDouble() > top))
                    top = value.toDouble();
            }
        }
        chart->setData(times, series, start, end, top);
        // Readings kept by this program lack some kinds, so their charts are hidden and get no
        // table columns. A chart of server readings stays even when empty. The state is set on
        // every answer, which brings a hidden chart back when it has data again.
        const bool shown = !local || any;
        chart->setHidden(!shown);
        if (!shown)
            continue;
        for (const Series& s : series) {
            // A chart with one line uses its title as the header; with more, the line is added, as
            // in "Network traffic: In". Each header goes with one cell in every row, which keeps
            // the columns aligned.
            headers.append(series.size() == 1 ? tr(def.title) : tr("%1: %2").arg(tr(def.title), s.name));
            for (qsizetype row = 0; row < rows.size(); ++row)
                rows[row].append(Chart::formatValue(def.unit, s.values[row]));
        }
    }
    fillTable(table, headers, rows);

    // Kept as received, so the file holds the text of the answer and not the formatted table
    // cells.
    csv = answer.value(QLatin1String("csv")).toString();
    saveAction->setEnabled(!points.isEmpty());

    // Used only for readings kept by this program: a number here means that some exist and tells
    // from when.
    const QJsonValue since = answer.value(QLatin1String("since"));
    if (!local && !points.isEmpty())
        note->setText(tr("Kept by the server: %1 readings. A break in a line is a time the server has nothing for.")
                          .arg(points.size()));
    else if (!local)
        note->setText(tr("The server has no readings for this time."));
    else if (since.isDouble())
        note->setText(tr("This kind of server keeps no history of its own. These are the readings Stallwick wrote "
                         "down while it was open and connected, from %1 on. Network and disk readings are not kept.")
                          .arg(formatTime(since)));
    else
        note->setText(tr("This kind of server keeps no history of its own. Stallwick writes readings down while it "
                         "is open and connected; so far there are none of this one."));
}

void MetricsPanel::saveCsv()
{
    if (csv.isEmpty())
        return;
    const QString suggested = QStringLiteral("readings-%1.csv").arg(QDate::currentDate().toString(Qt::ISODate));
    const QString path = m_host.askSaveFile(suggested, tr("Spreadsheet, CSV (*.csv)"));
    // An empty path means that no file was chosen, so the save ends without a message.
    if (path.isEmpty())
        return;
    // Written whole beside the file and then put in its place: a save that fails leaves an
    // older file at the path as it was.
    FileReplacement out(path);
    if (out.open(QIODevice::WriteOnly))
        out.write(csv.toUtf8()); // a failed write is kept by `out` and told by `commit`
    // Called whether or not the file could be opened, so that one place decides if the save worked
    // and reports the problem.
    if (!out.commit()) {
        m_host.say(tr("Could not write %1: %2").arg(path, out.problem()));
        return;
    }
    m_host.say(tr("Readings saved to %1.").arg(path));
}

} // namespace stallwick::gui
