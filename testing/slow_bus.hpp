#pragma once

// A session bus that answers late: a socket of its own in front of a real bus (such as a
// SecretServicePeer's), passing every byte on both ways, except that it can hold back new
// connections, or the messages that call one method, for a while, as a desktop session's bus
// or keyring that hangs and then recovers would. While it lives, this process's
// DBUS_SESSION_BUS_ADDRESS names it. Messages carrying file descriptors are not passed on. Its
// own threads are named "slow-bus".

#include "testing/files.hpp"
#include "testing/scoped_environment.hpp"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace stallwick::testing {

class SlowBus {
public:
    // In front of the bus at `bus_address` ("unix:path=…"); throws std::runtime_error when the
    // socket cannot be made.
    explicit SlowBus(const std::string& bus_address);
    SlowBus(const SlowBus&) = delete;
    SlowBus& operator=(const SlowBus&) = delete;
    // Ends every connection at once (held bytes are dropped) and puts the environment back.
    ~SlowBus();

    // Connections taken from now on pass nothing either way for `hold` after they are taken,
    // and then pass everything, their end included.
    void hold_new_connections(std::chrono::milliseconds hold);
    // From now on, a message that calls `member` (such as "CreateItem"), and whatever its
    // sender sends after it, reaches the bus only `hold` after it came; replies still pass.
    void hold_calls_of(const std::string& member, std::chrono::milliseconds hold);
    // Holds nothing that comes from now on; holds already begun run to their end.
    void stop_holding();

    // Waits until every connection it took has ended at both sides (the bus saw the end of all
    // that was sent on it), at most `limit`; answers whether that happened.
    bool wait_until_quiet(std::chrono::milliseconds limit);
    // How many connections it has taken so far.
    int taken() const;
    // Its D-Bus address, for a program started with an environment of its own.
    std::string address() const { return "unix:path=" + socket_path(); }

private:
    std::string socket_path() const { return (m_folder.path() / "bus").string(); }
    void take();
    void pump(int client, std::chrono::steady_clock::time_point held_until);
    bool pass_to_bus(int bus, std::string& pending, bool& authenticated, bool& holding_one,
        std::chrono::steady_clock::time_point& held_until);
    // Sleeps until `until` or until the bus is destroyed; answers false for the latter.
    bool sleep_until(std::chrono::steady_clock::time_point until);

    ScratchFolder m_folder { "stallwick-slow-bus" };
    ScopedEnvironment m_environment;
    std::string m_bus_path;
    int m_listener = -1;
    int m_stop[2] = { -1, -1 };
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopping = false;
    std::chrono::milliseconds m_connection_hold { 0 };
    std::string m_held_member;
    std::chrono::milliseconds m_member_hold { 0 };
    std::list<std::thread> m_pumps;
    int m_open = 0;
    std::thread m_taker;
};

} // namespace stallwick::testing
