/*
 * Keeps a line of tickets for each key and holds a call back until its ticket is at the front. A
 * call goes through take, wait and end in that order, and needs end even when wait returned false,
 * since a ticket left in line would block those behind it. The call at the front uses
 * wait_for_earlier_requests to poll the bus until the connections of given-up calls are gone.
 */
#include "platform/keyring_key_turns.hpp"

#include <algorithm>
#include <chrono>

namespace stallwick::platform::keyring {

namespace {

// How often a call looks again whether an earlier call's connection has left the bus.
constexpr auto k_look_again = std::chrono::milliseconds(25);

} // namespace

std::uint64_t KeyTurns::take(const std::string& key)
{
    const std::lock_guard lock(m_lock);
    const auto ticket = ++m_last_ticket;
    m_keys[key].line.push_back(ticket);
    return ticket;
}

bool KeyTurns::wait(const std::string& key, std::uint64_t ticket, const CallCancel& cancel)
{
    std::unique_lock lock(m_lock);
    // This reference outlives the unlocking inside the wait: map nodes do not move, and the entry
    // stays while this ticket is in its line.
    const auto& line = m_keys.find(key)->second.line;
    m_changed.wait(lock, [&] { return line.front() == ticket || cancel.is_cancelled(); });
    return !cancel.is_cancelled();
}

void KeyTurns::end(const std::string& key, std::uint64_t ticket, std::optional<BusName> late)
{
    {
        const std::lock_guard lock(m_lock);
        auto found = m_keys.find(key);
        auto& turns = found->second;
        // Erased by value, as a cancelled call may leave from the middle: 4, 5, 6 without 5 still
        // has 4 in front.
        std::erase(turns.line, ticket);
        if (late)
            turns.late.push_back(std::move(*late));
        if (turns.line.empty() && turns.late.empty())
            m_keys.erase(found);
    }
    m_changed.notify_all();
}

void KeyTurns::wake()
{
    {
        // The cancelled flag is not under this lock. Taking it once ensures that a waiter which
        // saw the flag unset is already asleep, and so gets the notification.
        const std::lock_guard lock(m_lock);
    }
    m_changed.notify_all();
}

std::vector<BusName> KeyTurns::late_senders(const std::string& key)
{
    const std::lock_guard lock(m_lock);
    return m_keys.find(key)->second.late;
}

void KeyTurns::forget_late_senders(const std::string& key)
{
    const std::lock_guard lock(m_lock);
    m_keys.find(key)->second.late.clear();
}

KeyTurns& key_turns()
{
    static auto& turns = *new KeyTurns; // never destroyed: calls may outlive main
    return turns;
}

std::expected<void, CredentialError> wait_for_earlier_requests(
    const Service& service, const std::string& key, CallCancel& cancel)
{
    const auto earlier = key_turns().late_senders(key);
    if (earlier.empty())
        return {};
    const auto self = service.name();
    for (const auto& sender : earlier) {
        if (sender.bus_guid != self.bus_guid)
            continue; // another bus, and another keyring behind it
        for (;;) {
            auto present = has_owner(service.bus.get(), sender.unique_name, cancel);
            if (!present)
                return std::unexpected(std::move(present).error());
            if (!*present)
                break;
            if (cancel.pause(k_look_again))
                return std::unexpected(cancelled());
        }
    }
    key_turns().forget_late_senders(key);
    return {};
}

} // namespace stallwick::platform::keyring
