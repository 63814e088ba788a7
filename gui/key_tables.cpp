#include "gui/key_tables.hpp"

namespace stallwick::gui {

namespace {

struct KeyName {
    int key;
    int keysym;
};

// Special keys, looked up before the text of the key.
constexpr KeyName k_specialKeys[] = {
    { Qt::Key_Escape, 0xFF1B },
    { Qt::Key_Tab, 0xFF09 },
    { Qt::Key_Backtab, 0xFF09 },
    { Qt::Key_Backspace, 0xFF08 },
    { Qt::Key_Return, 0xFF0D },
    { Qt::Key_Enter, 0xFF8D },
    { Qt::Key_Insert, 0xFF63 },
    { Qt::Key_Delete, 0xFFFF },
    { Qt::Key_Pause, 0xFF13 },
    { Qt::Key_Print, 0xFF61 },
    { Qt::Key_SysReq, 0xFF15 },
    { Qt::Key_Home, 0xFF50 },
    { Qt::Key_End, 0xFF57 },
    { Qt::Key_Left, 0xFF51 },
    { Qt::Key_Up, 0xFF52 },
    { Qt::Key_Right, 0xFF53 },
    { Qt::Key_Down, 0xFF54 },
    { Qt::Key_PageUp, 0xFF55 },
    { Qt::Key_PageDown, 0xFF56 },
    { Qt::Key_Shift, 0xFFE1 },
    { Qt::Key_Control, 0xFFE3 },
    { Qt::Key_Meta, 0xFFEB },
    { Qt::Key_Super_L, 0xFFEB },
    { Qt::Key_Super_R, 0xFFEC },
    { Qt::Key_Alt, 0xFFE9 },
    { Qt::Key_AltGr, 0xFE03 },
    { Qt::Key_CapsLock, 0xFFE5 },
    { Qt::Key_NumLock, 0xFF7F },
    { Qt::Key_ScrollLock, 0xFF14 },
    { Qt::Key_Menu, 0xFF67 },
};

constexpr KeyName k_keypadSigns[] = {
    { '*', 0xFFAA },
    { '+', 0xFFAB },
    { '-', 0xFFAD },
    { '.', 0xFFAE },
    { '/', 0xFFAF },
};

// X key codes (evdev + 8) of the keys the PC keyboard sends with the 0xE0 prefix.
constexpr KeyName k_extendedXKeys[] = {
    { 104, 0x9C }, // keypad Enter
    { 105, 0x9D }, // right Ctrl
    { 106, 0xB5 }, // keypad /
    { 107, 0xB7 }, // Print Screen
    { 108, 0xB8 }, // right Alt
    { 110, 0xC7 }, // Home
    { 111, 0xC8 }, // Up
    { 112, 0xC9 }, // Page Up
    { 113, 0xCB }, // Left
    { 114, 0xCD }, // Right
    { 115, 0xCF }, // End
    { 116, 0xD0 }, // Down
    { 117, 0xD1 }, // Page Down
    { 118, 0xD2 }, // Insert
    { 119, 0xD3 }, // Delete
    { 133, 0xDB }, // left Super
    { 134, 0xDC }, // right Super
    { 135, 0xDD }, // Menu
};

int specialKeysym(int key, Qt::KeyboardModifiers modifiers)
{
    for (const auto& k : k_specialKeys) {
        if (k.key == key)
            return k.keysym;
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return 0xFFBE + (key - Qt::Key_F1);
    if (!(modifiers & Qt::KeypadModifier))
        return 0;
    if (key >= '0' && key <= '9')
        return 0xFFB0 + (key - '0');
    for (const auto& k : k_keypadSigns) {
        if (k.key == key)
            return k.keysym;
    }
    return 0;
}

} // namespace

int keysymForKey(int key, Qt::KeyboardModifiers modifiers, const QString& text)
{
    if (int special = specialKeysym(key, modifiers))
        return special;
    if (text.size() == 1) {
        const char16_t c = text.front().unicode();
        if (c > 0x1F && c != 0x7F)
            return c <= 0xFF ? int(c) : int(0x1000000 | c);
    }
    // No usable text (Ctrl+letter gives a control character): name the key itself.
    if (key >= 'A' && key <= 'Z')
        return (modifiers & Qt::ShiftModifier) ? key : key + 0x20;
    if (key >= 0x20 && key <= 0x7E)
        return key;
    return 0;
}

int scanCodeForNative(quint32 native, const QString& platform)
{
    if (native == 0)
        return 0;
    if (platform == QLatin1String("windows")) {
        if ((native & 0x7F) == 0)
            return 0;
        return int((native & 0x7F) | ((native >> 1) & 0x80));
    }
    if (platform != QLatin1String("xcb") && !platform.startsWith(QLatin1String("wayland")))
        return 0;
    if (native >= 9 && native <= 96)
        return int(native - 8);
    for (const auto& k : k_extendedXKeys) {
        if (quint32(k.key) == native)
            return k.keysym;
    }
    return 0;
}

} // namespace stallwick::gui
