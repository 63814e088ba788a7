#pragma once

// A running console: one thread named "console" that speaks a screen
// protocol on its stream and reports ConsoleEvents, and the owner's handle
// that can ask it to close.

#include "console/console_event.hpp"
#include "platform/socket.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace stallwick::console {

enum class ViewMode : unsigned char { interactive, view_only };

// What the owner asks of a running console, carried out in the order asked.
struct KeyCommand {
    std::uint32_t keysym = 0; // X11 key symbol
    bool down = false;
    bool operator==(const KeyCommand&) const = default;
};
struct KeyScanCommand {
    std::uint32_t keysym = 0;
    std::uint16_t scan = 0; // PC scan code set 1; keys with the 0xE0 prefix have 0x80 added
    bool down = false;
    bool operator==(const KeyScanCommand&) const = default;
};
struct PointerCommand {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const PointerCommand&) const = default;
};
struct ButtonCommand {
    std::uint8_t button = 0; // 0 left, 1 middle, 2 right
    bool down = false;
    bool operator==(const ButtonCommand&) const = default;
};
struct WheelCommand {
    bool vertical = true;
    std::int32_t steps = 0; // positive for up (vertical) or right (horizontal)
    bool operator==(const WheelCommand&) const = default;
};
struct TypeCommand {
    std::string text; // UTF-8
    bool operator==(const TypeCommand&) const = default;
};
struct ClipboardCommand {
    std::string text; // UTF-8
    bool operator==(const ClipboardCommand&) const = default;
};
struct CloseCommand {
    bool operator==(const CloseCommand&) const = default;
};
using ConsoleCommand = std::variant<KeyCommand, KeyScanCommand, PointerCommand, ButtonCommand, WheelCommand,
    TypeCommand, ClipboardCommand, CloseCommand>;

// ConsoleHandle::type_text keeps at most this many characters of a text.
inline constexpr std::size_t k_max_typed_characters = 8192;

// The end text of a console that its owner closed (or whose handle was dropped).
inline constexpr std::string_view k_closed_by_owner = "closed";

// Where a console is in its life: opening until the remote screen is
// connected, then open, and ended (for good) with its end text.
enum class ConsolePhaseKind : unsigned char { opening, open, ended };
struct ConsolePhase {
    ConsolePhaseKind kind = ConsolePhaseKind::opening;
    std::string end_text; // when ended
    bool operator==(const ConsolePhase&) const = default;
};

// A part of the picture: columns x0 to x1 - 1, rows y0 to y1 - 1.
struct ChangedRect {
    std::uint16_t x0 = 0;
    std::uint16_t y0 = 0;
    std::uint16_t x1 = 0;
    std::uint16_t y1 = 0;
    bool operator==(const ChangedRect&) const = default;
};

// What ConsoleHandle::copy_frame did: the part it copied (none when nothing
// changed or nothing was copied) and the size of the console's picture.
struct FrameCopy {
    std::optional<ChangedRect> changed;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const FrameCopy&) const = default;
};

struct ConsoleState;

// The owner's handle to one console. Closing it (or dropping it) asks the
// console to close and returns at once; the console thread then ends and
// sends its closed event. Move-only.
class ConsoleHandle {
public:
    // Owns no console, like a moved-from handle (Asio's co_spawn needs one).
    ConsoleHandle() = default;
    ConsoleHandle(ConsoleHandle&& other) noexcept = default;
    ConsoleHandle& operator=(ConsoleHandle&& other) noexcept;
    ConsoleHandle(const ConsoleHandle&) = delete;
    ConsoleHandle& operator=(const ConsoleHandle&) = delete;
    ~ConsoleHandle();

    // Asks the console to close; harmless when it has already ended.
    void close();
    // Input for the guest, queued for the console thread. Each gives true when
    // queued, false when dropped: on a view-only console, or after the end.
    bool key(std::uint32_t keysym, bool down);
    bool key_scancode(std::uint32_t keysym, std::uint16_t scan, bool down);
    bool pointer(std::uint16_t x, std::uint16_t y);
    bool button(std::uint8_t button, bool down);
    bool wheel(bool vertical, std::int32_t steps);
    // Types the first k_max_typed_characters characters of a UTF-8 text.
    bool type_text(std::string_view text);
    bool send_clipboard(std::string_view text);
    // Queues any command but closing (close() does that).
    bool send(ConsoleCommand command);
    // The end text once the console has ended (before its closed event is sent).
    std::optional<std::string> end_text() const;
    ConsolePhase phase() const;
    // True once per new picture since the last call.
    bool take_frame_ready();
    // Copies what changed since the last copy into `buffer`, the caller's own
    // RGBA picture of width x height (4 bytes a pixel, alpha 255, no row
    // padding), kept and passed again each time. When the size or the
    // buffer's length is not the console's, nothing is copied, the answer
    // carries the right size, and the next copy of that size copies the
    // whole picture. Lowers the frame-ready flag first, so a picture
    // published meanwhile brings a new frame event. Before the first picture
    // the size is 0 x 0.
    FrameCopy copy_frame(std::span<std::uint8_t> buffer, std::uint16_t width, std::uint16_t height);
    ViewMode view() const;
    // True once the remote end takes keys by their place on the keyboard
    // (scan codes), as key_scancode sends them.
    bool keys_by_place() const;

private:
    friend class ConsoleContext;
    explicit ConsoleHandle(std::shared_ptr<ConsoleState> state)
        : m_state(std::move(state))
    {
    }
    std::shared_ptr<ConsoleState> m_state; // empty once moved from
};

class ConsoleContext;

// Runs on the console thread until the stream ends or the console is asked to
// close; returns the end text (replaced by k_closed_by_owner when the owner
// closed the console).
using ConsoleClient = std::function<std::string(ConsoleContext&)>;

// How a close reaches the client: by shutting the stream down, which wakes a
// read or write that blocks on it, or only through the command queue, for a
// client that looks at it often and takes its leave of the peer on the stream.
enum class CloseWakes : unsigned char { stream, queue };

// Starts a thread named "console" that runs `client` on `stream` and gives
// the handle at once. When the console ends, its end text is stored in the
// handle's state, the stream is closed, and the closed event is sent last.
// Should the thread not start, the console has ended with "could not start
// the console: {cause}" before this returns, and no event is sent. The thread
// holds `events.keep` (its owner's ticket, platform/run_time_owner.hpp) until
// its closed event has gone, so the owner lets it end before it stops.
ConsoleHandle start_console(platform::TcpStream stream, ViewMode view, ConsoleEvents events, ConsoleClient client,
    CloseWakes wakes = CloseWakes::stream);

// What a console client sees of its console, on the console thread.
class ConsoleContext {
public:
    ConsoleContext(const ConsoleContext&) = delete;
    ConsoleContext& operator=(const ConsoleContext&) = delete;

    // The stream to the guest's screen. Blocking; closing the console shuts
    // it down (unless the client takes closes from the queue alone), so a
    // read or write waiting on it returns with an error.
    platform::TcpStream& stream();
    ViewMode view() const;
    // Sends an event to the sink (and the first one to the start reporter).
    // The closed event is the framework's: a client returns its end text instead.
    void emit(ConsoleEvent event);
    std::optional<ConsoleCommand> next_command();
    bool is_close_asked() const;
    // Hands the client's whole picture (width x height, RGBA) to the owner's
    // side. A new size or length replaces the shared picture and marks all
    // of it changed; otherwise only `changed` (limited to the picture) is
    // copied and added to the part the owner has not copied yet.
    void publish_frame(std::span<const std::uint8_t> picture, std::uint16_t width, std::uint16_t height,
        std::optional<ChangedRect> changed);
    // Raises the frame-ready flag after a publish; sends FrameReady only when
    // the flag was down, so updates the owner has not copied yet make one event.
    void raise_frame_ready();
    void set_keys_by_place();
    // The remote screen is connected: the phase becomes open. Called after
    // the first publish_frame and before the opened event.
    void set_open();

private:
    friend ConsoleHandle start_console(platform::TcpStream, ViewMode, ConsoleEvents, ConsoleClient, CloseWakes);
    ConsoleContext(std::shared_ptr<ConsoleState> state, ConsoleEvents events);
    static void run(std::shared_ptr<ConsoleState> state, ConsoleEvents events, ConsoleClient client);
    static ConsoleHandle handle_of(std::shared_ptr<ConsoleState> state) { return ConsoleHandle(std::move(state)); }
    void send(ConsoleEvent event);
    void finish(std::string end_text);

    std::shared_ptr<ConsoleState> m_state;
    ConsoleEvents m_events;
};

} // namespace stallwick::console
