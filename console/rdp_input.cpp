/*
 * Turns the owner's console commands into RDP key and pointer events. rdp_events_for handles one
 * command at a time; keys go through keysym_to_scancode, unless they bring their own scan code,
 * and then key_event. RdpInputState carries what must outlast a call: the pointer position, which
 * button and wheel events repeat, and the queue of typed keys. Typed text returns no events, as
 * its keys wait in that queue for the caller to take from the front.
 */
#include "console/rdp_input.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

namespace stallwick::console {

namespace {

constexpr std::uint8_t k_shift_scan = 0x2A;
// Bounds the events one wheel command can make, however many steps it asks for.
constexpr int k_max_wheel_events = 20;

// Scan codes of the US layout's printable characters 0x20 to 0x7E, 0 for none.
// The characters that need Shift are listed in k_shifted.
constexpr std::array<std::uint8_t, 95> k_printable = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, 0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35, // space to /
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, // 0 to 9
    0x27, 0x27, 0x33, 0x0D, 0x34, 0x35, 0x03, // : ; < = > ? @
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13, 0x1F,
    0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, // A to Z
    0x1A, 0x2B, 0x1B, 0x07, 0x0C, 0x29, // [ \ ] ^ _ `
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13, 0x1F,
    0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, // a to z
    0x1A, 0x2B, 0x1B, 0x29, // { | } ~
};

// Upper-case letters are not listed, because keysym_to_scancode tests for them separately. A
// character here shares its key with an unshifted one: ! and 1 both have scan code 0x02.
constexpr std::string_view k_shifted = "~!@#$%^&*()_+{}|:\"<>?";

struct NamedKey {
    std::uint32_t keysym;
    std::uint8_t scan;
};

// Bit 0x80 of a scan code marks an extended key, which key_event splits off. Left arrow, 0xCB, and
// keypad 4, 0x4B, thus send the same code and differ only in the extended flag.
constexpr NamedKey k_named_keys[] = {
    { 0xFF08, 0x0E },
    { 0xFF09, 0x0F },
    { 0xFF0D, 0x1C },
    { 0xFF14, 0x46 },
    { 0xFF1B, 0x01 }, // BackSpace..Escape
    { 0xFF50, 0xC7 },
    { 0xFF51, 0xCB },
    { 0xFF52, 0xC8 },
    { 0xFF53, 0xCD },
    { 0xFF54, 0xD0 }, // Home, arrows
    { 0xFF55, 0xC9 },
    { 0xFF56, 0xD1 },
    { 0xFF57, 0xCF },
    { 0xFF61, 0xB7 },
    { 0xFF63, 0xD2 }, // Prior..Insert
    { 0xFF67, 0xDD },
    { 0xFF7F, 0x45 },
    { 0xFFFF, 0xD3 }, // Menu, Num_Lock, Delete
    { 0xFF8D, 0x9C },
    { 0xFFAA, 0x37 },
    { 0xFFAB, 0x4E },
    { 0xFFAD, 0x4A },
    { 0xFFAE, 0x53 },
    { 0xFFAF, 0xB5 },
    { 0xFFB0, 0x52 },
    { 0xFFB1, 0x4F },
    { 0xFFB2, 0x50 },
    { 0xFFB3, 0x51 },
    { 0xFFB4, 0x4B }, // keypad digits
    { 0xFFB5, 0x4C },
    { 0xFFB6, 0x4D },
    { 0xFFB7, 0x47 },
    { 0xFFB8, 0x48 },
    { 0xFFB9, 0x49 },
    { 0xFFBE, 0x3B },
    { 0xFFBF, 0x3C },
    { 0xFFC0, 0x3D },
    { 0xFFC1, 0x3E },
    { 0xFFC2, 0x3F }, // F1 to F5
    { 0xFFC3, 0x40 },
    { 0xFFC4, 0x41 },
    { 0xFFC5, 0x42 },
    { 0xFFC6, 0x43 },
    { 0xFFC7, 0x44 }, // F6 to F10
    { 0xFFC8, 0x57 },
    { 0xFFC9, 0x58 }, // F11, F12
    { 0xFFE1, 0x2A },
    { 0xFFE2, 0x36 },
    { 0xFFE3, 0x1D },
    { 0xFFE4, 0x9D },
    { 0xFFE5, 0x3A }, // modifiers
    { 0xFFE9, 0x38 },
    { 0xFFEA, 0xB8 },
    { 0xFFEB, 0xDB },
    { 0xFFEC, 0xDC },
    { 0xFE03, 0xB8 },
};

RdpPointerEvent pointer_event(std::uint16_t flags, std::int16_t rotation, const RdpInputState& state)
{
    return RdpPointerEvent { flags, rotation, state.pointer_x, state.pointer_y };
}

// Queues presses and releases in the order the guest must see them. Characters without a key are
// dropped and the rest of the text goes on.
void queue_typed_text(std::string_view text, RdpInputState& state)
{
    for (const char c : text) {
        std::uint32_t keysym = static_cast<unsigned char>(c);
        if (c == '\t')
            keysym = 0xFF09;
        else if (c == '\n')
            keysym = 0xFF0D;
        else if (c < 0x20 || c > 0x7E) // carriage return, other controls, and every byte of a non-ASCII character
            continue;
        const auto key = keysym_to_scancode(keysym);
        if (!key)
            continue;
        // Shift must go down before the key and come up after it, or the guest types the unshifted
        // character. An A becomes four entries: 2A down, 1E down, 1E up, 2A up.
        if (key->shift)
            state.pending_keys.push_back({ k_shift_scan, true });
        state.pending_keys.push_back({ key->scan, true });
        state.pending_keys.push_back({ key->scan, false });
        if (key->shift)
            state.pending_keys.push_back({ k_shift_scan, false });
    }
}

} // namespace

// The shift answer matters only for typed text. For a KeyCommand it is dropped, and Shift reaches
// the guest as a key command of its own.
std::optional<ScanKey> keysym_to_scancode(std::uint32_t keysym)
{
    if (keysym >= 0x20 && keysym <= 0x7E) {
        const char c = static_cast<char>(keysym);
        const bool shift = text::is_ascii_upper(c) || k_shifted.find(c) != std::string_view::npos;
        return ScanKey { k_printable[keysym - 0x20], shift };
    }
    for (const NamedKey& key : k_named_keys)
        if (key.keysym == keysym)
            return ScanKey { key.scan, false };
    return std::nullopt;
}

RdpKeyEvent key_event(std::uint8_t scan, bool down)
{
    RdpKeyEvent event;
    // Only seven bits are the code: 0xCB goes out as 0x4B with k_kbd_extended.
    event.code = scan & 0x7F;
    if ((scan & 0x80) != 0)
        event.flags |= k_kbd_extended;
    if (!down)
        event.flags |= k_kbd_release;
    return event;
}

// Changes state as well as returning events, so commands must be passed in the order they were
// given. A command of a kind not handled below, or a key with no scan code, gives an empty list.
std::vector<RdpInputEvent> rdp_events_for(
    const ConsoleCommand& command, RdpInputState& state, std::uint16_t width, std::uint16_t height)
{
    std::vector<RdpInputEvent> events;
    // The desktop may have shrunk since the pointer was placed.
    state.pointer_x = std::min<std::uint16_t>(state.pointer_x, width > 0 ? width - 1 : 0);
    // A size of 0 is tested for because 0 - 1 would become 65535 in 16 bits, and the clamp would
    // then let any position through.
    state.pointer_y = std::min<std::uint16_t>(state.pointer_y, height > 0 ? height - 1 : 0);
    if (const auto* key = std::get_if<KeyCommand>(&command)) {
        if (auto scan = keysym_to_scancode(key->keysym))
            events.emplace_back(key_event(scan->scan, key->down));
    } else if (const auto* key = std::get_if<KeyScanCommand>(&command)) {
        // A command without a scan code falls back to its keysym.
        if (key->scan == 0)
            return rdp_events_for(KeyCommand { key->keysym, key->down }, state, width, height);
        // Only the low byte is kept, with 0x80 as the extended mark, as in the tables above.
        events.emplace_back(key_event(static_cast<std::uint8_t>(key->scan & 0xFF), key->down));
    } else if (const auto* pointer = std::get_if<PointerCommand>(&command)) {
        // Stored before the event is built, since pointer_event reads the position from state;
        // later button and wheel events use it too.
        state.pointer_x = std::min<std::uint16_t>(pointer->x, width > 0 ? width - 1 : 0);
        state.pointer_y = std::min<std::uint16_t>(pointer->y, height > 0 ? height - 1 : 0);
        events.emplace_back(pointer_event(k_ptr_move, 0, state));
    } else if (const auto* button = std::get_if<ButtonCommand>(&command)) {
        // RDP numbers the right button 2 and the middle one 3, so the last two are swapped against
        // the command's order of left, middle, right. Higher button numbers are ignored.
        constexpr std::array<std::uint16_t, 3> k_buttons { k_ptr_button1, k_ptr_button3, k_ptr_button2 };
        if (button->button < k_buttons.size()) {
            const std::uint16_t down = button->down ? k_ptr_down : 0;
            events.emplace_back(pointer_event(k_buttons[button->button] | down, 0, state));
        }
    } else if (const auto* wheel = std::get_if<WheelCommand>(&command)) {
        const long long steps = std::llabs(wheel->steps);
        // One event goes out for each step, up to the cap: -3 gives three events with rotation
        // -120, 50 gives twenty with 120, and 0 gives none.
        const int count = static_cast<int>(std::min<long long>(steps, k_max_wheel_events));
        const std::uint16_t flags = wheel->vertical ? k_ptr_wheel : k_ptr_hwheel;
        const std::int16_t rotation = wheel->steps > 0 ? 120 : -120;
        for (int i = 0; i < count; ++i)
            events.emplace_back(pointer_event(flags, rotation, state));
    } else if (const auto* type = std::get_if<TypeCommand>(&command)) {
        // Nothing is added to events here. ModuleConsole::take sends one queued key on each pass,
        // so a long text is spread over many passes.
        queue_typed_text(type->text, state);
    }
    return events;
}

} // namespace stallwick::console
