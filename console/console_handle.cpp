#include "console/console_handle.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace stallwick::console {

// Shared by the handle and the console thread. The thread reads and writes
// the stream without the lock; the descriptor itself changes only under the
// lock (closed once, when the console ends), so close() never shuts down a
// descriptor number that has since been reused.
struct ConsoleState {
    ConsoleState(platform::TcpStream s, ViewMode v, CloseWakes w)
        : stream(std::move(s))
        , view(v)
        , wakes(w)
    {
    }

    std::mutex lock;
    platform::TcpStream stream;
    std::deque<ConsoleCommand> commands;
    bool close_asked = false;
    std::optional<std::string> end_text;
    std::atomic<bool> frame_ready { false };
    const ViewMode view;
    const CloseWakes wakes;
    // Invariant: when width and height are not 0, picture holds width * height * 4 bytes.
    std::vector<std::uint8_t> picture;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::optional<ChangedRect> changed;
    bool keys_by_place = false;
    bool open = false;
};

namespace {

// Copies rows y0 to y1 - 1, columns x0 to x1 - 1, between two pictures of
// the same width.
void copy_rect(
    std::span<std::uint8_t> to, std::span<const std::uint8_t> from, std::uint16_t width, const ChangedRect& r)
{
    if (r.x0 >= r.x1)
        return;
    const std::size_t bytes = (std::size_t { r.x1 } - r.x0) * 4;
    for (std::size_t y = r.y0; y < r.y1; ++y) {
        const std::size_t at = (y * width + r.x0) * 4;
        std::memcpy(to.data() + at, from.data() + at, bytes);
    }
}

} // namespace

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
    m_state->commands.push_back(CloseCommand {});
    // Wakes a read or write that blocks on the stream.
    if (m_state->wakes == CloseWakes::stream && m_state->stream.is_open())
        ::shutdown(m_state->stream.native_handle(), SHUT_RDWR);
}

bool ConsoleHandle::send(ConsoleCommand command)
{
    if (!m_state || m_state->view == ViewMode::view_only || std::holds_alternative<CloseCommand>(command))
        return false;
    std::lock_guard guard(m_state->lock);
    if (m_state->close_asked || m_state->end_text)
        return false;
    m_state->commands.push_back(std::move(command));
    return true;
}

bool ConsoleHandle::key(std::uint32_t keysym, bool down)
{
    return send(KeyCommand { keysym, down });
}

bool ConsoleHandle::key_scancode(std::uint32_t keysym, std::uint16_t scan, bool down)
{
    return send(KeyScanCommand { keysym, scan, down });
}

bool ConsoleHandle::pointer(std::uint16_t x, std::uint16_t y)
{
    return send(PointerCommand { x, y });
}

bool ConsoleHandle::button(std::uint8_t button, bool down)
{
    return send(ButtonCommand { button, down });
}

bool ConsoleHandle::wheel(bool vertical, std::int32_t steps)
{
    return send(WheelCommand { vertical, steps });
}

bool ConsoleHandle::type_text(std::string_view text)
{
    const std::size_t kept = text::bytes_of_first_code_points(text, k_max_typed_characters);
    return send(TypeCommand { std::string(text.substr(0, kept)) });
}

bool ConsoleHandle::send_clipboard(std::string_view text)
{
    return send(ClipboardCommand { std::string(text) });
}

std::optional<std::string> ConsoleHandle::end_text() const
{
    if (!m_state)
        return std::nullopt;
    std::lock_guard guard(m_state->lock);
    return m_state->end_text;
}

ConsolePhase ConsoleHandle::phase() const
{
    if (!m_state)
        return {};
    std::lock_guard guard(m_state->lock);
    if (m_state->end_text)
        return { ConsolePhaseKind::ended, *m_state->end_text };
    return { m_state->open ? ConsolePhaseKind::open : ConsolePhaseKind::opening, {} };
}

bool ConsoleHandle::take_frame_ready()
{
    return m_state && m_state->frame_ready.exchange(false);
}

FrameCopy ConsoleHandle::copy_frame(std::span<std::uint8_t> buffer, std::uint16_t width, std::uint16_t height)
{
    if (!m_state)
        return {};
    m_state->frame_ready.exchange(false);
    std::lock_guard guard(m_state->lock);
    ConsoleState& state = *m_state;
    FrameCopy copy { std::nullopt, state.width, state.height };
    if (width != state.width || height != state.height || buffer.size() != state.picture.size()) {
        if (state.width != 0 && state.height != 0)
            state.changed = ChangedRect { 0, 0, state.width, state.height };
        return copy;
    }
    copy.changed = std::exchange(state.changed, std::nullopt);
    if (copy.changed)
        copy_rect(buffer, state.picture, state.width, *copy.changed);
    return copy;
}

bool ConsoleHandle::keys_by_place() const
{
    if (!m_state)
        return false;
    std::lock_guard guard(m_state->lock);
    return m_state->keys_by_place;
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
    ConsoleCommand command = std::move(m_state->commands.front());
    m_state->commands.pop_front();
    return command;
}

bool ConsoleContext::is_close_asked() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->close_asked;
}

void ConsoleContext::publish_frame(std::span<const std::uint8_t> picture, std::uint16_t width, std::uint16_t height,
    std::optional<ChangedRect> changed)
{
    std::lock_guard guard(m_state->lock);
    ConsoleState& state = *m_state;
    if (width != state.width || height != state.height || picture.size() != state.picture.size()) {
        state.width = width;
        state.height = height;
        state.picture.assign(picture.begin(), picture.end());
        state.changed = ChangedRect { 0, 0, width, height };
        return;
    }
    if (!changed)
        return;
    ChangedRect limited = *changed;
    limited.x1 = std::min(limited.x1, width);
    limited.y1 = std::min(limited.y1, height);
    if (limited.x0 >= limited.x1 || limited.y0 >= limited.y1)
        return;
    copy_rect(state.picture, picture, width, limited);
    if (!state.changed) {
        state.changed = limited;
        return;
    }
    ChangedRect& both = *state.changed;
    both.x0 = std::min(both.x0, limited.x0);
    both.y0 = std::min(both.y0, limited.y0);
    both.x1 = std::max(both.x1, limited.x1);
    both.y1 = std::max(both.y1, limited.y1);
}

void ConsoleContext::set_keys_by_place()
{
    std::lock_guard guard(m_state->lock);
    m_state->keys_by_place = true;
}

void ConsoleContext::set_open()
{
    std::lock_guard guard(m_state->lock);
    m_state->open = true;
}

void ConsoleContext::raise_frame_ready()
{
    if (!m_state->frame_ready.exchange(true))
        send(FrameReady {});
}

void ConsoleContext::send(ConsoleEvent event)
{
    // The sink and the start reporter are the owner's code on our thread:
    // whatever they throw must not end the process or skip the closed event,
    // so everything is caught here. The event is lost; a line on standard
    // error says so (fprintf, which cannot throw in turn).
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
    } catch (const std::exception& e) {
        std::fprintf(stderr, "console: an event was lost, its receiver failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "console: an event was lost, its receiver failed\n");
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
    // Nothing may leave the thread's function (that would end the process), and
    // the owner must always hear how the console ended: a client that throws,
    // whatever it throws, ends the console with a closed event saying it failed.
    try {
        end_text = client(context);
    } catch (const std::exception& e) {
        end_text = fmt::format("the console failed: {}", e.what());
    } catch (...) {
        end_text = "the console failed";
    }
    client = nullptr;
    context.finish(std::move(end_text));
}

ConsoleHandle start_console(
    platform::TcpStream stream, ViewMode view, ConsoleEvents events, ConsoleClient client, CloseWakes wakes)
{
    auto state = std::make_shared<ConsoleState>(std::move(stream), view, wakes);
    try {
        std::thread(&ConsoleContext::run, state, events, std::move(client)).detach();
    } catch (const std::system_error& e) {
        // Everything meant for the thread is let go, which closes the stream;
        // the sink hears nothing (its start reporter learns that no event comes).
        std::lock_guard guard(state->lock);
        state->end_text = fmt::format("could not start the console: {}", e.code().message());
        state->stream.close();
    }
    return ConsoleContext::handle_of(std::move(state));
}

} // namespace stallwick::console
