/*
 * Turns the bridge's callback into calls a test can wait on. Requests go out under ids counted up
 * from 1, and the texts that come back are sorted into answers by id or a list of events. One
 * mutex guards both stores, and a condition variable wakes the waiters to look again. Nothing is
 * taken out of either store, so an answer or event that came before the wait began is still found.
 */
#include "ffi/tests/bridge_client.hpp"

#include <algorithm>

namespace stallwick::ffi::testing {

BridgeClient::BridgeClient(const std::filesystem::path& folder, Secrets secrets)
{
    const std::uint8_t practice = secrets == Secrets::practice ? 1 : 0;
    m_bridge = bridge_create(folder.c_str(), folder.c_str(), practice, on_text, this);
}

BridgeClient::~BridgeClient()
{
    // Has to come before the members are destroyed, as on_text uses them while the bridge runs.
    bridge_free(m_bridge);
}

// The number after the 6 characters of {"id": is read up to the first non-digit, so
// {"id":12,"ok":null} is stored under 12. In an error the last ,"id": counts, since the error
// object comes before it.
void BridgeClient::on_text(void* context, const char* text)
{
    auto* client = static_cast<BridgeClient*>(context);
    const std::string answer(text);
    std::lock_guard lock(client->m_lock);
    // Keys are sorted: an answer is {"error":{...},"id":N} or {"id":N,"ok":...};
    // anything else is an event.
    if (answer.starts_with("{\"id\":"))
        client->m_answers[std::stoull(answer.substr(6))] = answer;
    else if (answer.starts_with("{\"error\":"))
        client->m_answers[std::stoull(answer.substr(answer.rfind(",\"id\":") + 6))] = answer;
    else
        client->m_events.push_back(answer);
    client->m_arrived.notify_all();
}

std::optional<std::string> BridgeClient::ask(const std::string& request, std::chrono::seconds limit)
{
    return wait(send(request), limit);
}

std::uint64_t BridgeClient::send(const std::string& request)
{
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_lock);
        id = ++m_next_id;
    }
    // Called without m_lock, which on_text takes too: an answer given on this thread during the
    // call would otherwise deadlock.
    bridge_request(m_bridge, id, request.c_str());
    return id;
}

std::optional<std::string> BridgeClient::wait(std::uint64_t id, std::chrono::seconds limit)
{
    std::unique_lock lock(m_lock);
    if (!m_arrived.wait_for(lock, limit, [&] { return m_answers.contains(id); }))
        return std::nullopt;
    return m_answers[id];
}

std::optional<std::string> BridgeClient::wait_for_event(
    const std::function<bool(const std::string&)>& wanted, std::chrono::seconds limit)
{
    std::unique_lock lock(m_lock);
    std::optional<std::string> found;
    // The predicate runs with m_lock held, so wanted must not call back into this client.
    m_arrived.wait_for(lock, limit, [&] {
        for (const auto& event : m_events) {
            if (wanted(event)) {
                found = event;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool BridgeClient::wait_for_events(
    const std::function<bool(const std::string&)>& wanted, std::size_t count, std::chrono::seconds limit)
{
    std::unique_lock lock(m_lock);
    return m_arrived.wait_for(lock, limit,
        [&] { return static_cast<std::size_t>(std::count_if(m_events.begin(), m_events.end(), wanted)) >= count; });
}

std::size_t BridgeClient::count_events(const std::function<bool(const std::string&)>& wanted) const
{
    std::lock_guard lock(m_lock);
    return static_cast<std::size_t>(std::count_if(m_events.begin(), m_events.end(), wanted));
}

std::vector<std::string> BridgeClient::events() const
{
    std::lock_guard lock(m_lock);
    return m_events;
}

} // namespace stallwick::ffi::testing
