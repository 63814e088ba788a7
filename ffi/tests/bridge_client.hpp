#pragma once

// The bridge driven from a test through its C functions: each request waits
// for its own answer; events are kept in the order they came.

#include "ffi/bridge.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace stallwick::ffi::testing {

class BridgeClient {
public:
    enum class Secrets {
        practice, // kept in memory for the bridge's life
        keyring, // the Secret Service of the session bus this process names
    };

    // A bridge on `folder` (its config and data folders), in practice mode unless told otherwise.
    explicit BridgeClient(const std::filesystem::path& folder, Secrets secrets = Secrets::practice);
    BridgeClient(const BridgeClient&) = delete;
    BridgeClient& operator=(const BridgeClient&) = delete;
    ~BridgeClient();

    BridgeHandle* handle() const { return m_bridge; }
    // Sends the request and waits (at most `limit`) for its answer text; none when it did not come.
    std::optional<std::string> ask(const std::string& request, std::chrono::seconds limit = std::chrono::seconds(120));
    // The same in two steps: sends the request and gives its id; waits for the answer to that id.
    std::uint64_t send(const std::string& request);
    std::optional<std::string> wait(std::uint64_t id, std::chrono::seconds limit = std::chrono::seconds(120));
    // Waits for an event that `wanted` accepts; gives it, or none when none came in `limit`.
    std::optional<std::string> wait_for_event(
        const std::function<bool(const std::string&)>& wanted, std::chrono::seconds limit = std::chrono::seconds(60));
    // Waits until `count` events that `wanted` accepts have come; false when they did not in `limit`.
    bool wait_for_events(const std::function<bool(const std::string&)>& wanted, std::size_t count,
        std::chrono::seconds limit = std::chrono::seconds(60));
    std::size_t count_events(const std::function<bool(const std::string&)>& wanted) const;
    std::vector<std::string> events() const;

private:
    static void on_text(void* context, const char* text);

    mutable std::mutex m_lock;
    std::condition_variable m_arrived;
    std::map<std::uint64_t, std::string> m_answers;
    std::vector<std::string> m_events;
    std::uint64_t m_next_id = 0;
    BridgeHandle* m_bridge = nullptr;
};

} // namespace stallwick::ffi::testing
