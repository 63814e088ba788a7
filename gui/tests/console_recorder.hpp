#pragma once

// The bridge's console input functions with a note of every call on the way, for
// the tests of the console view and panel: what the view sent, in order, each call
// still passed on to the bridge.

#include "ffi/bridge.h"
#include "gui/console_view.hpp"

#include <QList>
#include <QString>

#include <cstdint>

namespace stallwick::gui::testing {

// One input call of the view, as it went to the bridge.
struct SentInput {
    QString what;
    quint64 console = 0;
    quint32 a = 0; // key symbol, x, button, axis
    quint32 b = 0; // scan code, y, steps
    int pressed = -1;
    QString text;
    bool operator==(const SentInput&) const = default;
};

// The calls noted since the test last cleared the list.
inline QList<SentInput>& sentInputs()
{
    static QList<SentInput> sent;
    return sent;
}

// The calls of one kind ("keysym", "scancode", "pointer", "button", "wheel", "clipboard").
inline QList<SentInput> sentOf(const QString& what)
{
    QList<SentInput> found;
    for (const SentInput& sent : sentInputs()) {
        if (sent.what == what)
            found.append(sent);
    }
    return found;
}

inline ConsoleCalls recordingCalls()
{
    ConsoleCalls calls;
    calls.keysym = [](BridgeHandle* h, std::uint64_t c, std::uint32_t keysym, std::uint8_t down) {
        sentInputs().append({ "keysym", c, keysym, 0, down, {} });
        bridge_console_keysym(h, c, keysym, down);
    };
    calls.scancode = [](BridgeHandle* h, std::uint64_t c, std::uint32_t keysym, std::uint32_t code, std::uint8_t down) {
        sentInputs().append({ "scancode", c, keysym, code, down, {} });
        bridge_console_scancode(h, c, keysym, code, down);
    };
    calls.pointer = [](BridgeHandle* h, std::uint64_t c, std::uint32_t x, std::uint32_t y) {
        sentInputs().append({ "pointer", c, x, y, -1, {} });
        bridge_console_pointer(h, c, x, y);
    };
    calls.button = [](BridgeHandle* h, std::uint64_t c, std::uint32_t button, std::uint8_t down) {
        sentInputs().append({ "button", c, button, 0, down, {} });
        bridge_console_button(h, c, button, down);
    };
    calls.wheel = [](BridgeHandle* h, std::uint64_t c, std::uint32_t axis, std::int32_t steps) {
        sentInputs().append({ "wheel", c, axis, std::uint32_t(steps), -1, {} });
        bridge_console_wheel(h, c, axis, steps);
    };
    calls.clipboard = [](BridgeHandle* h, std::uint64_t c, const char* text) {
        sentInputs().append({ "clipboard", c, 0, 0, -1, QString::fromUtf8(text) });
        bridge_console_clipboard(h, c, text);
    };
    return calls;
}

} // namespace stallwick::gui::testing
