#pragma once

// The order of the calls on one key, and the requests of calls given up late that the next
// call on that key waits for. Internal to the credential store.

#include "platform/credential_store.hpp"
#include "platform/keyring_bus.hpp"
#include "platform/keyring_call_cancel.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace stallwick::platform::keyring {

// Calls on one key go one at a time in the order they came, each only once the one before has
// really ended (its thread let go of the keyring); a call given up while it waits leaves the
// line. Each key also keeps the connections of calls given up after their request had left the
// program; the next call waits until the bus has let them go (wait_for_earlier_requests).
class KeyTurns {
public:
    std::uint64_t take(const std::string& key);

    // On the call's thread: waits for its turn; false when the call is cancelled first.
    bool wait(const std::string& key, std::uint64_t ticket, const CallCancel& cancel);

    // The ticket's call has ended (or stopped waiting); `late` names a connection that may
    // still carry its request to the keyring.
    void end(const std::string& key, std::uint64_t ticket, std::optional<BusName> late);

    // A waiting call may have been cancelled.
    void wake();

    // Only the call whose turn it is asks and forgets.
    std::vector<BusName> late_senders(const std::string& key);
    void forget_late_senders(const std::string& key);

private:
    struct Key {
        std::deque<std::uint64_t> line; // the front's call is the one running
        std::vector<BusName> late;
    };
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<std::string, Key> m_keys;
    std::uint64_t m_last_ticket = 0;
};

// The turns of every key of the program.
KeyTurns& key_turns();

// Waits until the bus has let go of every connection of an earlier call on `key` whose request
// may still reach the keyring. A bus passes on all that a connection sent before it lets the
// connection go, so that request has then reached the keyring, ahead of what is sent next.
std::expected<void, CredentialError> wait_for_earlier_requests(
    const Service& service, const std::string& key, CallCancel& cancel);

} // namespace stallwick::platform::keyring
