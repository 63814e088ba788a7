/*
 * Gives console events a printed form and passes them from the threads that deliver them to a
 * reader, through a deque guarded by one lock.
 */
#include "console/console_event.hpp"

#include <fmt/format.h>

namespace stallwick::console {

namespace {

// Needs an overload for each alternative of ConsoleEvent, or the std::visit below does not
// compile.
struct DebugText {
    std::string operator()(const ConsoleOpened& e) const
    {
        return fmt::format("opened {} {}x{}", e.name, e.width, e.height);
    }
    std::string operator()(const FrameReady&) const { return "frame ready"; }
    std::string operator()(const ClipboardText& e) const { return fmt::format("clipboard \"{}\"", e.text); }
    std::string operator()(const Bell&) const { return "bell"; }
    std::string operator()(const ConsoleClosed& e) const { return "closed: " + e.end_text; }
};

} // namespace

std::string debug_text(const ConsoleEvent& event)
{
    return std::visit(DebugText {}, event);
}

void EventQueue::deliver(ConsoleEvent event)
{
    {
        std::lock_guard guard(m_lock);
        m_events.push_back(std::move(event));
    }
    m_arrived.notify_all();
}

std::optional<ConsoleEvent> EventQueue::next(std::chrono::milliseconds patience)
{
    std::unique_lock lock(m_lock);
    // The condition is checked before waiting and after each wake, so an event already queued
    // returns at once and a spurious wake does not.
    if (!m_arrived.wait_for(lock, patience, [&] { return !m_events.empty(); }))
        return std::nullopt;
    ConsoleEvent event = std::move(m_events.front());
    m_events.pop_front();
    return event;
}

} // namespace stallwick::console
