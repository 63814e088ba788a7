// The desktop on a small screen and at a large scale: run on a screen of 1024 x 768
// at scale 1 and at scale 2 (512 x 384 to the program). Every dialog, the main
// window restored from a larger screen and a page window restored to its saved
// place fit the screen's available area; word-wrapped texts are not cut and the
// buttons of a dialog stay in reach. With STALLWICK_SCREEN_PICTURES naming a folder
// (run on xcb under Xvfb), a picture of the whole screen is saved for each dialog.

#include "gui/alert_dialogs.hpp"
#include "gui/backup_dialogs.hpp"
#include "gui/bulk_dialog.hpp"
#include "gui/clone_dialog.hpp"
#include "gui/connection_dialog.hpp"
#include "gui/console_login_dialog.hpp"
#include "gui/console_panel.hpp"
#include "gui/console_view.hpp"
#include "gui/copy_dialog.hpp"
#include "gui/dialog_kit.hpp"
#include "gui/disk_dialog.hpp"
#include "gui/edit_guest_dialog.hpp"
#include "gui/floating.hpp"
#include "gui/guest_text.hpp"
#include "gui/new_guest_dialog.hpp"
#include "gui/pick_dialog.hpp"
#include "gui/report_dialog.hpp"
#include "gui/requests.hpp"
#include "gui/snapshot_dialog.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/window.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDataStream>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDockWidget>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QStatusBar>
#include <QTest>
#include <QTreeView>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

using namespace stallwick::gui;
using stallwick::gui::testing::GuiLab;
using stallwick::gui::testing::k_limit;
using stallwick::gui::testing::ModalWatch;

namespace {

QRect availableArea(const QWidget* window)
{
    return window->screen()->availableGeometry();
}

QRect globalRect(const QWidget* widget)
{
    return { widget->mapToGlobal(QPoint(0, 0)), widget->size() };
}

// Whether a shown window, frame and all, runs past its screen's available area.
QStringList offTheScreen(const QWidget* window)
{
    QStringList wrong;
    const QRect area = availableArea(window);
    if (!area.contains(window->frameGeometry()))
        wrong << QStringLiteral("the window (%1, %2, %3 x %4) runs past the screen's %5 x %6")
                     .arg(window->frameGeometry().x())
                     .arg(window->frameGeometry().y())
                     .arg(window->frameGeometry().width())
                     .arg(window->frameGeometry().height())
                     .arg(area.width())
                     .arg(area.height());
    return wrong;
}

// What is wrong with how a shown dialog sits on its screen; empty when nothing.
QStringList misfits(QWidget* window)
{
    QStringList wrong = offTheScreen(window);
    const QRect area = availableArea(window);
    // Every button of a button box: shown whole, on the screen, not hidden by a scroll area.
    for (const QDialogButtonBox* box : window->findChildren<QDialogButtonBox*>()) {
        for (QAbstractButton* button : box->buttons()) {
            if (!button->isVisibleTo(window))
                continue;
            if (!area.contains(globalRect(button)) || button->visibleRegion().boundingRect() != button->rect())
                wrong << QStringLiteral("the button \"%1\" is out of reach").arg(button->text());
        }
    }
    // Every word-wrapped text with all its lines.
    for (const QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->wordWrap() || !label->isVisibleTo(window) || label->text().isEmpty())
            continue;
        if (label->height() < label->heightForWidth(label->width()))
            wrong << QStringLiteral("the text \"%1\" is cut (%2 of %3 high)")
                         .arg(label->text().left(40))
                         .arg(label->height())
                         .arg(label->heightForWidth(label->width()));
    }
    return wrong;
}

void savePicture(QWidget* window, const QString& name)
{
    const QString folder = qEnvironmentVariable("STALLWICK_SCREEN_PICTURES");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QTest::qWait(200);
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
    window->screen()->grabWindow(0).save(QStringLiteral("%1/%2-scale%3.png").arg(folder, name, scale));
}

// The bytes QWidget::saveGeometry writes for a window at `normal` on the first
// screen, `screenWidth` wide, framed by two pixels as this platform frames it.
QByteArray savedGeometry(const QRect& normal, int screenWidth)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_0);
    stream << quint32(0x1D9D0CB) << quint16(3) << quint16(0) << normal.adjusted(-2, -2, 2, 2) << normal << qint32(0)
           << quint8(0) << quint8(0) << qint32(screenWidth) << normal;
    return bytes;
}

} // namespace

class ScreenTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void toolbarButtonsDialogShowsItsWholeLabel();
    void everyDialogFitsTheScreen();
    void aLongServerNameWrapsInsideTheScreen();
    void windowsSavedOnALargerScreenFitThisOne();
    void consoleWindowFitsTheScreen();
    void theMainWindowStaysOnTheScreenAsPagesOpen();
    void theBottomDocksComeBackAndLeaveTheTreeRoom();
    void theOverviewSummaryIsNeverCut();
    void theTreeShowsFiveRowsAtLeast();

private:
    std::unique_ptr<GuiLab> m_lab;
    Window* m_window = nullptr;
};

void ScreenTest::init()
{
    m_lab = std::make_unique<GuiLab>();
}

void ScreenTest::cleanup()
{
    m_window = nullptr;
    m_lab.reset();
}

void ScreenTest::toolbarButtonsDialogShowsItsWholeLabel()
{
    QVERIFY(m_lab->makeWindow());
    m_window = m_lab->window();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));

    QStringList wrong;
    int boxes = 0;
    bool ticked = false;
    ModalWatch<QDialog> watch([&](QDialog* dialog) {
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        savePicture(dialog, "toolbar-buttons");
        wrong = misfits(dialog);
        const QList<QCheckBox*> choices = dialog->findChildren<QCheckBox*>();
        boxes = choices.size();
        // A box at the end, not ticked yet, can be brought into view and ticked.
        auto* busiest = dialog->findChild<QCheckBox*>("d-busiest");
        QVERIFY(busiest && !busiest->isChecked());
        if (auto* scroll = dialog->findChild<QScrollArea*>())
            scroll->ensureWidgetVisible(busiest);
        QVERIFY(busiest->visibleRegion().boundingRect() == busiest->rect());
        QTest::mouseClick(busiest, Qt::LeftButton, {}, QPoint(8, busiest->height() / 2));
        ticked = busiest->isChecked();
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    m_window->parts().toolbarButtonsAction->trigger();
    QVERIFY(watch.seen);
    QCOMPARE(watch.title, QStringLiteral("Toolbar Buttons"));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join("; ")));
    QCOMPARE(boxes, 17);
    QVERIFY(ticked);
    QVERIFY(m_window->chosenToolbarButtons().contains("d-busiest"));
}

void ScreenTest::everyDialogFitsTheScreen()
{
    QVERIFY(m_lab->makeWindow());
    m_window = m_lab->window();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    QVERIFY(m_lab->signIn("lab"));
    QVERIFY(m_lab->signIn("spare"));
    Core* core = m_lab->core();
    Window* window = m_window;
    const Connection* record = window->connectionList().record("lab");
    QVERIFY(record);
    QStringList hosts;
    for (const auto& node : record->nodes)
        hosts << node.toObject().value("name").toString();
    const QJsonObject guest = m_lab->guest("lab", "100");
    QVERIFY(!guest.isEmpty());
    QJsonValue hardware;
    QVERIFY(m_lab->ask(requests::hardware("lab", guest.value("guest")), &hardware));
    const QString label = guestLabel(guest);
    const QString longText = QStringLiteral("Each of these guests is stopped first and started again afterwards; "
                                            "the ones that cannot be stopped are left as they are and named below.");

    struct Case {
        const char* name;
        std::function<QDialog*()> make;
    };
    const QList<Case> cases = {
        { "connection", [&] { return new ConnectionDialog(core, window); } },
        { "new-guest",
            [&] {
                return new NewGuestDialog(core, "lab", Provider::mock, hosts, record->storages, hosts.first(), window);
            } },
        { "guest-settings", [&] { return new EditGuestDialog(hardware.toObject(), true, true, window); } },
        { "copy-to",
            [&] {
                return new CopyToDialog(
                    core, label, guest.value("name").toString(), copyPlaces(window, "lab"), false, window);
            } },
        { "backup",
            [&] {
                return new BackupDialog(label, { "vault", "local" }, true, window);
            } },
        { "restore",
            [&] {
                return new RestoreDialog("web (100) from 2026-12-01 08:00, 2.0 GiB", hosts, hosts.first(), "120",
                    { "100", "101" }, { "local" }, window);
            } },
        { "alert-levels", [&] { return new LevelsDialog(core, window); } },
        { "alert-sending", [&] { return new SendingDialog(core, window); } },
        { "timetable", [&] { return new TimetableDialog(core, "lab", window); } },
        { "report", [&] { return new ReportDialog(*window, core, "lab", window); } },
        { "bulk",
            [&] {
                QList<QStringList> rows;
                for (int n = 0; n < 40; ++n)
                    rows << QStringList { QString::number(100 + n), QStringLiteral("guest-%1").arg(n), "running" };
                return new BulkDialog("Reboot 40 Guests", longText, rows, "&Reboot", true, window);
            } },
        { "clone",
            [&] {
                return new CloneDialog(label, true, { "100", "101" }, window);
            } },
        { "disk",
            [&] {
                return new DiskDialog("Add a Disk to web", longText, { "local", "fast", "slow" }, 8, window);
            } },
        { "pick", [&] { return new PickDialog("Change the CD of web", longText, "&Change", window); } },
        { "snapshot", [&] { return new SnapshotDialog(label, true, window); } },
        { "console-login", [&] { return new ConsoleLoginDialog("alpha.example.test", "admin", longText, window); } },
        { "question",
            [&] {
                auto* box = new QMessageBox(
                    QMessageBox::Warning, "Stallwick", "This will " + longText, QMessageBox::NoButton, window);
                box->setInformativeText("Do you want to go ahead?");
                box->addButton("&Go Ahead", QMessageBox::DestructiveRole);
                box->addButton(QMessageBox::Cancel);
                return box;
            } },
        { "input",
            [&] {
                auto* input = new QInputDialog(window);
                input->setWindowTitle("New Group");
                input->setLabelText("Name of the new group:");
                return input;
            } },
    };
    QStringList wrong;
    for (const Case& c : cases) {
        std::unique_ptr<QDialog> dialog(c.make());
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        QVERIFY(m_lab->waitIdle());
        QCoreApplication::processEvents();
        savePicture(dialog.get(), c.name);
        for (const QString& each : misfits(dialog.get()))
            wrong << QStringLiteral("%1: %2").arg(c.name, each);
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join("; ")));
}

// A legal server name of 248 characters that gives no key: the answer, which names it, wraps
// inside the dialog, and the dialog stays on the screen with its buttons.
void ScreenTest::aLongServerNameWrapsInsideTheScreen()
{
    QVERIFY(m_lab->makeWindow());
    m_window = m_lab->window();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    // A scanner that finds nothing, so no name is looked up.
    qputenv("STALLWICK_SSH_KEYSCAN", "/bin/true");
    const QString server = QString(63, 'a') + '.' + QString(63, 'b') + '.' + QString(63, 'c') + '.' + QString(56, 'd');
    QCOMPARE(server.size(), 248);

    ConnectionDialog dialog(m_lab->core(), m_window);
    auto* kind = dialog.findChild<QComboBox*>("kindBox");
    auto* serverEdit = dialog.findChild<QLineEdit*>("serverEdit");
    auto* fetch = dialog.findChild<QPushButton*>("fingerprintButton");
    auto* answer = dialog.findChild<QLabel*>("fingerprintLabel");
    QVERIFY(kind && serverEdit && fetch && answer);
    kind->setCurrentIndex(kind->findText("libvirt (KVM/QEMU)"));
    serverEdit->setText(server);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const int width = dialog.width();
    QTest::mouseClick(fetch, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(answer->text().startsWith("Could not get it: "), k_limit);
    QVERIFY(m_lab->waitIdle());
    QCoreApplication::processEvents();
    savePicture(&dialog, "connection-long-server");
    QVERIFY2(
        answer->text().remove(QChar(0x200B)).contains(server + " port 22 gave no SSH key"), qPrintable(answer->text()));
    QStringList wrong = misfits(&dialog);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join("; ")));
    QVERIFY2(dialog.width() <= width, qPrintable(QStringLiteral("%1 wide, %2 before").arg(dialog.width()).arg(width)));
    // The name is broken over lines, not cut.
    QVERIFY(answer->height() >= 3 * answer->fontMetrics().height());
    qunsetenv("STALLWICK_SSH_KEYSCAN");
}

void ScreenTest::windowsSavedOnALargerScreenFitThisOne()
{
    // Saved on this screen at scale 1, with a page of the lab in a window of its own.
    QSettings settings;
    settings.setValue("window/geometry", savedGeometry(QRect(12, 30, 1000, 720), 1024));
    settings.setValue("session/connected", QStringList { "lab" });
    const QJsonObject page { { "what", "guest" },
        { "guest", QJsonObject { { "node", "alpha" }, { "kind", "vm" }, { "id", "100" } } }, { "connection", "lab" },
        { "pinned", false }, { "beside", false }, { "own", QJsonArray { 4, 20, 1010, 740 } } };
    settings.setValue("session/pages", QJsonDocument(QJsonArray { page }).toJson(QJsonDocument::Compact));
    settings.sync();

    QVERIFY(m_lab->makeWindow());
    m_window = m_lab->window();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    QVERIFY(m_window->layoutProblem.isEmpty());
    // Their parts may be squeezed; the windows fit.
    QStringList wrong = offTheScreen(m_window);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join("; ")));
    QVERIFY(QTest::qWaitFor([this] { return m_window->floatings.size() == 1; }, k_limit));
    Floating* own = m_window->floatings.first();
    QVERIFY(QTest::qWaitForWindowExposed(own));
    savePicture(own, "restored-page-window");
    wrong = offTheScreen(own);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join("; ")));
}

void ScreenTest::consoleWindowFitsTheScreen()
{
    QVERIFY(m_lab->makeWindow());
    m_window = m_lab->window();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    QVERIFY(m_lab->signIn("lab"));
    // The guest's screen is 640 x 400: wider than the screen at scale 2.
    auto panel = std::make_unique<ConsolePanel>(
        *m_window, m_window->connectionList(), m_lab->core(), "lab", m_lab->guest("lab", "100"), m_window);
    panel->show();
    panel->open();
    QVERIFY(QTest::qWaitFor(
        [&] { return panel->view->consoleId() != 0 && panel->view->picture().size() == QSize(640, 400); }, k_limit));
    panel->ownWindowAction->trigger();
    QWidget* own = panel->ownWindow;
    QVERIFY(own && QTest::qWaitForWindowExposed(own));
    savePicture(own, "console-window");
    const QStringList wrong = offTheScreen(own);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join("; ")));
    panel.reset();
    QVERIFY(m_lab->waitIdle());
}

// The main window is placed on the screen at the start; what it shows later (the inventory,
// a guest page with its console and readings, a host page) never makes it grow past it.
void ScreenTest::theMainWindowStaysOnTheScreenAsPagesOpen()
{
    QVERIFY(m_lab->makeWindow());
    m_window = m_lab->window();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    QStringList wrong;
    const auto check = [&](const QString& when) {
        QCoreApplication::processEvents();
        for (const QString& each : offTheScreen(m_window))
            wrong << when + ": " + each;
        if (!availableArea(m_window).contains(globalRect(m_window->statusBar())))
            wrong << when + ": the status bar is off the screen";
    };
    check("at the start");
    QVERIFY(m_lab->signIn("lab"));
    check("signed in");
    QVERIFY(m_window->openGuest("lab", m_lab->guest("lab", "100")));
    QVERIFY(m_lab->waitIdle());
    check("with a guest page");
    savePicture(m_window, "main-window-guest-page");
    const QJsonArray nodes = m_window->connectionList().record("lab")->nodes;
    QVERIFY(m_window->openHost("lab", nodes.first().toObject().value("name").toString()));
    QVERIFY(m_lab->waitIdle());
    check("with a host page");
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join("; ")));
}

// The bottom docks come back at the height they had at the last close; a layout saved in a
// window larger than this screen shows (such as one saved at scale 1, shown now at scale 2)
// leaves the tree room, the docks taking a third of the window at most.
void ScreenTest::theBottomDocksComeBackAndLeaveTheTreeRoom()
{
    const auto start = [this] {
        if (m_window)
            m_window->close();
        m_window = m_lab->makeWindow() ? m_lab->window() : nullptr;
        if (!m_window)
            return false;
        m_window->show();
        return QTest::qWaitForWindowExposed(m_window);
    };
    QVERIFY(start());
    // At the first start the bottom docks take a third of the window at most.
    QTRY_VERIFY2_WITH_TIMEOUT(3 * m_window->parts().tasksDock->height() <= m_window->height() + 2,
        qPrintable(QStringLiteral("%1 of %2 at the first start")
                       .arg(m_window->parts().tasksDock->height())
                       .arg(m_window->height())),
        k_limit);
    const int first = m_window->parts().tasksDock->height();
    const int firstTree = m_window->parts().tree->viewport()->height();
    QVERIFY(start());
    savePicture(m_window, "main-window-restarted");
    QTRY_VERIFY2_WITH_TIMEOUT(std::abs(m_window->parts().tasksDock->height() - first) <= 3,
        qPrintable(QStringLiteral("%1 at the close, %2 again").arg(first).arg(m_window->parts().tasksDock->height())),
        k_limit);

    m_window->setGeometry(QRect(12, 30, 1400, 1000));
    QTRY_COMPARE_WITH_TIMEOUT(m_window->height(), 1000, k_limit);
    m_window->resizeDocks({ m_window->parts().tasksDock }, { 600 }, Qt::Vertical);
    QTRY_VERIFY_WITH_TIMEOUT(m_window->parts().tasksDock->height() > 500, k_limit);
    QVERIFY(start());
    savePicture(m_window, "main-window-from-a-larger-window");
    QVERIFY(offTheScreen(m_window).isEmpty());
    // Or as low as the docks can be, on a screen where a third of the window is less.
    const int most = std::max({ m_window->height() / 3, m_window->parts().tasksDock->minimumSizeHint().height(),
        m_window->parts().alertsDock->minimumSizeHint().height() });
    QTRY_VERIFY2_WITH_TIMEOUT(m_window->parts().tasksDock->height() <= most,
        qPrintable(QStringLiteral("%1 of %2").arg(m_window->parts().tasksDock->height()).arg(m_window->height())),
        k_limit);
    // The tree has the room it has at the first start.
    QVERIFY2(m_window->parts().tree->viewport()->height() >= firstTree - 3,
        qPrintable(QStringLiteral("%1 high, %2 at the first start")
                       .arg(m_window->parts().tree->viewport()->height())
                       .arg(firstTree)));
}

// The Overview's summary of a connection (its server, hosts and storages) is shown with all
// its lines, the page scrolling where the window is too low for it.
void ScreenTest::theOverviewSummaryIsNeverCut()
{
    QVERIFY(m_lab->makeWindow());
    m_window = m_lab->window();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    QVERIFY(m_lab->signIn("lab"));
    QVERIFY(m_window->selectTreeItem("lab", {}));
    QVERIFY(m_lab->waitIdle());
    const QLabel* summary = m_window->parts().overviewText;
    QTRY_VERIFY_WITH_TIMEOUT(summary->text().count(QLatin1String("<br>")) >= 4, k_limit);
    savePicture(m_window, "main-window-overview");
    QTRY_VERIFY2_WITH_TIMEOUT(summary->height() >= summary->heightForWidth(summary->width()),
        qPrintable(QStringLiteral("the summary is %1 of %2 high")
                       .arg(summary->height())
                       .arg(summary->heightForWidth(summary->width()))),
        k_limit);
}

// However small the screen or large the scale, the tree shows five rows of a signed-in lab,
// and the pages (the Overview in front) keep two fifths of the window's width at least.
void ScreenTest::theTreeShowsFiveRowsAtLeast()
{
    QVERIFY(m_lab->makeWindow());
    m_window = m_lab->window();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    QVERIFY(m_lab->signIn("lab"));
    const QTreeView* tree = m_window->parts().tree;
    const int row = tree->sizeHintForRow(0);
    QVERIFY(row > 0);
    savePicture(m_window, "main-window-tree");
    QTRY_VERIFY2_WITH_TIMEOUT(tree->viewport()->height() >= 5 * row,
        qPrintable(QStringLiteral("the tree is %1 high, rows %2 (window %3 high, docks %4, at least %5 and %6)")
                       .arg(tree->viewport()->height())
                       .arg(row)
                       .arg(m_window->height())
                       .arg(m_window->parts().tasksDock->height())
                       .arg(m_window->parts().tasksDock->minimumSizeHint().height())
                       .arg(m_window->parts().alertsDock->minimumSizeHint().height())),
        k_limit);
    const QWidget* pages = m_window->parts().mainTabs;
    QVERIFY2(5 * pages->width() >= 2 * m_window->width(),
        qPrintable(QStringLiteral("the pages are %1 of %2 wide").arg(pages->width()).arg(m_window->width())));
}

int runScreenTests(int argc, char** argv)
{
    return runAsQtTestMain<ScreenTest>(argc, argv, __FILE__);
}

#include "gui_screen_test.moc"
