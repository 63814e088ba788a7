#pragma once

// The state every request of one bridge shares, the callback channel, and the
// few services the operations use on them.
//
// Lock order: the console map before the session map; the sink lock is held
// only briefly, never during a callback call, and never together with either
// map's lock.

#include "core/audit_log.hpp"
#include "core/error.hpp"
#include "core/readings_store.hpp"
#include "core/secrets.hpp"
#include "core/session.hpp"
#include "ffi/bridge.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace stallwick::ffi {

// The front end's callback, switched off by bridge_free. Shared by the
// handle, the state, every running request and every console's event pump.
class CallbackSink {
public:
    CallbackSink(bridge_callback callback, void* context)
        : m_callback(callback)
        , m_context(context)
    {
    }

    // Sends one value as compact JSON (keys in byte order), one callback call
    // at a time; nothing once switched off. False when the text would have held
    // a NUL byte, which the front end would cut short: nothing was sent then.
    bool emit(const nlohmann::ordered_json& value);
    // The same for a text already written so (JsonText).
    bool emit_text(const std::string& text);
    // From here on nothing is sent; a call in progress on another thread
    // finishes first. One in progress on the calling thread is not waited for:
    // that is the callback itself ending the program (exit() in an answer's
    // handler), whose exit handler switches the sink off.
    void switch_off();

private:
    // Marks the end of one callback call, also when the callback throws.
    class CallEnd {
    public:
        explicit CallEnd(CallbackSink& sink)
            : m_sink(sink)
        {
        }
        CallEnd(const CallEnd&) = delete;
        CallEnd& operator=(const CallEnd&) = delete;
        ~CallEnd();

    private:
        CallbackSink& m_sink;
    };

    std::mutex m_lock;
    std::condition_variable m_idle;
    bridge_callback m_callback;
    void* m_context;
    bool m_on = true; // under m_lock
    std::thread::id m_calling; // under m_lock: the thread inside the callback, none between calls
};

struct OpenConsole {
    std::string connection;
    std::shared_ptr<console::ConsoleHandle> handle;
};

struct BridgeState {
    std::filesystem::path connections_path;
    std::unique_ptr<core::SecretStore> secrets;
    std::shared_ptr<CallbackSink> sink;
    std::shared_ptr<core::AuditSink> audit; // may be null
    core::SharedStore store; // may be null

    std::mutex sessions_lock;
    std::map<std::string, std::shared_ptr<core::Session>, std::less<>> sessions;

    std::mutex consoles_lock;
    std::unordered_map<std::uint64_t, OpenConsole> consoles;
    bool ending = false; // under consoles_lock: set by bridge_free; no console is added after it
    std::atomic<std::uint64_t> next_console { 0 };
};

using SharedState = std::shared_ptr<BridgeState>;

// Compact JSON with the members of every object in ascending byte order of
// their keys, whatever order they were added in; text that is not UTF-8 is
// written with U+FFFD in its place.
std::string sorted_json_text(const nlohmann::ordered_json& value);

template <class T> using BridgeResult = std::expected<T, core::CoreError>;

// Ends the connection's consoles and forgets its session; true when one was open.
bool close_connection(BridgeState& state, std::string_view name);
// The open session, or config "\"{}\" is not connected".
BridgeResult<std::shared_ptr<core::Session>> session_of(BridgeState& state, std::string_view name);
// The readings store, or config "the record of readings and alerts could not be opened on this computer".
BridgeResult<core::SharedStore> metrics_store(const BridgeState& state);
// A share of an open console's handle, or null.
std::shared_ptr<console::ConsoleHandle> find_console(BridgeState& state, std::uint64_t number);

} // namespace stallwick::ffi
