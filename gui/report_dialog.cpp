#include "gui/report_dialog.hpp"

#include "gui/alert_dialogs.hpp"
#include "gui/core.hpp"
#include "gui/file_check.hpp"
#include "gui/formats.hpp"
#include "gui/page_host.hpp"
#include "gui/requests.hpp"

#include <QAbstractTextDocumentLayout>
#include <QColor>
#include <QComboBox>
#include <QDate>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPalette>
#include <QPdfWriter>
#include <QPushButton>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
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

// Where a block of text has a line that begins on a later page than the line before it.
struct PageBreakInBlock {
    int position = 0; // in the document, where the line on the later page begins
    bool afterLineSeparator = false; // the line above ended with a forced break (<br>)
};

// Every place in the laid-out document where a block runs on over a page break.
QList<PageBreakInBlock> pageBreaksInBlocks(QTextDocument& document)
{
    QList<PageBreakInBlock> breaks;
    const qreal pageHeight = document.pageSize().height();
    QAbstractTextDocumentLayout* layout = document.documentLayout();
    // Qt lays a changed document out anew a part at a time, and a block it has not reached
    // yet has no lines to look at; asking for the page count lays out the whole of it.
    (void)document.pageCount();
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextLayout* lines = block.layout();
        if (!lines || lines->lineCount() < 2)
            continue;
        // The rectangle's top is where the block's lines are measured from, in a table cell too.
        const qreal top = layout->blockBoundingRect(block).top();
        int page = static_cast<int>((top + lines->lineAt(0).y()) / pageHeight);
        for (int n = 1; n < lines->lineCount(); ++n) {
            const int linePage = static_cast<int>((top + lines->lineAt(n).y()) / pageHeight);
            if (linePage == page)
                continue;
            page = linePage;
            const int start = lines->lineAt(n).textStart();
            breaks.append(
                { block.position() + start, start > 0 && block.text().at(start - 1) == QChar::LineSeparator });
        }
    }
    return breaks;
}

// QTextLayout::draw draws a block's lines from the last one that ends above its clip, so
// when a block (a long cell, a long paragraph) runs on over a page break, its last line on
// one page is drawn again above the next page: clipped away, but in the PDF's text twice
// and out of order. Each such block is split into one block per page, where the line on
// the later page begins, so every block lies on one page and no line is drawn twice. The
// pieces keep the page's lines where they were: no margin between them, no first-line
// indent on a later piece, and a forced line break at a split is dropped.
void splitBlocksAtPageBreaks(QTextDocument& document)
{
    // Splitting leaves the pages as they were, so one round normally ends it; a later one
    // mends what a changed column width may have moved.
    for (int round = 0; round < 4; ++round) {
        const QList<PageBreakInBlock> breaks = pageBreaksInBlocks(document);
        if (breaks.isEmpty())
            return;
        QTextCursor cursor(&document);
        cursor.beginEditBlock();
        // From the end, so the positions found still hold.
        for (auto it = breaks.crbegin(); it != breaks.crend(); ++it) {
            cursor.setPosition(it->position);
            if (it->afterLineSeparator) {
                cursor.setPosition(it->position - 1, QTextCursor::KeepAnchor);
                cursor.removeSelectedText();
            }
            QTextBlockFormat before = cursor.blockFormat();
            QTextBlockFormat after = before;
            before.setBottomMargin(0);
            after.setTopMargin(0);
            after.setTextIndent(0);
            cursor.setBlockFormat(before);
            cursor.insertBlock(after);
        }
        cursor.endEditBlock();
        // The layout Qt updates after edits inside a table can leave what follows the table
        // unlaid out; the whole document is laid out again.
        document.markContentsDirty(0, document.characterCount());
    }
}

// Prints the laid-out document on `writer`, page by page as QTextDocument::print does, but
// says whether it worked: false when the painter could not start on the writer, a page
// could not be begun or the end of the file could not be written.
bool printPages(QTextDocument& document, QPdfWriter& writer)
{
    QPainter painter;
    if (!painter.begin(&writer))
        return false;
    const QSizeF page = document.pageSize();
    QAbstractTextDocumentLayout::PaintContext context;
    // The report is printed on white paper, whatever the desktop's colours.
    context.palette.setColor(QPalette::Text, Qt::black);
    const int pages = document.pageCount();
    for (int index = 0; index < pages; ++index) {
        if (index > 0 && !writer.newPage()) {
            painter.end();
            return false;
        }
        const QRectF view(0, index * page.height(), page.width(), page.height());
        painter.save();
        painter.translate(0, -view.top());
        painter.setClipRect(view);
        context.clip = view;
        document.documentLayout()->draw(&painter, context);
        painter.restore();
    }
    return painter.end();
}

} // namespace

ReportDialog::ReportDialog(PageHost& host, Core* core, const QString& connection, QWidget* parent)
    : QDialog(parent)
    , m_host(host)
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
        TimetableDialog timetable(m_core, m_connection, parentWidget());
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
    const QString path
        = m_host.askSaveFile(name, tr("Web page (*.html);;PDF (*.pdf);;Spreadsheet, CSV (*.csv);;JSON (*.json)"));
    if (path.isEmpty())
        return;
    const QString problem = save(path);
    if (problem.isEmpty()) {
        QString ext;
        m_host.say(tr("Report saved to %1.").arg(reportFile(path, &ext)));
        return;
    }
    m_host.say(problem);
    view->setPlainText(problem);
}

QString ReportDialog::save(const QString& path)
{
    QString ext;
    const QString file = reportFile(path, &ext);
    // Every form is written whole beside the file and then put in its place, so a save that
    // fails leaves an older file at the path as it was.
    FileReplacement out(file);
    if (!out.open(QIODevice::WriteOnly))
        return tr("Could not write %1: %2").arg(file, out.problem());
    if (ext == QLatin1String("pdf")) {
        bool printed = false;
        {
            QPdfWriter writer(&out);
            writer.setPageLayout(QPageLayout(
                QPageSize(QPageSize::A4), QPageLayout::Landscape, QMarginsF(12, 12, 12, 12), QPageLayout::Millimeter));
            writer.setTitle(windowTitle());
            // Laid out on the writer's own pages, so what fits here fits on paper.
            QTextDocument document;
            document.setUndoRedoEnabled(false);
            document.documentLayout()->setPaintDevice(&writer);
            document.setPageSize(QSizeF(writer.width(), writer.height()));
            document.setHtml(html);
            fitTables(document, 8, writer.width());
            splitBlocksAtPageBreaks(document);
            printed = printPages(document, writer);
        }
        // A write that failed says why; a printer that would not start says nothing.
        if (!out.problem().isEmpty())
            return tr("Could not write %1: %2").arg(file, out.problem());
        if (!printed || out.written() < 1)
            return tr("Could not write %1.").arg(file);
    } else {
        const QString& text = ext == QLatin1String("csv") ? csv : ext == QLatin1String("json") ? json : html;
        // A failed write is kept by `out` and told by `commit`.
        out.write(text.toUtf8());
    }
    if (!out.commit())
        return tr("Could not write %1: %2").arg(file, out.problem());
    return {};
}

} // namespace stallwick::gui
