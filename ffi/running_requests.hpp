#pragma once

// The requests of one bridge that are still running: what bridge_cancel stops by its id, and
// what the removal of a connection stops of that connection. Each entry lives from just
// before its task starts until the task has ended.

#include "platform/run_time_owner.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::ffi {

class RunningRequests {
public:
    // A key of this list's own for one request: ids are the caller's, and may repeat.
    using Key = std::uint64_t;

    // Made before the request's task starts, so that a task that ends at once finds its entry.
    // `connection`: the connection whose removal stops the request, if any.
    Key add(std::uint64_t id, std::optional<std::string> connection);
    // The started task, stopped at once when a stop came before it; nothing when it has ended.
    void started(Key key, const platform::OwnedTaskHandle& task);
    // The task has ended: the entry goes, and whoever waits for it hears so.
    void ended(Key key);

    // Stops every running request of that id where it is; nothing for one that is not running.
    void stop(std::uint64_t id);
    // Stops every request tied to `connection` but the one of `except`, and waits until they
    // have ended, at most `limit`. Answers whether they all did.
    boost::asio::awaitable<bool> stop_connection(
        std::string_view connection, Key except, std::chrono::milliseconds limit);

private:
    struct Entry {
        std::uint64_t id = 0;
        std::optional<std::string> connection;
        platform::OwnedTaskHandle task;
        bool stop_asked = false; // a stop that came before the task was known is made by started()
        std::vector<std::function<void()>> on_end;
    };

    std::mutex m_lock;
    Key m_next = 0;
    std::map<Key, Entry> m_entries;
};

} // namespace stallwick::ffi
