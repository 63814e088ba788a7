// The C functions of the bridge: the handle, its run time and the console input.

#include "ffi/bridge.h"

#include "core/audit_log.hpp"
#include "core/folders.hpp"
#include "core/readings_store.hpp"
#include "ffi/bridge_sessions.hpp"
#include "ffi/bridge_state.hpp"
#include "ffi/request_task.hpp"
#include "ffi/running_requests.hpp"
#include "platform/blocking.hpp"
#include "platform/run_time.hpp"
#include "platform/run_time_owner.hpp"
#include "platform/text.hpp"
#include "platform/tls_library.hpp"
#include "platform/work_count.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <openssl/ssl.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace stallwick;
using ffi::BridgeState;
using ffi::CallbackSink;

constexpr unsigned k_workers = 2;
// bridge_free's whole wait is at most 2 s: the owned work gets most of it to end once
// cancelled, the workers the rest to finish the handler each is running.
constexpr platform::RunTimeLimits k_limits { .leave_taking = std::chrono::milliseconds(0),
    .owned_work = std::chrono::milliseconds(1200) };
// How long the exit handler waits for a bridge_free on another thread to finish.
constexpr auto k_free_patience = std::chrono::seconds(5);

} // namespace

// The run time is the platform's: one io_context on two workers named "stallwick-core".
// Each request is a task on a strand of its own, so two requests can run at once. Every task,
// console thread and blocking job started on it is owned work of the context
// (platform/run_time.hpp, platform/run_time_owner.hpp, platform/blocking.hpp).
struct BridgeHandle {
    std::unique_ptr<platform::RunTime> run_time;
    std::shared_ptr<CallbackSink> sink;
    std::shared_ptr<BridgeState> state;
    std::shared_ptr<ffi::RunningRequests> running = std::make_shared<ffi::RunningRequests>();
};

namespace {

// A program that ends (returns from main, calls exit) without bridge_free has its bridges'
// run times ended by the platform's exit handler, the callback switched off first
// (platform/run_time.hpp). One that ends while bridge_free runs on another thread waits here
// for it to finish, after the platform's handler has waited for its run time.
// A child of fork() has none of its parent's frees to wait for.
platform::WorkCount* const g_frees = new platform::WorkCount;
pid_t g_frees_pid = 0;

void wait_for_frees() noexcept
{
    if (::getpid() == g_frees_pid)
        (void)g_frees->wait_for_none(k_free_patience);
}

// Sets OpenSSL up before the first run time registers its exit handler: exit handlers run
// last registered first, so OpenSSL's own cleanup comes after the bridges have stopped. The
// program's own statics that tasks use are never destroyed.
void prepare_for_exit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (platform::open_tls_library())
            (void)OPENSSL_init_ssl(0, nullptr);
        g_frees_pid = ::getpid();
        std::atexit(wait_for_frees);
    });
}

std::optional<std::string> copied_text(const char* text)
{
    if (!text)
        return std::nullopt;
    std::string copy(text);
    if (!text::is_valid_utf8(copy))
        return std::nullopt;
    return copy;
}

std::unique_ptr<core::SecretStore> secret_keeper(std::uint8_t practice)
{
    if (practice != 0)
        return std::make_unique<core::MemorySecretStore>();
    return std::make_unique<core::CredentialStore>();
}

core::SharedStore readings_store(const std::optional<std::string>& data_dir)
{
    if (!data_dir) {
        auto opened = core::open_metrics_store();
        return opened ? *opened : nullptr;
    }
    auto opened = metrics::MetricsStore::open(fs::path(*data_dir) / "metrics.db");
    if (!opened)
        return nullptr;
    return core::SharedStore(std::move(*opened));
}

std::shared_ptr<core::AuditSink> audit_sink(const std::optional<std::string>& data_dir)
{
    if (data_dir)
        return std::make_shared<core::AuditLog>(fs::path(*data_dir));
    return core::AuditLog::in_data_dir();
}

BridgeHandle* create(
    const char* config_dir, const char* data_dir, std::uint8_t practice, bridge_callback callback, void* context)
{
    const auto config = copied_text(config_dir);
    const auto data = copied_text(data_dir);
    fs::path connections;
    if (config) {
        connections = fs::path(*config) / "connections.toml";
    } else {
        auto found = core::connections_path();
        if (!found)
            return nullptr;
        connections = std::move(*found);
    }
    prepare_for_exit();
    auto state = std::make_shared<BridgeState>();
    state->connections_path = std::move(connections);
    state->audit = audit_sink(data);
    state->secrets = secret_keeper(practice);
    state->store = readings_store(data);
    state->sink = std::make_shared<CallbackSink>(callback, context);
    auto run_time = platform::RunTime::start("stallwick-core", k_workers, k_limits);
    if (!run_time)
        return nullptr;
    (*run_time)->on_exit([sink = state->sink] { sink->switch_off(); });
    auto* handle = new BridgeHandle;
    handle->sink = state->sink;
    handle->state = std::move(state);
    handle->run_time = std::move(*run_time);
    return handle;
}

std::uint16_t clamp16(std::uint32_t value)
{
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(value, 65535));
}

} // namespace

extern "C" {

BridgeHandle* bridge_create(
    const char* config_dir, const char* data_dir, uint8_t practice, bridge_callback callback, void* context) noexcept
{
    try {
        return create(config_dir, data_dir, practice, callback, context);
    } catch (...) {
        // A failure of our own code here is a creation that did not happen.
        return nullptr;
    }
}

// An exception leaving these noexcept functions ends the program, as a fault
// inside them cannot be reported across the C boundary.
void bridge_request(BridgeHandle* handle, uint64_t id, const char* text) noexcept
{
    if (!handle->run_time)
        return;
    const auto running = handle->running;
    std::optional<ffi::RunningRequests::Key> key;
    try {
        // Parsed here, so that the request is in the list of running requests, with the
        // connection whose removal stops it, before anything else can be asked.
        const auto copy = copied_text(text);
        auto request
            = copy ? nlohmann::json::parse(*copy, nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
        key = running->add(id, ffi::connection_stopped_with(request));
        auto state = handle->state;
        auto sink = handle->sink;
        auto task = platform::spawn_owned(asio::make_strand(handle->run_time->context()),
            ffi::run_request(std::move(request), id, std::move(state), running, *key),
            [sink, id, running, key = *key](const std::exception_ptr& failure) {
                running->ended(key);
                if (failure)
                    sink->emit(ffi::internal_answer(id));
            });
        running->started(*key, task);
    } catch (...) {
        // The request could not even be started (out of memory): it is still answered.
        try {
            if (key)
                running->ended(*key);
            handle->sink->emit(ffi::internal_answer(id));
        } catch (...) { // NOLINT(bugprone-empty-catch): nothing is left that could carry the answer
        }
    }
}

void bridge_cancel(BridgeHandle* handle, uint64_t id) noexcept
{
    if (!handle || !handle->run_time)
        return;
    handle->running->stop(id);
}

void bridge_free(BridgeHandle* handle) noexcept
{
    if (!handle)
        return;
    g_frees->started();
    handle->sink->switch_off();
    std::unordered_map<std::uint64_t, ffi::OpenConsole> consoles;
    {
        std::lock_guard lock(handle->state->consoles_lock);
        handle->state->ending = true;
        consoles.swap(handle->state->consoles);
    }
    consoles.clear();
    // Taken out first, so that a late request does nothing. Stopping cancels the requests
    // (a console still opening closes with its request) and waits for them and for the
    // consoles' threads, at most its limit. The sessions end once the run time has stopped,
    // and before it is destroyed: what they hold was made on it.
    auto run_time = std::move(handle->run_time);
    run_time->end();
    std::map<std::string, std::shared_ptr<core::Session>, std::less<>> sessions;
    {
        std::lock_guard lock(handle->state->sessions_lock);
        sessions.swap(handle->state->sessions);
    }
    sessions.clear();
    run_time.reset();
    delete handle;
    g_frees->ended();
}

void bridge_console_button(BridgeHandle* handle, uint64_t console, uint32_t button, uint8_t pressed) noexcept
{
    if (button > 2)
        return;
    if (auto found = ffi::find_console(*handle->state, console))
        found->button(static_cast<std::uint8_t>(button), pressed != 0);
}

void bridge_console_clipboard(BridgeHandle* handle, uint64_t console, const char* text) noexcept
{
    const auto copy = copied_text(text);
    if (!copy)
        return;
    if (auto found = ffi::find_console(*handle->state, console))
        found->send_clipboard(*copy);
}

void bridge_console_keysym(BridgeHandle* handle, uint64_t console, uint32_t keysym, uint8_t pressed) noexcept
{
    if (auto found = ffi::find_console(*handle->state, console))
        found->key(keysym, pressed != 0);
}

void bridge_console_scancode(
    BridgeHandle* handle, uint64_t console, uint32_t keysym, uint32_t code, uint8_t pressed) noexcept
{
    if (auto found = ffi::find_console(*handle->state, console))
        found->key_scancode(keysym, static_cast<std::uint16_t>(std::min<std::uint32_t>(code, 255)), pressed != 0);
}

void bridge_console_pointer(BridgeHandle* handle, uint64_t console, uint32_t x, uint32_t y) noexcept
{
    if (auto found = ffi::find_console(*handle->state, console))
        found->pointer(clamp16(x), clamp16(y));
}

FrameInfo bridge_console_frame(
    BridgeHandle* handle, uint64_t console, uint8_t* buffer, uint32_t width, uint32_t height) noexcept
{
    FrameInfo info {};
    auto found = ffi::find_console(*handle->state, console);
    if (!found)
        return info;
    const std::uint32_t w = width < 65536 ? width : 0;
    const std::uint32_t h = height < 65536 ? height : 0;
    std::span<std::uint8_t> pixels;
    if (buffer && w != 0 && h != 0)
        pixels = std::span<std::uint8_t>(buffer, static_cast<std::size_t>(w) * h * 4);
    const auto copy = found->copy_frame(pixels, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
    info.present = 1;
    info.width = copy.width;
    info.height = copy.height;
    if (copy.changed) {
        info.changed = 1;
        info.left = copy.changed->x0;
        info.top = copy.changed->y0;
        info.right = copy.changed->x1;
        info.bottom = copy.changed->y1;
    }
    return info;
}

void bridge_console_type(BridgeHandle* handle, uint64_t console, const char* text) noexcept
{
    const auto copy = copied_text(text);
    if (!copy)
        return;
    if (auto found = ffi::find_console(*handle->state, console))
        found->type_text(*copy);
}

void bridge_console_wheel(BridgeHandle* handle, uint64_t console, uint32_t vertical, int32_t steps) noexcept
{
    if (auto found = ffi::find_console(*handle->state, console))
        found->wheel((vertical & 0xffu) != 0, std::clamp<std::int32_t>(steps, -20, 20));
}

} // extern "C"

void stallwick::ffi::adopt_session(BridgeHandle* handle, std::shared_ptr<core::Session> session)
{
    std::shared_ptr<core::Session> replaced;
    std::lock_guard lock(handle->state->sessions_lock);
    auto& slot = handle->state->sessions[session->name()];
    replaced = std::move(slot);
    slot = std::move(session);
}
