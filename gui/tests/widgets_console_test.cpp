// The console view against the real bridge in practice mode, through a Core:
// a demo connection's console gives real frames, and the demo guest's screen shows
// what it got (its banner changes colour with every key press, a left click
// leaves a white square, clipboard text comes back in capitals). What the view
// sends is also recorded on its way to the bridge, for the cases the demo
// screen cannot show.

#include "gui/chart.hpp"
#include "gui/console_view.hpp"
#include "gui/core.hpp"
#include "gui/requests.hpp"
#include "gui/tests/console_recorder.hpp"
#include "gui/tests/widgets_groups.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <cmath>
#include <cstring>
#include <memory>

using namespace stallwick::gui;

namespace {

// An upper limit, not a delay: the waits end as soon as their condition holds, so the full minute
// passes only when something fails.
constexpr int k_patienceMs = 60000;

using Sent = stallwick::gui::testing::SentInput;
using stallwick::gui::testing::recordingCalls;
using stallwick::gui::testing::sentInputs;
using stallwick::gui::testing::sentOf;

// The record expected for a key sent by its symbol. The fifth field is 1 for a press and 0 for a
// release; calls that are neither carry -1 there.
Sent key(quint64 console, quint32 keysym, bool pressed)
{
    return { "keysym", console, keysym, 0, pressed ? 1 : 0, {} };
}

// The record expected for a key sent by place: the symbol goes along with the scan code.
Sent scan(quint64 console, quint32 keysym, quint32 code, bool pressed)
{
    return { "scancode", console, keysym, code, pressed ? 1 : 0, {} };
}

// Goes straight to the widget, so it needs no keyboard focus and passes no shortcut handling. The
// event carries no native scan code, which makes the view fall back to key symbols.
void sendKey(
    QWidget& to, QEvent::Type type, int key, Qt::KeyboardModifiers modifiers, const QString& text, bool repeat = false)
{
    QKeyEvent event(type, key, modifiers, text, repeat);
    QCoreApplication::sendEvent(&to, &event);
}

void sendMouse(QWidget& to, QEvent::Type type, QPointF at, Qt::MouseButton button)
{
    // Qt reports the buttons held after the event, so a release has none left. A plain move passes
    // NoButton and also has none.
    Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, at, to.mapToGlobal(at), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(&to, &event);
}

// The delta is Qt's vertical angle, where one notch of a common wheel is 120. The pointer stays at
// (10, 10).
void sendWheel(QWidget& to, int delta)
{
    QWheelEvent event(QPointF(10, 10), to.mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, delta), Qt::NoButton,
        Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&to, &event);
}

QColor colourAt(const QImage& image, int x, int y)
{
    return image.pixelColor(x, y);
}

// The banner of a console that has received no key yet.
const QColor k_bannerBefore(200, 60, 60);

// The size is known before the first picture: the view shows black until it comes.
bool hasScreen(const QImage& picture)
{
    // The middle of the 640 by 400 demo screen, below the banner, is never black once drawn, so
    // black there means the first picture is still to come.
    return !picture.isNull() && picture.pixelColor(320, 200) != QColor(Qt::black);
}
const QColor k_bannerOneKey(60, 200, 60);
const QColor k_white(255, 255, 255);

} // namespace

// One Core with two open connections serves all the slots. Each slot opens its own console through
// attachConsole, looks at what reached the recorder or the guest's screen, and closes the console
// again. Frames and clipboard texts arrive as events in m_events, and the helpers at the end take
// them from there.
class ConsoleTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_folders.isValid());
        // Both folders are inside the temporary one, so the tests leave no configuration behind
        // and find none.
        m_core = std::make_unique<stallwick::gui::Core>(m_folders.path() + "/config", m_folders.path() + "/data", true);
        // Connected before anything is opened, so no event is missed. The events of all consoles
        // go into one list; readers tell them apart by the "console" field in each.
        connect(m_core.get(), &stallwick::gui::Core::consoleEvent, this,
            [this](qulonglong, const QJsonObject& event) { m_events.append(event); });
        for (const char* name : { "lab", "ro" }) {
            // "lab" switches read_only off and can take input. "ro" leaves the field out and
            // serves as the read-only connection.
            QJsonObject profile { { "name", name }, { "provider", "mock" }, { "host", "demo" }, { "port", 8006 },
                { "user", "" } };
            if (QByteArray(name) == "lab")
                profile["read_only"] = false;
            // ask() waits for the answer, so the connection exists before it is opened.
            QVERIFY(ask(requests::addConnection(profile, "")).contains("ok"));
            QVERIFY(ask(requests::open(name)).contains("ok"));
        }
    }

    // Ends the Core here, while the temporary folders it works in still exist.
    void cleanupTestCase() { m_core.reset(); }

    // The recorder's list is shared by all the slots. Qt Test calls this before each one, so it
    // sees nothing but its own input.
    void init() { sentInputs().clear(); }

    void showsTheGuestsRealScreen()
    {
        ConsoleView view(m_core.get());
        view.resize(640, 400);
        // Without a console the view shows its plain background, the same colour that later fills
        // the margins round a picture.
        QCOMPARE(view.grab().toImage().pixelColor(5, 5), QColor(0x18, 0x18, 0x18));
        // Set up before attaching, because the first frame is what gives the picture its size and
        // raises the signal.
        QSignalSpy resized(&view, &ConsoleView::resized);
        const quint64 id = attachConsole(view);
        QVERIFY(id != 0);
        QCOMPARE(view.picture().size(), QSize(640, 400));
        // kept in the order Qt paints without converting; the colours below check the turn
        QCOMPARE(view.picture().format(), QImage::Format_RGB32);
        QCOMPARE(resized.count(), 1);
        QCOMPARE(view.cursor().shape(), Qt::CrossCursor);

        // The view is as large as the picture, so nothing is scaled and widget positions equal
        // picture positions.
        const QImage shown = view.grab().toImage();
        QCOMPARE(colourAt(shown, 10, 10), k_bannerBefore);
        // below the banner: red 20, green from the row, blue from the column
        QCOMPARE(colourAt(shown, 320, 200), QColor(20, 40 + 200 * 60 / 400, 80 + 320 * 100 / 640));
        // further frames of the same size reuse the picture
        fetchFrames(view);
        QCOMPARE(resized.count(), 1);
        closeConsole(id);
    }

    void keysAndClicksReachTheGuest()
    {
        ConsoleView view(m_core.get());
        view.resize(740, 400); // 50 px of margin on each side
        view.setKeysByPlace(true);
        const quint64 id = attachConsole(view);
        QVERIFY(id != 0);
        // Read from the picture instead of taken from a constant: the check below needs a change,
        // not a certain colour.
        const QColor banner = view.picture().pixelColor(10, 10);

        sendKey(view, QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
        sendKey(view, QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, "a");
        // no native scan code here: by key symbol, even with keys by place on
        QCOMPARE(sentInputs(), QList<Sent>({ key(id, 'a', true), key(id, 'a', false) }));
        QVERIFY(waitForPicture(view, [&](const QImage& p) { return p.pixelColor(10, 10) != banner; }));

        // a click in the left margin lands on the picture's left edge
        sendMouse(view, QEvent::MouseButtonPress, QPointF(10, 200), Qt::LeftButton);
        sendMouse(view, QEvent::MouseButtonRelease, QPointF(10, 200), Qt::LeftButton);
        // x = 10 is 40 px left of the picture and is kept at its edge, 0; y needs no shift, as the
        // picture fills the height.
        QCOMPARE(sentOf("pointer").first(), Sent({ "pointer", id, 0, 200, -1, {} }));
        // Button 0 is the left one; the press and the release are both sent.
        QCOMPARE(sentOf("button"), QList<Sent>({ { "button", id, 0, 0, 1, {} }, { "button", id, 0, 0, 0, {} } }));
        QVERIFY(waitForPicture(view, [](const QImage& p) { return p.pixelColor(3, 200) == k_white; }));
        // and a click on the picture where it is drawn
        sendMouse(view, QEvent::MouseButtonPress, QPointF(50 + 300.7, 250), Qt::LeftButton);
        sendMouse(view, QEvent::MouseButtonRelease, QPointF(50 + 300.7, 250), Qt::LeftButton);
        // 350.7 less the margin of 50 is 300.7, cut to 300. The square at the first click must be
        // gone as well, which shows that this is the new screen and not the old one with an
        // addition.
        QVERIFY(waitForPicture(view,
            [](const QImage& p) { return p.pixelColor(300, 250) == k_white && p.pixelColor(3, 200) != k_white; }));
        const QImage shown = view.grab().toImage();
        QCOMPARE(colourAt(shown, 50 + 300, 250), k_white);
        QCOMPARE(colourAt(shown, 20, 250), QColor(0x18, 0x18, 0x18));
        closeConsole(id);
    }

    void copiesTheClipboardBothWays()
    {
        ConsoleView view(m_core.get());
        view.resize(640, 400);
        // Only clipboard texts matter here, so there is no need to wait for a picture.
        const quint64 id = attachConsole(view, "lab", Screen::skip);
        QVERIFY(id != 0);
        // The place in the event list before anything is copied. The search for the guest's answer
        // starts here and cannot find an older text.
        const qsizetype before = m_events.size();

        QGuiApplication::clipboard()->setText("copied here");
        // Sharing is off until it is switched on, and a push before that must be dropped, not kept
        // for later.
        view.pushClipboard(); // not shared yet
        QVERIFY(sentOf("clipboard").isEmpty());
        view.setShareClipboard(true);
        view.pushClipboard();
        view.pushClipboard(); // the same text goes once
        QCOMPARE(sentOf("clipboard"), QList<Sent>({ { "clipboard", id, 0, 0, -1, "copied here" } }));

        // the demo guest copies it back in capitals; the panel hands it to the view
        const QString back = waitForClipboardEvent(id, before);
        QCOMPARE(back, QStringLiteral("COPIED HERE"));
        // Puts the guest's text on the local clipboard. The view has to remember that it came from
        // there, or the next push would send it back and the two sides would echo each other.
        view.receiveClipboard(back);
        QCOMPARE(QGuiApplication::clipboard()->text(), back);
        view.pushClipboard(); // it never travels back to the guest
        QCOMPARE(sentOf("clipboard").size(), 1);

        // The longest text that is sent has 262144 characters; one more and it is dropped whole,
        // not cut. The text is plain ASCII, so its length is the same in characters and in UTF-8
        // bytes.
        QGuiApplication::clipboard()->setText(QString(262145, QLatin1Char('x')));
        view.pushClipboard();
        QCOMPARE(sentOf("clipboard").size(), 1);
        QGuiApplication::clipboard()->setText(QString(262144, QLatin1Char('x')));
        view.pushClipboard();
        QCOMPARE(sentOf("clipboard").size(), 2);
        closeConsole(id);
    }

    void afterDetachTheLastScreenStaysDarkAndNothingIsSent()
    {
        ConsoleView view(m_core.get());
        view.resize(640, 400);
        const quint64 id = attachConsole(view);
        QVERIFY(id != 0);
        // Taken while attached, so that the darkened screen can be compared with it.
        const QColor live = view.grab().toImage().pixelColor(320, 200);
        view.detach();
        QCOMPARE(view.consoleId(), quint64(0));
        QCOMPARE(view.cursor().shape(), Qt::ArrowCursor); // unset
        const QColor dark = view.grab().toImage().pixelColor(320, 200);
        // Black laid over the picture with an alpha of 110 leaves about 0.57 of each channel: a
        // blue of 130 becomes about 74. The 2 allowed below covers rounding.
        const double keep = 1.0 - 110.0 / 255.0;
        QVERIFY(std::abs(dark.red() - live.red() * keep) <= 2);
        QVERIFY(std::abs(dark.blue() - live.blue() * keep) <= 2);

        sendKey(view, QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
        sendMouse(view, QEvent::MouseButtonPress, QPointF(100, 100), Qt::LeftButton);
        sendWheel(view, 240);
        // Asking for a frame without a console must also be harmless.
        view.fetchFrame();
        QVERIFY(sentInputs().isEmpty());

        // Detaching does not close the console, so the same id can be attached again, and input
        // flows from then on.
        view.attach(id, false);
        sendKey(view, QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, "b");
        QCOMPARE(sentInputs(), QList<Sent>({ key(id, 'b', true) }));
        closeConsole(id);
    }

    void aViewOnlyConsoleShowsButSendsNothing()
    {
        ConsoleView view(m_core.get());
        view.resize(640, 400);
        // Sharing is on, so an unsent clipboard can be put down to the view-only state alone.
        view.setShareClipboard(true);
        const quint64 id = attachConsole(view, "ro");
        QVERIFY(id != 0);
        QVERIFY(view.isViewOnly());
        // The plain arrow, unlike the cross of a console that takes input, shows that clicks go
        // nowhere.
        QCOMPARE(view.cursor().shape(), Qt::ArrowCursor);
        sendKey(view, QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
        sendKey(view, QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, "a");
        sendMouse(view, QEvent::MouseButtonPress, QPointF(100, 100), Qt::LeftButton);
        sendMouse(view, QEvent::MouseButtonRelease, QPointF(100, 100), Qt::LeftButton);
        sendWheel(view, 120);
        QGuiApplication::clipboard()->setText("never");
        view.pushClipboard();
        QVERIFY(sentInputs().isEmpty());
        closeConsole(id);
    }

    void keysKeepTheirPressedNames()
    {
        ConsoleView view(m_core.get());
        const quint64 id = attachConsole(view, "lab", Screen::skip);
        QVERIFY(id != 0);

        // Shift, then a letter, Shift let go first: the letter's release names 'A'
        sendKey(view, QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, "");
        // The press is recorded under 'A'. When the letter is let go Shift is already up and Qt
        // reports "a", so the view must release the symbol it pressed; otherwise the guest would
        // keep 'A' held down.
        sendKey(view, QEvent::KeyPress, Qt::Key_A, Qt::ShiftModifier, "A");
        sendKey(view, QEvent::KeyRelease, Qt::Key_Shift, Qt::NoModifier, "");
        sendKey(view, QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, "a");
        QCOMPARE(sentInputs(),
            QList<Sent>({ key(id, 0xFFE1, true), key(id, 'A', true), key(id, 0xFFE1, false), key(id, 'A', false) }));

        // a held key: repeated presses, one release
        sentInputs().clear();
        sendKey(view, QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x");
        // While a key is held, Qt sends repeated pairs of release and press. The repeated release
        // is swallowed and the repeated press passed on, so the guest sees one long press.
        sendKey(view, QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, "x", true);
        sendKey(view, QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x", true);
        sendKey(view, QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, "x");
        QCOMPARE(sentInputs(), QList<Sent>({ key(id, 'x', true), key(id, 'x', true), key(id, 'x', false) }));

        // Ctrl+C by key symbol: Control_L and c, not the control character
        sentInputs().clear();
        view.setKeysByPlace(false);
        sendKey(view, QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, "");
        // Qt gives Ctrl+C the text "\\x03". The view has to take the symbol from the key instead,
        // since Control is already sent as a key of its own.
        sendKey(view, QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, "\x03");
        QCOMPARE(sentInputs(), QList<Sent>({ key(id, 0xFFE3, true), key(id, 'c', true) }));

        // focus going elsewhere lets go of both
        sentInputs().clear();
        view.releaseAllKeys();
        QCOMPARE(sentInputs().size(), 2);
        // The two releases may come in either order, so each is looked for by itself.
        QVERIFY(sentInputs().contains(key(id, 0xFFE3, false)));
        QVERIFY(sentInputs().contains(key(id, 'c', false)));

        // keys by place send the scan code the press was given
        sentInputs().clear();
        view.setKeysByPlace(true);
        view.sendKey(0xFF52, true, 0xC8);
        // The setting is read at every call and not kept with the press, so this release goes out
        // by symbol although the press went by scan code.
        view.setKeysByPlace(false);
        view.sendKey(0xFF52, false, 0xC8);
        QCOMPARE(sentInputs(), QList<Sent>({ scan(id, 0xFF52, 0xC8, true), key(id, 0xFF52, false) }));
        // A key symbol of 0 names no key, and with keys by place switched off nothing is sent,
        // whatever the scan code.
        view.sendKey(0, true, 0x1E);
        QCOMPARE(sentInputs().size(), 2);
        closeConsole(id);
    }

    void controlAltEnterLeavesTheConsole()
    {
        ConsoleView view(m_core.get());
        const quint64 id = attachConsole(view, "lab", Screen::skip);
        QVERIFY(id != 0);
        // Enter with Control and Alt is kept from the guest and raises this signal instead.
        QSignalSpy escape(&view, &ConsoleView::escapeKey);
        const auto both = Qt::ControlModifier | Qt::AltModifier;
        sendKey(view, QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, "");
        sendKey(view, QEvent::KeyPress, Qt::Key_Alt, both, "");
        sendKey(view, QEvent::KeyPress, Qt::Key_Return, both, "\r");
        QCOMPARE(escape.count(), 1);
        // Two presses and two releases: the view lets go of Control and Alt by itself, as their
        // real releases may go to another widget once the console is left. Enter does not appear.
        QCOMPARE(sentInputs().size(), 4);
        QCOMPARE(sentInputs().mid(0, 2), QList<Sent>({ key(id, 0xFFE3, true), key(id, 0xFFE9, true) }));
        QVERIFY(sentInputs().contains(key(id, 0xFFE3, false)));
        QVERIFY(sentInputs().contains(key(id, 0xFFE9, false)));
        // the Enter's own release finds nothing held
        sendKey(view, QEvent::KeyRelease, Qt::Key_Return, both, "\r");
        QCOMPARE(sentInputs().size(), 4);
        closeConsole(id);
    }

    void tabAndShortcutsStayWithTheGuest()
    {
        ConsoleView view(m_core.get());
        // Qt offers a key to the widget in this form before it looks for a shortcut. Accepting it
        // means the key comes as an ordinary press; otherwise Ctrl+W could trigger something in
        // the program.
        QKeyEvent override_before(QEvent::ShortcutOverride, Qt::Key_W, Qt::ControlModifier, "w");
        // A new event counts as accepted, so it is set to ignored first; only then does the check
        // show what the view did.
        override_before.ignore();
        QVERIFY(!QCoreApplication::sendEvent(&view, &override_before) || !override_before.isAccepted());
        const quint64 id = attachConsole(view, "lab", Screen::skip);
        QVERIFY(id != 0);
        QKeyEvent override_after(QEvent::ShortcutOverride, Qt::Key_W, Qt::ControlModifier, "w");
        override_after.ignore();
        QVERIFY(QCoreApplication::sendEvent(&view, &override_after));
        QVERIFY(override_after.isAccepted());
        // A widget normally uses Tab to move the focus. The view must pass it to the guest
        // instead, press and release.
        sendKey(view, QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier, "\t");
        sendKey(view, QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier, "\t");
        QCOMPARE(sentInputs(), QList<Sent>({ key(id, 0xFF09, true), key(id, 0xFF09, false) }));
        closeConsole(id);
    }

    void placesAndScalesThePicture()
    {
        ConsoleView view(m_core.get());
        // There is no picture yet, so there is nothing to place.
        QCOMPARE(view.pictureRect(), QRectF());
        const quint64 id = attachConsole(view);
        QVERIFY(id != 0);
        struct Case {
            QSize widget;
            bool fit;
            QRectF drawn;
        };
        // The picture is 640 by 400. In 1280 by 900 the smaller factor is 2 (the height would
        // allow 2.25), giving 800 rows and a margin of (900 - 800) / 2 = 50. In 400 by 400 the
        // factor is 0.625, giving 250 rows and a margin of 75. An odd pixel is shared out as half
        // a pixel on each side.
        const Case cases[] = {
            { { 1280, 900 }, true, { 0, 50, 1280, 800 } },
            { { 1280, 900 }, false, { 320, 250, 640, 400 } }, // true size, centred
            { { 400, 400 }, false, { 0, 75, 400, 250 } }, // still shrinks
            { { 400, 400 }, true, { 0, 75, 400, 250 } },
            { { 641, 400 }, true, { 0.5, 0, 640, 400 } },
        };
        for (const auto& c : cases) {
            view.resize(c.widget);
            view.setFit(c.fit);
            QCOMPARE(view.pictureRect(), c.drawn);
        }

        // pointer positions map into the picture, truncated, kept on it
        view.resize(1280, 900);
        view.setFit(true);
        sentInputs().clear();
        const QPointF moves[] = { { 201, 451 }, { 1279.9, 899 }, { 5, 5 }, { 0, 850 } };
        for (QPointF at : moves)
            sendMouse(view, QEvent::MouseMove, at, Qt::NoButton);
        // With a factor of 2 and a top margin of 50, (201, 451) becomes (100.5, 200.5) and is cut
        // to (100, 200). The heights of 899 and 850 would give 424 and 400, and both are held at
        // the last row, 399; a height of 5 lies above the picture and gives 0.
        QCOMPARE(sentInputs(),
            QList<Sent>({ { "pointer", id, 100, 200, -1, {} }, { "pointer", id, 639, 399, -1, {} },
                { "pointer", id, 2, 0, -1, {} }, { "pointer", id, 0, 399, -1, {} } }));
        // scaled up: smooth, and the whole widget shows the picture or the margin
        const QImage shown = view.grab().toImage();
        QCOMPARE(shown.pixelColor(640, 20), QColor(0x18, 0x18, 0x18));
        // Widget point (20, 60) is picture point (20 / 2, (60 - 50) / 2) = (10, 5).
        QCOMPARE(shown.pixelColor(20, 60), view.picture().pixelColor(10, 5));
        closeConsole(id);
    }

    void theWheelSendsWholeNotchesAndTheTopEdgeIsTold()
    {
        ConsoleView view(m_core.get());
        view.resize(640, 400);
        const quint64 id = attachConsole(view);
        QVERIFY(id != 0);
        // Fine wheels report parts of a notch. The view adds them up and sends at 120: 40 and 40
        // send nothing, the third 40 makes one notch.
        sendWheel(view, 40);
        sendWheel(view, 40);
        QVERIFY(sentOf("wheel").isEmpty());
        sendWheel(view, 40);
        QCOMPARE(sentOf("wheel"), QList<Sent>({ { "wheel", id, 1, 1, -1, {} } }));
        sendWheel(view, -360);
        // Scrolling down is a negative count, stored in an unsigned field: -3 is compared in its
        // wrapped form.
        QCOMPARE(sentOf("wheel").last(), Sent({ "wheel", id, 1, std::uint32_t(-3), -1, {} }));
        // -360 was three whole notches with nothing left over, so -100 starts from zero and waits;
        // the next -20 completes -120.
        sendWheel(view, -100);
        QCOMPARE(sentOf("wheel").size(), 2);
        sendWheel(view, -20);
        QCOMPARE(sentOf("wheel").last(), Sent({ "wheel", id, 1, std::uint32_t(-1), -1, {} }));

        QSignalSpy top(&view, &ConsoleView::atTopEdge);
        sendMouse(view, QEvent::MouseMove, QPointF(100, 2.5), Qt::NoButton);
        sendMouse(view, QEvent::MouseMove, QPointF(120, 1), Qt::NoButton);
        sendMouse(view, QEvent::MouseMove, QPointF(120, 3), Qt::NoButton);
        // The signal tells changes, not moves: 2.5 enters the edge, 1 is still inside it and
        // silent, 3 leaves it.
        QCOMPARE(top.count(), 2);
        QCOMPARE(top.at(0).at(0).toBool(), true);
        QCOMPARE(top.at(1).at(0).toBool(), false);
        // the middle and right buttons, and no other
        sentInputs().clear();
        sendMouse(view, QEvent::MouseButtonPress, QPointF(10, 10), Qt::RightButton);
        sendMouse(view, QEvent::MouseButtonPress, QPointF(10, 10), Qt::MiddleButton);
        sendMouse(view, QEvent::MouseButtonPress, QPointF(10, 10), Qt::BackButton);
        // The right button is 2 and the middle one 1. The back button is not sent as a button, but
        // its press still moves the guest's pointer, which makes three pointer calls.
        QCOMPARE(sentOf("button"), QList<Sent>({ { "button", id, 2, 0, 1, {} }, { "button", id, 1, 0, 1, {} } }));
        QCOMPARE(sentOf("pointer").size(), 3);
        closeConsole(id);
    }

    void turnsTheBridgesBytesOnlyWhereTheyWereWritten()
    {
        // The bridge writes R, G, B, A bytes into the area it reports; the rest of
        // the picture already holds turned pixels and must stay as it is.
        QImage picture(8, 6, QImage::Format_RGB32);
        picture.fill(QColor(9, 8, 7));
        // The last four numbers are left, top, right and bottom, with right and bottom just
        // outside the area: columns 2 to 4 and rows 1 to 3.
        const FrameInfo area { 1, 8, 6, 1, 2, 1, 5, 4 };
        for (std::uint32_t y = area.top; y < area.bottom; ++y) {
            uchar* row = picture.scanLine(int(y));
            for (std::uint32_t x = area.left; x < area.right; ++x) {
                // Red is constant, green follows the column and blue the row, so a swapped channel
                // or a wrong position shows up in the comparison.
                const uchar bytes[4] = { 10, std::uint8_t(20 + x), std::uint8_t(30 + y), 255 };
                std::memcpy(row + x * 4, bytes, 4);
            }
        }
        ConsoleView::toNativeOrder(picture, area);
        for (int y = 0; y < 6; ++y) {
            for (int x = 0; x < 8; ++x) {
                // Inside the area the bytes must read as the colours they were written as;
                // everywhere else the fill must be untouched. Turning a pixel twice would swap its
                // red and blue.
                const bool written = x >= 2 && x < 5 && y >= 1 && y < 4;
                QCOMPARE(picture.pixelColor(x, y), written ? QColor(10, 20 + x, 30 + y) : QColor(9, 8, 7));
            }
        }
        // an area reaching past the picture is cut at its edge
        ConsoleView::toNativeOrder(picture, { 1, 8, 6, 1, 6, 5, 100, 100 });
        // Columns 6 and 7 of the last row are what remains of this area. They held native pixels,
        // so turning them swaps 9 and 7, while column 5 just outside keeps its colour.
        QCOMPARE(picture.pixelColor(7, 5), QColor(7, 8, 9));
        QCOMPARE(picture.pixelColor(5, 5), QColor(9, 8, 7));
    }

    void chartsReadingsRecordedThroughTheBridge()
    {
        // Three monitoring passes of the demo lab, recorded by the bridge; then the
        // hour of a running and of a stopped guest, as the readings panel reads them.
        for (int pass = 0; pass < 3; ++pass)
            QVERIFY(ask(requests::inventory("lab")).contains("ok"));
        // Answers with the "ok" object of a guest's hour, or an empty one on failure, which the
        // size check below then catches.
        auto history = [&](const char* node, const char* id) {
            const QJsonObject target { { "what", "guest" }, { "guest", QJsonArray { node, "vm", id } } };
            return ask(requests::history("lab", target, "hour")).value("ok").toObject();
        };
        const QJsonArray running = history("beta", "102").value("points").toArray();
        const QJsonArray stopped = history("alpha", "101").value("points").toArray();
        // At least one reading for each pass. This also guards first() and last() further down,
        // which must not be called on an empty list.
        QVERIFY(running.size() >= 3);

        QList<qint64> times;
        Series mail { "mail", {} };
        for (const auto& point : running) {
            const QJsonObject p = point.toObject();
            times.append(p.value("time").toInteger());
            const QJsonValue cpu = p.value("cpu");
            // The bridge gives the load as a fraction and the chart wants percent, so 0.25 becomes
            // 25. A missing value becomes NaN, not 0, which would be drawn as a real reading.
            mail.values.append(cpu.isDouble() ? cpu.toDouble() * 100 : std::nan(""));
        }
        // the stopped guest's readings, at the running guest's times: none taken
        Series database { "database", QList<double>(times.size(), std::nan("")) };
        for (const auto& point : stopped) {
            const QJsonObject p = point.toObject();
            // The chart has one list of times for all its series, so a reading counts only if its
            // time matches exactly; indexOf gives -1 for the others.
            const qsizetype at = times.indexOf(p.value("time").toInteger());
            if (at >= 0 && p.value("cpu").isDouble())
                database.values[at] = p.value("cpu").toDouble() * 100;
        }
        // The description and the tip below are compared with the latest value, so it must be a
        // real one.
        QVERIFY(!std::isnan(mail.values.last()));

        Chart chart("CPU", Chart::Percent);
        chart.resize(600, 260);
        // A minute of space on either side keeps the first and last readings off the edges and the
        // range longer than zero.
        chart.setData(times, { mail, database }, times.first() - 60, times.last() + 60, std::nan(""));
        const QString latest = Chart::formatValue(Chart::Percent, mail.values.last());
        QVERIFY2(chart.accessibleDescription().startsWith("mail: " + latest + "; database: "),
            qPrintable(chart.accessibleDescription()));

        QTest::keyClick(&chart, Qt::Key_End);
        QCOMPARE(chart.picked(), int(times.size() - 1));
        QVERIFY(chart.updateTip().contains("mail  " + latest));
    }

private:
    // The answer as the bridge sent it: {"ok"} or {"error"}; empty when none came.
    QJsonObject ask(const QJsonObject& request)
    {
        QJsonObject answer;
        bool came = false;
        // Exactly one of the two keys is set: an empty error object means success, even when the
        // value of "ok" is itself empty.
        m_core->ask(request, this, [&](const QJsonValue& ok, const QJsonObject& error) {
            came = true;
            if (error.isEmpty())
                answer.insert("ok", ok);
            else
                answer.insert("error", error);
        });
        // Turns the callback into a plain call: the wait keeps the event loop running, which lets
        // the answer arrive. On a timeout the object stays empty, and a caller's contains("ok")
        // fails.
        if (!QTest::qWaitFor([&] { return came; }, k_patienceMs))
            qWarning("no answer to %s", QJsonDocument(request).toJson(QJsonDocument::Compact).constData());
        return answer;
    }

    // Opens the demo guest "mail"'s console on `connection` and attaches the view
    // to it, view only on the read-only connection, with every input call
    // recorded; waits for the guest's first screen unless told not to. 0 when
    // the console did not open or its screen did not come.
    enum class Screen { wait, skip };
    quint64 attachConsole(ConsoleView& view, const char* connection = "lab", Screen screen = Screen::wait)
    {
        // Marks older events as handled before the console is opened, so fetchFrames looks only at
        // what comes from now on, including this console's first frame.
        m_eventsSeen = m_events.size();
        const QJsonObject answer = ask(requests::openConsole(connection, QJsonArray { "beta", "vm", "102" }));
        // An error answer has no "ok", and the missing values turn into 0 on the way, so 0 means
        // the console was not opened.
        const auto id = quint64(answer.value("ok").toObject().value("console").toInteger());
        if (id == 0)
            qWarning("the console did not open: %s", QJsonDocument(answer).toJson(QJsonDocument::Compact).constData());
        // Set before attaching, so no input can get past the recorder.
        view.setCalls(recordingCalls());
        view.attach(id, QByteArray(connection) == "ro");
        if (screen == Screen::wait && !waitForPicture(view, hasScreen)) {
            qWarning("the guest's screen did not come");
            return 0;
        }
        return id;
    }

    // Waits until the request is answered, so the closing is not left to run into the next test.
    // The answer itself is not looked at.
    void closeConsole(quint64 id) { ask(requests::closeConsole(id)); }

    // Does what the panel does with "frame" events: the view fetches.
    void fetchFrames(ConsoleView& view)
    {
        // The position is kept between calls, so each event is handled once. Frames of other
        // consoles are passed over for good.
        for (; m_eventsSeen < m_events.size(); ++m_eventsSeen) {
            const QJsonObject& event = m_events.at(m_eventsSeen);
            if (event.value("what") == "frame" && quint64(event.value("console").toInteger()) == view.consoleId())
                view.fetchFrame();
        }
    }

    // The picture changes only when the view fetches, so every round of the wait fetches first and
    // then tests. False means the time ran out.
    template <typename Check> bool waitForPicture(ConsoleView& view, Check check)
    {
        return QTest::qWaitFor(
            [&] {
                fetchFrames(view);
                return check(view.picture());
            },
            k_patienceMs);
    }

    // Looks through the list again from `from` in each round and leaves m_eventsSeen alone, so
    // frames are still there for fetchFrames. The text stays empty on a timeout, which makes the
    // caller's comparison fail; that is why the result of the wait is dropped.
    QString waitForClipboardEvent(quint64 id, qsizetype from)
    {
        QString text;
        (void)QTest::qWaitFor(
            [&] {
                for (qsizetype i = from; i < m_events.size(); ++i) {
                    const QJsonObject& e = m_events.at(i);
                    if (e.value("what") == "clipboard" && quint64(e.value("console").toInteger()) == id) {
                        text = e.value("text").toString();
                        return true;
                    }
                }
                return false;
            },
            k_patienceMs);
        return text;
    }

    // Declared before m_core, so it is destroyed after it and the folders outlast the Core even if
    // cleanupTestCase did not run.
    QTemporaryDir m_folders;
    std::unique_ptr<stallwick::gui::Core> m_core;
    // Only ever appended to, so positions noted earlier stay valid.
    QList<QJsonObject> m_events;
    // The position in m_events of the first event fetchFrames has not handled.
    qsizetype m_eventsSeen = 0;
};

// The views and the clipboard need a running QApplication, which the caller must have created. The
// result is not 0 when a test failed.
int runConsoleTests(int argc, char** argv)
{
    ConsoleTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "widgets_console_test.moc"
