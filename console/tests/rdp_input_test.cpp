// The RDP console's commands as fast-path input events, and the texts of its
// sign-in: the Windows account's domain and the refused-account end text.

#include "console/rdp_client.hpp"
#include "console/rdp_input.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace stallwick::console;

// Checks how console commands become RDP input events, how keysyms map to scan codes, and how
// account names and connection errors are taken apart. Commands go through rdp_events_for, which
// returns events and also updates an RdpInputState holding the pointer's place and the queue of
// typed keys. The table tests give each command a new state, while the pointer test runs its calls
// in order on one state, because a button or wheel event takes its place from the calls before it.
RdpKeyEvent down(std::uint8_t code, std::uint16_t flags = 0)
{
    return RdpKeyEvent { flags, code };
}

// The release flag is added to the caller's flags, so an extended key can go up as well. The cast
// is needed because the OR yields a wider integer, which braces refuse to narrow.
RdpKeyEvent up(std::uint8_t code, std::uint16_t flags = 0)
{
    return RdpKeyEvent { static_cast<std::uint16_t>(flags | k_kbd_release), code };
}

TEST(KeysymToScancode, FollowsTheUsLayout)
{
    struct Case {
        std::uint32_t keysym;
        std::optional<ScanKey> key;
    };
    // The second member tells whether the character needs Shift: a and A share 0x1E and differ
    // only there. Codes with 0x80 set stand for extended keys, as 0xC8 for Up, which is sent as
    // 0x48 with the extended flag.
    const Case cases[] = {
        { 0x61, ScanKey { 0x1E, false } }, // a
        { 0x41, ScanKey { 0x1E, true } }, // A
        { 0x20, ScanKey { 0x39, false } }, // space
        { 0x30, ScanKey { 0x0B, false } }, // 0
        { 0x40, ScanKey { 0x03, true } }, // @
        { 0x7E, ScanKey { 0x29, true } }, // ~
        { 0x5C, ScanKey { 0x2B, false } }, // backslash
        { 0x3F, ScanKey { 0x35, true } }, // ?
        { 0xFF52, ScanKey { 0xC8, false } }, // Up
        { 0xFFEA, ScanKey { 0xB8, false } }, // Alt_R
        { 0xFE03, ScanKey { 0xB8, false } }, // ISO_Level3_Shift
        { 0xFFC9, ScanKey { 0x58, false } }, // F12
        { 0xFFB7, ScanKey { 0x47, false } }, // KP_7
        { 0xFF13, std::nullopt }, // Pause
        { 0xE9, std::nullopt }, // e acute
        { 0x0A, std::nullopt }, // a control character
        { 0, std::nullopt },
    };
    for (const Case& c : cases) {
        // The trace prints the keysym in decimal, so a failure for 0xFF52 reads 65362.
        SCOPED_TRACE(c.keysym);
        EXPECT_EQ(keysym_to_scancode(c.keysym), c.key);
    }
}

TEST(RdpEvents, KeysButtonsAndWheelBecomeFastPathEvents)
{
    struct Case {
        const char* what;
        ConsoleCommand command;
        std::vector<RdpInputEvent> events;
    };
    const RdpPointerEvent wheel_down { k_ptr_wheel, -120, 0, 0 };
    // Middle and right swap numbers on the way: command button 1 becomes k_ptr_button3 and button
    // 2 becomes k_ptr_button2. Wheel steps become events of 120 each, so -50 steps are cut to 20
    // events of -120. A capital A yields only its key, without a Shift event.
    const Case cases[] = {
        { "a capital A without Shift", KeyCommand { 0x41, true }, { down(0x1E) } },
        { "a key going up", KeyCommand { 0x61, false }, { up(0x1E) } },
        { "an unknown key", KeyCommand { 0xFF13, true }, {} },
        { "Alt_R is extended", KeyCommand { 0xFFEA, true }, { down(0x38, k_kbd_extended) } },
        { "a scan code with the E0 mark", KeyScanCommand { 0, 0xC8, true }, { down(0x48, k_kbd_extended) } },
        { "only the low byte of a scan code", KeyScanCommand { 0, 0x11E, false }, { up(0x1E) } },
        { "scan code 0 goes by the key symbol", KeyScanCommand { 0xFF52, 0, true }, { down(0x48, k_kbd_extended) } },
        { "left button", ButtonCommand { 0, true }, { RdpPointerEvent { k_ptr_button1 | k_ptr_down, 0, 0, 0 } } },
        { "middle button", ButtonCommand { 1, false }, { RdpPointerEvent { k_ptr_button3, 0, 0, 0 } } },
        { "right button", ButtonCommand { 2, true }, { RdpPointerEvent { k_ptr_button2 | k_ptr_down, 0, 0, 0 } } },
        { "a fourth button", ButtonCommand { 3, true }, {} },
        { "no wheel steps", WheelCommand { true, 0 }, {} },
        { "a horizontal step", WheelCommand { false, 1 }, { RdpPointerEvent { k_ptr_hwheel, 120, 0, 0 } } },
        { "wheel steps stop at 20", WheelCommand { true, -50 }, std::vector<RdpInputEvent>(20, wheel_down) },
        { "clipboard text", ClipboardCommand { "hello" }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new state puts the pointer at 0, 0, which is why the expected button and wheel events
        // carry zero coordinates.
        RdpInputState state;
        EXPECT_EQ(rdp_events_for(c.command, state, 1024, 768), c.events);
        // Single keys are returned directly; none of these commands may leave anything in the
        // queue that typed text uses.
        EXPECT_TRUE(state.pending_keys.empty());
    }
}

TEST(RdpEvents, ThePointerStaysInsideThePictureAndButtonsPressWhereItIs)
{
    using Events = std::vector<RdpInputEvent>;
    // This state is shared by the calls down to the shrunken desktop, so their order matters.
    RdpInputState state;
    // The last valid place is one less than the size: 5000, 5000 on 1024 x 768 becomes 1023, 767.
    const Events moved { RdpPointerEvent { k_ptr_move, 0, 1023, 767 } };
    EXPECT_EQ(rdp_events_for(PointerCommand { 5000, 5000 }, state, 1024, 768), moved);
    const Events pressed { RdpPointerEvent { k_ptr_button1 | k_ptr_down, 0, 1023, 767 } };
    EXPECT_EQ(rdp_events_for(ButtonCommand { 0, true }, state, 1024, 768), pressed);
    const Events wheeled { RdpPointerEvent { k_ptr_wheel, 120, 1023, 767 } };
    EXPECT_EQ(rdp_events_for(WheelCommand { true, 1 }, state, 1024, 768), wheeled);
    // The desktop shrank since the pointer was placed: a press lands on its new edge.
    const Events shrunk { RdpPointerEvent { k_ptr_button1, 0, 3, 767 } };
    // With a width of 4 the stored x of 1023 drops to 3, while y stays 767 because the height is
    // now 1024.
    EXPECT_EQ(rdp_events_for(ButtonCommand { 0, false }, state, 4, 1024), shrunk);
    // The limited place is written back to the state, not just put into the event.
    EXPECT_EQ(state.pointer_x, 3);
    // Before the first picture there is no room at all.
    RdpInputState empty;
    // With a size of 0 there is no last pixel, and size minus one must not be used as a limit; the
    // place becomes 0, 0.
    const Events corner { RdpPointerEvent { k_ptr_move, 0, 0, 0 } };
    EXPECT_EQ(rdp_events_for(PointerCommand { 10, 10 }, empty, 0, 0), corner);
}

TEST(RdpEvents, TypedTextQueuesKeysWithShiftWhereTheCharacterNeedsIt)
{
    struct Case {
        std::string text;
        std::vector<PendingKey> keys;
    };
    // Shift (0x2A) goes down before the key and up after it, so it does not stay held for the next
    // character. A carriage return with its line feed gives one Enter (0x1C), not two.
    const Case cases[] = {
        { "A", { { 0x2A, true }, { 0x1E, true }, { 0x1E, false }, { 0x2A, false } } },
        { "a\r\nb",
            { { 0x1E, true }, { 0x1E, false }, { 0x1C, true }, { 0x1C, false }, { 0x30, true }, { 0x30, false } } },
        { "\t", { { 0x0F, true }, { 0x0F, false } } },
        { "\xc3\xa9", {} }, // e acute is skipped
        { ":", { { 0x2A, true }, { 0x27, true }, { 0x27, false }, { 0x2A, false } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RdpInputState state;
        // Typing returns no events at once; its keys are found only in pending_keys, in the order
        // they are to be sent.
        EXPECT_TRUE(rdp_events_for(TypeCommand { c.text }, state, 1024, 768).empty());
        EXPECT_EQ(std::vector<PendingKey>(state.pending_keys.begin(), state.pending_keys.end()), c.keys);
    }
}

TEST(WindowsAccount, SplitsTheDomainAtTheFirstBackslashInside)
{
    struct Case {
        std::string user;
        WindowsAccount account;
    };
    // A backslash splits only with text on both sides, so a leading or trailing one stays in the
    // user name and no domain is set. A\B\C splits at the first: domain A, user B\C.
    const Case cases[] = {
        { "CORP\\alice", { "alice", "CORP" } },
        { "A\\B\\C", { "B\\C", "A" } },
        { "\\alice", { "\\alice", std::nullopt } },
        { "alice\\", { "alice\\", std::nullopt } },
        { "alice", { "alice", std::nullopt } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(split_windows_account(c.user), c.account);
    }
}

TEST(ConsoleOpenError, ARefusedLogonAsksForTheAccountAgain)
{
    struct Case {
        std::string error;
        RdpErrorKind kind;
        std::string end_text;
    };
    // A refused account is recognised by words inside the error, and its end text is fixed,
    // without the original error. Other errors keep their full text behind a prefix.
    const Case cases[] = {
        { "Logon Failure (ERRCONNECT_LOGON_FAILURE)", RdpErrorKind::account_refused,
            std::string(k_rdp_account_refused) },
        { "status SEC_E_LOGON_DENIED", RdpErrorKind::account_refused, std::string(k_rdp_account_refused) },
        { "AccessDenied", RdpErrorKind::account_refused, std::string(k_rdp_account_refused) },
        { "The connection transport layer failed. (ERRCONNECT_CONNECT_TRANSPORT_FAILED)", RdpErrorKind::open_failed,
            "the console could not be opened: The connection transport layer failed. "
            "(ERRCONNECT_CONNECT_TRANSPORT_FAILED)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const RdpError error = console_open_error(c.error);
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.text, c.end_text);
    }
}

} // namespace
