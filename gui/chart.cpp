/*
 * Draws one or more series of timed readings as a line chart with legend, axes, end labels and a
 * marker that mouse or arrow keys move. setData stores the readings and derives what painting
 * relies on: the top of the value axis and the longest gap a line may bridge. paintEvent then
 * computes the plot rectangle and hands it to the draw methods in back-to-front order, while xOf
 * and yOf turn readings into pixels. Mouse and key handling use the same plotRect and xOf, so the
 * picked reading matches what is on screen. A missing reading is NaN throughout.
 */
#include "gui/chart.hpp"

#include <QDateTime>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPolygonF>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <limits>

namespace stallwick::gui {

namespace {

constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();

// Holds the one colour source that all charts share. Being a static inside a function, it is
// constructed on first use and does not depend on the initialisation order of other files.
std::function<ChartColours(const QWidget&)>& colourSource()
{
    static std::function<ChartColours(const QWidget&)> source;
    return source;
}

// Asked at each paint, so a changed source or palette shows at the next repaint. An empty source
// falls back to the widget's palette.
ChartColours coloursOf(const QWidget& widget)
{
    const auto& source = colourSource();
    return source ? source(widget) : chartColoursFrom(widget.palette());
}

bool hasReading(const Series& series)
{
    return std::any_of(series.values.begin(), series.values.end(), [](double v) { return !std::isnan(v); });
}

// Gives NaN outside the list, so a series with fewer values than there are times counts as missing
// at its end, and index -1 (no times at all) is harmless.
double valueAt(const Series& series, qsizetype i)
{
    return i >= 0 && i < series.values.size() ? series.values[i] : k_nan;
}

// The top of a value axis: the first step of a series in powers of 1024 at or above `top`.
double roundedTop(double top)
{
    // For example, 1500 is scaled to about 1.46 with scale 1024, the first step at or above it is
    // 2, and the axis ends at 2048, shown as 2 KiB. A top below 1 gives 1.
    static constexpr double k_steps[] = { 1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024 };
    double scale = 1;
    double u = top;
    // Leaves u below 1024, so the last step of the table catches whatever the smaller ones do not.
    while (u >= 1024) {
        scale *= 1024;
        u = top / scale;
    }
    for (double step : k_steps) {
        if (step >= u)
            return step * scale;
    }
    return 1024 * scale;
}

QFont boldFont(QFont font)
{
    font.setWeight(QFont::Bold);
    return font;
}

QPen hairline(const QColor& colour)
{
    // Width 0 makes a cosmetic pen in Qt: one device pixel wide whatever the painter's scale.
    QPen pen(colour, 0);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::BevelJoin);
    return pen;
}

void drawDot(QPainter& painter, const QPointF& at, const QColor& colour, double size)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(at, size / 2, size / 2);
}

// Chooses the label format by the visible span in seconds: up to 2 days, 8 days, 62 days, and
// beyond. The 62-day limit is the same one at which timeTicks changes to month starts, so change
// both together.
QString timeFormatFor(qint64 span)
{
    if (span <= 172800)
        return QStringLiteral("HH:mm");
    if (span <= 691200)
        return QStringLiteral("ddd HH:mm");
    if (span <= 5356800)
        return QStringLiteral("d MMM");
    return QStringLiteral("MMM yyyy");
}

// The first, lowest, highest and last point (in their order) of each pixel
// column a line passes; a line with at most one point per column is kept whole.
QPolygonF perPixelColumn(const QPolygonF& line)
{
    QPolygonF out;
    out.reserve(line.size());
    for (qsizetype i = 0; i < line.size();) {
        const double column = std::floor(line[i].x());
        qsizetype j = i;
        // y grows downwards, so the highest point on screen has the smallest y. Both indices start
        // at the column's first point, and ties keep the earlier one.
        qsizetype high = i; // smallest y
        qsizetype low = i;
        while (j + 1 < line.size() && std::floor(line[j + 1].x()) == column) {
            ++j;
            if (line[j].y() < line[high].y())
                high = j;
            if (line[j].y() > line[low].y())
                low = j;
        }
        out.append(line[i]);
        // Sorting the two indices keeps the points in time order. With y values 5, 9, 2, 7 in one
        // column all four stay; with 5, 6, 7 the extremes are the end points, so only 5 and 7 are
        // added.
        const qsizetype firstInner = std::min(high, low);
        const qsizetype secondInner = std::max(high, low);
        if (firstInner != i && firstInner != j)
            out.append(line[firstInner]);
        if (secondInner != i && secondInner != j && secondInner != firstInner)
            out.append(line[secondInner]);
        if (j != i)
            out.append(line[j]);
        i = j + 1;
    }
    return out;
}

// Whether a line's points lie less than 3 pixels apart on average.
bool isDense(const QPolygonF& line)
{
    // Compares the width covered with 3 pixels for each segment: 100 points over 200 pixels are
    // dense, since 200 is less than 297.
    return line.size() > 2 && (line.last().x() - line.first().x()) < 3.0 * double(line.size() - 1);
}

// The area under the runs of a single line, written pixel by pixel into an
// image that is drawn in one go. Qt's filler hands every batch of a hundred or
// so spans to its thread pool; the jagged top of a year of readings makes
// thousands of batches, and on a busy machine the hand-overs cost far more
// than the pixels. Coordinates are the widget's; the image has the device's
// pixel ratio. Like the polygon it replaces, it is not antialiased: a pixel is
// filled when its centre lies inside.
class AreaLayer {
public:
    // The origin lies 3 to 4 pixels left of and above the plot, and the extra 7 in each dimension
    // leaves at least 3 pixels beyond the right and bottom edges too.
    AreaLayer(const QRectF& plot, qreal ratio)
        : m_ratio(ratio)
        , m_left(std::floor(plot.left()) - 3)
        , m_top(std::floor(plot.top()) - 3)
        , m_image(int(std::ceil((plot.width() + 7) * ratio)), int(std::ceil((plot.height() + 7) * ratio)),
              QImage::Format_ARGB32_Premultiplied)
    {
        // With the ratio set on the image, drawOn can place it at widget coordinates and Qt maps
        // its pixels one to one onto the device's.
        m_image.setDevicePixelRatio(ratio);
        m_image.fill(Qt::transparent);
    }

    // Each pixel column whose centre lies between the run's ends, from the
    // run's highest point in that column (or where it crosses the column's
    // edges) down to `bottom`.
    void fillUnder(const QPolygonF& run, double bottom, const QColor& colour)
    {
        const QRgb pixel = premultiplied(colour);
        const double keep = 1 - colour.alphaF();
        // Column of the run's first point; entry 0 of tops belongs to it, hence the index c -
        // first below.
        const int first = int(std::floor(deviceX(run.first().x())));
        const QList<double> tops = columnTops(run, first);
        const int lowest = std::min(m_image.height(), int(std::ceil(deviceY(bottom) - 0.5)));
        // Column c has its centre at c + 0.5. A run starting at device x 10.7 therefore fills from
        // column 11, because the centre of column 10, at 10.5, lies before it. The end of the run
        // is treated the same way, and both limits are kept inside the image.
        const int from = std::max(0, int(std::ceil(deviceX(run.first().x()) - 0.5)));
        const int to = std::min(m_image.width() - 1, int(std::floor(deviceX(run.last().x()) - 0.5)));
        uchar* const bits = m_image.bits();
        const qsizetype stride = m_image.bytesPerLine();
        for (int c = from; c <= to; ++c) {
            const double top = tops.value(c - first, k_nan);
            if (std::isnan(top))
                continue;
            // Rows follow the same centre rule: a top of 4.6 starts at row 5. The lower limit is
            // exclusive, so the fill stops at the last row whose centre lies above the bottom.
            for (int r = std::max(0, int(std::ceil(top - 0.5))); r < lowest; ++r) {
                // The stride is in bytes, so the row offset is added to the byte pointer before
                // the cast. The cast holds only for a format with 32 bits per pixel, such as the
                // one chosen in the constructor.
                QRgb& target = reinterpret_cast<QRgb*>(bits + r * stride)[c];
                target = sourceOver(pixel, target, keep);
            }
        }
    }

    void drawOn(QPainter& painter) const { painter.drawImage(QPointF(m_left, m_top), m_image); }

private:
    double deviceX(double x) const { return (x - m_left) * m_ratio; }
    double deviceY(double y) const { return (y - m_top) * m_ratio; }

    // The smallest y of the line in each device pixel column from `first` on
    // (NaN where it does not pass).
    QList<double> columnTops(const QPolygonF& line, int first) const
    {
        // The table spans the columns from `first` to that of the line's last point, which relies
        // on x not decreasing along the line. The line must have at least one point.
        const int last = int(std::floor(deviceX(line.last().x())));
        QList<double> tops(std::max(0, last - first + 1), k_nan);
        auto note = [&](int column, double y) {
            const qsizetype at = column - first;
            // The negated comparison is also true when the stored value is NaN, so the first y
            // noted in a column is taken. Written as y < tops[at], it would leave each column at
            // NaN.
            if (at >= 0 && at < tops.size() && !(tops[at] <= y))
                tops[at] = y;
        };
        QPointF a(deviceX(line.first().x()), deviceY(line.first().y()));
        note(int(std::floor(a.x())), a.y());
        for (qsizetype i = 1; i < line.size(); ++i) {
            const QPointF b(deviceX(line[i].x()), deviceY(line[i].y()));
            note(int(std::floor(b.x())), b.y());
            const double dx = b.x() - a.x();
            // Visits each column boundary the segment crosses and notes the interpolated y for the
            // columns on both sides. From (2.5, 10) to (4.5, 20) the boundaries 3 and 4 give 12.5
            // and 17.5, so the tops of columns 2, 3 and 4 become 10, 12.5 and 17.5.
            for (int edge = int(std::floor(a.x())) + 1; edge <= int(std::floor(b.x())); ++edge) {
                const double y = dx > 0 ? a.y() + (b.y() - a.y()) * (edge - a.x()) / dx : b.y();
                note(edge - 1, y);
                note(edge, y);
            }
            a = b;
        }
        return tops;
    }

    // The image format stores each colour channel already multiplied by the opacity, so sourceOver
    // can add the source without scaling it again.
    static QRgb premultiplied(const QColor& colour)
    {
        const double a = colour.alphaF();
        return qRgba(int(std::lround(colour.red() * a)), int(std::lround(colour.green() * a)),
            int(std::lround(colour.blue() * a)), int(std::lround(255 * a)));
    }

    // `source` over `target`, both premultiplied; `keep` is 1 less the source's opacity.
    static QRgb sourceOver(QRgb source, QRgb target, double keep)
    {
        // On a pixel that is still transparent this yields the source unchanged. The limit of 255
        // keeps rounding from overflowing a channel into its neighbour.
        auto mix = [keep](int from, int under) { return std::min(255, from + int(under * keep)); };
        return qRgba(mix(qRed(source), qRed(target)), mix(qGreen(source), qGreen(target)),
            mix(qBlue(source), qBlue(target)), mix(qAlpha(source), qAlpha(target)));
    }

    qreal m_ratio;
    double m_left;
    double m_top;
    QImage m_image;
};

} // namespace

ChartColours chartColoursFrom(const QPalette& palette)
{
    ChartColours colours;
    colours.base = palette.color(QPalette::Base);
    colours.text = palette.color(QPalette::Text);
    colours.dim = palette.color(QPalette::PlaceholderText);
    colours.border = palette.color(QPalette::Mid);
    colours.focus = palette.color(QPalette::Highlight);
    // Judged from the background alone; this flag decides which pair of series colours
    // seriesColour returns.
    colours.dark = colours.base.lightness() < 128;
    return colours;
}

Chart::Chart(const QString& title, int unit, QWidget* parent)
    : QWidget(parent)
    , m_title(title)
    , m_unit(unit)
{
    // Without tracking, Qt would send mouse moves only while a button is held, and the marker
    // would not follow a hovering pointer.
    setAttribute(Qt::WA_MouseTracking);
    // Lets the chart take focus by Tab as well as by click, which the arrow keys in keyPressEvent
    // need.
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAccessibleName(title);
}

// Applies to all charts at once, but repaints none of them; each takes the new colours when it is
// next painted.
void Chart::setColourSource(std::function<ChartColours(const QWidget&)> source)
{
    colourSource() = std::move(source);
}

// There are two colours for each theme, used in turn, so a third series would look like the first.
QColor Chart::seriesColour(int k, bool dark)
{
    if (dark)
        return QColor::fromString(k % 2 == 0 ? "#338ced" : "#e76624");
    return QColor::fromString(k % 2 == 0 ? "#257de0" : "#f47230");
}

QSize Chart::sizeHint() const
{
    return { 420, 190 };
}

QSize Chart::minimumSizeHint() const
{
    return { 260, 150 };
}

void Chart::setData(const QList<qint64>& times, const QList<Series>& series, qint64 start, qint64 end, double maximum)
{
    m_times = times;
    m_series = series;
    m_start = start;
    // Keeps the span at one second or more, because xOf divides by it.
    m_end = std::max(end, start + 1);
    // The picked index refers to the previous list of times and may not exist in the new one.
    m_picked = -1;

    m_maxGap = 0;
    if (times.size() >= 2) {
        QList<qint64> steps;
        steps.reserve(times.size() - 1);
        for (qsizetype i = 1; i < times.size(); ++i)
            steps.append(times[i] - times[i - 1]);
        std::sort(steps.begin(), steps.end());
        // Two and a half times the median step, so a few long outages do not raise the limit.
        // Hourly readings give 9000 seconds: one missing hour (7200) is still bridged, two (10800)
        // break the line.
        m_maxGap = steps[steps.size() / 2] * 5 / 2;
    }

    if (m_unit == Percent) {
        m_maximum = 100;
    } else {
        double top = 0;
        for (const auto& s : series) {
            for (double v : s.values) {
                if (!std::isnan(v) && v > top)
                    top = v;
            }
        }
        // The caller's maximum counts only when it is a positive number that covers every reading;
        // otherwise the axis is rounded up from the highest reading. With nothing above zero it
        // ends at 1024, so yOf never divides by zero.
        if (!std::isnan(maximum) && maximum >= top && maximum > 0)
            m_maximum = maximum;
        else if (top > 0)
            m_maximum = roundedTop(top);
        else
            m_maximum = 1024;
    }

    // Screen readers get the newest reading of each series that is not missing, which may be older
    // than the end of the chart.
    QStringList latest;
    for (const auto& s : series) {
        QString value = tr("not reported");
        for (auto it = s.values.crbegin(); it != s.values.crend(); ++it) {
            if (!std::isnan(*it)) {
                value = formatValue(m_unit, *it);
                break;
            }
        }
        latest.append(tr("%1: %2").arg(s.name, value));
    }
    setAccessibleDescription(latest.join(tr("; ")) + tr(". Left and right arrows step through the readings."));
    update();
}

QString Chart::formatNumber(double value)
{
    // Keeps about three significant digits: 7.5 is formatted as 7.50, 12 as 12.0 and 250 as 250.
    int decimals = value < 10 ? 2 : value < 100 ? 1 : 0;
    QLocale locale;
    QString text = locale.toString(value, 'f', decimals);
    const QString point = locale.decimalPoint();
    // Without a decimal point the zeros belong to the number; stripping them would turn 100 into
    // 1. Past this check, 7.50 becomes 7.5 and 12.0 becomes 12.
    if (!text.contains(point))
        return text;
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(point))
        text.chop(point.size());
    return text;
}

QString Chart::formatValue(int unit, double value)
{
    if (std::isnan(value))
        return QStringLiteral("\u2013");
    if (unit == Percent)
        return tr("%1 %").arg(formatNumber(value));
    static const char* const k_words[] = { "B", "KiB", "MiB", "GiB", "TiB", "PiB" };
    int divisions = 0;
    // Divides by 1024 until the value fits its unit, so 1536 becomes 1.5 KiB. It stops after five
    // divisions because PiB is the last word in the table.
    while (value >= 1024 && divisions < 5) {
        value /= 1024;
        ++divisions;
    }
    QString bytes = QStringLiteral("%1 %2").arg(formatNumber(value), QLatin1String(k_words[divisions]));
    if (unit == Rate)
        return tr("%1/s").arg(bytes);
    return bytes;
}

QString Chart::legendText(const Series& series) const
{
    return hasReading(series) ? series.name : tr("%1: not reported").arg(series.name);
}

double Chart::legendWidth() const
{
    if (m_series.size() < 2)
        return 0;
    QFontMetricsF fm(font());
    double width = 0;
    // The 36 is the room drawLegend uses beside each text, 22 for the line sample and 14 as the
    // gap; the numbers have to change together.
    for (const auto& s : m_series)
        width += fm.horizontalAdvance(legendText(s)) + 36;
    return width;
}

bool Chart::legendWraps() const
{
    if (m_series.size() < 2)
        return false;
    // Measured in bold because paintEvent draws the title in bold. When title and legend do not
    // fit side by side, the legend gets a second row and plotRect moves the plot down to match.
    QFontMetricsF bold(boldFont(font()));
    return bold.horizontalAdvance(m_title) + 24 + legendWidth() > width();
}

QRectF Chart::plotRect() const
{
    QFontMetricsF fm(font());
    // The label at three quarters can be the wider one: with a maximum of 2048 it reads 1.5 KiB,
    // against 2 KiB at the top.
    double left = std::max(fm.horizontalAdvance(formatValue(m_unit, 0.75 * m_maximum)),
                      fm.horizontalAdvance(formatValue(m_unit, m_maximum)))
        + 12;
    double right = 14;
    if (!m_times.isEmpty()) {
        for (const auto& s : m_series) {
            // The right margin grows to hold the final value of each series, which drawEndLabels
            // writes there. A missing final value needs no room.
            if (s.values.isEmpty() || std::isnan(s.values.last()))
                continue;
            right = std::max(right, fm.horizontalAdvance(formatValue(m_unit, s.values.last())) + 14);
        }
    }
    double top = legendWraps() ? 2 * fm.height() + 18 : fm.height() + 14;
    return { left, top, width() - left - right, height() - top - fm.height() - 12 };
}

double Chart::xOf(qint64 time, const QRectF& plot) const
{
    return plot.x() + double(time - m_start) * plot.width() / double(m_end - m_start);
}

double Chart::yOf(double value, const QRectF& plot) const
{
    // Values above the maximum are held at the top edge, and zero or less at the bottom. NaN would
    // also land on the bottom edge, so callers have to sort out missing readings first.
    double f = value / m_maximum;
    if (f > 0 && f <= 1)
        return plot.bottom() - plot.height() * f;
    if (f > 1)
        return plot.top();
    return plot.bottom();
}

// Gives tick times within start and end that fall on round local times. `wanted` is a target and
// not a strict limit, as a span may hold one tick more than the number of whole steps in it.
QList<qint64> Chart::timeTicks(qint64 start, qint64 end, int wanted)
{
    QList<qint64> ticks;
    qint64 span = end - start;
    if (span <= 0 || wanted <= 0)
        return ticks;
    if (span > 5356800) {
        QDate first = QDateTime::fromSecsSinceEpoch(start).date();
        // Months differ in length, so they are stepped by calendar date. The first candidate is
        // the month after the one containing start.
        QDate month = QDate(first.year(), first.month(), 1).addMonths(1);
        QList<qint64> starts;
        for (;;) {
            qint64 at = QDateTime(month, QTime(0, 0)).toSecsSinceEpoch();
            if (at > end)
                break;
            starts.append(at);
            month = month.addMonths(1);
        }
        // Rounds up, so no more than `wanted` ticks remain: 12 month starts with 5 wanted give
        // every third one, 4 ticks.
        qsizetype every = std::max<qsizetype>(1, (starts.size() + wanted - 1) / wanted);
        for (qsizetype i = 0; i < starts.size(); i += every)
            ticks.append(starts[i]);
        return ticks;
    }
    static constexpr qint64 k_steps[]
        = { 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 604800, 1209600 };
    qint64 step = 2419200;
    // Takes the smallest step that fits. For a day (86400) and 5 wanted, 10800 would give 8 whole
    // steps, so 21600 with 4 is used: a tick every six hours.
    for (qint64 s : k_steps) {
        if (wanted >= span / s) {
            step = s;
            break;
        }
    }
    qint64 offset = QDateTime::fromSecsSinceEpoch(start).offsetFromUtc();
    // The offset aligns ticks to local time instead of UTC. With hourly steps and a local start of
    // 10:20, rest is 1199 and the first tick is start + 3600 - 1199 - 1, which is 2400 seconds
    // later, at 11:00. A start already on a step is itself the first tick.
    qint64 rest = ((step + start + offset - 1) % step + step) % step;
    for (qint64 t = start + step - rest - 1; t <= end; t += step)
        ticks.append(t);
    return ticks;
}

QString Chart::updateTip() const
{
    if (m_picked < 0 || m_picked >= m_times.size())
        return {};
    QStringList lines;
    lines.append(
        QLocale().toString(QDateTime::fromSecsSinceEpoch(m_times[m_picked]), QStringLiteral("ddd d MMM, HH:mm")));
    for (const auto& s : m_series) {
        double v = valueAt(s, m_picked);
        // Tells a series without a single reading ("not reported") from one that only lacks the
        // reading at this time ("no reading").
        QString text = !hasReading(s) ? tr("not reported") : std::isnan(v) ? tr("no reading") : formatValue(m_unit, v);
        lines.append(m_series.size() >= 2 ? tr("%1  %2").arg(s.name, text) : text);
    }
    return lines.join(QLatin1Char('\n'));
}

// Takes an index into m_times, or -1 to clear the marker. It repaints only when the index changes,
// but shows the tip each time so that it follows the pointer between readings.
void Chart::setPicked(int index, const QPoint& globalPosition)
{
    if (index != m_picked) {
        m_picked = index;
        update();
    }
    if (m_picked < 0)
        QToolTip::showText(QPoint(), QString());
    else
        QToolTip::showText(globalPosition, updateTip(), this, QRect());
}

void Chart::mouseMoveEvent(QMouseEvent* event)
{
    QRectF plot = plotRect();
    if (m_times.isEmpty() || plot.width() < 1)
        return;
    double px = event->position().x();
    int nearest = 0;
    double best = std::abs(xOf(m_times[0], plot) - px);
    for (qsizetype i = 1; i < m_times.size(); ++i) {
        double distance = std::abs(xOf(m_times[i], plot) - px);
        // On equal distance the earlier reading stays picked. The search covers all times, so a
        // pointer in the margins picks the reading nearest to it.
        if (distance < best) {
            best = distance;
            nearest = int(i);
        }
    }
    setPicked(nearest, event->globalPosition().toPoint() + QPoint(14, 14));
}

void Chart::keyPressEvent(QKeyEvent* event)
{
    if (m_times.isEmpty()) {
        QWidget::keyPressEvent(event);
        return;
    }
    int last = int(m_times.size() - 1);
    int index;
    switch (event->key()) {
    // Handled here even when nothing is picked, so a chart with readings does not pass Escape on
    // to its parent.
    case Qt::Key_Escape:
        setPicked(-1, QPoint());
        return;
    case Qt::Key_Home:
        index = 0;
        break;
    case Qt::Key_End:
        index = last;
        break;
    case Qt::Key_Left:
        // With nothing picked, both arrows start at the newest reading; after that they stop at
        // the ends and do not wrap.
        index = m_picked < 0 ? last : std::max(0, m_picked - 1);
        break;
    case Qt::Key_Right:
        index = m_picked < 0 ? last : std::min(last, m_picked + 1);
        break;
    default:
        // The base class ignores keys it does not use, which lets them reach the parent widget.
        QWidget::keyPressEvent(event);
        return;
    }
    QRectF plot = plotRect();
    QPoint at(int(xOf(m_times[index], plot)) + 14, int(plot.y()) + 14);
    setPicked(index, mapToGlobal(at));
}

void Chart::focusOutEvent(QFocusEvent* event)
{
    setPicked(-1, QPoint());
    QWidget::focusOutEvent(event);
}

void Chart::leaveEvent(QEvent* event)
{
    // Also clears a marker that was set with the keyboard.
    setPicked(-1, QPoint());
    QWidget::leaveEvent(event);
}

void Chart::drawLegend(QPainter& painter, const ChartColours& colours) const
{
    if (m_series.size() < 2)
        return;
    QFontMetricsF fm(font());
    double r = width() - 10;
    double dy = 0;
    if (legendWraps()) {
        dy = fm.height() + 4;
        // On its own row the legend starts near the left edge: the loop takes off legendWidth in
        // total and ends at 8, the title's left position.
        r = std::min(r, legendWidth() + 8);
    }
    // Runs from the last series to the first because r moves from right to left; on screen the
    // series then read in their own order.
    for (qsizetype k = m_series.size() - 1; k >= 0; --k) {
        const auto& s = m_series[k];
        QString text = legendText(s);
        r -= fm.horizontalAdvance(text);
        painter.setPen(hasReading(s) ? colours.text : colours.dim);
        painter.drawText(QPointF(r, fm.ascent() + dy + 6), text);
        r -= 22;
        QPen pen(seriesColour(int(k), colours.dark), 2);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::BevelJoin);
        painter.setPen(pen);
        double y = fm.height() * 0.5 + 6 + dy;
        painter.drawLine(QPointF(r, y), QPointF(r + 16, y));
        r -= 14;
    }
}

void Chart::drawValueGrid(QPainter& painter, const QRectF& plot, const ChartColours& colours) const
{
    QFontMetricsF fm(font());
    // With 4 parts a percent chart shows 0, 25, 50, 75 and 100; a low plot gets only 0, 50 and 100
    // so that labels do not crowd.
    int n = plot.height() >= 110 ? 4 : 2;
    for (int i = 0; i <= n; ++i) {
        double v = i * m_maximum / n;
        double y = std::round(yOf(v, plot));
        QColor line = colours.border;
        if (i != 0)
            line.setAlphaF(0.6f);
        painter.setPen(hairline(line));
        painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        painter.setPen(colours.dim);
        painter.drawText(QRectF(0, y - fm.height() / 2, plot.x() - 6, fm.height()), Qt::AlignRight | Qt::AlignVCenter,
            formatValue(m_unit, v));
    }
}

void Chart::drawTimeAxis(QPainter& painter, const QRectF& plot, const ChartColours& colours) const
{
    QFontMetricsF fm(font());
    QString format = timeFormatFor(m_end - m_start);
    int wanted = plot.width() >= 420 ? 5 : plot.width() >= 220 ? 3 : 2;
    QLocale locale;
    // Far enough left that the first label is always drawn.
    double last = -1e9;
    for (qint64 time : timeTicks(m_start, m_end, wanted)) {
        QString label = locale.toString(QDateTime::fromSecsSinceEpoch(time), format);
        double w = fm.horizontalAdvance(label);
        double x = xOf(time, plot);
        // Keeps the label inside the plot, so near the edges it is no longer centred on its tick.
        double lx = std::max(std::min(x - w / 2, plot.right() - w), plot.x());
        double tick = std::round(x);
        painter.setPen(hairline(colours.border));
        painter.drawLine(QPointF(tick, plot.bottom()), QPointF(tick, plot.bottom() + 3));
        // A label closer than 8 pixels to the previous one is left out; its tick mark stays.
        if (lx >= last + 8) {
            painter.setPen(colours.dim);
            painter.drawText(QPointF(lx, plot.bottom() + fm.ascent() + 6), label);
            last = lx + w;
        }
    }
}

// Draws series k; gives the y of its last entry (NaN when that entry is missing).
//
// A year of hourly readings puts several points on each pixel column, and Qt's
// stroker and filler slow down far more than linearly with the points of one
// shape. So each joined run is cut down to the first, lowest, highest and last
// point of every pixel column (nothing visible is lost); where its points lie
// closer than a few pixels it is stroked as separate short lines, whose square
// caps close the joins (at that size a round join cannot be told from them);
// and its area is filled from one top point per column without antialiasing
// (the line drawn over its top edge hides the difference).
double Chart::drawSeries(QPainter& painter, const QRectF& plot, int k, bool dark) const
{
    const Series& s = m_series[k];
    const QColor colour = seriesColour(k, dark);
    QList<QPolygonF> runs;
    QPolygonF run;
    auto pointAt = [&](qsizetype i) { return QPointF(xOf(m_times[i], plot), yOf(valueAt(s, i), plot)); };
    // A run of one point has no line to draw, so it becomes a dot at once; longer runs are
    // collected for the area and line passes.
    auto closeRun = [&] {
        if (run.size() == 1)
            drawDot(painter, run.first(), colour, 6);
        else if (run.size() > 1)
            runs.append(run);
        run.clear();
    };
    for (qsizetype i = 0; i < m_times.size(); ++i) {
        if (std::isnan(valueAt(s, i))) {
            closeRun();
            continue;
        }
        // A run that is not empty means the previous time was added to it, so i - 1 is valid here.
        // The comparison needs the times in ascending order.
        if (!run.isEmpty() && m_times[i] - m_times[i - 1] > m_maxGap)
            closeRun();
        run.append(pointAt(i));
    }
    closeRun();

    // Only a lone series gets an area, drawn before the lines so that they cover its jagged edge.
    if (m_series.size() == 1 && !runs.isEmpty()) {
        QColor fill = colour;
        fill.setAlphaF(0.1f);
        AreaLayer area(plot, painter.device() ? painter.device()->devicePixelRatio() : 1.0);
        for (const auto& r : runs)
            area.fillUnder(r, plot.bottom(), fill);
        area.drawOn(painter);
    }
    painter.setBrush(Qt::NoBrush);
    const QPen round(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    const QPen square(colour, 2, Qt::SolidLine, Qt::SquareCap, Qt::RoundJoin);
    for (const auto& r : runs) {
        const QPolygonF line = perPixelColumn(r);
        if (!isDense(line)) {
            painter.setPen(round);
            painter.drawPolyline(line);
            continue;
        }
        QList<QLineF> pieces;
        pieces.reserve(line.size() - 1);
        for (qsizetype i = 0; i + 1 < line.size(); ++i)
            pieces.append(QLineF(line[i], line[i + 1]));
        painter.setPen(square);
        painter.drawLines(pieces);
    }
    double last = valueAt(s, m_times.size() - 1);
    return std::isnan(last) ? k_nan : yOf(last, plot);
}

// Needs one entry in `ends` for each series, in the same order, as paintEvent collects them.
void Chart::drawEndLabels(QPainter& painter, const QRectF& plot, QList<double> ends, const ChartColours& colours) const
{
    QFontMetricsF fm(font());
    // Two labels that would overlap are moved apart around their middle. With a text height of 16,
    // ends at 50 and 54 become 44 and 60, and the one that was lower stays lower.
    if (ends.size() == 2 && !std::isnan(ends[0]) && !std::isnan(ends[1]) && std::abs(ends[0] - ends[1]) < fm.height()) {
        double middle = (ends[0] + ends[1]) / 2;
        int lower = ends[0] > ends[1] ? 0 : 1;
        ends[lower] = middle + fm.height() / 2;
        ends[1 - lower] = middle - fm.height() / 2;
    }
    const bool several = m_series.size() >= 2;
    for (qsizetype k = 0; k < m_series.size(); ++k) {
        double y = ends[k];
        if (std::isnan(y))
            continue;
        y = std::min(std::max(y, plot.y() + 2), plot.bottom() - 2);
        if (several)
            drawDot(painter, QPointF(plot.right() + 6, y), seriesColour(int(k), colours.dark), 5);
        painter.setPen(colours.text);
        double x = several ? plot.right() + 12 : plot.right() + 6;
        painter.drawText(
            QPointF(x, y + fm.ascent() / 2 - 1), formatValue(m_unit, valueAt(m_series[k], m_times.size() - 1)));
    }
}

void Chart::drawPicked(QPainter& painter, const QRectF& plot, const ChartColours& colours) const
{
    if (m_picked < 0 || m_picked >= m_times.size())
        return;
    double x = xOf(m_times[m_picked], plot);
    painter.setPen(hairline(colours.dim));
    painter.drawLine(QPointF(x, plot.y()), QPointF(x, plot.bottom()));
    // A ring in the background colour sets the dot off from the lines beneath it.
    QPen ring(colours.base, 2);
    ring.setCapStyle(Qt::FlatCap);
    ring.setJoinStyle(Qt::BevelJoin);
    for (qsizetype k = 0; k < m_series.size(); ++k) {
        double v = valueAt(m_series[k], m_picked);
        if (std::isnan(v))
            continue;
        painter.setPen(ring);
        painter.setBrush(seriesColour(int(k), colours.dark));
        painter.drawEllipse(QPointF(x, yOf(v, plot)), 5, 5);
    }
}

void Chart::paintEvent(QPaintEvent*)
{
    const ChartColours colours = coloursOf(*this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillRect(rect(), colours.base);
    const QRectF plot = plotRect();
    QFontMetricsF fm(font());
    auto reported = std::count_if(m_series.begin(), m_series.end(), hasReading);

    painter.setFont(boldFont(font()));
    painter.setPen(colours.text);
    painter.drawText(QPointF(8, fm.ascent() + 6), m_title);
    // Back to the normal font, because the drawing methods measure their texts with font().
    painter.setFont(font());

    drawLegend(painter, colours);
    // Too small for a useful plot: only the title and legend are shown.
    if (plot.width() < 40 || plot.height() < 30)
        return;

    // Grid and axis lines run straight along pixels and stay sharp without antialiasing; it is
    // turned on again for the slanted series lines.
    painter.setRenderHint(QPainter::Antialiasing, false);
    drawValueGrid(painter, plot, colours);
    drawTimeAxis(painter, plot, colours);
    painter.setRenderHint(QPainter::Antialiasing, true);

    if (reported == 0) {
        painter.setPen(colours.dim);
        painter.drawText(plot, Qt::AlignCenter,
            m_times.isEmpty() ? tr("No readings for this time.") : tr("Not reported by this server."));
    }

    // Each drawSeries call draws its line and returns where it ends. The end labels wait until all
    // are known, since two of them may have to make room for each other, and the marker goes over
    // everything.
    QList<double> ends;
    for (qsizetype k = 0; k < m_series.size(); ++k)
        ends.append(drawSeries(painter, plot, int(k), colours.dark));
    drawEndLabels(painter, plot, ends, colours);
    drawPicked(painter, plot, colours);

    if (hasFocus()) {
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(colours.focus, 1));
        painter.drawRect(QRect(0, 0, width() - 2, height() - 2));
    }
}

} // namespace stallwick::gui
