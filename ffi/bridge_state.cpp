#include "ffi/bridge_state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace stallwick::ffi {

namespace {

using Json = nlohmann::ordered_json;
using Serializer = nlohmann::detail::serializer<Json>;

bool is_plain_key(std::string_view key)
{
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\')
            return false;
    }
    return true;
}

// Scalars and escaped texts go through the library's own serializer, so the
// text is the same as its dump; only the order of object members differs.
void write_sorted(const Json& value, Serializer& scalars, std::string& out)
{
    if (value.is_object()) {
        std::vector<const Json::object_t::value_type*> members;
        members.reserve(value.size());
        for (const auto& member : value.get_ref<const Json::object_t&>())
            members.push_back(&member);
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        out.push_back('{');
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i != 0)
                out.push_back(',');
            const std::string& key = members[i]->first;
            if (is_plain_key(key)) {
                out.push_back('"');
                out.append(key);
                out.push_back('"');
            } else {
                scalars.dump(Json(key), false, false, 0);
            }
            out.push_back(':');
            write_sorted(members[i]->second, scalars, out);
        }
        out.push_back('}');
        return;
    }
    if (value.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out.push_back(',');
            first = false;
            write_sorted(element, scalars, out);
        }
        out.push_back(']');
        return;
    }
    scalars.dump(value, false, false, 0);
}

} // namespace

std::string sorted_json_text(const Json& value)
{
    std::string out;
    // Text that is not UTF-8 (a server's odd name) is written with U+FFFD in
    // its place instead of failing the whole answer.
    Serializer scalars(nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::replace);
    write_sorted(value, scalars, out);
    return out;
}

bool CallbackSink::emit(const nlohmann::ordered_json& value)
{
    std::string text = sorted_json_text(value);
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
