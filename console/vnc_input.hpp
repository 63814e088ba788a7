#pragma once

// The VNC client's input messages, built as bytes for the connection to send
// (all numbers big-endian):
//
//   KeyEvent        4, down (1/0), 2 padding, key symbol u32            8 bytes
//   PointerEvent    5, button mask, x u16, y u16                        6 bytes
//   ClientCutText   6, 3 padding, length u32, the text in Latin-1
//   QEMU key event  255, 0, down u16 (1/0), key symbol u32, scan u32   12 bytes
//
// The button mask has bit 0 left, 1 middle, 2 right, and 3 to 6 for the
// wheel buttons 4 (up), 5 (down), 6 (left) and 7 (right).

#include <cstdint>
#include <string_view>
#include <vector>

namespace stallwick::console {

using VncMessage = std::vector<std::uint8_t>;

VncMessage key_event_message(std::uint32_t keysym, bool down);
VncMessage pointer_event_message(std::uint8_t button_mask, std::uint16_t x, std::uint16_t y);
VncMessage qemu_key_event_message(std::uint32_t keysym, std::uint32_t scan, bool down);
// The UTF-8 text converted by to_latin1.
VncMessage client_cut_text_message(std::string_view text);

// Each character (Unicode scalar value) below 256 becomes that byte, any
// other character or a byte that is not valid UTF-8 becomes "?".
std::vector<std::uint8_t> to_latin1(std::string_view text);

struct TypedKey {
    std::uint32_t keysym = 0;
    bool down = false;
    bool operator==(const TypedKey&) const = default;
};

// The key presses that type a UTF-8 text on a US keyboard: printable ASCII
// as itself (with Shift_L around the characters that need it), tab as Tab
// and line feed as Return; carriage returns, other control characters and
// everything outside ASCII are left out.
std::vector<TypedKey> keys_for_text(std::string_view text);

// The button masks a wheel turn sends, one PointerEvent each: for every step
// the wheel bit set, then cleared, with the other bits as they are. At most
// 20 steps are sent; the count is clamped before its sign is dropped, so
// any value (also the most negative) is safe. 0 steps send nothing.
std::vector<std::uint8_t> wheel_masks(std::uint8_t button_mask, bool vertical, std::int32_t steps);

} // namespace stallwick::console
