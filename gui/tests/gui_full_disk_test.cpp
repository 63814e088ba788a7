// The desktop's files on a full disk (a small tmpfs, filled, in a mount namespace of this
// program's own): readings saved as CSV over an older file, the settings of each change,
// a workspace and the session at the close. A save that fails keeps the older file whole,
// says why in the system's words, and leaves nothing beside it; each failure is said.

#include "gui/metrics_panel.hpp"
#include "gui/tests/full_disk.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QMenu>
#include <QSettings>
#include <QTest>

#include <memory>

using namespace stallwick::gui;
using namespace stallwick::gui::testing;

namespace {

QString g_noMounts;

QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList filesIn(const QString& folder)
{
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    names.removeAll(QStringLiteral("filler"));
    return names;
}

QString settingsFolder()
{
    return QFileInfo(QSettings().fileName()).absolutePath();
}

const QString k_noRoom = QStringLiteral("No space left on device");

} // namespace

class FullDiskTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        if (!g_noMounts.isEmpty())
            QSKIP(qPrintable(QStringLiteral("this test mounts a full tmpfs, and may not: %1").arg(g_noMounts)));
        m_lab = std::make_unique<GuiLab>();
        QVERIFY(m_lab->makeWindow());
    }
    void cleanup() { m_lab.reset(); }

    void readingsSavedOverAnOlderFileKeepItWhole();
    void everyFailedSettingsSaveIsToldAndTheCloseSaysTheLast();
    void aWorkspaceThatCouldNotBeSavedIsNotListed();

private:
    std::unique_ptr<GuiLab> m_lab;
};

void FullDiskTest::readingsSavedOverAnOlderFileKeepItWhole()
{
    QVERIFY(m_lab->signIn("lab"));
    Window* window = m_lab->window();
    const QString folder = m_lab->folder("readings");
    const QString path = folder + "/readings.csv";
    QVERIFY(QDir().mkpath(folder));
    QByteArray older;
    // Smaller than the new one, so that writing over it in place would run out of room.
    for (int row = 0; row < 3; ++row)
        older += QByteArray::number(row) + ",older readings of another day\n";
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(older), older.size());
    }
    const QJsonObject web = m_lab->guest("lab", "100");
    MetricsPanel panel(*window, window->connectionList(), m_lab->core(), "lab",
        { { "what", "guest" }, { "guest", web.value("guest") } }, window);
    panel.setWindowFlag(Qt::Window);
    panel.show();
    QVERIFY(m_lab->waitIdle());
    QVERIFY(panel.saveAction->isEnabled());
    QVERIFY(panel.csv.toUtf8().size() > 4096);

    FullFolder full(folder);
    QVERIFY2(full.problem().isEmpty(), qPrintable(full.problem()));
    QCOMPARE(contentsOf(path), older);
    m_lab->savePath = path;
    panel.saveAction->trigger();
    QCOMPARE(window->lastMessage(), QStringLiteral("Could not write %1: %2").arg(path, k_noRoom));
    QCOMPARE(contentsOf(path), older);
    QCOMPARE(filesIn(folder), QStringList { "readings.csv" });

    // With room again the answer is written whole in its place.
    full.makeRoom();
    panel.saveAction->trigger();
    QCOMPARE(window->lastMessage(), QStringLiteral("Readings saved to %1.").arg(path));
    QCOMPARE(contentsOf(path), panel.csv.toUtf8());
    QCOMPARE(filesIn(folder), QStringList { "readings.csv" });
}

// Each change of a setting is saved at once; on a full disk each one that fails says so, and
// the close, which saves the session last, gives its failure to the program's end status.
void FullDiskTest::everyFailedSettingsSaveIsToldAndTheCloseSaysTheLast()
{
    Window* window = m_lab->window();
    QAction* notify = window->parts().notifyAction;
    const QString folder = settingsFolder();
    QSettings().sync();
    const QString file = QSettings().fileName();
    const QByteArray before = contentsOf(file);

    FullFolder full(folder);
    QVERIFY2(full.problem().isEmpty(), qPrintable(full.problem()));
    const QString failed = QStringLiteral("the settings could not be saved in %1: ").arg(file);
    for (int round = 0; round < 3; ++round) {
        window->say({});
        notify->toggle();
        QVERIFY2(window->lastMessage().startsWith(failed),
            qPrintable(QStringLiteral("round %1: \"%2\"").arg(round).arg(window->lastMessage())));
        QVERIFY2(window->lastMessage().contains(k_noRoom), qPrintable(window->lastMessage()));
        QCOMPARE(contentsOf(file), before);
        QCOMPARE(filesIn(folder), QFileInfo::exists(file) ? QStringList { QFileInfo(file).fileName() } : QStringList());
    }
    window->close();
    QVERIFY2(window->settingsProblem().startsWith(failed), qPrintable(window->settingsProblem()));
    QCOMPARE(contentsOf(file), before);
    QCOMPARE(filesIn(folder), QFileInfo::exists(file) ? QStringList { QFileInfo(file).fileName() } : QStringList());

    // With room again the close saves it all, and says nothing.
    full.makeRoom();
    window->show();
    window->close();
    QCOMPARE(window->settingsProblem(), QString());
    QSettings saved(file, QSettings::IniFormat);
    QCOMPARE(saved.value("alerts/notify").toBool(), notify->isChecked());
    QVERIFY(saved.contains("window/geometry"));
}

void FullDiskTest::aWorkspaceThatCouldNotBeSavedIsNotListed()
{
    QVERIFY(m_lab->signIn("lab"));
    Window* window = m_lab->window();
    QVERIFY(window->openGuest("lab", m_lab->guest("lab", "100")));
    QVERIFY(m_lab->waitIdle());
    const QString file = QSettings().fileName();
    QSettings().sync();

    FullFolder full(settingsFolder());
    QVERIFY2(full.problem().isEmpty(), qPrintable(full.problem()));
    {
        ModalWatch<QInputDialog> watch([](QInputDialog* dialog) {
            dialog->setTextValue("evening");
            dialog->accept();
        });
        window->askSaveWorkspace();
        QVERIFY(watch.seen);
    }
    QVERIFY2(window->lastMessage().startsWith(
                 QStringLiteral("Workspace evening not saved: the settings could not be saved in %1: ").arg(file)),
        qPrintable(window->lastMessage()));
    QVERIFY2(window->lastMessage().contains(k_noRoom), qPrintable(window->lastMessage()));
    QVERIFY(!window->workspaces().contains("evening"));
    window->fillWorkspacesMenu();
    for (const QAction* entry : window->parts().workspacesMenu->actions())
        QVERIFY2(entry->text() != "evening", "the menu lists a workspace that was not saved");

    full.makeRoom();
    QVERIFY(window->saveWorkspace("evening"));
    QCOMPARE(window->lastMessage(), QStringLiteral("Workspace evening saved: 1 pages."));
    QVERIFY(window->workspaces().contains("evening"));
}

int runFullDiskTests(int argc, char** argv)
{
    // Before any thread starts, so every thread of the program shares the namespace.
    keepMountsToThisProgram(&g_noMounts);
    QApplication application(argc, argv);
    QApplication::setOrganizationName("Stallwick");
    QApplication::setApplicationName("stallwick");
    FullDiskTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "gui_full_disk_test.moc"
