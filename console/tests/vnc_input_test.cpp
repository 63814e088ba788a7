// The VNC input messages and the rules that turn text, wheel turns and
// clipboard text into them.

#include "console/vnc_input.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace stallwick::console;
using Bytes = std::vector<std::uint8_t>;

// Each layout is spelled out byte by byte, with numbers in big-endian order: 799 is 0x031F and 599
// is 0x0257. The clipboard length counts the converted Latin-1 bytes, so five bytes of UTF-8 text
// go out with a length of 3.
TEST(VncInputMessages, HaveTheirWireLayout)
{
    EXPECT_EQ(key_event_message(0xFF0D, true), (Bytes { 4, 1, 0, 0, 0, 0, 0xFF, 0x0D }));
    EXPECT_EQ(key_event_message(0x41, false), (Bytes { 4, 0, 0, 0, 0, 0, 0, 0x41 }));
    EXPECT_EQ(pointer_event_message(2, 799, 599), (Bytes { 5, 2, 0x03, 0x1F, 0x02, 0x57 }));
    // A QEMU key message has a second type byte of 0, a 16-bit down flag, then the key symbol and
    // the scan code in 32 bits each.
    EXPECT_EQ(qemu_key_event_message(0x61, 0x9C, true), (Bytes { 255, 0, 0, 1, 0, 0, 0, 0x61, 0, 0, 0, 0x9C }));
    EXPECT_EQ(qemu_key_event_message(0x61, 0x1E, false), (Bytes { 255, 0, 0, 0, 0, 0, 0, 0x61, 0, 0, 0, 0x1E }));
    // a, euro sign, b: the euro sign has no Latin-1 byte.
    EXPECT_EQ(client_cut_text_message("a\xE2\x82\xAC"
                                      "b"),
        (Bytes { 6, 0, 0, 0, 0, 0, 0, 3, 0x61, 0x3F, 0x62 }));
}

// A valid character beyond Latin-1 gives one question mark however long its UTF-8 form is, so the
// four-byte emoji becomes one. Invalid input is marked byte by byte: the two bytes of the cut-off
// sequence give two.
TEST(VncLatin1, KeepsCharactersBelow256AndMarksTheRest)
{
    struct Case {
        const char* name;
        std::string_view text;
        Bytes latin1;
    };
    const Case cases[] = {
        { "ascii with line ends", "a\r\nb", { 'a', '\r', '\n', 'b' } },
        { "e acute", "\xC3\xA9", { 0xE9 } },
        { "y diaeresis, the last", "\xC3\xBF", { 0xFF } },
        { "a with macron, the first beyond", "\xC4\x81", { '?' } },
        { "emoji", "\xF0\x9F\x98\x80", { '?' } },
        { "broken byte", "x\xFFy", { 'x', '?', 'y' } },
        { "cut-off sequence", "\xE2\x82", { '?', '?' } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_latin1(c.text), c.latin1);
    }
}

TEST(VncTyping, TypesAsciiWithShiftWhereAUsKeyboardNeedsIt)
{
    using Keys = std::vector<TypedKey>;
    // The key symbol of the left Shift key.
    constexpr std::uint32_t shift = 0xFFE1;
    struct Case {
        const char* name;
        std::string_view text;
        Keys keys;
    };
    // Shift is pressed and released around each character that needs it, even for two in a row, so
    // no Shift stays down between characters.
    const Case cases[] = {
        { "A, b and line feed", "Ab\n",
            { { shift, true }, { 0x41, true }, { 0x41, false }, { shift, false }, { 0x62, true }, { 0x62, false },
                { 0xFF0D, true }, { 0xFF0D, false } } },
        { "carriage return and line feed make one Return", "\r\n", { { 0xFF0D, true }, { 0xFF0D, false } } },
        { "tab", "\t", { { 0xFF09, true }, { 0xFF09, false } } },
        { "shifted punctuation", "\"?",
            { { shift, true }, { '"', true }, { '"', false }, { shift, false }, { shift, true }, { '?', true },
                { '?', false }, { shift, false } } },
        { "unshifted punctuation and space", "- ", { { '-', true }, { '-', false }, { ' ', true }, { ' ', false } } },
        { "tilde needs shift", "~", { { shift, true }, { '~', true }, { '~', false }, { shift, false } } },
        { "e acute and other control characters are left out", "\xC3\xA9\x01\x7F", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keys_for_text(c.text), c.keys);
    }
}

// One wheel step is a press and a release of a wheel button: 8 is up, 16 down, 32 left and 64
// right. Buttons already held stay in both masks, so with the left button (1) down a step up gives
// 9, then 1.
TEST(VncWheel, SendsPairsOfMasksForAtMostTwentySteps)
{
    struct Case {
        const char* name;
        std::uint8_t held;
        bool vertical;
        std::int32_t steps;
        Bytes masks;
    };
    const auto pairs = [](std::uint8_t on, std::uint8_t off, int n) {
        Bytes out;
        for (int i = 0; i < n; ++i)
            out.insert(out.end(), { on, off });
        return out;
    };
    // Counts beyond 20 are cut to 20 pairs, so -50 gives 40 masks. INT_MIN has no positive
    // counterpart in 32 bits, so negating it before the limit is applied would overflow.
    const Case cases[] = {
        { "vertical +3", 0, true, 3, pairs(8, 0, 3) },
        { "vertical -1", 0, true, -1, pairs(16, 0, 1) },
        { "horizontal -50", 0, false, -50, pairs(32, 0, 20) },
        { "horizontal +2", 0, false, 2, pairs(64, 0, 2) },
        { "with the left button held", 1, true, 1, { 9, 1 } },
        { "zero steps", 0, true, 0, {} },
        { "the most negative count", 0, true, INT_MIN, pairs(16, 0, 20) },
        { "the largest count", 0, false, INT_MAX, pairs(64, 0, 20) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wheel_masks(c.held, c.vertical, c.steps), c.masks);
    }
}

} // namespace
