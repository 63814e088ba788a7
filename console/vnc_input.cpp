/*
 * Turns key, pointer, clipboard and wheel input into bytes or ordered steps, and sends nothing
 * itself. The message builders append their fields one after another, so the order of the calls is
 * the layout on the wire. Both text converters loop on next_scalar, which shortens their view;
 * to_latin1 substitutes what it cannot represent, while keys_for_text drops it. No state is kept
 * between calls, so wheel_masks has to be given the buttons currently held.
 */
#include "console/vnc_input.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <optional>

namespace stallwick::console {

namespace {

constexpr std::uint32_t k_tab = 0xFF09;
constexpr std::uint32_t k_return = 0xFF0D;
constexpr std::uint32_t k_shift_left = 0xFFE1;
constexpr std::int32_t k_max_wheel_steps = 20;

void put_u16(VncMessage& out, std::uint32_t value)
{
    // The casts keep the low 8 bits: 0x1234 goes out as 0x12, 0x34, and bits above the low 16 are
    // lost.
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_u32(VncMessage& out, std::uint32_t value)
{
    put_u16(out, value >> 16);
    put_u16(out, value & 0xFFFF);
}

// The next scalar value of `text`, taken from its front; none for a byte
// that does not start a valid sequence (that one byte is taken).
std::optional<char32_t> next_scalar(std::string_view& text)
{
    const auto decoded = text::decode_utf8(text, 0);
    if (!decoded) {
        // Taking one byte even on failure is what lets the callers' loops end.
        text.remove_prefix(1);
        return std::nullopt;
    }
    text.remove_prefix(decoded->length);
    return decoded->value;
}

bool needs_shift(char32_t c)
{
    constexpr std::u32string_view shifted = U"~!@#$%^&*()_+{}|:\"<>?";
    return (c >= U'A' && c <= U'Z') || shifted.find(c) != std::u32string_view::npos;
}

} // namespace

VncMessage key_event_message(std::uint32_t keysym, bool down)
{
    VncMessage out { 4, static_cast<std::uint8_t>(down ? 1 : 0), 0, 0 };
    put_u32(out, keysym);
    return out;
}

VncMessage pointer_event_message(std::uint8_t button_mask, std::uint16_t x, std::uint16_t y)
{
    VncMessage out { 5, button_mask };
    put_u16(out, x);
    put_u16(out, y);
    return out;
}

VncMessage qemu_key_event_message(std::uint32_t keysym, std::uint32_t scan, bool down)
{
    VncMessage out { 255, 0 };
    put_u16(out, down ? 1 : 0);
    put_u32(out, keysym);
    put_u32(out, scan);
    return out;
}

VncMessage client_cut_text_message(std::string_view text)
{
    // Converted first because the length field counts Latin-1 bytes: "é" is two bytes in UTF-8 but
    // one here.
    const auto latin1 = to_latin1(text);
    VncMessage out { 6, 0, 0, 0 };
    put_u32(out, static_cast<std::uint32_t>(latin1.size()));
    out.insert(out.end(), latin1.begin(), latin1.end());
    return out;
}

std::vector<std::uint8_t> to_latin1(std::string_view text)
{
    std::vector<std::uint8_t> out;
    // Enough for any input, as each output byte uses up at least one input byte.
    out.reserve(text.size());
    while (!text.empty()) {
        auto c = next_scalar(text);
        out.push_back(c && *c < 256 ? static_cast<std::uint8_t>(*c) : static_cast<std::uint8_t>('?'));
    }
    return out;
}

std::vector<TypedKey> keys_for_text(std::string_view text)
{
    std::vector<TypedKey> keys;
    while (!text.empty()) {
        auto c = next_scalar(text);
        if (!c)
            continue;
        std::uint32_t keysym = 0;
        if (*c == U'\t')
            keysym = k_tab;
        else if (*c == U'\n')
            keysym = k_return;
        else if (*c >= 32 && *c <= 126)
            keysym = *c;
        else
            continue;
        // Tab and line feed were mapped to other key symbols, so they never get Shift. "A" gives
        // Shift down, A down, A up, Shift up.
        const bool shift = keysym == *c && needs_shift(*c);
        if (shift)
            keys.push_back({ k_shift_left, true });
        keys.push_back({ keysym, true });
        keys.push_back({ keysym, false });
        if (shift)
            keys.push_back({ k_shift_left, false });
    }
    return keys;
}

std::vector<std::uint8_t> wheel_masks(std::uint8_t button_mask, bool vertical, std::int32_t steps)
{
    const std::int32_t clamped = std::clamp(steps, -k_max_wheel_steps, k_max_wheel_steps);
    if (clamped == 0)
        return {};
    // Positive steps turn the wheel up or right, negative ones down or left.
    std::uint8_t bit = 0;
    if (vertical)
        bit = clamped > 0 ? 8 : 16;
    else
        bit = clamped > 0 ? 64 : 32;
    std::vector<std::uint8_t> masks;
    const std::int32_t count = clamped < 0 ? -clamped : clamped;
    for (std::int32_t i = 0; i < count; ++i) {
        // With mask 1 and -2 vertical steps the result is 17, 1, 17, 1. The wheel bit ends up
        // cleared even if button_mask had it set.
        masks.push_back(static_cast<std::uint8_t>(button_mask | bit));
        masks.push_back(static_cast<std::uint8_t>(button_mask & ~bit));
    }
    return masks;
}

} // namespace stallwick::console
