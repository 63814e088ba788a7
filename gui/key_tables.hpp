#pragma once

// How a key pressed on this computer is named to a guest console: by X11 key
// symbol (what the key means) and by PC scan code (where the key sits).

#include <QString>
#include <QtGlobal>

namespace stallwick::gui {

// The X11 key symbol of a Qt key with its modifiers and text; 0 when there is none.
int keysymForKey(int key, Qt::KeyboardModifiers modifiers, const QString& text);

// The PC set-1 make code of a native scan code (0x80 added for keys sent with the
// 0xE0 prefix); 0 when there is none. The native code's meaning depends on the
// platform plugin: Windows scan codes, X key codes under "xcb" and "wayland*".
int scanCodeForNative(quint32 native, const QString& platform);

} // namespace stallwick::gui
