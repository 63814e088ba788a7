// The chart: its number texts, axis tops, gaps and time ticks, and what it
// draws, checked on the pixels of grab() with fixed colours.

#include "gui/chart.hpp"
#include "gui/tests/widgets_groups.hpp"

#include <QDateTime>
#include <QImage>
#include <QMouseEvent>
#include <QTest>

#include <cmath>
#include <limits>

using namespace stallwick::gui;

namespace {

// Stands for a missing reading in the values, and for "no limit given" as the last argument of
// setData.
constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
// The cast comes before the shift, so the shift is done in 64 bits.
constexpr qint64 k_gib = qint64(1) << 30;

// Ignores the widget, so the pixels do not depend on the desktop's theme. The dim colour has no
// green, which lets a test tell it from white and from the grey border even when it is blended.
ChartColours fixedColours(const QWidget&)
{
    ChartColours c;
    c.base = QColor(255, 255, 255);
    c.text = QColor(0, 0, 0);
    c.dim = QColor(128, 0, 128);
    c.border = QColor(200, 200, 200);
    c.focus = QColor(0, 0, 255);
    c.dark = false;
    return c;
}

// Times in seconds, one hour apart: hourly(3, 10) gives 10, 3610 and 7210, and a count of 0 gives
// an empty list.
QList<qint64> hourly(int count, qint64 from = 0)
{
    QList<qint64> times;
    for (int i = 0; i < count; ++i)
        times.append(from + qint64(i) * 3600);
    return times;
}

// Hands the move straight to the widget, so neither a visible window nor the real pointer is
// needed, and the position may lie outside the widget. No button is held.
void movePointer(QWidget& widget, QPoint at)
{
    QMouseEvent move(QEvent::MouseMove, at, widget.mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &move);
}

// Compares channel by channel, with the slack itself still allowed: 100 and 124 count as near, 100
// and 125 do not.
bool near(QColor a, QColor b, int slack = 24)
{
    return std::abs(a.red() - b.red()) <= slack && std::abs(a.green() - b.green()) <= slack
        && std::abs(a.blue() - b.blue()) <= slack;
}

// How many pixels of the area are within `slack` of the colour.
int countNear(const QImage& picture, QRect area, QColor colour, int slack)
{
    // The loop below reads each row as 32-bit pixels, so the picture must have that layout
    // whatever format it came in.
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    // Callers may pass an area that reaches past the picture. Without the cut the loop would read
    // beyond the last row or column.
    area = area.intersected(image.rect());
    int count = 0;
    // QRect's bottom() and right() name the last row and column inside the area, hence <= in both
    // loops.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = area.left(); x <= area.right(); ++x)
            count += near(QColor(row[x]), colour, slack) ? 1 : 0;
    }
    return count;
}

// Rounds down, because pixel 10 covers 10.0 up to 11.0. The point must lie inside the image, as
// nothing is checked here.
QColor pixelAt(const QImage& image, QPointF at)
{
    return image.pixelColor(int(std::floor(at.x())), int(std::floor(at.y())));
}

// Whether any pixel of a small square round `at` has the colour.
bool colourAround(const QImage& image, QPointF at, QColor colour, int reach = 1)
{
    // The square is 2 * reach + 1 pixels wide, so a reach of 0 looks at a single pixel. Pixels
    // outside the image are skipped, and the match uses the default slack of near().
    for (int dx = -reach; dx <= reach; ++dx) {
        for (int dy = -reach; dy <= reach; ++dy) {
            QPoint p(int(std::round(at.x())) + dx, int(std::round(at.y())) + dy);
            if (image.rect().contains(p) && near(image.pixelColor(p), colour))
                return true;
        }
    }
    return false;
}

} // namespace

// Each slot builds its own charts, so the slots do not depend on one another. What they share is
// the colour source, set once before the first of them runs.
class ChartTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before the other slots. The source is set for the class, not for one
    // chart, so every chart made later draws in these colours.
    void initTestCase() { Chart::setColourSource(fixedColours); }

    void formatsValuesByUnit()
    {
        struct Case {
            int unit;
            double value;
            const char* text;
        };
        // The rows fix these rules: a missing value is a dash without a unit, one decimal is kept
        // below 100 and dropped when it is zero, and none is shown for 250.4. Byte values move up
        // a unit at 1024, so 1023 stays in B, and PiB is the last unit, so larger numbers grow
        // there.
        const Case cases[] = {
            { Chart::Percent, k_nan, "\u2013" },
            { Chart::Bytes, k_nan, "\u2013" },
            { Chart::Percent, 12.5, "12.5 %" },
            { Chart::Percent, 5, "5 %" },
            { Chart::Percent, 0.5, "0.5 %" },
            { Chart::Percent, 12.34, "12.3 %" },
            { Chart::Percent, 250.4, "250 %" },
            { Chart::Bytes, 100, "100 B" },
            { Chart::Bytes, 1023, "1,023 B" },
            { Chart::Bytes, 1536, "1.5 KiB" },
            { Chart::Bytes, 1048576, "1 MiB" },
            { Chart::Bytes, 8.0 * k_gib, "8 GiB" },
            { Chart::Bytes, 2048.0 * 1024 * 1024 * 1024 * 1024 * 1024, "2,048 PiB" },
            { Chart::Rate, 2048, "2 KiB/s" },
            { Chart::Rate, 0, "0 B/s" },
        };
        for (const auto& c : cases)
            QCOMPARE(Chart::formatValue(c.unit, c.value), QString::fromUtf8(c.text));
        // The sign is kept, and 99.96 rounds up to a plain 100 without a trailing ".0".
        QCOMPARE(Chart::formatNumber(-3.5), QStringLiteral("-3.5"));
        QCOMPARE(Chart::formatNumber(99.96), QStringLiteral("100"));
    }

    void picksTheTopOfTheValueAxis()
    {
        struct Case {
            int unit;
            QList<double> values;
            double given;
            double top;
        };
        // A percent axis ends at 100 whatever the readings or the given limit. For bytes the given
        // limit is the top as long as the readings fit: 5 GiB under 8 GiB gives 8, but 9 GiB gives
        // 12, in quarters of 3 GiB. A limit of 0 counts as none, and without a positive reading
        // the top falls back to 1024. 700 goes to 768, so a top need not be a power of two.
        const Case cases[] = {
            { Chart::Percent, { 30, 40 }, 8.0 * k_gib, 100 },
            { Chart::Percent, { 130 }, k_nan, 100 },
            { Chart::Bytes, { 3000, 10 }, k_nan, 4096 },
            { Chart::Bytes, { 5.0 * k_gib }, 8.0 * k_gib, 8.0 * k_gib },
            { Chart::Bytes, { 5.0 * k_gib, 9.0 * k_gib }, 8.0 * k_gib, 12.0 * k_gib },
            { Chart::Bytes, { k_nan, k_nan }, k_nan, 1024 },
            { Chart::Bytes, { 0, -5 }, 0, 1024 },
            { Chart::Bytes, { 0, -5 }, 10, 10 },
            { Chart::Rate, { 1 }, k_nan, 1 },
            { Chart::Rate, { 1025 }, k_nan, 2048 },
            { Chart::Rate, { 700 }, k_nan, 768 },
        };
        for (const auto& c : cases) {
            Chart chart("t", c.unit);
            chart.setData(hourly(int(c.values.size())), { Series { "s", c.values } }, 0, 3600, c.given);
            QCOMPARE(chart.maximum(), c.top);
        }
        // Before the first setData the top is 1. Empty data then gives the byte fallback of 1024,
        // and an end before the start (50 before 100) becomes start + 1, so the time range never
        // has zero length here. With no series the description begins at its full stop.
        Chart empty("t", Chart::Bytes);
        QCOMPARE(empty.maximum(), 1.0);
        empty.setData({}, {}, 100, 50, k_nan);
        QCOMPARE(empty.maximum(), 1024.0);
        QCOMPARE(empty.end(), qint64(101));
        QCOMPARE(empty.accessibleDescription(), QStringLiteral(". Left and right arrows step through the readings."));
    }

    void gridLabelsOfAByteChartRunInWholeSteps()
    {
        // The largest value, 3000, gives a top of 4096, and its quarters are 1024 bytes each. The
        // labels are worked out here from maximum() and are not read from the picture.
        Chart chart("Memory", Chart::Bytes);
        chart.setData(hourly(2), { Series { "used", { 3000, 100 } } }, 0, 3600, k_nan);
        QStringList labels;
        for (int i = 0; i <= 4; ++i)
            labels.append(Chart::formatValue(Chart::Bytes, i * chart.maximum() / 4));
        QCOMPARE(labels, QStringList({ "0 B", "1 KiB", "2 KiB", "3 KiB", "4 KiB" }));
    }

    void joinsOnlyReadingsCloserThanTheGapLimit()
    {
        Chart chart("t", Chart::Percent);
        // steps 3600, 3600, 3600, 28800: the median 3600 times 5/2
        chart.setData({ 0, 3600, 7200, 36000, 39600 }, {}, 0, 39600, k_nan);
        QCOMPARE(chart.maxGap(), qint64(9000));
        // A single reading has no step to take a median of, so the limit is 0.
        chart.setData({ 5 }, {}, 0, 10, k_nan);
        QCOMPARE(chart.maxGap(), qint64(0));
        // A repeated time counts as a step of 0: the median of 0, 100 and 300 is 100, and 100 * 5
        // / 2 is 250.
        chart.setData({ 0, 100, 100, 400 }, {}, 0, 400, k_nan); // steps 0, 100, 300
        QCOMPARE(chart.maxGap(), qint64(250));
    }

    void placesTimeTicks()
    {
        // A year: month starts, every third one.
        const qint64 year_start = QDateTime(QDate(2026, 1, 15), QTime(10, 0), Qt::UTC).toSecsSinceEpoch();
        // The last argument is the number of ticks aimed at. The range is 365 days long.
        auto months = Chart::timeTicks(year_start, year_start + 31536000, 5);
        QList<qint64> expected;
        for (int m : { 2, 5, 8, 11 })
            expected.append(QDateTime(QDate(2026, m, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch());
        // 12 month starts up to 15 Jan 2027 (Feb to Jan): ceil(12 / 5) = 3
        QCOMPARE(months, expected);

        // A day in 5 ticks: steps of 6 hours, from the first whole one.
        auto day = Chart::timeTicks(year_start, year_start + 86400, 5);
        // The range runs from 10:00 to 10:00 the next day, so the whole steps in it are 12:00,
        // 18:00, 00:00 and 06:00: four ticks, not five.
        QCOMPARE(day.size(), 4);
        QCOMPARE(day.first(), QDateTime(QDate(2026, 1, 15), QTime(12, 0), Qt::UTC).toSecsSinceEpoch());
        QCOMPARE(day[1] - day[0], qint64(21600));
        // A start on a whole step is its own first tick, and the end is included.
        auto hour = Chart::timeTicks(3600, 7200, 2);
        // Two ticks over 3600 s give a step of 1800 s. Both ends fall on a step, so there is one
        // tick more than asked for.
        QCOMPARE(hour, QList<qint64>({ 3600, 5400, 7200 }));
        // A range of no length and a request for no ticks both give an empty list.
        QVERIFY(Chart::timeTicks(10, 10, 5).isEmpty());
        QVERIFY(Chart::timeTicks(0, 100, 0).isEmpty());
    }

    void drawsLonelyReadingsAsDotsAndBreaksLongGaps()
    {
        Chart chart("CPU", Chart::Percent);
        chart.resize(600, 260);
        // index 2 alone between missing readings; a long gap between 5 and 6
        QList<qint64> times = { 0, 3600, 7200, 10800, 14400, 18000, 50400, 54000 };
        QList<double> cpu = { 20, 20, 50, k_nan, 20, 20, 20, 20 };
        // With 1 and 3 both missing, reading 2 has no neighbour to be joined to and must show as a
        // dot.
        cpu[1] = k_nan;
        chart.setData(times, { Series { "cpu", cpu }, Series { "other", QList<double>(8, k_nan) } }, 0, 54000, k_nan);
        // Missing values do not change the limit, which comes from the times alone: six steps of
        // 3600 and one of 32400 have the median 3600.
        QCOMPARE(chart.maxGap(), qint64(9000));
        const QImage image = chart.grab().toImage();
        const QRectF plot = chart.plotRect();
        // The false goes with dark = false in fixedColours; both must agree for the pixels to
        // match.
        const QColor line = Chart::seriesColour(0, false);

        // The points checked below are midpoints: 16200 lies between 14400 and 18000, 34200
        // between 18000 and 50400, and (3600, 35) halfway on a straight line from (0, 20) to
        // (7200, 50), where a wrong join would pass.
        QPointF lonely(chart.xOf(7200, plot), chart.yOf(50, plot));
        QVERIFY(near(pixelAt(image, lonely), line, 8));
        // the dot is 6 px wide: 5 px away there is nothing of it
        QVERIFY(!colourAround(image, lonely + QPointF(6, 0), line, 0));
        // the joined part 14400..18000 has the line in its middle
        QVERIFY(colourAround(image, QPointF(chart.xOf(16200, plot), chart.yOf(20, plot)), line));
        // the gap 18000..50400 is not joined
        QVERIFY(!colourAround(image, QPointF(chart.xOf(34200, plot), chart.yOf(20, plot)), line, 2));
        // nor is anything drawn from the first reading towards the lonely one
        QVERIFY(!colourAround(image, QPointF(chart.xOf(3600, plot), chart.yOf(35, plot)), line, 2));
    }

    void fillsUnderASingleLineOnly()
    {
        Chart one("t", Chart::Percent);
        one.resize(500, 240);
        one.setData(hourly(4), { Series { "a", { 50, 50, 50, 50 } } }, 0, 3 * 3600, k_nan);
        const QRectF plot = one.plotRect();
        // Between two readings and under the line at 50. A value of 30 also stays clear of the
        // grid lines at 25 and 50, so a colour there can come from the fill.
        QPointF below(one.xOf(5400, plot), one.yOf(30, plot));
        QColor filled = pixelAt(one.grab().toImage(), below);
        QVERIFY(filled != QColor(255, 255, 255));
        // The fill must be a clear tint: neither the background nor close to the line's own
        // colour.
        QVERIFY(!near(filled, Chart::seriesColour(0, false), 40));

        Chart two("t", Chart::Percent);
        two.resize(500, 240);
        two.setData(
            hourly(4), { Series { "a", { 50, 50, 50, 50 } }, Series { "b", { 10, 10, 10, 10 } } }, 0, 3 * 3600, k_nan);
        // The same point now lies between the two lines, at 50 and 10, and must be exactly the
        // background: a second series turns the fill off for both.
        const QRectF plot2 = two.plotRect();
        QCOMPARE(
            pixelAt(two.grab().toImage(), QPointF(two.xOf(5400, plot2), two.yOf(30, plot2))), QColor(255, 255, 255));
    }

    void fillsOnlyBetweenTheLineAndTheBottomAtEitherPixelRatio()
    {
        // One reading an hour with noise, so the area's top is jagged; a gap
        // at 60..63 splits it in two.
        Chart chart("t", Chart::Percent);
        chart.resize(500, 240);
        // Even hours read 60 and odd hours 40, so 20 is under the whole line and 85 above it. The
        // range starts 20 hours before the first reading, which leaves an empty strip at the left.
        QList<double> values;
        for (int i = 0; i < 200; ++i)
            values.append(i >= 60 && i < 64 ? k_nan : 50 + (i % 2 == 0 ? 10 : -10));
        chart.setData(hourly(200), { Series { "a", values } }, -3600 * 20, 199 * 3600, k_nan);
        const QRectF plot = chart.plotRect();
        const QColor white(255, 255, 255);
        for (const qreal ratio : { 1.0, 2.0 }) {
            // Rendered into an image made here instead of grab(), so that the pixel ratio can be
            // chosen. At ratio 2 it has 1000 by 480 pixels for the same 500 by 240 widget.
            QImage image(chart.size() * ratio, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(ratio);
            chart.render(&image);
            // plotRect, xOf and yOf work in widget units, so the result is scaled by the ratio
            // before it is cut to a whole pixel.
            auto at = [&](qint64 time, double value) {
                return image.pixelColor(int(chart.xOf(time, plot) * ratio), int(chart.yOf(value, plot) * ratio));
            };
            // under the line, filled; above its highest readings, the background
            const QColor filled = at(30 * 3600, 20);
            QVERIFY(filled != white);
            QVERIFY(!near(filled, Chart::seriesColour(0, false), 40));
            // Close to the bottom and on the other side of the gap the tint is the same: the fill
            // is even and both parts have it.
            QCOMPARE(at(100 * 3600, 2), filled);
            QCOMPARE(at(30 * 3600, 85), white);
            // nothing before the first reading nor in the gap
            QCOMPARE(at(-10 * 3600, 20), white);
            QCOMPARE(at(62 * 3600, 20), white);
        }
    }

    void saysWhenNothingWasReported()
    {
        Chart chart("Disk", Chart::Bytes);
        chart.resize(500, 240);
        chart.setData(hourly(5),
            { Series { "read", QList<double>(5, k_nan) }, Series { "write", QList<double>(5, k_nan) } }, 0, 4 * 3600,
            k_nan);
        QCOMPARE(chart.accessibleDescription(),
            QStringLiteral(
                "read: not reported; write: not reported. Left and right arrows step through the readings."));
        const QImage image = chart.grab().toImage();
        for (int k = 0; k < 2; ++k) {
            // The area starts at the top of the plot, which leaves out the legend, and reaches
            // past the lower edge, which countNear cuts off.
            const QColor colour = Chart::seriesColour(k, false);
            // only the legend swatches carry the series colours
            QRect below(0, int(chart.plotRect().top()), image.width(), image.height());
            QCOMPARE(countNear(image, below, colour, 8), 0);
        }
        // the dim text in the middle of the plot
        bool dimText = false;
        // Scans the middle row until a pixel is close to the dim colour. The slack of 60 allows
        // for the soft edges of letters, while the grey of the grid, 200 in each channel, still
        // falls outside it.
        const QRectF plot = chart.plotRect();
        for (int x = int(plot.left()); x < int(plot.right()) && !dimText; ++x)
            dimText = near(image.pixelColor(x, int(plot.center().y())), QColor(128, 0, 128), 60);
        QVERIFY(dimText);
    }

    void picksReadingsWithArrowKeysAndTellsThem()
    {
        Chart chart("Memory", Chart::Bytes);
        chart.resize(500, 240);
        const qint64 t0 = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC).toSecsSinceEpoch();
        QList<qint64> times = hourly(4, t0);
        chart.setData(times,
            { Series { "used", { 1024, 2048, k_nan, 3072 } }, Series { "cache", QList<double>(4, k_nan) } }, t0,
            t0 + 3 * 3600, 8192);
        // The description tells the latest reading of each series, here 3072 bytes, and names a
        // series without any as not reported.
        QCOMPARE(chart.accessibleDescription(),
            QStringLiteral("used: 3 KiB; cache: not reported. Left and right arrows step through the readings."));
        QCOMPARE(chart.picked(), -1);
        // With nothing picked (-1), Left starts from the last reading. At either end further
        // presses stay where they are.
        QTest::keyClick(&chart, Qt::Key_Left);
        QCOMPARE(chart.picked(), 3);
        QTest::keyClick(&chart, Qt::Key_Home);
        QCOMPARE(chart.picked(), 0);
        QTest::keyClick(&chart, Qt::Key_Left);
        QCOMPARE(chart.picked(), 0);
        QTest::keyClick(&chart, Qt::Key_Right);
        QTest::keyClick(&chart, Qt::Key_Right);
        QCOMPARE(chart.picked(), 2);
        // A missing reading can be picked like any other. The tip says "no reading" for a series
        // that has values elsewhere and "not reported" for one that has none.
        QCOMPARE(chart.updateTip(), QStringLiteral("Mon 2 Mar, 11:00\nused  no reading\ncache  not reported"));
        QTest::keyClick(&chart, Qt::Key_End);
        QTest::keyClick(&chart, Qt::Key_Right);
        QCOMPARE(chart.picked(), 3);
        QCOMPARE(chart.updateTip(), QStringLiteral("Mon 2 Mar, 12:00\nused  3 KiB\ncache  not reported"));
        QTest::keyClick(&chart, Qt::Key_Escape);
        QCOMPARE(chart.picked(), -1);
        QCOMPARE(chart.updateTip(), QString());

        // Without readings there is no valid index, so the key must leave the pick at -1.
        Chart none("t", Chart::Percent);
        QTest::keyClick(&none, Qt::Key_Right);
        QCOMPARE(none.picked(), -1);
    }

    void drawsThePickedReading()
    {
        Chart chart("CPU", Chart::Percent);
        chart.resize(500, 240);
        chart.setData(hourly(5), { Series { "cpu", { 10, 12, 14, 11, 10 } } }, 0, 4 * 3600, k_nan);
        const QRectF plot = chart.plotRect();
        // high above the line and between grid lines: only the picked line goes there
        const QPointF above(chart.xOf(2 * 3600, plot), chart.yOf(62.5, plot));
        const QColor dim(128, 0, 128);
        // Checked before the pick as well, so that the colour found there later can come from
        // nothing but the picked line.
        QVERIFY(!colourAround(chart.grab().toImage(), above, dim, 1));

        // 1000 s past reading 2 is still nearer to it than to reading 3, 2600 s away. The
        // pointer's height does not have to match the line.
        movePointer(chart, QPoint(int(chart.xOf(2 * 3600 + 1000, plot)), 100));
        QCOMPARE(chart.picked(), 2);
        QImage image = chart.grab().toImage();
        bool lineThere = false;
        for (int dx = -1; dx <= 1; ++dx) {
            // A thin line is blended with the white behind it, so its exact colour is not known.
            // More red than green is enough: white and the grey grid have equal channels, the dim
            // colour does not.
            QColor c = image.pixelColor(int(std::round(above.x())) + dx, int(above.y()));
            lineThere = lineThere || (c.red() < 250 && c.red() > c.green());
        }
        QVERIFY(lineThere);
        // the picked dot: ringed in the base colour, filled with the series colour
        const QPointF dot(chart.xOf(2 * 3600, plot), chart.yOf(14, plot));
        QVERIFY(near(pixelAt(image, dot + QPointF(0.5, 0.5)), Chart::seriesColour(0, false), 30));

        // Leaving the widget clears the pick, as Escape does.
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(&chart, &leave);
        QCOMPARE(chart.picked(), -1);
    }

    void pointerPicksTheNearestReading()
    {
        Chart chart("t", Chart::Percent);
        chart.resize(500, 240);
        chart.setData({ 0, 1000, 3000, 10000 }, { Series { "a", { 1, 2, 3, 4 } } }, 0, 10000, k_nan);
        const QRectF plot = chart.plotRect();
        struct Case {
            qint64 at;
            int picked;
        };
        // The midpoints between readings are 500, 2000 and 6500. At 600 the reading at 1000 is
        // nearer (400 s against 600 s), and at 2100 the one at 3000 is (900 s against 1100 s). A
        // pixel covers at least 20 s here, so the cases stay 100 s away from the midpoints. A
        // position before the first reading picks the first.
        for (const auto& c : { Case { -5000, 0 }, Case { 600, 1 }, Case { 2100, 2 }, Case { 9000, 3 } }) {
            movePointer(chart, QPoint(int(std::round(chart.xOf(c.at, plot))), 5));
            QCOMPARE(chart.picked(), c.picked);
        }
    }

    void drawsAYearOfHourlyReadingsInTime()
    {
        // 8,760 readings with a gap; the benchmark times it, this only checks it draws.
        Chart chart("CPU", Chart::Percent);
        chart.resize(900, 300);
        QList<qint64> times = hourly(8760);
        QList<double> cpu;
        // The curve swings between 10 and 90 and starts at exactly 50 for i = 0, which is the
        // point looked for in the picture below.
        for (int i = 0; i < 8760; ++i)
            cpu.append(i >= 4000 && i < 4100 ? k_nan : 50 + 40 * std::sin(i / 24.0));
        chart.setData(times, { Series { "cpu", cpu } }, 0, 8759 * 3600, k_nan);
        QImage image = chart.grab().toImage();
        const QRectF plot = chart.plotRect();
        QVERIFY(colourAround(image, QPointF(chart.xOf(0, plot), chart.yOf(50, plot)), Chart::seriesColour(0, false)));
    }
};

// Makes no application object, and the charts are widgets, so the caller must have created a
// QApplication first. The result is not 0 when a test failed.
int runChartTests(int argc, char** argv)
{
    ChartTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "widgets_chart_test.moc"
