#include "ffi/bridge_state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace stallwick::ffi {

bool CallbackSink::emit(const nlohmann::json& value)
{
    // Text that is not UTF-8 (a server's odd name) is sent with U+FFFD in its
    // place instead of failing the whole answer.
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Control characters are escaped by dump, so the text holds no NUL.
    if (text.find('\0') != std::string::npos)
        return false;
    std::lock_guard lock(m_lock);
    if (m_on)
        m_callback(m_context, text.c_str());
    return true;
}

void CallbackSink::switch_off()
{
    std::lock_guard lock(m_lock);
    m_on = false;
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
