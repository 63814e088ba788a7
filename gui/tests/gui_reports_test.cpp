// Reports in the desktop program over the real bridge in practice mode: the
// report dialog shows a report of the demo lab and saves it in each form (the
// PDF read back with pdftotext), the window's Report action opens it, and the
// timetable dialog adds, removes and writes back reports on a timetable.

#include "gui/alert_dialogs.hpp"
#include "gui/report_dialog.hpp"
#include "gui/requests.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/theme.hpp"
#include "gui/window.hpp"
#include "testing/files.hpp"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPalette>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>

#include <memory>
#include <optional>
#include <sys/stat.h>

using namespace stallwick::gui;
using stallwick::gui::testing::GuiLab;
using stallwick::gui::testing::k_limit;
using stallwick::gui::testing::ModalWatch;

namespace {

// What pdftotext prints for these arguments; none when it did not end within the limit or
// ended with a failure.
std::optional<QString> pdfText(const QString& pdftotext, const QStringList& arguments)
{
    QProcess reader;
    reader.start(pdftotext, arguments);
    if (!reader.waitForFinished(k_limit) || reader.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(reader.readAllStandardOutput());
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The titles of a report's sections, from its JSON form.
QStringList sectionTitles(const QString& json)
{
    QStringList titles;
    const QJsonArray sections = QJsonDocument::fromJson(json.toUtf8()).object().value("sections").toArray();
    for (const QJsonValue& section : sections)
        titles << section.toObject().value("title").toString();
    return titles;
}

} // namespace

class ReportsTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void reportIsShownAndSavedInEachForm();
    void tablesFitThePageAndKeepTheirWords();
    void longTextIsBrokenInsideItsCell();
    void eachLineIsPrintedOnceAcrossPageBreaks();
    void problemsInsteadOfAReport();
    void eachFormReplacesTheFileWholeOrNotAtAll();
    void namesAsLongAsTheFolderTakesAreSaved();
    void reportReadsOnWhitePaperInDarkMode();
    void answerOfAKindNoLongerChosenIsDropped();
    void reportActionOpensTheDialogForTheSelection();
    void timetableAddsRemovesAndWritesBack();
    void timetableFolderMustBeGivenInFull();

private:
    std::unique_ptr<GuiLab> m_lab;
    Window* m_window = nullptr;
    QTemporaryDir m_files;
};

void ReportsTest::init()
{
    m_lab = std::make_unique<GuiLab>();
    QVERIFY(m_lab->makeWindow());
    m_window = m_lab->window();
    QVERIFY(m_lab->signIn("lab"));
}

void ReportsTest::cleanup()
{
    m_window = nullptr;
    m_lab.reset();
}

void ReportsTest::reportIsShownAndSavedInEachForm()
{
    ReportDialog dialog(*m_window, m_lab->core(), "lab", m_window);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Report on lab"));
    QVERIFY(!dialog.saveButton->isEnabled());
    QCOMPARE(dialog.view->toPlainText(), QStringLiteral("Reading from the server\u2026"));
    QTRY_VERIFY_WITH_TIMEOUT(dialog.saveButton->isEnabled(), k_limit);
    QCOMPARE(dialog.kindBox->currentData().toString(), QStringLiteral("all"));
    QVERIFY(!dialog.html.isEmpty() && !dialog.csv.isEmpty() && !dialog.json.isEmpty());
    const QString title = QJsonDocument::fromJson(dialog.json.toUtf8()).object().value("title").toString();
    QVERIFY(!title.isEmpty());
    QVERIFY(dialog.view->toPlainText().contains(title));
    QStringList names;
    for (const QJsonValue& guest : m_window->connectionList().record("lab")->guests)
        names << guest.toObject().value("name").toString();
    QVERIFY(names.size() > 1);
    for (const QString& name : names)
        QVERIFY2(dialog.view->toPlainText().contains(name), qPrintable(name));

    // Each form through Save As: the file written, and the status line naming it.
    struct Case {
        QString chosen;
        QString written;
        QString text;
    };
    const QString dir = m_files.path() + "/";
    const QList<Case> cases = { { dir + "r.html", dir + "r.html", dialog.html },
        { dir + "R.HTM", dir + "R.HTM", dialog.html }, { dir + "report.txt", dir + "report.txt.html", dialog.html },
        { dir + "plain", dir + "plain.html", dialog.html }, { dir + "r.csv", dir + "r.csv", dialog.csv },
        { dir + "r.json", dir + "r.json", dialog.json } };
    for (const Case& c : cases) {
        m_lab->savePath = c.chosen;
        dialog.saveButton->click();
        QCOMPARE(m_window->lastMessage(), QStringLiteral("Report saved to %1.").arg(c.written));
        QCOMPARE(contentOf(c.written), c.text.toUtf8());
    }
    QCOMPARE(QFile::exists(dir + "report.txt"), false);
    QCOMPARE(m_lab->saveNames.first(),
        QStringLiteral("stallwick-lab-%1.html").arg(QDate::currentDate().toString(Qt::ISODate)));
    // A file of the same name is replaced.
    QVERIFY(QFile(dir + "r.csv").open(QIODevice::WriteOnly | QIODevice::Append));
    m_lab->savePath = dir + "r.csv";
    dialog.saveButton->click();
    QCOMPARE(contentOf(dir + "r.csv"), dialog.csv.toUtf8());
    // Cancelled: nothing.
    m_lab->savePath.clear();
    const QString before = m_window->lastMessage();
    dialog.saveButton->click();
    QCOMPARE(m_window->lastMessage(), before);

    // The PDF holds the title and every guest's name.
    const QString pdftotext = QStandardPaths::findExecutable("pdftotext");
    if (pdftotext.isEmpty())
        QSKIP("pdftotext is missing (poppler-utils)");
    m_lab->savePath = dir + "r.pdf";
    dialog.saveButton->click();
    QCOMPARE(m_window->lastMessage(), QStringLiteral("Report saved to %1.").arg(dir + "r.pdf"));
    QVERIFY(contentOf(dir + "r.pdf").startsWith("%PDF"));
    const auto text = pdfText(pdftotext, { "-layout", dir + "r.pdf", "-" });
    QVERIFY(text);
    QVERIFY2(text->contains(title), qPrintable(text->left(400)));
    for (const QString& name : names)
        QVERIFY2(text->contains(name), qPrintable(name));
    QProcess info;
    info.start("pdfinfo", { dir + "r.pdf" });
    if (info.waitForFinished(k_limit) && info.exitCode() == 0) {
        const QString about = QString::fromUtf8(info.readAllStandardOutput());
        QVERIFY2(about.contains("Report on lab"), qPrintable(about));
        QVERIFY2(about.contains("landscape") || about.contains("842 x 595"), qPrintable(about));
    }
}

namespace {

// The words of every cell and header of the report's tables.
QStringList reportWords(const QString& json)
{
    QStringList words;
    const QJsonArray sections = QJsonDocument::fromJson(json.toUtf8()).object().value("sections").toArray();
    for (const QJsonValue& section : sections) {
        // A section with no rows has no table.
        if (section.toObject().value("rows").toArray().isEmpty())
            continue;
        QStringList texts;
        for (const QJsonValue& column : section.toObject().value("columns").toArray())
            texts << column.toString();
        for (const QJsonValue& row : section.toObject().value("rows").toArray()) {
            for (const QJsonValue& cell : row.toArray())
                texts << cell.toString();
        }
        for (const QString& text : texts)
            words << text.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
    }
    return words;
}

// Lines of table cells that start inside a word: a break with no space or hyphen before it.
QStringList brokenWords(QTextDocument* document)
{
    QStringList broken;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        if (!QTextCursor(block).currentTable() || !block.layout())
            continue;
        const QString text = block.text();
        for (int line = 1; line < block.layout()->lineCount(); ++line) {
            const int at = block.layout()->lineAt(line).textStart();
            if (at > 0 && at < text.size() && !text[at - 1].isSpace() && text[at - 1] != '-' && !text[at].isSpace())
                broken << text.left(at) + "|" + text.mid(at);
        }
    }
    return broken;
}

} // namespace

void ReportsTest::tablesFitThePageAndKeepTheirWords()
{
    ReportDialog dialog(*m_window, m_lab->core(), "lab", m_window);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTRY_VERIFY_WITH_TIMEOUT(dialog.saveButton->isEnabled(), k_limit);
    const QStringList words = reportWords(dialog.json);
    QVERIFY(words.contains("Online") && words.contains("alpha"));

    // On screen, in a view narrower than the widest table: no word is broken.
    dialog.resize(500, 600);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.view->viewport()->width() < 480, k_limit);
    dialog.view->document()->documentLayout()->documentSize();
    QCOMPARE(brokenWords(dialog.view->document()), QStringList());

    // On paper: every word of every table stands whole in the PDF, none broken over two
    // lines and none past the right margin.
    const QString pdftotext = QStandardPaths::findExecutable("pdftotext");
    if (pdftotext.isEmpty())
        QSKIP("pdftotext is missing (poppler-utils)");
    const QString pdf = m_files.path() + "/fit.pdf";
    QCOMPARE(dialog.save(pdf), QString());
    // Every word with its box on the page, in points.
    const auto read = pdfText(pdftotext, { "-bbox", pdf, "-" });
    QVERIFY(read);
    const QString& boxes = *read;
    const QRegularExpressionMatch page = QRegularExpression("<page width=\"([0-9.]+)\"").match(boxes);
    QVERIFY(page.hasMatch());
    // The right margin is 12 mm.
    const double edge = page.captured(1).toDouble() - 12 / 25.4 * 72;
    QSet<QString> printed;
    QStringList pastTheMargin;
    const QRegularExpression word("<word xMin=\"[0-9.]+\" yMin=\"[0-9.]+\" xMax=\"([0-9.]+)\"[^>]*>([^<]*)</word>");
    for (auto it = word.globalMatch(boxes); it.hasNext();) {
        const QRegularExpressionMatch found = it.next();
        const QString text = found.captured(2).replace("&amp;", "&").replace("&quot;", "\"").replace("&lt;", "<");
        printed.insert(text);
        if (found.captured(1).toDouble() > edge + 1)
            pastTheMargin << text;
    }
    QVERIFY2(pastTheMargin.isEmpty(), qPrintable(pastTheMargin.join(", ")));
    QStringList missing;
    for (const QString& each : words) {
        if (!printed.contains(each))
            missing << each;
    }
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(", ")));
}

void ReportsTest::longTextIsBrokenInsideItsCell()
{
    // 3,000 characters without a space or any other place to break a line.
    QString description;
    for (int n = 0; description.size() < 3000; ++n)
        description += QStringLiteral("x%1").arg(n);
    description.truncate(3000);
    const QJsonObject guest { { "node", "alpha" }, { "kind", "vm" }, { "id", "100" } };
    QJsonObject error;
    QVERIFY2(m_lab->ask(requests::apply("lab",
                            { { "change", "snapshot_create" }, { "guest", guest }, { "name", "long" },
                                { "description", description } }),
                 nullptr, &error),
        qPrintable(error.value("text").toString()));

    ReportDialog dialog(*m_window, m_lab->core(), "lab", m_window);
    dialog.kindBox->setCurrentIndex(dialog.kindBox->findData("snapshots"));
    QTRY_VERIFY_WITH_TIMEOUT(dialog.saveButton->isEnabled() && dialog.html.contains(description), k_limit);
    const QStringList words = reportWords(dialog.json);

    const QString pdftotext = QStandardPaths::findExecutable("pdftotext");
    if (pdftotext.isEmpty())
        QSKIP("pdftotext is missing (poppler-utils)");
    const QString pdf = m_files.path() + "/long.pdf";
    QCOMPARE(dialog.save(pdf), QString());
    const auto read = pdfText(pdftotext, { "-bbox", pdf, "-" });
    QVERIFY(read);
    const QString& boxes = *read;
    const QRegularExpressionMatch page = QRegularExpression("<page width=\"([0-9.]+)\"").match(boxes);
    QVERIFY(page.hasMatch());
    const double edge = page.captured(1).toDouble() - 12 / 25.4 * 72;
    // The pieces of the long text, in the order they are printed, and the other words.
    QString pieces;
    QSet<QString> printed;
    QStringList pastTheMargin;
    const QRegularExpression word("<word xMin=\"[0-9.]+\" yMin=\"[0-9.]+\" xMax=\"([0-9.]+)\"[^>]*>([^<]*)</word>");
    for (auto it = word.globalMatch(boxes); it.hasNext();) {
        const QRegularExpressionMatch found = it.next();
        const QString text = found.captured(2).replace("&amp;", "&").replace("&quot;", "\"").replace("&lt;", "<");
        if (found.captured(1).toDouble() > edge + 1)
            pastTheMargin << text.left(40);
        if (text.size() > 8 && description.contains(text))
            pieces += text;
        else
            printed.insert(text);
    }
    QVERIFY2(pastTheMargin.isEmpty(), qPrintable(pastTheMargin.join(", ")));
    QCOMPARE(pieces.size(), description.size());
    QCOMPARE(pieces, description);
    // The other cells keep their words whole.
    QStringList missing;
    for (const QString& each : words) {
        if (each != description && !printed.contains(each))
            missing << each;
    }
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(", ")));
}

// Text that runs over several pages, in a table cell or a paragraph, with forced line breaks
// or wrapped: every word is in the PDF's text once, in its order, none also drawn above the
// next page, and each lies whole inside its page's margins.
void ReportsTest::eachLineIsPrintedOnceAcrossPageBreaks()
{
    const QString pdftotext = QStandardPaths::findExecutable("pdftotext");
    if (pdftotext.isEmpty())
        QSKIP("pdftotext is missing (poppler-utils)");
    ReportDialog dialog(*m_window, m_lab->core(), "lab", m_window);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.saveButton->isEnabled(), k_limit);
    const auto readPdf
        = [&](const QStringList& arguments) { return pdfText(pdftotext, arguments).value_or(QString()); };
    struct Case {
        const char* name;
        int words;
        const char* between;
        bool inTable;
        bool afterWideTable = false;
    };
    // A table that fits at no font size comes first in a report with a name or text without
    // spaces; the text after it is then laid out anew, a part at a time.
    const Case cases[] = { { "cell, 150 lines", 150, "<br>", true }, { "cell, 400 lines", 400, "<br>", true },
        { "cell, wrapped", 4000, " ", true }, { "paragraph, 200 lines", 200, "<br>", false },
        { "paragraph, wrapped", 4000, " ", false },
        { "cell of 15,000 characters after a table too wide", 1700, " ", true, true } };
    for (const Case& c : cases) {
        const QString name = QString::fromLatin1(c.name);
        QStringList expected;
        for (int n = 0; n < c.words; ++n)
            expected << QStringLiteral("line%1").arg(n, 4, 10, QLatin1Char('0'));
        const QString body = expected.join(QString::fromLatin1(c.between));
        const QString wide = c.afterWideTable ? "<table border=\"1\"><tr><td>" + QString(400, QLatin1Char('w'))
                + "</td></tr></table>" + QStringLiteral("<p>filler</p>").repeated(200)
                                              : QString();
        dialog.html = "<h1>Long</h1>" + wide
            + (c.inTable ? "<table border=\"1\"><tr><th>Name</th><th>Note</th></tr><tr><td>web</td><td>" + body
                        + "</td></tr></table>"
                         : "<p>" + body + "</p>")
            + "<p>after</p>";
        const QString pdf = m_files.path() + QStringLiteral("/pages-%1.pdf").arg(&c - cases);
        QCOMPARE(dialog.save(pdf), QString());
        const QString text = readPdf({ pdf, "-" });
        QVERIFY2(text.count(QLatin1Char('\f')) >= 3, qPrintable(name + ": the text does not run over page breaks"));
        QStringList printed;
        const QRegularExpression line("line[0-9]{4}");
        for (auto it = line.globalMatch(text); it.hasNext();)
            printed << it.next().captured(0);
        QVERIFY2(printed == expected, qPrintable(name));
        QVERIFY2(text.count("after") == 1, qPrintable(name));

        // Inside the margins of 12 mm: nothing drawn out of sight at a page's top or bottom.
        const QString boxes = readPdf({ "-bbox", pdf, "-" });
        const QRegularExpressionMatch page
            = QRegularExpression("<page width=\"[0-9.]+\" height=\"([0-9.]+)\"").match(boxes);
        QVERIFY2(page.hasMatch(), qPrintable(name));
        const double margin = 12 / 25.4 * 72;
        const double bottom = page.captured(1).toDouble() - margin;
        QStringList outside;
        const QRegularExpression word(
            "<word xMin=\"[0-9.]+\" yMin=\"([0-9.]+)\" xMax=\"[0-9.]+\" yMax=\"([0-9.]+)\">([^<]*)</word>");
        for (auto it = word.globalMatch(boxes); it.hasNext();) {
            const QRegularExpressionMatch found = it.next();
            if (found.captured(1).toDouble() < margin - 1 || found.captured(2).toDouble() > bottom + 1)
                outside << found.captured(3);
        }
        QVERIFY2(outside.isEmpty(), qPrintable(name + ": " + outside.join(", ")));
    }
}

void ReportsTest::problemsInsteadOfAReport()
{
    // A connection that is not signed in.
    {
        ReportDialog dialog(*m_window, m_lab->core(), "spare", m_window);
        QTRY_VERIFY_WITH_TIMEOUT(dialog.view->toPlainText().startsWith("The report could not be made: "), k_limit);
        QCOMPARE(
            dialog.view->toPlainText(), QStringLiteral("The report could not be made: \"spare\" is not connected"));
        QVERIFY(!dialog.saveButton->isEnabled());
    }

    // Files that cannot be written: said in the status bar and in place of the report, which is kept.
    ReportDialog dialog(*m_window, m_lab->core(), "lab", m_window);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.saveButton->isEnabled(), k_limit);
    const QString missing = m_files.path() + "/no-such-folder/";
    m_lab->savePath = missing + "r.html";
    dialog.saveButton->click();
    QVERIFY2(m_window->lastMessage().startsWith(QStringLiteral("Could not write %1: ").arg(missing + "r.html")),
        qPrintable(m_window->lastMessage()));
    QCOMPARE(dialog.view->toPlainText(), m_window->lastMessage());
    QCOMPARE(dialog.save(missing + "r.pdf"),
        QStringLiteral("Could not write %1: No such file or directory").arg(missing + "r.pdf"));
    m_lab->savePath = m_files.path() + "/later.json";
    dialog.saveButton->click();
    QCOMPARE(contentOf(m_files.path() + "/later.json"), dialog.json.toUtf8());
}

namespace {

bool writeFileWithMode(const QString& path, const QByteArray& bytes, QFile::Permissions permissions)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size()
        && file.setPermissions(permissions);
}

mode_t modeOf(const QString& path)
{
    struct stat status { };
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Everything in a folder, hidden names too.
QStringList namesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

// Each form is written beside the file and put in its place only when the whole of it was
// written: a write that fails leaves the older file as it was and says why, and a file that
// is replaced keeps its mode, and a link its place.
void ReportsTest::eachFormReplacesTheFileWholeOrNotAtAll()
{
    ReportDialog dialog(*m_window, m_lab->core(), "lab", m_window);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.saveButton->isEnabled(), k_limit);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const QByteArray old = "old report\n";
    struct Case {
        QString ext;
        QByteArray text; // empty for the PDF
    };
    const QList<Case> cases = { { "html", dialog.html.toUtf8() }, { "csv", dialog.csv.toUtf8() },
        { "json", dialog.json.toUtf8() }, { "pdf", {} } };
    for (const Case& c : cases) {
        const QString dir = m_files.path() + "/replace-" + c.ext;
        QVERIFY(QDir().mkpath(dir + "/real"));
        const auto isTheReport = [&](const QByteArray& content) {
            return c.text.isEmpty() ? content.startsWith("%PDF") && content.contains("%%EOF") : content == c.text;
        };

        // A write cut short (the file size limit of the process): the older file is kept.
        const QString kept = dir + "/kept." + c.ext;
        QVERIFY(
            writeFileWithMode(kept, old, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        QString cut;
        {
            const stallwick::testing::FileSizeLimit limit(32);
            QVERIFY(limit.in_force());
            cut = dialog.save(kept);
        }
        QCOMPARE(cut, QStringLiteral("Could not write %1: File too large").arg(kept));
        QCOMPARE(contentOf(kept), old);

        // A folder where the file goes: said, and the folder is left alone.
        const QString folder = dir + "/folder." + c.ext;
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(dialog.save(folder), QStringLiteral("Could not write %1: Is a directory").arg(folder));
        QVERIFY(QFileInfo(folder).isDir());

        // A file only its owner may read stays so; a new file gets 0644 less the umask.
        const QString secret = dir + "/secret." + c.ext;
        QVERIFY(writeFileWithMode(secret, old, QFile::ReadOwner | QFile::WriteOwner));
        QCOMPARE(dialog.save(secret), QString());
        QVERIFY2(isTheReport(contentOf(secret)), qPrintable(c.ext));
        QCOMPARE(modeOf(secret), mode_t(0600));
        const QString fresh = dir + "/new." + c.ext;
        QCOMPARE(dialog.save(fresh), QString());
        QVERIFY2(isTheReport(contentOf(fresh)), qPrintable(c.ext));
        QCOMPARE(modeOf(fresh), mode_t(0644 & ~mask));

        // A link stays a link, and the file it leads to gets the report.
        const QString target = dir + "/real/target." + c.ext;
        QVERIFY(writeFileWithMode(target, old, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        const QString link = dir + "/link." + c.ext;
        QVERIFY(QFile::link("real/target." + c.ext, link));
        QCOMPARE(dialog.save(link), QString());
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(QFileInfo(link).symLinkTarget(), target);
        QVERIFY2(isTheReport(contentOf(target)), qPrintable(c.ext));
        QCOMPARE(modeOf(target), mode_t(0640));

        // Nothing is left beside the files.
        QCOMPARE(namesIn(dir),
            QStringList(
                { "folder." + c.ext, "kept." + c.ext, "link." + c.ext, "new." + c.ext, "real", "secret." + c.ext }));
        QCOMPARE(namesIn(dir + "/real"), QStringList { "target." + c.ext });
    }
}

// A name of up to the longest a folder takes (255 bytes here) is saved as any other: the
// temporary name beside it is cut short to fit, not inside a character of two bytes.
void ReportsTest::namesAsLongAsTheFolderTakesAreSaved()
{
    ReportDialog dialog(*m_window, m_lab->core(), "lab", m_window);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.saveButton->isEnabled(), k_limit);
    const QString dir = m_files.path() + "/long-names";
    QVERIFY(QDir().mkpath(dir));
    QStringList names;
    for (const int length : { 242, 250, 255 })
        names << QString(length - 5, QLatin1Char('r')) + ".json";
    names << "xy" + QString(124, QChar(0xe9)) + ".json"; // 255 bytes in UTF-8
    for (const QString& name : names) {
        const QString path = dir + "/" + name;
        for (int round = 0; round < 2; ++round)
            QCOMPARE(dialog.save(path), QString());
        QCOMPARE(contentOf(path), dialog.json.toUtf8());
    }
    names.sort();
    QCOMPARE(namesIn(dir), names);
}

void ReportsTest::reportReadsOnWhitePaperInDarkMode()
{
    Theme* theme = Theme::instance();
    theme->load();
    theme->select("default", 2);
    ReportDialog dialog(*m_window, m_lab->core(), "lab", m_window);
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(dialog.saveButton->isEnabled(), k_limit);
    // The report's own text is dark; its page stays white while the window is dark.
    QVERIFY(QApplication::palette().color(QPalette::Base).lightness() < 100);
    const QImage picture = dialog.view->viewport()->grab().toImage();
    QCOMPARE(picture.pixelColor(2, picture.height() - 3), QColor(Qt::white));
    theme->select("default", 1);
}

void ReportsTest::answerOfAKindNoLongerChosenIsDropped()
{
    ReportDialog dialog(*m_window, m_lab->core(), "lab", m_window);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.saveButton->isEnabled(), k_limit);
    QCOMPARE(dialog.kindBox->count(), 5);
    dialog.kindBox->setCurrentIndex(1); // inventory
    dialog.kindBox->setCurrentIndex(3); // snapshots
    QVERIFY(!dialog.saveButton->isEnabled());
    QVERIFY(m_lab->waitIdle());
    QVERIFY(dialog.saveButton->isEnabled());
    QJsonValue snapshots;
    QJsonValue inventory;
    QVERIFY(m_lab->ask(requests::report("lab", "snapshots"), &snapshots));
    QVERIFY(m_lab->ask(requests::report("lab", "inventory"), &inventory));
    const QStringList shown = sectionTitles(dialog.json);
    QCOMPARE(shown, sectionTitles(snapshots.toObject().value("json").toString()));
    QVERIFY(shown != sectionTitles(inventory.toObject().value("json").toString()));
}

void ReportsTest::reportActionOpensTheDialogForTheSelection()
{
    QAction* report = m_window->parts().reportAction;
    m_window->parts().tree->clearSelection();
    m_window->parts().tree->setCurrentIndex({});
    m_window->updateActions();
    QVERIFY(!report->isEnabled());
    QCOMPARE(report->statusTip(), QStringLiteral("Select a connection first."));
    QVERIFY(m_window->selectTreeItem("spare", {}));
    QVERIFY(!report->isEnabled());
    QCOMPARE(report->statusTip(), QStringLiteral("Connect first."));
    QCOMPARE(report->toolTip(),
        QStringLiteral("Write out what this connection holds: inventory, backups, snapshots, alerts\nConnect first."));
    QVERIFY(m_window->selectTreeItem("lab", {}));
    QVERIFY(report->isEnabled());

    ModalWatch<ReportDialog> shown([](ReportDialog* dialog) { dialog->reject(); });
    report->trigger();
    QCOMPARE(shown.title, QStringLiteral("Report on lab"));

    // The dialog's timetable button opens the timetable for the same connection.
    ReportDialog dialog(*m_window, m_lab->core(), "lab", m_window);
    QString addText;
    ModalWatch<TimetableDialog> timetable([&addText](TimetableDialog* shown) {
        addText = shown->addButton->text();
        shown->reject();
    });
    dialog.timetableButton->click();
    QCOMPARE(timetable.title, QStringLiteral("Reports on a Timetable"));
    QCOMPARE(addText, QStringLiteral("&Add for lab"));
    QCOMPARE(
        dialog.timetableButton->toolTip(), QStringLiteral("Have a report written by itself every day or every week"));
}

void ReportsTest::timetableAddsRemovesAndWritesBack()
{
    // Another connection's entry, as the core keeps it (with the time it was last written).
    const QJsonObject other { { "connection", "elsewhere" }, { "kind", "backups" }, { "format", "csv" },
        { "weekly", true }, { "weekday", 2 }, { "hour", 5 }, { "folder", m_files.path() }, { "email", true } };
    QVERIFY(m_lab->ask(requests::setTimedReports(QJsonArray { other })));
    QJsonValue kept;
    QVERIFY(m_lab->ask(requests::timedReports(), &kept));
    const QJsonObject otherKept = kept.toArray().first().toObject();
    QVERIFY(otherKept.contains("last"));

    auto dialog = std::make_unique<TimetableDialog>(m_lab->core(), "lab", m_window);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Reports on a Timetable"));
    QCOMPARE(dialog->addButton->text(), QStringLiteral("&Add for lab"));
    QVERIFY(!dialog->addButton->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(dialog->loaded, k_limit);
    QVERIFY(dialog->addButton->isEnabled());
    QVERIFY(!dialog->removeButton->isEnabled());
    QCOMPARE(dialog->list->rowCount(), 1);
    const QString wednesday = QLocale().dayName(3, QLocale::LongFormat);
    QCOMPARE(dialog->list->item(0, 3)->text(), QStringLiteral("every %1 at 05:00").arg(wednesday));
    QCOMPARE(dialog->list->item(0, 5)->text(), QStringLiteral("yes"));

    // Every day at 7 (as the form starts), then the last weekday at 23 as JSON.
    QCOMPARE(dialog->hour->value(), 7);
    QTest::keyClicks(dialog->folder, " " + m_files.path() + " ");
    dialog->addButton->click();
    QCOMPARE(dialog->status->text(),
        QStringLiteral("Added. It is first written at its next time, not now. Nothing is kept until you choose OK."));
    dialog->when->setCurrentIndex(dialog->when->count() - 1);
    dialog->hour->setValue(23);
    dialog->format->setCurrentIndex(dialog->format->findData("json"));
    dialog->kind->setCurrentIndex(dialog->kind->findData("alerts"));
    dialog->emailTick->setChecked(true);
    dialog->addButton->click();
    QCOMPARE(dialog->list->rowCount(), 3);
    QCOMPARE(dialog->list->item(1, 3)->text(), QStringLiteral("every day at 07:00"));
    QCOMPARE(dialog->list->item(1, 0)->text(), QStringLiteral("lab"));
    QCOMPARE(dialog->list->item(1, 1)->text(), QStringLiteral("all"));
    QCOMPARE(dialog->list->item(1, 2)->text(), QStringLiteral("html"));
    QCOMPARE(dialog->list->item(1, 4)->text(), m_files.path());
    QCOMPARE(dialog->list->item(1, 5)->text(), QStringLiteral("no"));
    QCOMPARE(dialog->list->item(2, 3)->text(),
        QStringLiteral("every %1 at 23:00").arg(QLocale().dayName(7, QLocale::LongFormat)));
    const QJsonObject daily = dialog->reports.at(1).toObject();
    QCOMPARE(daily.value("weekly"), QJsonValue(false));
    QCOMPARE(daily.value("weekday"), QJsonValue(0));
    QCOMPARE(daily.value("hour"), QJsonValue(7));
    QVERIFY(!daily.contains("last"));
    const QJsonObject sunday = dialog->reports.at(2).toObject();
    QCOMPARE(sunday.value("weekly"), QJsonValue(true));
    QCOMPARE(sunday.value("weekday"), QJsonValue(6));

    // One row at a time; Remove takes out the picked one.
    QCOMPARE(dialog->list->selectionMode(), QAbstractItemView::SingleSelection);
    dialog->list->setCurrentCell(1, 0);
    QVERIFY(dialog->removeButton->isEnabled());
    dialog->removeButton->click();
    QCOMPARE(dialog->status->text(), QStringLiteral("Taken off the list. Files already written stay where they are."));
    QCOMPARE(dialog->list->rowCount(), 2);
    QCOMPARE(dialog->list->item(1, 1)->text(), QStringLiteral("alerts"));
    QVERIFY(!dialog->removeButton->isEnabled());

    // OK writes the list: the other connection's entry unchanged, the new one for lab.
    QSignalSpy accepted(dialog.get(), &QDialog::accepted);
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), 1, k_limit);
    QJsonValue written;
    QVERIFY(m_lab->ask(requests::timedReports(), &written));
    QCOMPARE(written.toArray().size(), 2);
    QCOMPARE(written.toArray().at(0).toObject(), otherKept);
    const QJsonObject added = written.toArray().at(1).toObject();
    QCOMPARE(added.value("connection").toString(), QStringLiteral("lab"));
    QCOMPARE(added.value("kind").toString(), QStringLiteral("alerts"));
    QCOMPARE(added.value("format").toString(), QStringLiteral("json"));
    QCOMPARE(added.value("email"), QJsonValue(true));

    // Cancel drops changes; removing every entry leaves the headers only.
    dialog = std::make_unique<TimetableDialog>(m_lab->core(), "lab", m_window);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->loaded, k_limit);
    for (int i = 0; i < 2; ++i) {
        dialog->list->setCurrentCell(0, 0);
        dialog->removeButton->click();
    }
    QCOMPARE(dialog->list->rowCount(), 0);
    QCOMPARE(dialog->list->columnCount(), 6);
    QVERIFY(!dialog->removeButton->isEnabled());
    dialog->reject();
    QVERIFY(m_lab->ask(requests::timedReports(), &written));
    QCOMPARE(written.toArray().size(), 2);
}

void ReportsTest::timetableFolderMustBeGivenInFull()
{
    TimetableDialog dialog(m_lab->core(), "lab", m_window);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.loaded, k_limit);
    for (const QString& folder : { QStringLiteral("   "), QStringLiteral("reports/daily"), QString() }) {
        dialog.folder->setText(folder);
        dialog.addButton->click();
        QCOMPARE(dialog.status->text(), QStringLiteral("Give the folder in full, or pick it with Browse."));
        QVERIFY(dialog.reports.isEmpty());
    }
    // Browse fills the field; a cancelled choice leaves it.
    dialog.folderChooser = [this](const QString&) { return m_files.path(); };
    dialog.browseButton->click();
    QCOMPARE(dialog.folder->text(), m_files.path());
    dialog.folderChooser = [](const QString&) { return QString(); };
    dialog.browseButton->click();
    QCOMPARE(dialog.folder->text(), m_files.path());

    // More than the core keeps: refused with its text, the dialog stays with the list.
    for (int i = 0; i < 51; ++i)
        dialog.addButton->click();
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    QTRY_COMPARE_WITH_TIMEOUT(dialog.status->text(), QStringLiteral("at most 50 reports on a timetable"), k_limit);
    QCOMPARE(accepted.size(), 0);
    QCOMPARE(dialog.reports.size(), 51);
}

int runReportsTests(int argc, char** argv)
{
    return runAsQtTestMain<ReportsTest>(argc, argv, __FILE__);
}

#include "gui_reports_test.moc"
