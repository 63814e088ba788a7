#pragma once

// MetricsPanel: the readings of one guest, host or storage over a chosen time
// range, as charts or as a table of numbers, read with "history" and saved as
// CSV. It reads when first shown, when shown again after more than a minute,
// on "Read Again" and when the range changes; it does not follow the inventory.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QWidget>

class QAction;
class QComboBox;
class QLabel;
class QStackedWidget;
class QTableWidget;

namespace stallwick::gui {

class Chart;
class Core;
class ConnectionList;
class PageHost;

// Charts take the theme's colours and repaint when the theme changes. Done once;
// every MetricsPanel calls it, so charts of any page are covered.
void useThemeForCharts();

class MetricsPanel : public QWidget {
    Q_OBJECT

public:
    // One line of a chart: its label (translated when shown), the point's member
    // it reads and the factor it is multiplied by.
    struct LineDef {
        const char* label;
        const char* key;
        double scale;
    };
    // One chart: its title (translated when shown), unit (Chart::Unit), lines and
    // the member whose largest value is offered as the chart's top (may be null).
    struct ChartDef {
        const char* title;
        int unit;
        QList<LineDef> lines;
        const char* maxKey;
    };

    // The charts of a target kind: "storage", "node", anything else a guest.
    static QList<ChartDef> chartsFor(const QString& kind);

    // `target` is the MetricTarget sent with every request ("what" is "node",
    // "guest" or "storage"); it is sent back unchanged.
    MetricsPanel(PageHost& host, const ConnectionList& connections, Core* core, const QString& connection,
        const QJsonObject& target, QWidget* parent);

    const QJsonObject& target() const { return m_target; }

    // Asks for the history of the chosen range (only while connected).
    void load();
    // Fills the charts, the table and the note from a "history" answer.
    void showReadings(const QJsonObject& answer);
    // Writes the last answer's CSV to a file the user chooses.
    void saveCsv();

    QComboBox* rangeBox = nullptr;
    QLabel* note = nullptr;
    QList<Chart*> charts;
    QTableWidget* table = nullptr;
    QStackedWidget* stack = nullptr;
    QAction* readAgain = nullptr;
    QAction* saveAction = nullptr;
    QAction* showTable = nullptr;
    QString csv;

protected:
    void showEvent(QShowEvent* event) override;

private:
    PageHost& m_host;
    const ConnectionList& m_connections;
    Core* m_core;
    QString m_connection;
    QJsonObject m_target;
    qint64 m_lastLoad = 0;
};

} // namespace stallwick::gui
