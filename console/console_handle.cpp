#include "console/console_handle.hpp"

#include <atomic>
#include <deque>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <utility>

namespace stallwick::console {

// Shared by the handle and the console thread. The thread reads and writes
// the stream without the lock; the descriptor itself changes only under the
// lock (closed once, when the console ends), so close() never shuts down a
// descriptor number that has since been reused.
struct ConsoleState {
    ConsoleState(platform::TcpStream s, ViewMode v)
        : stream(std::move(s))
        , view(v)
    {
    }

    std::mutex lock;
    platform::TcpStream stream;
    std::deque<ConsoleCommand> commands;
    bool close_asked = false;
    std::optional<std::string> end_text;
    std::atomic<bool> frame_ready { false };
    const ViewMode view;
};

ConsoleHandle& ConsoleHandle::operator=(ConsoleHandle&& other) noexcept
{
    if (this != &other) {
        close();
        m_state = std::move(other.m_state);
    }
    return *this;
}

ConsoleHandle::~ConsoleHandle()
{
    close();
}

void ConsoleHandle::close()
{
    if (!m_state)
        return;
    std::lock_guard guard(m_state->lock);
    if (m_state->close_asked || m_state->end_text)
        return;
    m_state->close_asked = true;
    m_state->commands.push_back(ConsoleCommand::close);
    // Wakes a read or write that blocks on the stream.
    if (m_state->stream.is_open())
        ::shutdown(m_state->stream.native_handle(), SHUT_RDWR);
}

std::optional<std::string> ConsoleHandle::end_text() const
{
    if (!m_state)
        return std::nullopt;
    std::lock_guard guard(m_state->lock);
    return m_state->end_text;
}

bool ConsoleHandle::take_frame_ready()
{
    return m_state && m_state->frame_ready.exchange(false);
}

ViewMode ConsoleHandle::view() const
{
    return m_state ? m_state->view : ViewMode::view_only;
}

ConsoleContext::ConsoleContext(std::shared_ptr<ConsoleState> state, ConsoleEvents events)
    : m_state(std::move(state))
    , m_events(std::move(events))
{
}

platform::TcpStream& ConsoleContext::stream()
{
    return m_state->stream;
}

ViewMode ConsoleContext::view() const
{
    return m_state->view;
}

void ConsoleContext::emit(ConsoleEvent event)
{
    if (is_closed_event(event))
        return;
    if (std::holds_alternative<FrameReady>(event))
        m_state->frame_ready = true;
    send(std::move(event));
}

std::optional<ConsoleCommand> ConsoleContext::next_command()
{
    std::lock_guard guard(m_state->lock);
    if (m_state->commands.empty())
        return std::nullopt;
    ConsoleCommand command = m_state->commands.front();
    m_state->commands.pop_front();
    return command;
}

bool ConsoleContext::is_close_asked() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->close_asked;
}

void ConsoleContext::send(ConsoleEvent event)
{
    // The sink is the owner's code on our thread: whatever it throws must not
    // end the process or skip the closed event.
    try {
        StartReporter report = std::exchange(m_events.on_start, nullptr);
        if (report) {
            ConsoleEvent first = event;
            if (m_events.sink)
                m_events.sink->deliver(std::move(event));
            report(first);
            return;
        }
        if (m_events.sink)
            m_events.sink->deliver(std::move(event));
    } catch (...) {
    }
}

void ConsoleContext::finish(std::string end_text)
{
    {
        std::lock_guard guard(m_state->lock);
        if (m_state->close_asked)
            end_text = std::string(k_closed_by_owner);
        m_state->end_text = end_text;
        m_state->stream.close();
    }
    ConsoleClosed closed;
    closed.end_text = std::move(end_text);
    send(std::move(closed));
    // The sink and reporter may hold what owns this console; let go of them here.
    m_events = {};
}

void ConsoleContext::run(std::shared_ptr<ConsoleState> state, ConsoleEvents events, ConsoleClient client)
{
    ::pthread_setname_np(::pthread_self(), "console");
    ConsoleContext context(std::move(state), std::move(events));
    std::string end_text;
    try {
        end_text = client(context);
    } catch (const std::exception& e) {
        end_text = fmt::format("The console failed: {}.", e.what());
    } catch (...) {
        end_text = "The console failed.";
    }
    client = nullptr;
    context.finish(std::move(end_text));
}

ConsoleHandle start_console(platform::TcpStream stream, ViewMode view, ConsoleEvents events, ConsoleClient client)
{
    auto state = std::make_shared<ConsoleState>(std::move(stream), view);
    try {
        std::thread(&ConsoleContext::run, state, events, std::move(client)).detach();
    } catch (const std::system_error& e) {
        ConsoleContext context(state, std::move(events));
        context.finish(fmt::format("The console could not start: {}.", e.what()));
    }
    return ConsoleContext::handle_of(std::move(state));
}

} // namespace stallwick::console
