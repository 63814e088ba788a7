// The C functions of the bridge: the handle, its run time and the console input.

#include "ffi/bridge.h"

#include "core/audit_log.hpp"
#include "core/folders.hpp"
#include "core/readings_store.hpp"
#include "ffi/bridge_sessions.hpp"
#include "ffi/bridge_state.hpp"
#include "ffi/request_task.hpp"
#include "platform/blocking.hpp"
#include "platform/run_time_owner.hpp"
#include "platform/text.hpp"
#include "platform/tls_library.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <openssl/ssl.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace stallwick;
using ffi::BridgeState;
using ffi::CallbackSink;

constexpr unsigned k_workers = 2;
// bridge_free's whole wait is at most 2 s: the owned work gets most of it to end once
// cancelled, the workers the rest to finish the handler each is running.
constexpr auto k_stop_patience = std::chrono::milliseconds(1200);

// A run time stopped while work of its own was still out on the blocking pool (a
// file copy, say): that work ends by handing its result to the run time, so it is
// destroyed only after that, on a thread of its own, and with it the tasks it still
// held let go of what they hold. Once the program has begun to exit, none is
// destroyed any more (the statics its tasks may use are going): it is kept here.
std::mutex* const g_reap_lock = new std::mutex;
bool g_exiting = false;
auto* const g_kept = new std::vector<std::unique_ptr<asio::io_context>>;

void keep_for_ever(std::unique_ptr<asio::io_context> context)
{
    const std::lock_guard lock(*g_reap_lock);
    g_kept->push_back(std::move(context));
}

void destroy_when_unheld(std::unique_ptr<asio::io_context> context)
{
    try {
        // The thread owns the run time once it has started.
        std::thread reaper([unheld = context.get()] {
            std::unique_ptr<asio::io_context> owned(unheld);
            while (!platform::wait_for_blocking_jobs(*owned, std::chrono::hours(1))) { }
            const std::lock_guard lock(*g_reap_lock);
            if (g_exiting)
                g_kept->push_back(std::move(owned));
            else
                owned.reset();
        });
        (void)context.release();
        reaper.detach();
    } catch (const std::system_error&) {
        // No thread for it: the run time is kept until the program ends.
        keep_for_ever(std::move(context));
    }
}

// The asynchronous run time: one io_context on two workers named "stallwick-core". Each
// request is a task on a strand of its own, so two requests can run at once. Every task,
// console thread and blocking job started on it is owned work of the context
// (platform/run_time_owner.hpp, platform/blocking.hpp).
class RunTime {
public:
    RunTime()
        : m_context(std::make_unique<asio::io_context>())
        , m_work(asio::make_work_guard(*m_context))
    {
        for (unsigned i = 0; i < k_workers; ++i)
            m_workers.emplace_back([this] { work(); });
    }
    RunTime(const RunTime&) = delete;
    RunTime& operator=(const RunTime&) = delete;

    ~RunTime()
    {
        stop();
        if (!platform::wait_for_blocking_jobs(*m_context, std::chrono::milliseconds(0)))
            destroy_when_unheld(std::move(m_context));
    }

    // The owned work is cancelled and given a while to end; then the workers stop where
    // they are, and what is left is destroyed with the context. Until then, what was made
    // on the context (a session's pipes and sockets) may still be destroyed.
    void stop()
    {
        const std::lock_guard lock(m_stop_lock);
        if (m_stopped)
            return;
        m_stopped = true;
        (void)platform::stop_owned_work(*m_context, k_stop_patience);
        m_work.reset();
        m_context->stop();
        for (auto& worker : m_workers)
            worker.join();
    }

    asio::io_context& context() { return *m_context; }

private:
    void work()
    {
        pthread_setname_np(pthread_self(), "stallwick-core");
        m_context->run();
    }

    std::unique_ptr<asio::io_context> m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::mutex m_stop_lock;
    bool m_stopped = false;
    std::vector<std::thread> m_workers;
};

} // namespace

struct BridgeHandle {
    std::unique_ptr<RunTime> run_time;
    std::shared_ptr<CallbackSink> sink;
    std::shared_ptr<BridgeState> state;
};

namespace {

// Bridges not yet freed. A program that ends (returns from main, calls exit) without
// bridge_free has them stopped by its first exit handler: no task or callback runs on
// while the program's statics are being destroyed. Nothing of them is destroyed there.
std::mutex* const g_live_lock = new std::mutex;
auto* const g_live = new std::set<BridgeHandle*>;

void stop_at_exit() noexcept
{
    {
        const std::lock_guard lock(*g_reap_lock);
        g_exiting = true;
    }
    const std::lock_guard lock(*g_live_lock);
    for (BridgeHandle* handle : *g_live) {
        handle->sink->switch_off();
        if (handle->run_time)
            handle->run_time->stop();
    }
}

// Registers stop_at_exit once, after OpenSSL has set itself up: exit handlers run last
// registered first, so OpenSSL's own cleanup comes after the bridges have stopped. The
// program's own statics that tasks use are never destroyed.
void prepare_for_exit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (platform::open_tls_library())
            (void)OPENSSL_init_ssl(0, nullptr);
        std::atexit(stop_at_exit);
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
    auto run_time = std::make_unique<RunTime>();
    state->sink = std::make_shared<CallbackSink>(callback, context);
    auto* handle = new BridgeHandle;
    handle->sink = state->sink;
    handle->state = std::move(state);
    handle->run_time = std::move(run_time);
    try {
        const std::lock_guard lock(*g_live_lock);
        g_live->insert(handle);
    } catch (...) {
        delete handle;
        throw;
    }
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
    try {
        auto copy = copied_text(text);
        auto state = handle->state;
        auto sink = handle->sink;
        platform::spawn_owned(asio::make_strand(handle->run_time->context()),
            ffi::run_request(std::move(copy), id, std::move(state)), [sink, id](const std::exception_ptr& failure) {
                if (failure)
                    sink->emit(ffi::internal_answer(id));
            });
    } catch (...) {
        // The request could not even be started (out of memory): it is still answered.
        try {
            handle->sink->emit(ffi::internal_answer(id));
        } catch (...) { // NOLINT(bugprone-empty-catch): nothing is left that could carry the answer
        }
    }
}

void bridge_free(BridgeHandle* handle) noexcept
{
    if (!handle)
        return;
    {
        const std::lock_guard lock(*g_live_lock);
        g_live->erase(handle);
    }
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
    run_time->stop();
    std::map<std::string, std::shared_ptr<core::Session>, std::less<>> sessions;
    {
        std::lock_guard lock(handle->state->sessions_lock);
        sessions.swap(handle->state->sessions);
    }
    sessions.clear();
    run_time.reset();
    delete handle;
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
