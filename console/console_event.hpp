#pragma once

// What a running console tells its owner, and where it tells it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace stallwick::console {

struct ConsoleOpened {
    std::string name; // the desktop's name as the server gives it, as UTF-8
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const ConsoleOpened&) const = default;
};

// A new picture has been received.
struct FrameReady {
    bool operator==(const FrameReady&) const = default;
};

// The guest put text on its clipboard (UTF-8).
struct ClipboardText {
    std::string text;
    bool operator==(const ClipboardText&) const = default;
};

struct Bell {
    bool operator==(const Bell&) const = default;
};

// Always the last event of a console, and its only one when the console
// ended before it opened.
struct ConsoleClosed {
    std::string end_text;
    bool operator==(const ConsoleClosed&) const = default;
};

using ConsoleEvent = std::variant<ConsoleOpened, FrameReady, ClipboardText, Bell, ConsoleClosed>;

inline bool is_closed_event(const ConsoleEvent& event)
{
    return std::holds_alternative<ConsoleClosed>(event);
}

// A short printed form for logs and test messages: "opened web 640x400",
// "frame ready", "clipboard \"...\"", "bell", "closed: ...".
std::string debug_text(const ConsoleEvent& event);

// Takes the events of one or more consoles. Called on the consoles' own
// threads, possibly several at once, so it must be thread-safe, and it must
// not block for long: a console cannot read its server while it waits here.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void deliver(ConsoleEvent event) = 0;
};

// Told about a console's first event only, once, after the sink has had it.
using StartReporter = std::function<void(const ConsoleEvent&)>;

struct ConsoleEvents {
    std::shared_ptr<EventSink> sink; // may be empty: the events are dropped
    StartReporter on_start; // may be empty
    // Held by the console's thread until its closed event has gone (the owner counts it).
    std::shared_ptr<void> keep;
};

// A sink that keeps every event in order until a reader takes it; for a
// reader on a thread of its own (tests, the command line).
class EventQueue final : public EventSink {
public:
    void deliver(ConsoleEvent event) override;
    // The oldest event not yet taken, waiting up to `patience` for one.
    std::optional<ConsoleEvent> next(std::chrono::milliseconds patience);

private:
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::deque<ConsoleEvent> m_events;
};

} // namespace stallwick::console
