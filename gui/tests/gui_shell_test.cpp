// The desktop shell: Core's request channel over the real bridge (practice
// mode, demo connections), the start failure, themes, display formats, the words
// of the records and the shared table helpers.

#include "gui/core.hpp"
#include "gui/file_check.hpp"
#include "gui/formats.hpp"
#include "gui/requests.hpp"
#include "gui/start_failure.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/theme.hpp"
#include "gui/words.hpp"
#include "testing/program_environment.hpp"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>

using namespace stallwick::gui;
using stallwick::gui::testing::GuiLab;

namespace {

// The QVERIFY here returns from this helper only: a failed open marks the running test as failed,
// but the caller goes on to its next statement. WriteOnly empties an existing file, so a test can
// write one path several times, and the QFile closes on return, so the bytes are on disk before
// the caller reads them.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray themeText(const QJsonObject& document)
{
    return QJsonDocument(document).toJson();
}

// The least a theme may hold: the three keys without which validation fails. Tests insert one more
// or one changed key into the copy they get, so that a refusal can have only that key as its
// cause.
QJsonObject minimalTheme(const QString& id)
{
    return { { QStringLiteral("schema"), 1 }, { QStringLiteral("id"), id },
        { QStringLiteral("name"), QStringLiteral("Mine") } };
}

// A child run names this group of the test program first, then what it does.
const QString k_shellGroup = QStringLiteral("gui_shell_test");

// What a child run of this program (this group's "--start-core" and "--check-settings") did: its
// exit, its standard error, and the title and text of the message window it showed, which
// it closes itself and writes to its standard output as "title|text".
struct ChildRun {
    // The starting values read as a failed run: not ended, crashed, status -1. A child that never
    // started therefore cannot pass for a good one.
    bool ended = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int code = -1;
    QByteArray error;
    QByteArray box;
};

// This test's environment for a child run, without the programs' own STALLWICK_ variables: the
// shell's folders are not the child's.
QProcessEnvironment childEnvironment()
{
    // keys() hands back a list of its own, so removing entries from the environment inside the
    // loop does not disturb the iteration.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : environment.keys()) {
        if (stallwick::testing::is_own_variable(name.toStdString()))
            environment.remove(name);
    }
    return environment;
}

// Runs the child to its end and blocks meanwhile, for at most a minute. A child that hangs, or
// could not be started, comes back with ended false, which each caller checks first because the
// other fields mean little then.
ChildRun runChild(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
{
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(program, arguments);
    ChildRun run;
    run.ended = child.waitForFinished(60000);
    if (!run.ended) {
        // The second wait lets the killed process go before the QProcess is destroyed, and makes
        // its exit status and remaining output available below.
        child.kill();
        child.waitForFinished(10000);
    }
    run.status = child.exitStatus();
    run.code = child.exitCode();
    run.error = child.readAllStandardError();
    // Trimming takes off the line feed the child prints last, so callers can compare this for
    // equality. Standard error stays as it came and is searched, since other messages may stand in
    // it too.
    run.box = child.readAllStandardOutput().trimmed();
    return run;
}

// In a child run: answers the message window the start shows, and writes what it showed
// at once (a refused core start ends the process from inside Core's constructor).
class BoxReport {
public:
    // Must be created after the QApplication and before the call that may show a window: that call
    // does not return until the window is closed, so nothing after it could answer. The report is
    // flushed before accept() lets the waiting code go on, since the process may end right then.
    BoxReport()
        : m_watch([](QMessageBox* box) {
            std::printf("%s|%s\n", qPrintable(box->windowTitle()), qPrintable(box->text()));
            std::fflush(stdout);
            box->accept();
        })
    {
    }

private:
    stallwick::gui::testing::ModalWatch<QMessageBox> m_watch;
};

} // namespace

// Qt Test runs the private slots as tests, with init() before and cleanup() after each of them and
// each data row. A slot ending in _data is no test itself but supplies the rows of the test it is
// named after. The Core is new for each test, but Theme::instance(), the QSettings and the
// application's palette and font are shared by the whole run, so a test that depends on them sets
// them itself.
class ShellTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void requestIdsCountFromOne();
    void answersInAnyOrderReachTheirOwnReply();
    void repliesOnlyWhileTheContextLives();
    void eventsBecomeSignals();
    void theBridgeCallbackParsesAndQueues();
    void startFailureStopsWithItsText();
    void aRefusedStartShowsItsReasonAndEndsWithStatus1();

    void themeValidationTexts_data();
    void themeValidationTexts();
    void builtInThemesAreAllThereAndComplete();
    void userThemesAreListedImportedAndRemoved();
    void aMissingSavedThemeFallsBackToDefault();
    void themeFilesThatAreNotRegularFilesAreSkippedWithoutBlocking();
    void aSettingsFileThatIsNotARegularFileStopsTheStartWithItsText();
    void aSavePastTheFileSizeLimitIsToldAndKeepsTheOldFile();
    void lightAndDarkModes();
    void applyingFillsPaletteSheetAndFontOnce();

    void displayFormats();
    void recordWordsAreReadOnce();
    void actionReasonsAndTips();
    void tablesRefillKeepTheCurrentRowAndCopy();

private:
    // No saved connections: the Core's own requests are the only ones.
    std::unique_ptr<GuiLab> m_lab;
    // Borrowed from m_lab and valid only between init() and cleanup(); nothing here deletes it.
    Core* m_core = nullptr;
};

// A new lab gives a Core whose request ids start again at 1, which the tests with made-up answers
// count on. The themes folder lies outside the lab and outlives it, so theme files left by an
// earlier test are removed here; otherwise they would change the number of themes that later tests
// expect.
void ShellTest::init()
{
    m_lab = std::make_unique<GuiLab>(QList<stallwick::gui::testing::LabConnection> {});
    m_core = m_lab->core();
    QDir(Theme::userFolder()).removeRecursively();
}

// Runs after a failed test as well. The borrowed pointer is cleared before the lab that provides
// it goes.
void ShellTest::cleanup()
{
    m_core = nullptr;
    m_lab.reset();
}

void ShellTest::requestIdsCountFromOne()
{
    // An unknown op is answered with its id, so the error text shows which id went out.
    QList<QJsonObject> errors;
    // The spy is set up before the first request, so that it would also catch an idle signal sent
    // too early, between the two answers.
    QSignalSpy idle(m_core, &Core::idle);
    for (int i = 0; i < 2; ++i)
        m_core->ask(requests::withOp("no_such_op"), this,
            [&](const QJsonValue&, const QJsonObject& error) { errors.append(error); });
    // Both are still pending here because answers are delivered by the event loop, which does not
    // run until the QTRY line below.
    QCOMPARE(m_core->pendingCount(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 2, 30000);
    QVERIFY(!errors[0].value("kind").toString().isEmpty());
    QCOMPARE(idle.count(), 1); // only when nothing is pending any more
    QCOMPARE(m_core->pendingCount(), 0);

    // The ids themselves: a fresh Core's third request has id 3, so an answer made
    // up for id 3 reaches that request's reply. It is queued before the requests go
    // out, so the bridge's own answer always comes later and is dropped.
    Core fresh(m_lab->folder("config"), m_lab->folder("data"), true);
    // The answer waits in the queue of fresh while the three requests are sent. The event loop
    // first runs inside the QTRY below, when ids 1, 2 and 3 are all waiting, so the made-up text
    // reaches the third reply. Were the ids to start at 0, the third request would have id 2 and
    // never hear it.
    Core::onNativeReply(&fresh, R"({"id":3,"ok":"made up"})");
    QObject context;
    fresh.ask(requests::connections(), &context, [](const QJsonValue&, const QJsonObject&) {});
    fresh.ask(requests::connections(), &context, [](const QJsonValue&, const QJsonObject&) {});
    QJsonValue third;
    fresh.ask(requests::connections(), &context, [&](const QJsonValue& ok, const QJsonObject&) { third = ok; });
    QTRY_COMPARE_WITH_TIMEOUT(third.toString(), QStringLiteral("made up"), 30000);
    // Waits until the bridge has answered the first two requests as well, so that fresh is not
    // destroyed with requests under way.
    QTRY_COMPARE_WITH_TIMEOUT(fresh.pendingCount(), 0, 30000);
}

void ShellTest::answersInAnyOrderReachTheirOwnReply()
{
    QObject context;
    QStringList heard;
    // Made-up answers in the opposite order, queued before the requests go out, so
    // that they are delivered before the bridge's own (which then find nothing).
    Core::onNativeReply(m_core, R"({"id":2,"ok":"second"})");
    // The answer for id 2 is queued ahead of the one for id 1. The requests below get ids 1 and 2
    // in the order they are asked, so hearing second and then first shows that the id picks the
    // reply, not the order of asking.
    Core::onNativeReply(m_core, R"({"id":1,"ok":"first"})");
    m_core->ask(
        requests::withOp("a"), &context, [&](const QJsonValue& ok, const QJsonObject&) { heard << ok.toString(); });
    m_core->ask(
        requests::withOp("b"), &context, [&](const QJsonValue& ok, const QJsonObject&) { heard << ok.toString(); });
    QTRY_COMPARE_WITH_TIMEOUT(heard.size(), 2, 30000);
    QCOMPARE(heard, (QStringList { "second", "first" }));
}

void ShellTest::repliesOnlyWhileTheContextLives()
{
    auto dialog = std::make_unique<QObject>();
    bool called = false;
    QSignalSpy idle(m_core, &Core::idle);
    m_core->ask(requests::connections(), dialog.get(), [&](const QJsonValue&, const QJsonObject&) { called = true; });
    // The context goes before the event loop has run, so the answer is certain to arrive after it.
    // The request still counts as pending until then, which is why idle comes all the same. The
    // callback writes to a local variable, and in real use to a dialog's members, so it must not
    // run once its context is gone.
    dialog.reset();
    QVERIFY(idle.wait(30000));
    QVERIFY(!called);

    // A null context: answered and dropped.
    m_core->ask(requests::connections(), nullptr, [&](const QJsonValue&, const QJsonObject&) { called = true; });
    // wait() needs a new emission, so this is the idle signal of the second request and not the
    // one already counted above.
    QVERIFY(idle.wait(30000));
    QVERIFY(!called);
    QCOMPARE(m_core->pendingCount(), 0);
}

// Feeds raw texts in as the bridge would and checks how each is sorted. An alert gives its what
// and an object that always carries quiet, false when the text leaves it out. The fields of a
// nested alert object are lifted to the top: connection, severity and quiet end up side by side.
void ShellTest::eventsBecomeSignals()
{
    QSignalSpy alerts(m_core, &Core::alertEvent);
    QSignalSpy consoles(m_core, &Core::consoleEvent);
    QSignalSpy idle(m_core, &Core::idle);
    Core::onNativeReply(m_core, R"({"event":"alert","what":"not_sent","text":"mail is off"})");
    Core::onNativeReply(
        m_core, R"({"event":"alert","what":"raised","alert":{"connection":"lab","severity":"critical"},"quiet":true})");
    Core::onNativeReply(m_core, R"({"event":"console","console":7,"what":"frame"})");
    // An event of another name that has no console number still arrives as a console event, with
    // number 0. That is the second entry of the consoles spy, checked at the end.
    Core::onNativeReply(m_core, R"({"event":"other"})");
    Core::onNativeReply(m_core, "not json at all");
    QTRY_COMPARE_WITH_TIMEOUT(consoles.count(), 2, 30000);
    // This text was queued last and the queue keeps its order, so once its idle signal is here the
    // alerts before it have been delivered too and can be counted without waiting.
    QTRY_COMPARE_WITH_TIMEOUT(idle.count(), 1, 30000); // the text that is not JSON reads as an answer of id 0

    QCOMPARE(alerts.count(), 2);
    QCOMPARE(alerts[0][0].toString(), QStringLiteral("not_sent"));
    QCOMPARE(alerts[0][1].toJsonObject(), (QJsonObject { { "text", "mail is off" }, { "quiet", false } }));
    QCOMPARE(alerts[1][0].toString(), QStringLiteral("raised"));
    QCOMPARE(alerts[1][1].toJsonObject(),
        (QJsonObject { { "connection", "lab" }, { "severity", "critical" }, { "quiet", true } }));
    QCOMPARE(consoles[0][0].toULongLong(), 7ull);
    QCOMPARE(consoles[0][1].toJsonObject().value("what").toString(), QStringLiteral("frame"));
    QCOMPARE(consoles[1][0].toULongLong(), 0ull);
}

void ShellTest::theBridgeCallbackParsesAndQueues()
{
    // Real answers: a connection saved and listed again, through the bridge's own thread.
    QJsonObject error;
    // The error object is passed on so that a failure prints the bridge's own words instead of a
    // bare false.
    QVERIFY2(
        m_lab->ask(requests::addConnection(stallwick::gui::testing::demoProfile("lab", false), "s"), nullptr, &error),
        qPrintable(error.value("text").toString()));
    QJsonValue listed;
    QVERIFY(m_lab->ask(requests::connections(), &listed));
    const QJsonArray list = listed.toArray();
    // Exactly one, because init() made the lab without any saved connection.
    QCOMPARE(list.size(), 1);
    QCOMPARE(list[0].toObject().value("name").toString(), QStringLiteral("lab"));
    // The fallback is true, the opposite of what is expected, so an entry without the connected
    // key fails here instead of passing by default.
    QCOMPARE(list[0].toObject().value("connected").toBool(true), false);
    QJsonValue answer;
    QVERIFY2(m_lab->ask(requests::open("lab"), &answer, &error), qPrintable(error.value("text").toString()));
    const QJsonObject opened = answer.toObject();
    QCOMPARE(opened.value("capabilities").toArray().size(), 12);
}

void ShellTest::startFailureStopsWithItsText()
{
    // The bridge cannot start when no settings folder can be found: no folder given,
    // no HOME or XDG variables, and a user without an entry in the password database.
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    // Only root may switch to another user, so elsewhere the test is skipped and not failed. The
    // skip also leaves the function, so setpriv is not empty below.
    if (setpriv.isEmpty() || geteuid() != 0)
        QSKIP("needs setpriv and root to run the program as a user without a home folder");
    QProcessEnvironment environment = childEnvironment();
    // HOME comes from the caller's shell, and XDG_CONFIG_HOME was set by runShellTests() for this
    // very process. Either one would give the child a settings folder and let its Core start.
    for (const char* name : { "HOME", "XDG_CONFIG_HOME" })
        environment.remove(QLatin1String(name));
    // The child shows a real message window, and the offscreen platform lets it do so on a machine
    // without a display.
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // setpriv changes the user and group and then becomes this same test program, so the exit
    // status and output read here are those of the child. The group name comes first because the
    // test program holds several groups; the flag after it selects the branch in runShellTests().
    const ChildRun run = runChild(setpriv,
        { "--reuid=54321", "--regid=54321", "--clear-groups", QCoreApplication::applicationFilePath(), k_shellGroup,
            "--start-core" },
        environment);
    QVERIFY2(run.ended, "the program did not end by itself");
    QCOMPARE(run.status, QProcess::NormalExit);
    QCOMPARE(run.code, k_startRefusedStatus);
    QVERIFY2(run.error.contains(k_coreStartFailure), run.error.constData());
    // Compared whole: BoxReport joins title and text with a bar, so this checks that one window
    // was shown, with this title and this text and nothing after it.
    QCOMPARE(run.box, QByteArray("Stallwick|") + k_coreStartFailure);
}

// The message window itself, and the status the refusal gives main to return.
void ShellTest::aRefusedStartShowsItsReasonAndEndsWithStatus1()
{
    // The angle brackets are deliberate: in a text shown as markup the <x> could vanish from the
    // path. The plain text format checked below keeps the reason readable as written.
    const QString reason = QStringLiteral("Stallwick could not start: /tmp/<x>.conf is not a regular file");
    const auto box = startFailureBox(reason);
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QCOMPARE(box->windowTitle(), QStringLiteral("Stallwick"));
    QCOMPARE(box->text(), reason);
    QCOMPARE(box->textFormat(), Qt::PlainText);
    QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));

    // The watch has to be in place first, because refuseStart() does not come back until its
    // window has been closed. The test checks the literal 1, which is what the shell sees, so a
    // changed constant would be noticed here.
    stallwick::gui::testing::ModalWatch<QMessageBox> watch([](QMessageBox* shown) { shown->accept(); });
    QCOMPARE(refuseStart(reason), 1);
    QVERIFY(watch.seen);
    QCOMPARE(watch.text, reason);
}

// Each row is a theme document and the text validate() should give for it; an empty text means
// that the document is accepted. The limits are tested from both sides, for example 40 and 41
// characters for an id and 60 and 61 for a name.
void ShellTest::themeValidationTexts_data()
{
    QTest::addColumn<QJsonObject>("document");
    QTest::addColumn<QString>("problem");
    // Starts from a valid theme and replaces or adds a single key, so a row can only be refused
    // because of that key.
    const auto with = [](const char* key, const QJsonValue& value) {
        QJsonObject document = minimalTheme("mine");
        document.insert(QLatin1String(key), value);
        return document;
    };
    QTest::newRow("only the three keys") << minimalTheme("mine") << QString();
    // JSON has one kind of number, so 1.0 is the same schema as 1. The next two rows show that the
    // text "1" and a fraction are not.
    QTest::newRow("schema 1.0") << with("schema", 1.0) << QString();
    QTest::newRow("schema as text") << with("schema", "1") << "not a Stallwick theme, or made for a newer version";
    QTest::newRow("schema 1.5") << with("schema", 1.5) << "not a Stallwick theme, or made for a newer version";
    QTest::newRow("id of 41") << with("id", QString(41, 'a')) << "the id is missing or not allowed";
    QTest::newRow("id of 40") << with("id", QString(40, 'a')) << QString();
    QTest::newRow("capital in id") << with("id", "Mine") << "the id is missing or not allowed";
    QTest::newRow("underscore in id") << with("id", "my_theme") << "the id is missing or not allowed";
    QTest::newRow("name of 60") << with("name", QString(60, 'n')) << QString();
    QTest::newRow("name of 61") << with("name", QString(61, 'n')) << "the name is missing or too long";
    QTest::newRow("no name") << with("name", "") << "the name is missing or too long";
    QTest::newRow("extra part") << with("author", "me") << "unknown part: author";
    QTest::newRow("light as text") << with("light", "white") << "light is not a list of colours";
    QTest::newRow("unknown colour") << with("dark", QJsonObject { { "glow", "#ffffff" } }) << "unknown colour: glow";
    QTest::newRow("short colour") << with("light", QJsonObject { { "text", "#fff" } }) << "bad colour for text";
    // Six hex digits in either case are accepted, while the three-digit short form in the row
    // above is not, although Qt itself could read it.
    QTest::newRow("good colour") << with("light", QJsonObject { { "text", "#A0b0C0" } }) << QString();
    // '$' alone would let a line feed at the end through: an id no file can be named by, a
    // colour Qt cannot read.
    QTest::newRow("line feed after id") << with("id", "mine\n") << "the id is missing or not allowed";
    QTest::newRow("line feed after colour")
        << with("light", QJsonObject { { "text", "#ffffff\n" } }) << "bad colour for text";
    QTest::newRow("radius 17") << with("metrics", QJsonObject { { "radius", 17 } }) << "bad size: radius";
    // Both 0.8 and 2.0 are accepted, and 2.01 is the first value tried beyond the upper end.
    QTest::newRow("fontScale 0.8") << with("metrics", QJsonObject { { "fontScale", 0.8 } }) << QString();
    QTest::newRow("fontScale 2.0") << with("metrics", QJsonObject { { "fontScale", 2.0 } }) << QString();
    QTest::newRow("fontScale 2.01") << with("metrics", QJsonObject { { "fontScale", 2.01 } }) << "bad size: fontScale";
    QTest::newRow("border as text") << with("metrics", QJsonObject { { "border", "1" } }) << "bad size: border";
    // An unknown metric is reported as a bad size, where an unknown colour has a text of its own.
    QTest::newRow("unknown metric") << with("metrics", QJsonObject { { "gap", 1 } }) << "bad size: gap";
    QTest::newRow("metrics not an object") << with("metrics", 3) << QString();
}

void ShellTest::themeValidationTexts()
{
    QFETCH(QJsonObject, document);
    QFETCH(QString, problem);
    QCOMPARE(Theme::validate(document), problem);
}

void ShellTest::builtInThemesAreAllThereAndComplete()
{
    Theme* theme = Theme::instance();
    theme->list();
    // The list is read again after init() emptied the user folder, so the ids must be the built-in
    // ones and nothing else, in the same order.
    QCOMPARE(theme->ids(), Theme::builtInIds());
    QCOMPARE(theme->ids().size(), 12);
    for (const QString& id : Theme::builtInIds()) {
        const QJsonObject document = theme->document(id);
        QVERIFY2(Theme::validate(document).isEmpty(), qPrintable(id));
        QCOMPARE(document.value("id").toString(), id);
        for (const char* set : { "light", "dark" }) {
            const QJsonObject colours = document.value(QLatin1String(set)).toObject();
            // The number of keys shows that no colour is left out: validate() alone would not
            // tell, since a theme with only the three required keys is valid too.
            QCOMPARE(colours.keys().size(), 12);
        }
        QCOMPARE(document.value("metrics").toObject().keys().size(), 5);
    }
    QCOMPARE(
        theme->document("default").value("light").toObject().value("selection").toString(), QStringLiteral("#2f6f62"));
    QCOMPARE(theme->document("high-contrast").value("metrics").toObject().value("fontScale").toDouble(), 1.05);
    // The resource tree: every icon at both sizes.
    for (const char* name : { "add", "vm-off", "warning", "pin", "favourite-off" }) {
        // A resource that is missing gives a null image of size 0 by 0, so the size check also
        // proves that the file was built into the program.
        QCOMPARE(QImage(QStringLiteral(":/icons/%1.png").arg(QLatin1String(name))).size(), QSize(16, 16));
        QCOMPARE(QImage(QStringLiteral(":/icons/%1@2x.png").arg(QLatin1String(name))).size(), QSize(32, 32));
    }
    QVERIFY(QFile::exists(":/icons/app.svg"));
}

void ShellTest::userThemesAreListedImportedAndRemoved()
{
    Theme* theme = Theme::instance();
    QDir().mkpath(Theme::userFolder());
    const QString folder = Theme::userFolder();
    // The five files cover one rule each. Two share an id, and the later file name wins. One takes
    // a built-in id and is ignored. One is not JSON, and one is too big. That leaves a single user
    // theme, listed after the 12 built-in ones, which makes 13.
    writeFile(folder + "/a.json", themeText(minimalTheme("shared")));
    QJsonObject later = minimalTheme("shared");
    later.insert("name", "Later");
    writeFile(folder + "/b.json", themeText(later));
    writeFile(folder + "/c.json", themeText(minimalTheme("default"))); // a built-in id
    writeFile(folder + "/d.json", "{not json");
    // Leading spaces are allowed in JSON, so this text would parse and validate; only its size of
    // more than 70000 bytes can keep it out.
    writeFile(folder + "/e.json", QByteArray(70000, ' ') + themeText(minimalTheme("big")));
    theme->list();
    QCOMPARE(theme->ids().size(), 13);
    QCOMPARE(theme->ids().last(), QStringLiteral("shared"));
    QCOMPARE(theme->document("shared").value("name").toString(), QStringLiteral("Later"));
    QCOMPARE(theme->document("default").value("name").toString(), QStringLiteral("Default"));

    // Import: refused texts, then a file named after its id.
    const QString outside = m_lab->folder("import.json");
    // The same outside file is written anew for each attempt. Its name, import.json, never
    // matters: the copy in the themes folder is named after the id inside, here ocean.json.
    writeFile(outside, themeText(minimalTheme("default")));
    QCOMPARE(theme->import(outside), QStringLiteral("that id belongs to a theme that comes with Stallwick"));
    QJsonObject authored = minimalTheme("x");
    authored.insert("author", "me");
    writeFile(outside, themeText(authored));
    QCOMPARE(theme->import(outside), QStringLiteral("unknown part: author"));
    writeFile(outside, themeText(minimalTheme("ocean")));
    QCOMPARE(theme->import(outside), QString());
    QVERIFY(QFile::exists(folder + "/ocean.json"));
    QVERIFY(theme->ids().contains("ocean"));
    QCOMPARE(theme->currentId(), QStringLiteral("default")); // importing does not select

    // Remove: built-in refused; the theme in use falls back with a message.
    QSignalSpy messages(theme, &Theme::message);
    // remove() returns the reason for a refusal, or an empty text when the file is gone. An id
    // that is not listed has no file to remove and gets the second text.
    QCOMPARE(theme->remove("slate"), QStringLiteral("this theme comes with Stallwick"));
    QCOMPARE(theme->remove("nothere"), QStringLiteral("the theme file could not be removed"));
    // Selected first, so that the removal below hits the theme in use and has to move to the
    // default one, with exactly one message.
    theme->select("ocean", 1);
    QCOMPARE(theme->currentId(), QStringLiteral("ocean"));
    QCOMPARE(theme->remove("ocean"), QString());
    QCOMPARE(theme->currentId(), QStringLiteral("default"));
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages[0][0].toString(), QStringLiteral("The theme in use was removed. Default is now in use."));
    QVERIFY(QFile::remove(folder + "/a.json"));
    writeFile(folder + "/other.json", themeText(minimalTheme("other")));
    // The file was written straight into the folder and not imported, so the theme is known only
    // after the folder is read again.
    theme->list();
    QCOMPARE(theme->remove("other"), QString());
    QCOMPARE(messages.count(), 1); // not in use: no message
}

void ShellTest::aMissingSavedThemeFallsBackToDefault()
{
    Theme* theme = Theme::instance();
    // The saved id names no theme and the saved mode is out of range. load() must repair both: the
    // id becomes default, and the mode is brought into 0 to 2, so 7 becomes 2 and, further down,
    // -1 becomes 0.
    QSettings().setValue("theme/id", "gone");
    QSettings().setValue("theme/mode", 7);
    QSignalSpy messages(theme, &Theme::message);
    theme->load();
    QCOMPARE(theme->currentId(), QStringLiteral("default"));
    QCOMPARE(theme->mode(), 2);
    // The replacement is saved at once. That is why the second load() below finds a valid id and
    // the message count stays at 1.
    QCOMPARE(QSettings().value("theme/id").toString(), QStringLiteral("default"));
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages[0][0].toString(),
        QStringLiteral("The theme \u201cgone\u201d is missing or not valid. Default is in use; choose another in "
                       "View, Theme."));
    QSettings().setValue("theme/mode", -1);
    theme->load();
    QCOMPARE(theme->mode(), 0);
    QCOMPARE(messages.count(), 1);
}

// A FIFO in the themes folder would block the start if it were opened; it is skipped, and so
// are a link to one and a folder. An import of a FIFO is refused with its name.
void ShellTest::themeFilesThatAreNotRegularFilesAreSkippedWithoutBlocking()
{
    Theme* theme = Theme::instance();
    QDir().mkpath(Theme::userFolder());
    const QString folder = Theme::userFolder();
    writeFile(folder + "/kept.json", themeText(minimalTheme("kept")));
    QCOMPARE(::mkfifo(QFile::encodeName(folder + "/fifo.json").constData(), 0644), 0);
    // A link is judged by what it points to, so checking the directory entry alone would not be
    // enough. The refusal further down still names the link, the path the user chose, and not its
    // target.
    QVERIFY(QFile::link(folder + "/fifo.json", folder + "/link-to-fifo.json"));
    QVERIFY(QDir().mkpath(folder + "/folder.json"));
    theme->list();
    // The 12 built-in themes and kept.json. That this line is reached at all shows that no FIFO
    // was opened, since opening one for reading waits for a writer.
    QCOMPARE(theme->ids().size(), 13);
    QCOMPARE(theme->ids().last(), QStringLiteral("kept"));
    for (const char* name : { "fifo.json", "link-to-fifo.json" }) {
        const QString path = folder + QLatin1Char('/') + QLatin1String(name);
        QCOMPARE(theme->import(path), path + QStringLiteral(" is not a regular file"));
    }
    // A folder is refused with the system's own words after a colon, unlike the FIFO, which gets
    // the shell's text.
    QCOMPARE(theme->import(folder + "/folder.json"), folder + QStringLiteral("/folder.json: Is a directory"));
}

// The start with a FIFO or a folder in place of its settings file (the saved theme and window
// state) stops at once, instead of waiting on it for ever: the reason, naming the file, on
// standard error and in a message window, and status 1.
void ShellTest::aSettingsFileThatIsNotARegularFileStopsTheStartWithItsText()
{
    for (const char* kind : { "fifo", "folder" }) {
        // New in each round, so the FIFO of the first round is not in the way of the folder made
        // at the same path in the second.
        QTemporaryDir home;
        // This is where Qt keeps the settings for organisation Stallwick and application stallwick
        // under XDG_CONFIG_HOME. The path has to agree with the names set in the --check-settings
        // branch of runShellTests(), or the child would look elsewhere and start normally.
        const QString settings = home.filePath("config/Stallwick/stallwick.conf");
        QVERIFY(QDir().mkpath(home.filePath("config/Stallwick")));
        if (QByteArray(kind) == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(settings).constData(), 0644), 0);
        else
            QVERIFY(QDir().mkpath(settings));
        QProcessEnvironment environment = childEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        // Replaces the value inherited from this process, which points at the test run's own
        // settings folder.
        environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
        environment.insert("XDG_DATA_HOME", home.filePath("data"));
        const ChildRun run
            = runChild(QCoreApplication::applicationFilePath(), { k_shellGroup, "--check-settings" }, environment);
        QVERIFY2(run.ended, "the program did not end by itself");
        QCOMPARE(run.status, QProcess::NormalExit);
        QCOMPARE(run.code, k_startRefusedStatus);
        const QString reason
            = QByteArray(kind) == "fifo" ? settings + " is not a regular file" : settings + ": Is a directory";
        // One line is expected in both places: somewhere within standard error, and as the whole
        // text of the window after the title.
        const QByteArray line = QFile::encodeName("Stallwick could not start: " + reason);
        QVERIFY2(run.error.contains(line), run.error.constData());
        QCOMPARE(run.box, "Stallwick|" + line);
    }
}

// A save that runs past the file-size limit of the program (as `ulimit -f` sets it) fails like
// any other write and says why; the program goes on, the older file stays as it was and no
// temporary file is left beside it.
void ShellTest::aSavePastTheFileSizeLimitIsToldAndKeepsTheOldFile()
{
    QTemporaryDir folder;
    const QString file = folder.filePath("report.html");
    writeFile(file, "old report\n");
    QProcessEnvironment environment = childEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // The limit is set in a child because it holds for a whole process: set here, it would cut
    // short the files of every later test.
    const ChildRun run = runChild(
        QCoreApplication::applicationFilePath(), { k_shellGroup, "--save-past-the-limit", file }, environment);
    QVERIFY2(run.ended, "the program did not end by itself");
    QCOMPARE(run.status, QProcess::NormalExit);
    QCOMPARE(run.code, 0);
    // No window is involved in this run, so box holds simply what the child printed: the system's
    // text for a write beyond the limit.
    QCOMPARE(run.box, QByteArray("File too large"));
    QFile kept(file);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("old report\n"));
    // Hidden and system entries are listed too, because a temporary file left behind might well
    // have a hidden name and would be missed by a plain listing.
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList { "report.html" });
}

void ShellTest::lightAndDarkModes()
{
    Theme* theme = Theme::instance();
    theme->list();
    QSignalSpy changed(theme, &Theme::changed);
    theme->select("default", 1);
    QVERIFY(!theme->isDark());
    QCOMPARE(theme->colour("window"), QColor("#f5f4f1"));
    QCOMPARE(qApp->palette().color(QPalette::Window), QColor("#f5f4f1"));
    theme->select("default", 2);
    QVERIFY(theme->isDark());
    // Checked on the application's palette, not only on the theme, to show that a selection is
    // applied at once and not just remembered.
    QCOMPARE(qApp->palette().color(QPalette::Base), QColor("#1b1e21"));
    QCOMPARE(QSettings().value("theme/mode").toInt(), 2);
    theme->select("slate", 1);
    const QColor lightSlate = theme->colour("selection");
    theme->select("slate", 2);
    QCOMPARE(theme->colour("selection"), lightSlate); // one colour set for both
    theme->select("no-such", 1);
    QCOMPARE(theme->currentId(), QStringLiteral("slate"));
    // The four selections of listed themes each gave one signal. The unknown id gave none and left
    // slate in use.
    QCOMPARE(changed.count(), 4);

    // Following the system: a switch of the system's scheme applies again, only in mode 0.
    QPalette darkSystem;
    // The two palettes differ only in their Window colour, so it is that colour which decides
    // between dark and light.
    darkSystem.setColor(QPalette::Window, Qt::black);
    QPalette lightSystem;
    lightSystem.setColor(QPalette::Window, Qt::white);
    // Mode 0 follows the system, while 1 is light and 2 is dark whatever the system says.
    theme->select("default", 0);
    theme->systemSchemeChanged(lightSystem);
    QVERIFY(!theme->isDark());
    theme->systemSchemeChanged(darkSystem);
    QVERIFY(theme->isDark());
    QCOMPARE(qApp->palette().color(QPalette::Window), QColor("#23262a"));
    theme->select("default", 1);
    // The count is taken now because the selections and scheme switches above have raised it. In
    // mode 1 the light palette must not add another signal, even though the last one seen was
    // dark.
    const int before = int(changed.count());
    theme->systemSchemeChanged(lightSystem);
    QCOMPARE(changed.count(), before);
}

void ShellTest::applyingFillsPaletteSheetAndFontOnce()
{
    Theme* theme = Theme::instance();
    theme->list();
    theme->select("default", 1);
    // The size under the default theme is the base that the scales below are measured against.
    const double size = QApplication::font().pointSizeF();
    theme->select("high-contrast", 1);
    QCOMPARE(QApplication::font().pointSizeF(), size * 1.05);
    theme->select("high-contrast", 2);
    // Applying a scaled theme twice must not scale twice. Were the size taken from the current
    // font each time, this second selection would give 1.05 times 1.05, or 1.1025 times the base,
    // and returning to default would not restore it.
    QCOMPARE(QApplication::font().pointSizeF(), size * 1.05);
    theme->select("default", 1);
    QCOMPARE(QApplication::font().pointSizeF(), size);

    const QPalette palette = qApp->palette();
    // The Disabled group has a text colour of its own. The same grey appears again in the style
    // sheet, in the italic rule checked below.
    QCOMPARE(palette.color(QPalette::Disabled, QPalette::Text), QColor("#888d95"));
    QCOMPARE(palette.color(QPalette::Active, QPalette::Text), QColor("#23262b"));
    QCOMPARE(palette.color(QPalette::Active, QPalette::ToolTipBase), QColor("#ffffff"));
    QCOMPARE(palette.color(QPalette::Active, QPalette::Link), QColor("#b3541e"));
    const QString sheet = qApp->styleSheet();
    // The sheet is compared as exact text, with the colours and sizes of the default light theme
    // filled in, and its first and last rules are fixed by position. A change of order or spacing
    // in the sheet therefore has to be made here as well.
    QVERIFY(sheet.startsWith("QTreeView,QListView,QLineEdit,QTableView{background:#ffffff;border:1px solid "
                             "#d5d2ca;border-radius:5px}"));
    QVERIFY(sheet.contains("QTreeView::item,QListView::item{padding:4px}"));
    QVERIFY(sheet.contains("{color:#888d95;font-style:italic}"));
    QVERIFY(sheet.endsWith("#drawer{background:#f5f4f1;border:1px solid #d5d2ca}"));
}

void ShellTest::recordWordsAreReadOnce()
{
    // Each word a record may carry, and what it reads as; the provider goes back out as its word.
    const std::pair<const char*, Provider> providers[] = { { "proxmox", Provider::proxmox },
        { "pbs", Provider::backupServer }, { "libvirt", Provider::libvirt }, { "hyperv", Provider::hyperv },
        { "mock", Provider::mock }, { "Proxmox", Provider::unknown }, { "", Provider::unknown } };
    for (const auto& [word, provider] : providers) {
        // The words are matched exactly, including case: Proxmox with a capital letter is unknown.
        QCOMPARE(providerFrom(word), provider);
        // Unknown words are left out of the way back, since several of them share one value and
        // cannot be told apart again. That value goes out as an empty text, checked after the
        // loop.
        if (provider != Provider::unknown)
            QCOMPARE(providerWord(provider), QLatin1String(word));
    }
    QCOMPARE(providerWord(Provider::unknown), QString());
    QVERIFY(isSshProvider(Provider::libvirt) && isSshProvider(Provider::hyperv));
    QVERIFY(!isSshProvider(Provider::proxmox) && !isSshProvider(Provider::mock));

    const std::pair<const char*, PowerState> states[] = { { "running", PowerState::running },
        { "stopped", PowerState::stopped }, { "paused", PowerState::paused }, { "suspended", PowerState::suspended },
        { "other", PowerState::other }, { "crashed", PowerState::unknown } };
    for (const auto& [word, state] : states) {
        // The word lies two levels deep: the entry's state is an object with a state of its own.
        const QJsonObject entry { { "state", QJsonObject { { "state", word } } } };
        QCOMPARE(powerStateOf(entry), state);
    }
    QCOMPARE(powerStateOf({}), PowerState::unknown);
    // The two helpers overlap only in paused: a running guest belongs to the first alone and a
    // suspended one to the second alone.
    QVERIFY(isRunningOrPaused(PowerState::paused) && !isRunningOrPaused(PowerState::suspended));
    QVERIFY(isPausedOrSuspended(PowerState::suspended) && !isPausedOrSuspended(PowerState::running));

    // A guest's kind from its entry or from its bare reference.
    const QJsonObject container { { "node", "alpha" }, { "kind", "container" }, { "id", "200" } };
    QCOMPARE(guestKindOf(container), GuestKind::container);
    QCOMPARE(guestKindOf({ { "guest", container } }), GuestKind::container);
    QCOMPARE(guestKindFrom("vm"), GuestKind::vm);
    QCOMPARE(guestKindFrom("lxc"), GuestKind::unknown);

    QCOMPARE(taskStateOf({ { "state", "ok" } }), TaskState::ok);
    QCOMPARE(taskStateOf({ { "state", "failed" }, { "detail", "x" } }), TaskState::failed);
    QCOMPARE(taskStateOf({ { "state", "running" } }), TaskState::running);
    QCOMPARE(taskStateOf({}), TaskState::unknown);
    QCOMPARE(nodeStatusOf({ { "status", "online" } }), NodeStatus::online);
    QCOMPARE(nodeStatusOf({ { "status", "offline" } }), NodeStatus::offline);
    QCOMPARE(nodeStatusOf({ { "status", "unknown" } }), NodeStatus::unknown);
    const std::pair<const char*, Support> supports[] = { { "supported", Support::supported },
        { "restricted", Support::restricted }, { "unsupported", Support::unsupported },
        { "notbuilt", Support::notBuilt }, { "maybe", Support::unknown } };
    for (const auto& [word, support] : supports)
        QCOMPARE(supportFrom(word), support);
}

void ShellTest::displayFormats()
{
    // The C locale fixes the decimal point, so the expected texts hold on any machine. The
    // system's locale is put back at the end.
    QLocale::setDefault(QLocale::c());
    // The two largest units are shown and the rest is dropped. For example 90061 seconds are 86400
    // + 3600 + 61, so one day and one hour, and the last 61 seconds are not shown. The pairs
    // around 3600 and 86400 mark where the units change.
    QCOMPARE(formatUptime(59), QStringLiteral("0 min 59 s"));
    QCOMPARE(formatUptime(3599), QStringLiteral("59 min 59 s"));
    QCOMPARE(formatUptime(3600), QStringLiteral("1 h 0 min"));
    QCOMPARE(formatUptime(86399), QStringLiteral("23 h 59 min"));
    QCOMPARE(formatUptime(86400), QStringLiteral("1 d 0 h"));
    QCOMPARE(formatUptime(90061), QStringLiteral("1 d 1 h"));
    // Fractions are cut off and not rounded; rounding 59.9 would give a full minute.
    QCOMPARE(formatUptime(59.9), QStringLiteral("0 min 59 s"));
    QCOMPARE(formatUptime(-5), QStringLiteral("0 min -5 s"));
    // The value is a fraction of one, not a percentage: 0.1234 becomes 12.3.
    QCOMPARE(formatPercent(0.1234), QStringLiteral("12.3 %"));
    QCOMPARE(formatPercent(1), QStringLiteral("100.0 %"));
    QCOMPARE(formatPercent(0), QStringLiteral("0.0 %"));
    // Units step by 1024: 1536 / 1024 is 1.5, and 1023 is the last whole number still shown in
    // bytes.
    QCOMPARE(formatSize(1536), QStringLiteral("1.5 KiB"));
    QCOMPARE(formatSize(1023), QStringLiteral("1023 bytes"));
    QCOMPARE(formatSize(1024), QStringLiteral("1.0 KiB"));
    // Whatever is not a JSON number shows as a dash, even the text "12". A real 0 is a value and
    // not a gap: it gave 0.0 % above.
    for (const QJsonValue& missing : { QJsonValue(), QJsonValue("12"), QJsonValue(true), QJsonValue(QJsonArray {}) }) {
        QCOMPARE(formatSize(missing), k_dash);
        QCOMPARE(formatTime(missing), k_dash);
        QCOMPARE(formatUptime(missing), k_dash);
        QCOMPARE(formatPercent(missing), k_dash);
    }
    QCOMPARE(k_dash, QString(QChar(0x2013)));
    qputenv("TZ", "UTC");
    // The expected text is built with the same locale and short format, so the check does not
    // depend on how a given Qt version writes a date.
    QCOMPARE(formatTime(0), QLocale().toString(QDateTime::fromSecsSinceEpoch(0).toLocalTime(), QLocale::ShortFormat));
    QLocale::setDefault(QLocale::system());
}

void ShellTest::actionReasonsAndTips()
{
    QAction action("Re&boot");
    // An empty reason means that the action is allowed. A reason disables it, joins the tool tip
    // as a second line and takes the place of the description in the status tip.
    setActionState(&action, QString(), "Ask this guest to restart");
    QVERIFY(action.isEnabled());
    QCOMPARE(action.toolTip(), QStringLiteral("Ask this guest to restart"));
    QCOMPARE(action.statusTip(), QStringLiteral("Ask this guest to restart"));
    setActionState(&action, "It is not running.", "Ask this guest to restart");
    QVERIFY(!action.isEnabled());
    QCOMPARE(action.toolTip(), QStringLiteral("Ask this guest to restart\nIt is not running."));
    QCOMPARE(action.statusTip(), QStringLiteral("It is not running."));

    // With no reason and no text of its own, the tool tip falls back to the action's text without
    // the ampersand that marks its access key: Re&boot reads as Reboot.
    setActionReason(QString(), &action, QString());
    QVERIFY(action.isEnabled());
    QCOMPARE(action.toolTip(), QStringLiteral("Reboot"));
    setActionReason("Connect first.", &action, "own");
    QVERIFY(!action.isEnabled());
    QCOMPARE(action.toolTip(), QStringLiteral("Reboot\nConnect first."));
    QCOMPARE(action.statusTip(), QStringLiteral("It is not running.")); // left alone

    QAction* made = makeAction(this, "start", "&Start", "Start this guest", QKeySequence::New);
    QCOMPARE(made->statusTip(), QStringLiteral("Start this guest"));
    QCOMPARE(made->shortcut(), QKeySequence(QKeySequence::New));
    QVERIFY(!made->icon().isNull());
}

void ShellTest::tablesRefillKeepTheCurrentRowAndCopy()
{
    QTableWidget table;
    setUpTable(&table);
    QCOMPARE(table.editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(table.contextMenuPolicy(), Qt::ActionsContextMenu);
    // The actions are used by position below: 0 is Copy and 1 is Select All. With the context menu
    // policy above, Qt shows these same actions as the table's menu.
    QCOMPARE(table.actions().size(), 2);
    QCOMPARE(table.actions()[0]->text(), QStringLiteral("&Copy"));
    QCOMPARE(table.actions()[1]->text(), QStringLiteral("Select &All"));
    QCOMPARE(table.actions()[0]->shortcuts().size(), 2);

    // The headers set the number of columns. The second row is short and the third has a cell too
    // many, which must not add a fourth column.
    fillTable(&table, { "Name", "Size", "Note" }, { { "a", "", "c" }, { "b", "2" }, { "b", "3", "x", "beyond" } });
    QCOMPARE(table.columnCount(), 3);
    QCOMPARE(table.item(1, 2)->text(), QString()); // a short row leaves its cells empty
    QVERIFY(!(table.item(0, 0)->flags() & Qt::ItemIsEditable));
    table.setCurrentCell(1, 0);
    fillTable(&table, { "Name", "Size", "Note" }, { { "b", "9" }, { "a" }, { "b", "8" }, { "c" } });
    // The current row was found by its first cell, b. After the refill rows 0 and 2 both begin
    // with b, and their sizes, 9 and 8, match neither the old 2 nor each other. Row 2 is chosen;
    // keeping the old row number would have given 1.
    QCOMPARE(table.currentRow(), 2); // the lower of two matching rows

    QApplication::clipboard()->setText("before");
    // Clearing the selection leaves the current cell where it is, so this shows that Copy goes by
    // the selection and leaves the clipboard alone when nothing is selected.
    table.clearSelection();
    table.actions()[0]->trigger();
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
    fillTable(&table, { "Name", "Size", "Note" }, { { "a", "", "c" }, { "b", "2", "z" } });
    table.selectRow(1);
    // In this mode selecting row 0 adds to row 1 instead of replacing it. The rows were picked
    // from the bottom up, yet the copied text runs from the top down.
    table.setSelectionMode(QAbstractItemView::MultiSelection);
    table.selectRow(0);
    table.actions()[0]->trigger();
    // Cells are joined by tabs and rows by line feeds, with none at the end. The empty middle cell
    // keeps its place, hence two tabs between a and c.
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("a\t\tc\nb\t2\tz"));
    table.clearSelection();
    table.actions()[1]->trigger();
    QCOMPARE(selectedRowsText(&table), QStringLiteral("a\t\tc\nb\t2\tz"));
}

// Called for this group with the group name already taken off the arguments, so argv[1] is the
// flag of a child run, if there is one. Each flag has a branch that returns by itself; without one
// the tests run.
int runShellTests(int argc, char** argv)
{
    // Child runs: the two refused starts, as the program makes them.
    if (argc == 2 && QByteArray(argv[1]) == "--start-core") {
        QApplication application(argc, argv);
        BoxReport report;
        // A refused start ends the process inside this constructor with the refused status. The
        // return below is reached only if the Core did start, and its 0 then fails the test in the
        // parent.
        Core core;
        return 0;
    }
    if (argc == 2 && QByteArray(argv[1]) == "--check-settings") {
        QApplication application(argc, argv);
        // These names decide which settings file is checked, so they must be set before
        // checkSettingsFiles().
        QApplication::setOrganizationName("Stallwick");
        QApplication::setApplicationName("stallwick");
        BoxReport report;
        return checkSettingsFiles() ? 0 : k_startRefusedStatus;
    }
    // A save under a file-size limit of 64 bytes, in a program started as the desktop's main
    // starts it: what the save said goes to standard output.
    if (argc == 3 && QByteArray(argv[1]) == "--save-past-the-limit") {
        // An ignored signal stays ignored in a program started from this one, and that would hide
        // a failing letWritesPastTheSizeLimitFail(). With the default action restored, a write
        // past the limit ends the process unless that call prevents it.
        std::signal(SIGXFSZ, SIG_DFL);
        letWritesPastTheSizeLimitFail();
        QApplication application(argc, argv);
        rlimit limit {};
        if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        // Only the soft limit is lowered. It applies to files and not to pipes, so the message
        // printed at the end still reaches the parent.
        limit.rlim_cur = 64;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        FileReplacement out(QString::fromLocal8Bit(argv[2]));
        if (!out.open(QIODevice::WriteOnly))
            return 3;
        // 4096 bytes are far beyond the limit of 64. The result of write() is not used, because
        // the data may still sit in a buffer; commit() gives the verdict on the whole save.
        out.write(QByteArray(4096, 'x'));
        const bool saved = out.commit();
        std::printf("%s\n", qPrintable(out.problem()));
        // The failed save is the wanted outcome and returns 0, and 4 means that it went through.
        // The parent can tell these from 2, a limit that could not be set, and 3, a file that
        // could not be opened.
        return saved ? 4 : 0;
    }
    // Declared first and so destroyed last: the folder is removed only after the test object and
    // the application are gone. The variables are set before the application exists, so that
    // neither Qt nor the shell looks up the user's real settings and data folders.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    QApplication application(argc, argv);
    QApplication::setOrganizationName("Stallwick");
    QApplication::setApplicationName("stallwick");
    ShellTest test;
    // qExec() returns the number of failed tests, so 0 means that the group passed.
    return QTest::qExec(&test, argc, argv);
}

#include "gui_shell_test.moc"
