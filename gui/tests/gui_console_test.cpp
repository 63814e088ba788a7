// The console panel over the real bridge in practice mode: the demo lab's
// console server gives real frames, and its screen shows what reached it (the
// banner turns to the next of four colours with every key press, a left click
// leaves a white square, clipboard text comes back in capitals). The panel is
// made on its own with the lab's main window, as the guest page makes it.

#include "gui/console_login_dialog.hpp"
#include "gui/console_panel.hpp"
#include "gui/console_view.hpp"
#include "gui/core.hpp"
#include "gui/tests/console_recorder.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/tests/records_for_test.hpp"
#include "gui/theme.hpp"
#include "gui/window.hpp"

#include "ffi/bridge.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <functional>
#include <memory>

using namespace stallwick::gui;
using stallwick::gui::testing::GuiLab;
using stallwick::gui::testing::k_limit;
using stallwick::gui::testing::ModalWatch;
using stallwick::gui::testing::recordingCalls;
using stallwick::gui::testing::sentInputs;

namespace {

// The order counts: bannerOf gives an index into this list, and the tests add key presses to that
// index modulo 4, so the colours must stand in the order the demo screen turns through them. After
// the fourth colour comes the first again.
const QList<QColor> k_banner = { QColor(200, 60, 60), QColor(60, 200, 60), QColor(60, 60, 200), QColor(200, 200, 60) };
const QColor k_white(255, 255, 255);
const QString k_needsAccount = QStringLiteral("this console needs a Windows account of the host that may use Hyper-V");
// Written as the bridge words it, in lower case and without a full stop. The sign-in test expects
// it back in the dialog with a capital and a full stop, so the two forms differ on purpose.
const QString k_refused = QStringLiteral("the host did not accept that Windows account or password");

// Which of the banner's colours the picture shows; -1 for none (no picture yet).
int bannerOf(const QImage& picture)
{
    // The match is exact, so a picture whose pixel (10, 10) holds some other colour gives -1 as
    // well, and waitForScreen goes on waiting. The null test comes first because an image without
    // pixels has no colour to read there.
    return picture.isNull() ? -1 : int(k_banner.indexOf(picture.pixelColor(10, 10)));
}

QStringList visibleTexts(QWidget* dialog)
{
    // isVisibleTo asks whether a label would show once the dialog does, so labels the dialog has
    // hidden are left out even if the dialog itself is not on screen yet. Empty labels are
    // dropped, so what remains is what a user could read.
    QStringList texts;
    for (const QLabel* label : dialog->findChildren<QLabel*>())
        if (label->isVisibleTo(dialog) && !label->text().isEmpty())
            texts.append(label->text());
    return texts;
}

// The text has to match in full, with the & of the shortcut key: "&Go Ahead" finds the button, "Go
// Ahead" does not. If none matches there is only a warning, so a caller has to check what the
// click led to.
void clickButton(QWidget* box, const QString& text)
{
    for (QPushButton* button : box->findChildren<QPushButton*>())
        if (button->text() == text) {
            // Return straight after the click: it may end the dialog, and the remaining buttons
            // are of no interest.
            button->click();
            return;
        }
    qWarning("no button %s", qPrintable(text));
}

} // namespace

// Every test gets a fresh lab from init and builds its own panel with makePanel. Input is mostly
// proved through the guest's screen: a test notes the banner's index, sends keys, and waits until
// the index has moved on by the number of presses. Whatever reaches the guest unasked shifts the
// count and shows up in a later comparison.
class ConsolePanelTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test and skips the test if a check here fails. The window has
    // to be active, since the tests look at keyboard focus, which a widget in an inactive window
    // does not get.
    void init()
    {
        m_lab = std::make_unique<GuiLab>();
        QVERIFY(m_lab->makeWindow());
        m_lab->window()->show();
        QVERIFY(m_lab->signIn("lab"));
        QVERIFY(QTest::qWaitForWindowActive(m_lab->window()));
        // The list of recorded inputs is shared by the tests and outlives the lab, so it is
        // emptied here.
        sentInputs().clear();
    }

    void cleanup()
    {
        // The panel is built on the lab's window and core, so it has to go while those still
        // exist.
        m_panel.reset();
        m_lab.reset();
        // The clipboard belongs to the whole application, not to the lab. Text left on it would
        // still be there when the next test starts.
        QGuiApplication::clipboard()->clear();
    }

    void opensShowsTheGuestsFramesAndCloses()
    {
        makePanel("lab", "100");
        // Making and showing the panel opens nothing; that takes openIfAllowed, open or the Open
        // action.
        QCOMPARE(m_panel->stateLabel->text(), QStringLiteral("The console is closed."));
        QVERIFY(m_panel->openAction->isEnabled());
        QCOMPARE(m_panel->openAction->toolTip(), QStringLiteral("Open this guest's console"));
        for (QAction* action : { m_panel->closeAction, m_panel->ctrlAltDelAction, m_panel->typeAction,
                 m_panel->saveAction, m_panel->copyAction })
            QVERIFY2(!action->isEnabled(), qPrintable(action->text()));
        // A disabled action gives its reason in the tooltip; once the console is open the same
        // tooltip says what the action does.
        QCOMPARE(m_panel->ctrlAltDelAction->toolTip(), QStringLiteral("Open the console first."));
        // no toolbar button takes the keyboard away from the console
        for (const QWidget* widget : m_panel->toolbar->findChildren<QWidget*>())
            QVERIFY2(widget->focusPolicy() == Qt::NoFocus, widget->metaObject()->className());

        // the tab coming to the front opens it, once
        m_panel->openIfAllowed();
        // Checked without waiting: the panel counts as opening from the call on, and Open is
        // disabled until the answer comes, so a second request cannot be started from it.
        QVERIFY(m_panel->isOpening());
        QVERIFY(!m_panel->openAction->isEnabled());
        QCOMPARE(m_panel->stateLabel->text(), QStringLiteral("Opening the console…"));
        QVERIFY(waitForScreen());
        QCOMPARE(m_panel->stateLabel->text(),
            QStringLiteral("Console open (640 x 400). Click the picture to type into the guest; every key then goes "
                           "to it. Click elsewhere to get the keyboard back."));
        // The picture takes the focus by itself after opening. It is waited for because it may
        // come later than the first frame.
        QTRY_VERIFY_WITH_TIMEOUT(m_panel->view->hasFocus(), k_limit);
        for (QAction* action :
            { m_panel->closeAction, m_panel->ctrlAltDelAction, m_panel->typeAction, m_panel->saveAction })
            QVERIFY2(action->isEnabled(), qPrintable(action->text()));
        QCOMPARE(m_panel->ctrlAltDelAction->toolTip(), QStringLiteral("Press Ctrl+Alt+Del in the guest"));

        // keys and clicks go through to the guest, whose next frames show them
        const int banner = bannerOf(m_panel->view->picture());
        QTest::keyClick(m_panel->view, Qt::Key_A);
        // keyClick sends a press and a release, but the banner counts presses, so one click moves
        // it by one. From index 3 it goes to (3 + 1) % 4 = 0.
        QTRY_COMPARE_WITH_TIMEOUT(bannerOf(m_panel->view->picture()), (banner + 1) % 4, k_limit);
        // The picture may be drawn scaled and with borders, so a point in the widget is not a
        // pixel of the guest. pictureRect gives where it lies in the view.
        const QRectF drawn = m_panel->view->pictureRect();
        const QPoint middle = drawn.center().toPoint();
        QTest::mouseClick(m_panel->view, Qt::LeftButton, Qt::NoModifier, middle);
        // Turns the clicked point back into a guest pixel. With the picture drawn 800 wide from x
        // = 0, the middle is x = 400 and the pixel is 640 * 400 / 800 = 320. It is worked out from
        // the rounded point that was clicked, so rounding cannot move the check off the white
        // square.
        const QPoint pixel(int(640 * (middle.x() - drawn.left()) / drawn.width()),
            int(400 * (middle.y() - drawn.top()) / drawn.height()));
        QTRY_COMPARE_WITH_TIMEOUT(m_panel->view->picture().pixelColor(pixel), k_white, k_limit);

        // Kept now, because the view's id goes to 0 on closing and the bridge must still be asked
        // about this console.
        const quint64 id = m_panel->view->consoleId();
        m_panel->closeAction->trigger();
        QCOMPARE(m_panel->view->consoleId(), quint64(0));
        QCOMPARE(m_panel->stateLabel->text(), QStringLiteral("The console is closed."));
        QVERIFY(m_panel->saveAction->isEnabled()); // the last picture stays
        // The view forgets the console at once, but the bridge may still be busy closing it.
        // Asking for a frame before it is idle could still find the old one.
        QVERIFY(m_lab->waitIdle());
        // No buffer is passed, as only the "present" mark matters: 0 says the bridge has no frame
        // for this id.
        QCOMPARE(bridge_console_frame(m_lab->core()->bridge(), id, nullptr, 0, 0).present, 0u);
        // coming back to the tab does not open it again; the Open action does
        m_panel->openIfAllowed();
        QVERIFY(!m_panel->isOpening());
        m_panel->openAction->trigger();
        QVERIFY(m_panel->isOpening());
        QTRY_VERIFY_WITH_TIMEOUT(m_panel->view->consoleId() != 0, k_limit);
    }

    void saysWhyAConsoleCannotOpen()
    {
        // An empty support or state leaves the lab's own record as it is. An empty reason means
        // that the console may be opened.
        struct Case {
            const char* what;
            QString connection;
            QString guest;
            QJsonObject support; // the console's entry in the capability list, when changed
            QString state; // the guest's state, when changed
            QString reason;
        };
        // Paused and suspended guests have an empty reason: they may be opened like a running one,
        // unlike the stopped guest.
        const QList<Case> cases = {
            { "stopped", "lab", "101", {}, {}, "This guest is not running. Start it to use its console." },
            { "template", "lab", "900", {}, {}, "A template never runs, so it has no console." },
            { "signed out", "spare", "100", {}, {}, "Connect first." },
            { "restricted", "lab", "100", { { "support", "restricted" }, { "reason", "the role lacks VM.Console" } },
                {}, "Not allowed: the role lacks VM.Console." },
            { "unsupported", "lab", "100", { { "support", "unsupported" } }, {},
                "This kind of server has no console." },
            { "not built", "lab", "100", { { "support", "notbuilt" } }, {},
                "Stallwick does not do consoles for this kind of server yet." },
            { "paused", "lab", "100", {}, "paused", {} },
            { "suspended", "lab", "100", {}, "suspended", {} },
        };
        Window* window = m_lab->window();
        // A copy of the real list, put back before each case, so that one case's change does not
        // reach the next.
        const QJsonArray capabilities = RecordsForTest::of(window->connectionList())["lab"].capabilities;
        for (const Case& c : cases) {
            // With an empty list there would be no console entry to replace, and the cases that
            // change it would test nothing.
            QVERIFY2(!capabilities.isEmpty(), c.what);
            RecordsForTest::of(window->connectionList())["lab"].capabilities = capabilities;
            if (!c.support.isEmpty()) {
                QJsonArray changed;
                // Each entry is a pair of a name and its support record. The list is built again
                // with the second half of the console pair exchanged and the other pairs as they
                // were, so a refusal can only come from the console entry.
                for (const QJsonValue& entry : capabilities) {
                    QJsonArray pair = entry.toArray();
                    if (pair.at(0).toString() == "console")
                        pair[1] = c.support;
                    changed.append(pair);
                }
                RecordsForTest::of(window->connectionList())["lab"].capabilities = changed;
            }
            QJsonObject guest = m_lab->guest("lab", c.guest); // "spare" is signed out: no guests
            QVERIFY2(!guest.isEmpty(), c.what);
            if (!c.state.isEmpty())
                guest["state"] = QJsonObject { { "state", c.state } };
            // A new panel for each case, made after the records were changed. The assignment also
            // destroys the panel of the case before.
            m_panel = std::make_unique<ConsolePanel>(
                *window, window->connectionList(), m_lab->core(), c.connection, guest, window);

            QCOMPARE(m_panel->availability(), c.reason);
            QCOMPARE(m_panel->openAction->isEnabled(), c.reason.isEmpty());
            // For an allowed guest the case ends here; the rest checks that a refusal holds.
            if (c.reason.isEmpty())
                continue;
            QCOMPARE(m_panel->openAction->toolTip(), c.reason);
            QCOMPARE(m_panel->stateLabel->text(), c.reason);
            // Both ways in are tried, the tab coming to the front and the direct call. The
            // disabled action alone would not stop either of them.
            m_panel->openIfAllowed();
            m_panel->open();
            QVERIFY2(!m_panel->isOpening(), c.what);
            // The refusal is made in the panel, with no request left waiting at the bridge.
            QCOMPARE(m_lab->core()->pendingCount(), 0);
        }
        RecordsForTest::of(window->connectionList())["lab"].capabilities = capabilities;
    }

    void aReadOnlyConnectionOnlyShowsTheScreen()
    {
        // init signs in to "lab" alone, so the read-only connection needs its own sign-in first.
        QVERIFY(m_lab->signIn("spare"));
        makePanel("spare", "100");
        m_panel->open();
        QVERIFY(waitForScreen());
        QVERIFY(m_panel->view->isViewOnly());
        QCOMPARE(m_panel->stateLabel->text(),
            QStringLiteral("Console open (640 x 400), view only: this connection is read-only, so nothing you type "
                           "or click is sent."));
        const QString readOnly = QStringLiteral("This connection is read-only, so the console only shows the screen.");
        for (QAction* action : { m_panel->ctrlAltDelAction, m_panel->typeAction }) {
            QVERIFY(!action->isEnabled());
            QCOMPARE(action->toolTip(), readOnly);
        }
        QVERIFY(!m_panel->shareAction->isEnabled());
        QVERIFY(!m_panel->keysAction->isEnabled());
        QVERIFY(m_panel->closeAction->isEnabled());
        // Unlike a console that takes input, this one leaves the keyboard where it was.
        QVERIFY(!m_panel->view->hasFocus());
        // nothing the user does is sent
        sentInputs().clear();
        // From here on, what the view would send lands in sentInputs() instead. That is put in
        // place once the console is open, so that the opening itself works as usual.
        m_panel->view->setCalls(recordingCalls());
        QGuiApplication::clipboard()->setText("abc");
        // Called directly, past the disabled action, so the refusal must also hold below the
        // toolbar.
        m_panel->sendCtrlAltDel();
        QTest::keyClick(m_panel->view, Qt::Key_B);
        QTest::mouseClick(m_panel->view, Qt::LeftButton, Qt::NoModifier, QPoint(200, 200));
        // The clipboard holds "abc", so an empty text cannot be why nothing was sent.
        m_panel->view->pushClipboard();
        QVERIFY(sentInputs().isEmpty());
    }

    void typesTheClipboardAndSendsCtrlAltDel()
    {
        makePanel("lab", "100");
        m_panel->open();
        QVERIFY(waitForScreen());
        // From here the expected index is carried along by counting and not read from the screen
        // again. A stray or lost press in one step therefore still shows in the next.
        int banner = bannerOf(m_panel->view->picture());
        // three key presses: Control, Alt, Delete
        m_panel->ctrlAltDelAction->trigger();
        // Three presses from index 2 give (2 + 3) % 4 = 1.
        banner = (banner + 3) % 4;
        QTRY_COMPARE_WITH_TIMEOUT(bannerOf(m_panel->view->picture()), banner, k_limit);

        // one line without a line end: typed at once
        QGuiApplication::clipboard()->setText("ab");
        m_panel->typeAction->trigger();
        banner = (banner + 2) % 4;
        QTRY_COMPARE_WITH_TIMEOUT(bannerOf(m_panel->view->picture()), banner, k_limit);

        // several lines: asked first; Windows line ends count as one each
        struct Case {
            // "lines" is the count the question names, "presses" the keys the guest should get
            // once the user agrees.
            QString text;
            int lines;
            int presses;
        };
        // In "ls\r\npwd\r\n" the keys are l, s, Enter, p, w, d, Enter: 7 presses, with each \r\n
        // as one Enter. It still counts as 2 lines, because nothing follows the last line end.
        // None of the press counts is a multiple of 4, so the banner ends on another colour than
        // it began with and typing that did not happen is noticed.
        const QList<Case> cases = { { "ls\npwd", 2, 6 }, { "ls\r\npwd\r\n", 2, 7 }, { "a\nb\nc\n", 3, 6 } };
        for (const Case& c : cases) {
            QGuiApplication::clipboard()->setText(c.text);
            QString asked;
            // Cancel comes first and must type nothing: the expected banner moves once for the two
            // rounds together.
            for (const QString& choice : { QStringLiteral("Cancel"), QStringLiteral("&Go Ahead") }) {
                // The watch has to exist before the action is triggered, because the trigger does
                // not return until the question has been answered.
                ModalWatch<QMessageBox> question([&](QMessageBox* box) {
                    // Title, text and added line are joined so that one comparison covers all
                    // three.
                    asked = box->windowTitle() + "|" + box->text() + "|" + box->informativeText();
                    clickButton(box, choice);
                });
                m_panel->typeAction->trigger();
                QCOMPARE(asked,
                    QStringLiteral("Stallwick|Type %1 line(s) of clipboard text into web? Each line end is an Enter "
                                   "key, so at a prompt they run as commands.|Do you want to go ahead?")
                        .arg(c.lines));
            }
            banner = (banner + c.presses) % 4;
            QTRY_COMPARE_WITH_TIMEOUT(bannerOf(m_panel->view->picture()), banner, k_limit);
        }

        // nothing typed for an empty clipboard or too long a text
        QGuiApplication::clipboard()->clear();
        m_panel->typeClipboard();
        QCOMPARE(m_lab->window()->lastMessage(), QStringLiteral("There is no text on the clipboard."));
        // One character more than the limit of 8192 named in the message.
        QGuiApplication::clipboard()->setText(QString(8193, QLatin1Char('x')));
        m_panel->typeClipboard();
        QCOMPARE(m_lab->window()->lastMessage(),
            QStringLiteral("The clipboard holds more text than can be typed in one go (8192 characters)."));
        // a key press now is the next one the guest sees
        QTest::keyClick(m_panel->view, Qt::Key_Z);
        // Had the long text been typed, its 8193 presses would have moved the banner by 8193 % 4 =
        // 1, and this key would end two steps on instead of one.
        QTRY_COMPARE_WITH_TIMEOUT(bannerOf(m_panel->view->picture()), (banner + 1) % 4, k_limit);
    }

    void sharesTheClipboardOnlyWhenAskedTo()
    {
        makePanel("lab", "100");
        QVERIFY(!m_panel->shareAction->isChecked());
        m_panel->open();
        QVERIFY(waitForScreen());
        const quint64 id = m_panel->view->consoleId();
        QTRY_VERIFY_WITH_TIMEOUT(m_panel->view->hasFocus(), k_limit);

        // Off: what the guest copies stays there (the panel hears of it before
        // the spy, which was connected after it). On: the local text goes to the
        // guest, and the guest's answer comes back here.
        QStringList onTheClipboard;
        // Every change of the local clipboard is noted, so one that is soon overwritten is seen
        // too. With the panel as context the connection ends when the panel is replaced further
        // down.
        connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, m_panel.get(),
            [&] { onTheClipboard.append(QGuiApplication::clipboard()->text()); });
        QStringList fromTheGuest;
        // Listens at the core, ahead of the panel's own decision, and so shows that the guest's
        // text arrived even when the panel does nothing with it.
        connect(m_lab->core(), &Core::consoleEvent, m_panel.get(), [&](qulonglong, const QJsonObject& event) {
            if (event.value("what") == "clipboard")
                fromTheGuest.append(event.value("text").toString());
        });
        // Empties the last message, so that finding it still empty later proves the panel said
        // nothing.
        m_lab->window()->say({});
        QGuiApplication::clipboard()->setText("kept here");
        // Goes straight to the bridge, as the panel sends no clipboard text while sharing is off.
        // The demo guest answers with the same text in capitals.
        bridge_console_clipboard(m_lab->core()->bridge(), id, "from the guest");
        // Once the spy has the text, the panel has had it too, since Qt calls receivers in the
        // order they were connected. Without this wait the next two checks could pass simply
        // because nothing had come yet.
        QTRY_COMPARE_WITH_TIMEOUT(fromTheGuest, QStringList({ "FROM THE GUEST" }), k_limit);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("kept here"));
        QCOMPARE(m_lab->window()->lastMessage(), QString());
        // Switching on sends the text already on the clipboard; no new copy is needed to start the
        // exchange.
        m_panel->shareAction->trigger();
        QVERIFY(QSettings().value("console/shareClipboard").toBool());
        QVERIFY(m_panel->view->shareClipboard());
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), QStringLiteral("KEPT HERE"), k_limit);
        // Exactly two changes: the test's own text and the guest's answer to it. What the guest
        // copied while sharing was off is not delivered afterwards.
        QCOMPARE(onTheClipboard, QStringList({ "kept here", "KEPT HERE" }));
        QCOMPARE(m_lab->window()->lastMessage(), QStringLiteral("Text copied in the guest is on the clipboard."));
        QCOMPARE(m_panel->view->lastClipboard(), QStringLiteral("KEPT HERE"));

        // One trigger switches it off, so this choice starts switched on, while sharing starts
        // switched off.
        m_panel->keysAction->trigger();
        QCOMPARE(QSettings().value("console/keysByPlace").toBool(), false);
        QVERIFY(!m_panel->view->keysByPlace());
        // a new panel starts from the stored choices
        m_panel = std::make_unique<ConsolePanel>(*m_lab->window(), m_lab->window()->connectionList(), m_lab->core(),
            "lab", m_lab->guest("lab", "100"), m_lab->window());
        QVERIFY(m_panel->shareAction->isChecked());
        QVERIFY(!m_panel->keysAction->isChecked());
        QVERIFY(m_panel->view->shareClipboard());
        QVERIFY(!m_panel->view->keysByPlace());
    }

    void signsInWhenTheServerAsksForAnAccount()
    {
        // The demo lab never asks for an account; the panel is given the answers
        // the bridge sends for a Hyper-V console, and signs in to the demo lab.
        makePanel("lab", "100");
        // The account is remembered per connection. One left in the settings would be filled in
        // and spoil the check for an empty field.
        QSettings().remove("console/account/lab");

        QStringList shown;
        QJsonObject sent;
        ModalWatch<ConsoleLoginDialog> login([&](ConsoleLoginDialog* dialog) {
            // The texts are read before anything is typed, and the account goes in front, so
            // shown.value(0) is what the dialog proposed.
            shown = visibleTexts(dialog);
            shown.prepend(dialog->accountEdit->text());
            dialog->accountEdit->setText("HV\\tester");
            dialog->passwordEdit->setText("Passw0rd!");
            // Taken while the dialog is still filled in; the refused answer further down hands the
            // same credentials back to the panel.
            sent = dialog->credentials();
            dialog->acceptButton->click();
        });
        // The second argument is the bridge's error, the third the credentials that were tried,
        // here none. The call returns after the dialog has been dealt with, so its effects can be
        // checked on the next lines.
        m_panel->onOpened({}, { { "kind", "needs_login" }, { "text", k_needsAccount } }, {});
        QVERIFY(!sent.isEmpty());
        QCOMPARE(login.title, QStringLiteral("Sign In to the Console"));
        QCOMPARE(shown.value(0), QString()); // the profile's user is empty
        for (const QString& text : shown)
            QVERIFY2(!text.contains("did not accept"), qPrintable(text));
        // Accepting the dialog starts a new attempt at once, without another press on Open.
        QVERIFY(m_panel->isOpening());
        QCOMPARE(m_panel->stateLabel->text(), QStringLiteral("Signing in…"));
        QVERIFY(waitForScreen());
        QCOMPARE(QSettings().value("console/account/lab").toString(), QStringLiteral("HV\\tester"));
        QVERIFY(!QSettings().allKeys().join(' ').contains("Passw0rd!"));
        QVERIFY(!QSettings().value("console/account/lab").toString().contains("Passw0rd"));

        // a refused account: asked again with the bridge's words as a sentence,
        // the remembered account offered; cancelled, the console stays closed
        m_panel->close();
        ModalWatch<ConsoleLoginDialog> again([&](ConsoleLoginDialog* dialog) {
            shown = visibleTexts(dialog);
            shown.prepend(dialog->accountEdit->text());
            // Closing the dialog counts as cancelling it.
            dialog->close();
        });
        m_panel->onOpened({}, { { "kind", "needs_login" }, { "text", k_refused } }, sent);
        QCOMPARE(shown.value(0), QStringLiteral("HV\\tester"));
        QVERIFY2(
            shown.contains("The host did not accept that Windows account or password."), qPrintable(shown.join('|')));
        QCOMPARE(
            m_panel->stateLabel->text(), QStringLiteral("The console is closed: it needs a Windows account of demo."));
        QVERIFY(!m_panel->isOpening());
        QCOMPARE(m_panel->view->consoleId(), quint64(0));

        // any other failure is said, and no account is asked for
        m_panel->onOpened({}, { { "kind", "refused" }, { "text", "the console closed: gone" } }, {});
        QCOMPARE(
            m_panel->stateLabel->text(), QStringLiteral("The console could not be opened: the console closed: gone"));
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }

    void followsTheConsolesEnd()
    {
        makePanel("lab", "100");
        // A console that ends before its open is answered: every "closed" that
        // comes while opening is kept until the answer names its console.
        m_panel->open();
        // The console's id is not known before the answer, so ids 1 to 4 are all reported as
        // ended; the one the bridge hands out has to be among them. The panel must then match the
        // answer against the ends it has kept, instead of showing a console that is already gone.
        for (qulonglong id = 1; id <= 4; ++id)
            m_panel->onConsoleEvent(id, { { "event", "console" }, { "what", "closed" }, { "reason", "it fell over" } });
        QTRY_VERIFY_WITH_TIMEOUT(!m_panel->isOpening(), k_limit);
        QCOMPARE(m_panel->view->consoleId(), quint64(0));
        QCOMPARE(m_panel->stateLabel->text(), QStringLiteral("The console closed: it fell over"));
        // Lets the bridge finish with the first console before the next one is asked for.
        QVERIFY(m_lab->waitIdle());

        // Open again for real; events of other consoles change nothing.
        m_panel->open();
        QVERIFY(waitForScreen());
        const quint64 id = m_panel->view->consoleId();
        // The id decides, not the kind of event: the neighbouring id leaves this console open.
        m_panel->onConsoleEvent(id + 1, { { "what", "closed" }, { "reason", "not ours" } });
        QCOMPARE(m_panel->view->consoleId(), id);
        // An ordinary close leaves the usual text; any other reason is said.
        m_panel->onConsoleEvent(id, { { "what", "closed" }, { "reason", "closed" } });
        QCOMPARE(m_panel->stateLabel->text(), QStringLiteral("The console is closed."));
        QVERIFY(m_panel->saveAction->isEnabled());

        // The panel going away closes its console.
        m_panel->close();
        m_panel->open();
        QVERIFY(waitForScreen());
        const quint64 last = m_panel->view->consoleId();
        // No close() first: destroying the panel has to release the bridge's console by itself.
        m_panel.reset();
        QVERIFY(m_lab->waitIdle());
        QCOMPARE(bridge_console_frame(m_lab->core()->bridge(), last, nullptr, 0, 0).present, 0u);
    }

    void movesToItsOwnWindowAndFullScreen()
    {
        makePanel("lab", "100");
        m_panel->open();
        QVERIFY(waitForScreen());

        m_panel->ownWindowAction->trigger();
        // Kept for the whole test, since the same window is hidden and shown again, not made anew.
        QWidget* own = m_panel->ownWindow;
        QVERIFY(own);
        QCOMPARE(own->objectName(), QStringLiteral("consoleWindow"));
        QVERIFY(own->isVisible());
        QVERIFY(m_panel->inOwnWindow());
        QVERIFY(m_panel->ownWindowAction->isChecked());
        QVERIFY(m_panel->placeholder->isVisible());
        QCOMPARE(own->windowTitle(), QStringLiteral("web: console - Stallwick"));
        // The window is sized so that the 640 x 400 picture fits unscaled below the toolbar and
        // the state line.
        QCOMPARE(own->size(),
            QSize(640, m_panel->toolbar->sizeHint().height() + m_panel->stateLabel->sizeHint().height() + 400));

        // closing its frame brings the console back
        QVERIFY(!own->close());
        QVERIFY(!m_panel->inOwnWindow());
        QVERIFY(!own->isVisible());
        QVERIFY(!m_panel->ownWindowAction->isChecked());
        QVERIFY(!m_panel->placeholder->isVisible());
        QCOMPARE(m_panel->content->parentWidget(), m_panel.get());

        // full screen from the panel returns to the panel
        m_panel->fullScreenAction->trigger();
        QVERIFY(m_panel->inFullScreen());
        QVERIFY(m_panel->fullScreenAction->isChecked());
        QVERIFY(m_panel->ownWindowAction->isChecked());
        QVERIFY(!m_panel->toolbar->isVisible());
        QVERIFY(!m_panel->stateLabel->isVisible());
        QCOMPARE(m_lab->window()->lastMessage(),
            QStringLiteral("Full screen: Ctrl+Alt+Enter leaves it, or move the pointer to the top of the screen for "
                           "the buttons."));
        // the pointer at the top shows the buttons; leaving them hides them again
        QMouseEvent move(
            QEvent::MouseMove, QPointF(100, 1), QPointF(100, 1), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        // The event goes straight to the view with y = 1, within the top edge that brings up the
        // buttons, so the real pointer's place does not matter.
        QCoreApplication::sendEvent(m_panel->view, &move);
        QVERIFY(m_panel->toolbar->isVisible());
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(m_panel->toolbar, &leave);
        QVERIFY(!m_panel->toolbar->isVisible());
        // The view acts on this key combination itself. It is the way out by keyboard while the
        // toolbar is hidden.
        QTest::keyClick(m_panel->view, Qt::Key_Return, Qt::ControlModifier | Qt::AltModifier);
        QVERIFY(!m_panel->inFullScreen());
        QVERIFY(!m_panel->inOwnWindow());
        QVERIFY(m_panel->toolbar->isVisibleTo(m_panel.get()));
        QVERIFY(m_panel->stateLabel->isVisibleTo(m_panel.get()));
        QVERIFY(!m_panel->fullScreenAction->isChecked());

        // full screen from the own window returns to the own window
        m_panel->ownWindowAction->trigger();
        m_panel->fullScreenAction->trigger();
        QVERIFY(m_panel->inFullScreen());
        m_panel->fullScreenAction->trigger();
        QVERIFY(!m_panel->inFullScreen());
        QVERIFY(m_panel->inOwnWindow());
        QVERIFY(!own->isFullScreen());
        QVERIFY(m_panel->toolbar->isVisible());
        m_panel->ownWindowAction->trigger();
        QVERIFY(!m_panel->inOwnWindow());
    }

    void savesAndCopiesThePicture()
    {
        makePanel("lab", "100");
        QStringList proposed;
        QString savePath;
        // Stands in for the file dialog. It notes the proposed path and returns savePath, held by
        // reference, so the test sets the next answer by changing that variable. An empty path
        // means cancelled.
        m_panel->pictureChooser = [&](const QString& path) {
            proposed.append(path);
            return savePath;
        };
        m_panel->savePicture(); // no picture: nothing asked
        QVERIFY(proposed.isEmpty());
        m_panel->open();
        QVERIFY(waitForScreen());
        // A copy of its own, because later frames may change the picture the view holds.
        const QImage shown = m_panel->view->picture().copy();

        QTemporaryDir folder;
        savePath = folder.filePath("screen.png");
        m_panel->saveAction->trigger();
        QCOMPARE(proposed,
            QStringList(
                { QStandardPaths::writableLocation(QStandardPaths::PicturesLocation) + QStringLiteral("/web.png") }));
        QCOMPARE(m_lab->window()->lastMessage(), QStringLiteral("Saved %1.").arg(savePath));
        const QImage saved(savePath, "PNG");
        QCOMPARE(saved.size(), QSize(640, 400));
        // PNG keeps colours exactly, so the pixels can be compared for equality: one in the banner
        // and one in the middle of the screen.
        QCOMPARE(saved.pixelColor(10, 10), shown.pixelColor(10, 10));
        QCOMPARE(saved.pixelColor(320, 200), shown.pixelColor(320, 200));

        savePath.clear(); // cancelled
        // Clears the "Saved" message; if it stays empty, cancelling was silent.
        m_lab->window()->say({});
        m_panel->savePicture();
        QCOMPARE(m_lab->window()->lastMessage(), QString());
        // The folder does not exist and is not created, so writing fails and the user is told the
        // path.
        savePath = folder.filePath("no such folder/screen.png");
        m_panel->savePicture();
        QCOMPARE(m_lab->window()->lastMessage(), QStringLiteral("Could not write %1.").arg(savePath));

        m_panel->copyAction->trigger();
        QCOMPARE(m_lab->window()->lastMessage(), QStringLiteral("The console picture is on the clipboard."));
        const QImage copied = QGuiApplication::clipboard()->image();
        QCOMPARE(copied.size(), QSize(640, 400));
        QCOMPARE(copied.pixelColor(10, 10), shown.pixelColor(10, 10));
    }

private:
    void makePanel(const QString& connection, const QString& id)
    {
        const QJsonObject guest = m_lab->guest(connection, id);
        QVERIFY2(!guest.isEmpty(), qPrintable(id));
        m_panel = std::make_unique<ConsolePanel>(
            *m_lab->window(), m_lab->window()->connectionList(), m_lab->core(), connection, guest, m_lab->window());
        // The panel has to be shown with a real size: the view needs room to draw the picture, and
        // a hidden widget takes no focus.
        m_panel->resize(800, 560);
        m_panel->show();
    }

    // Waits for the console to open and the guest's screen to show in the view.
    bool waitForScreen()
    {
        // Both conditions are needed, as the id can be known before the first frame has been
        // drawn. Events are handled during the wait; after k_limit the result is false.
        return QTest::qWaitFor(
            [this] { return m_panel->view->consoleId() != 0 && bannerOf(m_panel->view->picture()) >= 0; }, k_limit);
    }

    // Declared before the panel, so that it is destroyed after it, in the same order as in
    // cleanup.
    std::unique_ptr<GuiLab> m_lab;
    std::unique_ptr<ConsolePanel> m_panel;
};

int runConsoleTests(int argc, char** argv)
{
    return runAsDesktop<ConsolePanelTest>(argc, argv);
}

#include "gui_console_test.moc"
