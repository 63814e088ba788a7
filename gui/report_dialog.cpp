#include "gui/report_dialog.hpp"

#include "gui/alert_dialogs.hpp"
#include "gui/core.hpp"
#include "gui/formats.hpp"
#include "gui/requests.hpp"
#include "gui/window.hpp"

#include <QAbstractTextDocumentLayout>
#include <QColor>
#include <QComboBox>
#include <QDate>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPageLayout>
#include <QPageSize>
#include <QPalette>
#include <QPdfWriter>
#include <QPushButton>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextTable>
#include <QVBoxLayout>

namespace stallwick::gui {

namespace {

// The extension that says which form is written: the text after the last '.',
// in lower case; a path without a known one is saved as HTML with ".html" added.
QString reportFile(const QString& path, QString* ext)
{
    const QString tail = path.section(QLatin1Char('.'), -1).toLower();
    static const QStringList known { QStringLiteral("html"), QStringLiteral("htm"), QStringLiteral("pdf"),
        QStringLiteral("csv"), QStringLiteral("json") };
    if (known.contains(tail)) {
        *ext = tail;
        return path;
    }
    *ext = QStringLiteral("html");
    return path + QStringLiteral(".html");
}

// Whether every table of the laid-out document ends within `width`.
bool tablesFit(QTextDocument& document, qreal width)
{
    QAbstractTextDocumentLayout* layout = document.documentLayout();
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextTable* table = QTextCursor(block).currentTable();
        if (table && layout->frameBoundingRect(const_cast<QTextTable*>(table)).right() > width + 0.5)
            return false;
    }
    return true;
}

// Lays the report out for pages `width` wide: lines break only between words, and the
// font is made smaller, half a point at a time down to half its size, until every table
// fits, so no column runs past the margin. A table that holds a word wider than any
// column could be (a long name or text without spaces) fits at no size; then the
// report is laid out at its own size again, and such words alone are broken where
// their cell ends, so nothing runs past the margin and is cut off.
void fitTables(QTextDocument& document, qreal points, qreal width)
{
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(QTextOption::WordWrap);
    document.setDefaultTextOption(option);
    QFont font = document.defaultFont();
    for (int step = 0; points - step * 0.5 >= points / 2; ++step) {
        font.setPointSizeF(points - step * 0.5);
        document.setDefaultFont(font);
        if (tablesFit(document, width))
            return;
    }
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document.setDefaultTextOption(option);
    font.setPointSizeF(points);
    document.setDefaultFont(font);
}

} // namespace

ReportDialog::ReportDialog(Window* window, Core* core, const QString& connection)
    : QDialog(window)
    , m_window(window)
    , m_core(core)
    , m_connection(connection)
{
    setWindowTitle(tr("Report on %1").arg(connection));
    resize(900, 600);

    kindBox = new QComboBox;
    kindBox->setAccessibleName(tr("What to report on"));
    kindBox->addItem(tr("Everything"), QStringLiteral("all"));
    kindBox->addItem(tr("Inventory: hosts, guests and storage"), QStringLiteral("inventory"));
    kindBox->addItem(tr("Backups of each guest"), QStringLiteral("backups"));
    kindBox->addItem(tr("Snapshots"), QStringLiteral("snapshots"));
    kindBox->addItem(tr("Alerts"), QStringLiteral("alerts"));

    view = new QTextBrowser;
    view->setOpenLinks(false);
    view->setAccessibleName(tr("The report"));
    // A table wider than the view scrolls sideways; its words are never broken.
    view->setWordWrapMode(QTextOption::WordWrap);
    // The report's page has dark text of its own: it is shown on white paper in every theme.
    QPalette paper = view->palette();
    paper.setColor(QPalette::Base, Qt::white);
    paper.setColor(QPalette::Text, QColor(0x19, 0x19, 0x19));
    view->setPalette(paper);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    saveButton = buttons->addButton(tr("&Save As\u2026"), QDialogButtonBox::ActionRole);
    saveButton->setIcon(iconFor(QStringLiteral("save")));
    timetableButton = buttons->addButton(tr("&Timetable\u2026"), QDialogButtonBox::ActionRole);
    timetableButton->setToolTip(tr("Have a report written by itself every day or every week"));

    auto* top = new QHBoxLayout;
    auto* label = new QLabel(tr("&Report on:"));
    label->setBuddy(kindBox);
    top->addWidget(label);
    top->addWidget(kindBox, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(view, 1);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(kindBox, &QComboBox::currentIndexChanged, this, [this] { load(); });
    connect(saveButton, &QPushButton::clicked, this, [this] { saveAs(); });
    connect(timetableButton, &QPushButton::clicked, this, [this] {
        TimetableDialog timetable(m_window, m_core, m_connection);
        timetable.exec();
    });
    load();
}

void ReportDialog::load()
{
    const QString kind = kindBox->currentData().toString();
    saveButton->setEnabled(false);
    view->setPlainText(tr("Reading from the server\u2026"));
    m_core->ask(
        requests::report(m_connection, kind), this, [this, kind](const QJsonValue& ok, const QJsonObject& error) {
            if (kindBox->currentData().toString() != kind)
                return;
            if (!error.isEmpty()) {
                view->setPlainText(
                    tr("The report could not be made: %1").arg(error.value(QStringLiteral("text")).toString()));
                return;
            }
            const QJsonObject answer = ok.toObject();
            html = answer.value(QStringLiteral("html")).toString();
            csv = answer.value(QStringLiteral("csv")).toString();
            json = answer.value(QStringLiteral("json")).toString();
            view->setHtml(html);
            saveButton->setEnabled(true);
        });
}

void ReportDialog::saveAs()
{
    const QString name
        = QStringLiteral("stallwick-%1-%2.html").arg(m_connection, QDate::currentDate().toString(Qt::ISODate));
    const QString path = m_window->saveChooser
        ? m_window->saveChooser(name, tr("Web page (*.html);;PDF (*.pdf);;Spreadsheet, CSV (*.csv);;JSON (*.json)"))
        : QString();
    if (path.isEmpty())
        return;
    const QString problem = save(path);
    if (problem.isEmpty()) {
        QString ext;
        m_window->say(tr("Report saved to %1.").arg(reportFile(path, &ext)));
        return;
    }
    m_window->say(problem);
    view->setPlainText(problem);
}

QString ReportDialog::save(const QString& path)
{
    QString ext;
    const QString file = reportFile(path, &ext);
    if (ext == QLatin1String("pdf")) {
        {
            QPdfWriter writer(file);
            writer.setPageLayout(QPageLayout(
                QPageSize(QPageSize::A4), QPageLayout::Landscape, QMarginsF(12, 12, 12, 12), QPageLayout::Millimeter));
            writer.setTitle(windowTitle());
            // Laid out on the writer's own pages, so what fits here fits on paper.
            QTextDocument document;
            document.documentLayout()->setPaintDevice(&writer);
            document.setPageSize(QSizeF(writer.width(), writer.height()));
            document.setHtml(html);
            fitTables(document, 8, writer.width());
            document.print(&writer);
        }
        if (QFileInfo(file).size() < 1)
            return tr("Could not write %1.").arg(file);
        return {};
    }
    const QString& text = ext == QLatin1String("csv") ? csv : ext == QLatin1String("json") ? json : html;
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return tr("Could not write %1: %2").arg(file, out.errorString());
    const QByteArray bytes = text.toUtf8();
    if (out.write(bytes) != bytes.size())
        return tr("Could not write %1: %2").arg(file, out.errorString());
    if (!out.flush())
        return tr("Could not write %1: %2").arg(file, out.errorString());
    return {};
}

} // namespace stallwick::gui
