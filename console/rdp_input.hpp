#pragma once

// The RDP console's input: the owner's commands as fast-path keyboard and
// pointer events, and typed text as a queue of keys sent one a pass.
// Plain values only; the RDP stack sends them.

#include "console/console_handle.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace stallwick::console {

// A PC set-1 scan code; 0x80 marks a key that carries the 0xE0 prefix.
struct ScanKey {
    std::uint8_t scan = 0;
    bool shift = false; // the character needs Shift on a US keyboard
    bool operator==(const ScanKey&) const = default;
};

// The scan code of an X11 key symbol, or none for a key symbol it does not know.
std::optional<ScanKey> keysym_to_scancode(std::uint32_t keysym);

inline constexpr std::uint16_t k_kbd_release = 0x01;
inline constexpr std::uint16_t k_kbd_extended = 0x02;

inline constexpr std::uint16_t k_ptr_wheel = 0x0200;
inline constexpr std::uint16_t k_ptr_hwheel = 0x0400;
inline constexpr std::uint16_t k_ptr_move = 0x0800;
inline constexpr std::uint16_t k_ptr_button1 = 0x1000; // left
inline constexpr std::uint16_t k_ptr_button2 = 0x2000; // right
inline constexpr std::uint16_t k_ptr_button3 = 0x4000; // middle
inline constexpr std::uint16_t k_ptr_down = 0x8000;

struct RdpKeyEvent {
    std::uint16_t flags = 0; // k_kbd_release, k_kbd_extended
    std::uint8_t code = 0; // scan code without the extended bit
    bool operator==(const RdpKeyEvent&) const = default;
};

struct RdpPointerEvent {
    std::uint16_t flags = 0;
    std::int16_t rotation = 0; // wheel units, +120 or -120 a step
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const RdpPointerEvent&) const = default;
};

using RdpInputEvent = std::variant<RdpKeyEvent, RdpPointerEvent>;

RdpKeyEvent key_event(std::uint8_t scan, bool down);

// One typed keystroke waiting to go out.
struct PendingKey {
    std::uint8_t scan = 0;
    bool down = false;
    bool operator==(const PendingKey&) const = default;
};

// What the session keeps between commands: the last pointer position and the
// typed keys still to send.
struct RdpInputState {
    std::uint16_t pointer_x = 0;
    std::uint16_t pointer_y = 0;
    std::deque<PendingKey> pending_keys;
};

// The events of one command (none for Close, Clipboard and what is ignored);
// `width` and `height` are the current picture's. A Type command only adds
// to the pending keys.
std::vector<RdpInputEvent> rdp_events_for(
    const ConsoleCommand& command, RdpInputState& state, std::uint16_t width, std::uint16_t height);

} // namespace stallwick::console
