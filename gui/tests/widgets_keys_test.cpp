// The key tables of the console view: Qt keys to X11 key symbols, native scan
// codes to PC scan codes. The offscreen platform has no native scan codes, so
// the tables are checked here directly.

#include "gui/console_view.hpp"
#include "gui/key_tables.hpp"
#include "gui/tests/widgets_groups.hpp"

#include <QKeyEvent>
#include <QTest>

using namespace stallwick::gui;

// Qt Test runs each private slot as one test function. Both slots pass every row to the free
// function and to the ConsoleView static member, so the two entry points have to agree. QCOMPARE
// leaves the slot at the first mismatch, so rows after a failing one are not checked in that run.
class KeysTest : public QObject {
    Q_OBJECT

private slots:
    void namesKeysByKeySymbol()
    {
        // One key press and the key symbol expected for it; a keysym of 0 means the key has none.
        struct Case {
            int key;
            Qt::KeyboardModifiers modifiers;
            const char16_t* text;
            int keysym;
        };
        const auto none = Qt::NoModifier;
        const auto pad = Qt::KeypadModifier;
        // Named keys win over their text: Delete carries 0x7F but must give 0xFFFF. The keypad
        // modifier picks a separate symbol, so Enter gives 0xFF8D where Return gives 0xFF0D, and
        // keypad 9 gives 0xFFB0 + 9 = 0xFFB9. F1 to F12 run from 0xFFBE to 0xFFC9, and F13 is
        // outside the table. Beyond Latin-1 the symbol is 0x1000000 plus the code point, so U+20AC
        // becomes 0x10020AC. Text of two characters, as in "ab", falls back to the key code, in
        // lower case without Shift.
        const Case cases[] = {
            { Qt::Key_Escape, none, u"\x1b", 0xFF1B },
            { Qt::Key_Tab, none, u"\t", 0xFF09 },
            { Qt::Key_Backtab, Qt::ShiftModifier, u"", 0xFF09 },
            { Qt::Key_Backspace, none, u"\b", 0xFF08 },
            { Qt::Key_Return, none, u"\r", 0xFF0D },
            { Qt::Key_Enter, pad, u"\r", 0xFF8D },
            { Qt::Key_Insert, none, u"", 0xFF63 },
            { Qt::Key_Delete, none, u"\x7f", 0xFFFF },
            { Qt::Key_Pause, none, u"", 0xFF13 },
            { Qt::Key_Print, none, u"", 0xFF61 },
            { Qt::Key_SysReq, none, u"", 0xFF15 },
            { Qt::Key_Home, none, u"", 0xFF50 },
            { Qt::Key_End, none, u"", 0xFF57 },
            { Qt::Key_Left, none, u"", 0xFF51 },
            { Qt::Key_Up, none, u"", 0xFF52 },
            { Qt::Key_Right, none, u"", 0xFF53 },
            { Qt::Key_Down, none, u"", 0xFF54 },
            { Qt::Key_PageUp, none, u"", 0xFF55 },
            { Qt::Key_PageDown, none, u"", 0xFF56 },
            { Qt::Key_Shift, Qt::ShiftModifier, u"", 0xFFE1 },
            { Qt::Key_Control, Qt::ControlModifier, u"", 0xFFE3 },
            { Qt::Key_Meta, none, u"", 0xFFEB },
            { Qt::Key_Super_L, none, u"", 0xFFEB },
            { Qt::Key_Super_R, none, u"", 0xFFEC },
            { Qt::Key_Alt, none, u"", 0xFFE9 },
            { Qt::Key_AltGr, none, u"", 0xFE03 },
            { Qt::Key_CapsLock, none, u"", 0xFFE5 },
            { Qt::Key_NumLock, none, u"", 0xFF7F },
            { Qt::Key_ScrollLock, none, u"", 0xFF14 },
            { Qt::Key_F1, none, u"", 0xFFBE },
            { Qt::Key_F12, none, u"", 0xFFC9 },
            { Qt::Key_F13, none, u"", 0 },
            { Qt::Key_Clear, none, u"", 0 },
            { Qt::Key_Menu, none, u"", 0xFF67 },
            { Qt::Key_0, pad, u"0", 0xFFB0 },
            { Qt::Key_9, pad, u"9", 0xFFB9 },
            { Qt::Key_Asterisk, pad, u"*", 0xFFAA },
            { Qt::Key_Plus, pad, u"+", 0xFFAB },
            { Qt::Key_Minus, pad, u"-", 0xFFAD },
            { Qt::Key_Period, pad, u".", 0xFFAE },
            { Qt::Key_Slash, pad, u"/", 0xFFAF },
            { Qt::Key_Comma, pad, u",", ',' },
            // the text rule: Latin-1 as is, the rest as Unicode key symbols
            { Qt::Key_A, none, u"a", 'a' },
            { Qt::Key_A, Qt::ShiftModifier, u"A", 'A' },
            { Qt::Key_5, none, u"5", '5' },
            { Qt::Key_Space, none, u" ", 0x20 },
            { Qt::Key_Eacute, none, u"\u00e9", 0xE9 },
            { Qt::Key_unknown, none, u"\u20ac", 0x10020AC },
            // Ctrl+letter gives a control character: the key code names the key
            { Qt::Key_C, Qt::ControlModifier, u"\x03", 'c' },
            { Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, u"\x03", 'C' },
            { Qt::Key_BracketLeft, Qt::ControlModifier, u"\x1b", '[' },
            { Qt::Key_A, none, u"ab", 'a' },
            { Qt::Key_unknown, none, u"", 0 },
            { Qt::Key_VolumeUp, none, u"", 0 },
        };
        for (const auto& c : cases) {
            // fromUtf16 without a length reads up to the terminating zero, so u"" becomes an empty
            // string: the case of a key that types nothing.
            const QString text = QString::fromUtf16(c.text);
            QCOMPARE(keysymForKey(c.key, c.modifiers, text), c.keysym);
            // The event is built on the stack and handed over directly; no widget, focus or event
            // loop takes part.
            QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, text);
            QCOMPARE(ConsoleView::keysymFor(&event), c.keysym);
        }
    }

    void namesKeysByPlace()
    {
        // The native code means something different on each platform, so a row needs the platform
        // name too. An expected code of 0 means no PC scan code is known.
        struct Case {
            quint32 native;
            const char* platform;
            int code;
        };
        // On Windows the extended bit 0x100 turns into 0x80: 0x11D gives 0x1D + 0x80 = 0x9D. On
        // xcb and Wayland the codes up to 96 are the PC code plus 8, so 38 gives 30; from 104 on
        // single entries apply, with gaps such as 109. "wayland-egl" counts as Wayland but
        // "xwayland" does not, so finding the word inside the name is not enough.
        const Case cases[] = {
            { 0, "xcb", 0 },
            { 0, "windows", 0 },
            { 0x1E, "windows", 0x1E }, // A
            { 0x11D, "windows", 0x9D }, // right Ctrl, extended
            { 0x148, "windows", 0xC8 }, // Up, extended
            { 0x100, "windows", 0 },
            { 0x80, "windows", 0 },
            { 9, "xcb", 1 }, // Escape
            { 38, "xcb", 30 }, // A
            { 96, "xcb", 88 }, // F12
            { 97, "xcb", 0 },
            { 8, "xcb", 0 },
            { 104, "xcb", 0x9C },
            { 105, "xcb", 0x9D },
            { 106, "xcb", 0xB5 },
            { 107, "xcb", 0xB7 },
            { 108, "xcb", 0xB8 },
            { 109, "xcb", 0 },
            { 110, "wayland", 0xC7 },
            { 111, "wayland-egl", 0xC8 },
            { 112, "xcb", 0xC9 },
            { 113, "xcb", 0xCB },
            { 114, "xcb", 0xCD },
            { 115, "xcb", 0xCF },
            { 116, "xcb", 0xD0 },
            { 117, "xcb", 0xD1 },
            { 118, "xcb", 0xD2 },
            { 119, "xcb", 0xD3 },
            { 133, "xcb", 0xDB },
            { 134, "xcb", 0xDC },
            { 135, "xcb", 0xDD },
            { 136, "xcb", 0 },
            { 38, "offscreen", 0 },
            { 38, "cocoa", 0 },
            { 0x1E, "xwayland", 0 },
        };
        for (const auto& c : cases) {
            QCOMPARE(scanCodeForNative(c.native, QString::fromLatin1(c.platform)), c.code);
            QCOMPARE(ConsoleView::scanCodeFor(c.native, QString::fromLatin1(c.platform)), c.code);
        }
    }
};

int runKeysTests(int argc, char** argv)
{
    // The caller has already made the QApplication and taken the group name out of the arguments.
    // A result other than 0 means failure and becomes the program's exit status.
    KeysTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "widgets_keys_test.moc"
