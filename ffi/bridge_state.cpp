/*
 * Carries answers and events to the front end one call at a time, and looks up or ends the
 * sessions and consoles that requests share. A JSON value becomes sorted text, then waits its turn
 * in the sink, where m_calling marks the thread inside the callback. The lookups hand out shared
 * pointers, so what a caller was given stays alive after close_connection has taken it out of its
 * map.
 */
#include "ffi/bridge_state.hpp"

#include "ffi/json_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace stallwick::ffi {

using Json = nlohmann::ordered_json;

std::string sorted_json_text(const Json& value)
{
    JsonText out;
    out.tree(value);
    return std::move(out).take();
}

bool CallbackSink::emit(const nlohmann::ordered_json& value)
{
    return emit_text(sorted_json_text(value));
}

bool CallbackSink::emit_text(const std::string& text)
{
    // Control characters are written as escapes, so the text holds no NUL.
    if (text.find('\0') != std::string::npos)
        return false;
    std::unique_lock lock(m_lock);
    // Two things end the wait: the running call finishes, or switch_off wakes the waiters. Being
    // off is tested first afterwards, so a text held up here is then dropped and still reported as
    // true.
    m_idle.wait(lock, [this] { return !m_on || m_calling == std::thread::id(); });
    if (!m_on)
        return true;
    // The callback runs without the lock held, so that a callback that ends the program
    // does not leave the lock to the exit handler, nor to the other threads that send.
    m_calling = std::this_thread::get_id();
    lock.unlock();
    // Built after the unlock because its destructor takes m_lock itself; with the lock still held,
    // the thread would block on its own mutex.
    const CallEnd call_end(*this);
    m_callback(m_context, text.c_str());
    return true;
}

CallbackSink::CallEnd::~CallEnd()
{
    const std::lock_guard lock(m_sink.m_lock);
    m_sink.m_calling = std::thread::id();
    m_sink.m_idle.notify_all();
}

void CallbackSink::switch_off()
{
    std::unique_lock lock(m_lock);
    // Cleared before the wait, so that queued senders give up instead of starting another call and
    // at most the one in progress has to finish.
    m_on = false;
    m_idle.notify_all();
    const auto self = std::this_thread::get_id();
    m_idle.wait(lock, [this, self] { return m_calling == std::thread::id() || m_calling == self; });
}

bool close_connection(BridgeState& state, std::string_view name)
{
    // Handles are dropped after the lock is let go: closing one wakes its thread.
    std::vector<OpenConsole> closing;
    {
        std::lock_guard lock(state.consoles_lock);
        for (auto it = state.consoles.begin(); it != state.consoles.end();) {
            if (it->second.connection == name) {
                closing.push_back(std::move(it->second));
                it = state.consoles.erase(it);
            } else {
                ++it;
            }
        }
    }
    closing.clear();
    // Declared outside the lock's block so that, if this is the last share, the session is
    // destroyed after sessions_lock is released. The consoles above are gone even when no session
    // is found and the answer is false.
    std::shared_ptr<core::Session> session;
    {
        std::lock_guard lock(state.sessions_lock);
        const auto found = state.sessions.find(name);
        if (found == state.sessions.end())
            return false;
        session = std::move(found->second);
        state.sessions.erase(found);
    }
    return true;
}

BridgeResult<std::shared_ptr<core::Session>> session_of(BridgeState& state, std::string_view name)
{
    std::lock_guard lock(state.sessions_lock);
    const auto found = state.sessions.find(name);
    if (found == state.sessions.end())
        return std::unexpected(core::CoreError::config(fmt::format("\"{}\" is not connected", name)));
    return found->second;
}

BridgeResult<core::SharedStore> metrics_store(const BridgeState& state)
{
    if (!state.store)
        return std::unexpected(
            core::CoreError::config("the record of readings and alerts could not be opened on this computer"));
    return state.store;
}

std::shared_ptr<console::ConsoleHandle> find_console(BridgeState& state, std::uint64_t number)
{
    std::lock_guard lock(state.consoles_lock);
    const auto found = state.consoles.find(number);
    if (found == state.consoles.end())
        return nullptr;
    return found->second.handle;
}

} // namespace stallwick::ffi
