#pragma once

// One chart of readings over time, drawn with QPainter: title, legend, value
// grid, time axis, each series as a line broken where readings are missing
// (NaN), the latest value at the right end, and one picked reading (pointer or
// arrow keys) with its tooltip.

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

class QPalette;

namespace stallwick::gui {

// One line of a chart: one value per time of the chart, NaN where there is no reading.
struct Series {
    QString name;
    QList<double> values;
};

// The theme colours a chart draws with, and whether the theme is dark (which picks
// the series colours).
struct ChartColours {
    QColor base; // background, ring round picked dots
    QColor text; // title, legend, latest values
    QColor dim; // axis labels, the picked line, series without readings
    QColor border; // grid lines and time ticks
    QColor focus; // focus frame
    bool dark = false;
};

// Colours from a widget palette, for use before a theme is wired in.
ChartColours chartColoursFrom(const QPalette& palette);

class Chart : public QWidget {
    Q_OBJECT

public:
    enum Unit { Percent = 0, Bytes = 1, Rate = 2 };

    Chart(const QString& title, int unit, QWidget* parent = nullptr);

    // Replaces the data and repaints; clears the picked reading. `maximum` is a
    // suggestion for the top of the value axis, NaN for none.
    void setData(const QList<qint64>& times, const QList<Series>& series, qint64 start, qint64 end, double maximum);

    static QString formatValue(int unit, double value);
    static QString formatNumber(double value);

    // Where every chart takes its colours from; by default the chart's own palette.
    // The program sets the theme's colours here once, and repaints charts when the
    // theme changes.
    static void setColourSource(std::function<ChartColours(const QWidget&)> source);

    // Series k's colour: a fixed pair, chosen by the theme's darkness.
    static QColor seriesColour(int k, bool dark);

    // The month starts or whole steps that label the time axis between start and
    // end, about `wanted` of them.
    static QList<qint64> timeTicks(qint64 start, qint64 end, int wanted);

    const QString& title() const { return m_title; }
    int unit() const { return m_unit; }
    const QList<qint64>& times() const { return m_times; }
    const QList<Series>& series() const { return m_series; }
    int picked() const { return m_picked; }
    qint64 maxGap() const { return m_maxGap; }
    double maximum() const { return m_maximum; }
    qint64 start() const { return m_start; }
    qint64 end() const { return m_end; }

    // The area of the lines, and the x and y of a time and a value in it.
    QRectF plotRect() const;
    double xOf(qint64 time, const QRectF& plot) const;
    double yOf(double value, const QRectF& plot) const;

    // The tooltip text of the picked reading; empty when none is picked.
    QString updateTip() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    double legendWidth() const;
    bool legendWraps() const;
    QString legendText(const Series& series) const;
    void setPicked(int index, const QPoint& globalPosition);
    void drawLegend(QPainter& painter, const ChartColours& colours) const;
    void drawValueGrid(QPainter& painter, const QRectF& plot, const ChartColours& colours) const;
    void drawTimeAxis(QPainter& painter, const QRectF& plot, const ChartColours& colours) const;
    double drawSeries(QPainter& painter, const QRectF& plot, int k, bool dark) const;
    void drawEndLabels(QPainter& painter, const QRectF& plot, QList<double> ends, const ChartColours& colours) const;
    void drawPicked(QPainter& painter, const QRectF& plot, const ChartColours& colours) const;

    QString m_title;
    int m_unit;
    QList<qint64> m_times;
    QList<Series> m_series;
    int m_picked = -1;
    qint64 m_start = 0;
    qint64 m_end = 0;
    qint64 m_maxGap = 0;
    double m_maximum = 1.0;
};

} // namespace stallwick::gui
