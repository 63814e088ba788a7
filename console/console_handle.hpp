#pragma once

// A running console: one thread named "console" that speaks a screen
// protocol on its stream and reports ConsoleEvents, and the owner's handle
// that can ask it to close.

#include "console/console_event.hpp"
#include "platform/socket.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace stallwick::console {

enum class ViewMode : unsigned char { interactive, view_only };

// What the owner asks of a running console. Only closing exists so far;
// keys, pointer and clipboard will travel the same way.
enum class ConsoleCommand : unsigned char { close };

// The end text of a console that its owner closed.
inline constexpr std::string_view k_closed_by_owner = "the console was closed";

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
    // The end text once the console has ended (before its closed event is sent).
    std::optional<std::string> end_text() const;
    // True once per new picture since the last call.
    bool take_frame_ready();
    ViewMode view() const;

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

// Starts a thread named "console" that runs `client` on `stream` and gives
// the handle at once. When the console ends, its end text is stored in the
// handle's state, the stream is closed, and the closed event is sent last.
// Should the thread not start, the closed event is sent before this returns.
ConsoleHandle start_console(platform::TcpStream stream, ViewMode view, ConsoleEvents events, ConsoleClient client);

// What a console client sees of its console, on the console thread.
class ConsoleContext {
public:
    ConsoleContext(const ConsoleContext&) = delete;
    ConsoleContext& operator=(const ConsoleContext&) = delete;

    // The stream to the guest's screen. Blocking; closing the console shuts
    // it down, so a read or write waiting on it returns with an error.
    platform::TcpStream& stream();
    ViewMode view() const;
    // Sends an event to the sink (and the first one to the start reporter).
    // The closed event is the framework's: a client returns its end text instead.
    void emit(ConsoleEvent event);
    std::optional<ConsoleCommand> next_command();
    bool is_close_asked() const;

private:
    friend ConsoleHandle start_console(platform::TcpStream, ViewMode, ConsoleEvents, ConsoleClient);
    ConsoleContext(std::shared_ptr<ConsoleState> state, ConsoleEvents events);
    static void run(std::shared_ptr<ConsoleState> state, ConsoleEvents events, ConsoleClient client);
    static ConsoleHandle handle_of(std::shared_ptr<ConsoleState> state) { return ConsoleHandle(std::move(state)); }
    void send(ConsoleEvent event);
    void finish(std::string end_text);

    std::shared_ptr<ConsoleState> m_state;
    ConsoleEvents m_events;
};

} // namespace stallwick::console
