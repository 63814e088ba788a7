// Saved window values that cannot be read whole (the layout, the geometry, the open
// pages): the window starts in its usual layout, says so, and writes readable values
// again at its close. The layout and geometry are read through by gui/saved_layout.cpp.

#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/window.hpp"

#include <QDockWidget>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QMainWindow>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <QToolBar>

#include <algorithm>
#include <memory>

using namespace stallwick::gui;
using namespace stallwick::gui::testing;

class SavedLayoutTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void aLayoutThatCannotBeRead_data();
    void aLayoutThatCannotBeRead();

private:
    Window* startWindow();

    std::unique_ptr<GuiLab> m_lab;
    std::unique_ptr<Window> m_window;
};

void SavedLayoutTest::init()
{
    m_lab = std::make_unique<GuiLab>();
}

void SavedLayoutTest::cleanup()
{
    m_window.reset();
    m_lab.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

Window* SavedLayoutTest::startWindow()
{
    if (m_window)
        m_window->close();
    m_window.reset();
    m_window = std::make_unique<Window>(m_lab->core());
    Window* window = m_window.get();
    window->show();
    if (!QTest::qWaitFor([window] { return !window->connectionList().records().isEmpty(); }, k_limit))
        return nullptr;
    m_lab->waitIdle();
    return window;
}

void SavedLayoutTest::aLayoutThatCannotBeRead_data()
{
    QMainWindow other;
    other.addToolBar("Main")->setObjectName("main");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("value");
    // A cut value is the one a real window saved, cut short: after its header, in its
    // middle, or (a layout) after its docks, just before the toolbar's entry. Qt reads
    // each of them without complaint and applies what it got.
    QTest::addColumn<QString>("cut");
    QTest::newRow("damaged layout") << "window/state" << QByteArray("\x00\x00\x00\xffnot a layout", 16) << "";
    QTest::newRow("newer layout") << "window/state" << other.saveState(7) << "";
    QTest::newRow("damaged geometry") << "window/geometry" << QByteArray("not a geometry") << "";
    QTest::newRow("damaged pages") << "session/pages" << QByteArray("[{\"what\":") << "";
    QTest::newRow("pages that are no list") << "session/pages" << QByteArray("{\"what\":\"guest\"}") << "";
    // restoreState trusts the counts of a layout: millions of toolbar lines, read on past
    // the end, held the window for minutes; a dock area beyond the four was an index.
    const QByteArray header("\x00\x00\x00\xff\x00\x00\x00\x00", 8);
    QTest::newRow("layout with endless toolbars")
        << "window/state" << header + QByteArray("\xfc\x7f\xff\xff\xff\x00\x00\x00\x00\x7f\xff\xff\xff", 13) << "";
    QTest::newRow("layout with endless docks") << "window/state"
                                               << header
            + QByteArray("\xfd\x00\x00\x00\x01\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\xfc\x01\x7f\xff\xff\xff",
                23) << "";
    QTest::newRow("layout with a fifth dock area")
        << "window/state" << header + QByteArray("\xfd\x00\x00\x00\x01\x00\x00\x00\x09", 9) << "";
    QTest::newRow("layout cut after its header") << "window/state" << QByteArray() << "header";
    QTest::newRow("layout cut before the toolbar") << "window/state" << QByteArray() << "toolbar";
    QTest::newRow("geometry cut after its header") << "window/geometry" << QByteArray() << "header";
    QTest::newRow("geometry cut in its middle") << "window/geometry" << QByteArray() << "middle";
}

void SavedLayoutTest::aLayoutThatCannotBeRead()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, value);
    QFETCH(QString, cut);
    if (!cut.isEmpty()) {
        Window* first = startWindow();
        QVERIFY(first);
        // Somewhere else than the usual place, so that a restored geometry would show.
        first->setGeometry(30, 40, 700, 500);
        first->close();
        value = QSettings().value(key).toByteArray();
        const qsizetype toolbarEntry = value.indexOf(QByteArray("\0\0\0\x08\0m\0a\0i\0n", 12));
        QVERIFY(cut != "toolbar" || toolbarEntry > 8);
        value.truncate(cut == "header" ? 8 : cut == "middle" ? 40 : toolbarEntry);
    }
    QSettings().setValue(key, value);
    Window* window = startWindow();
    QVERIFY(window);
    QVERIFY(!window->layoutProblem.isEmpty());
    QCOMPARE(window->lastMessage(), window->layoutProblem);
    // The usual layout: the toolbar and the dock are there and shown.
    QVERIFY(window->parts().mainToolbar->isVisible());
    QVERIFY(!window->parts().mainToolbar->actions().isEmpty());
    QVERIFY(window->parts().tasksDock->isVisible());
    QVERIFY(window->width() >= 400);
    // ...as built: the toolbar along the top, the two docks tabbed at the bottom.
    QCOMPARE(window->toolBarArea(window->parts().mainToolbar), Qt::TopToolBarArea);
    QCOMPARE(window->dockWidgetArea(window->parts().tasksDock), Qt::BottomDockWidgetArea);
    QVERIFY(window->tabifiedDockWidgets(window->parts().tasksDock).contains(window->parts().alertsDock));
    QTRY_VERIFY_WITH_TIMEOUT(window->parts().mainToolbar->height() >= 16, k_limit);
    if (key == "window/geometry") {
        // The usual size, centred on the screen.
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(window->size(), QSize(std::min(available.width() - 40, 1280), std::min(available.height() - 60, 800)));
        // (The frame's own margins may shift it by a few pixels.)
        QVERIFY2((window->geometry().center() - available.center()).manhattanLength() <= 8,
            qPrintable(QStringLiteral("%1,%2").arg(window->x()).arg(window->y())));
    }
    // Closing writes readable state again.
    window->close();
    QVERIFY(QJsonDocument::fromJson(QSettings().value("session/pages").toByteArray()).isArray());
    window = startWindow();
    QVERIFY(window);
    QVERIFY(window->layoutProblem.isEmpty());
}

int runSavedLayoutTests(int argc, char** argv)
{
    return runAsQtTestMain<SavedLayoutTest>(argc, argv, __FILE__);
}

#include "gui_saved_layout_test.moc"
