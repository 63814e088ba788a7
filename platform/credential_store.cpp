#include "platform/credential_store.hpp"

#include "platform/shared_library.hpp"
#include "platform/text.hpp"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <stop_token>
// The calls by D-Bus object path are marked unstable, but have not changed since libsecret 0.16.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace stallwick::platform {

namespace {

const SecretSchema k_schema = {
    "org.stallwick.Secret",
    SECRET_SCHEMA_NONE,
    {
        { "key", SECRET_SCHEMA_ATTRIBUTE_STRING },
        { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
    },
};

// libsecret and the GLib calls it needs, loaded on the first secret read or write: most runs
// never touch the keyring, and loading GLib's stack costs every run a noticeable start-up.
#define SW_SECRET_FUNCTIONS(X)                                                                                         \
    X(g_error_free)                                                                                                    \
    X(g_object_unref)                                                                                                  \
    X(g_hash_table_unref)                                                                                              \
    X(g_free)                                                                                                          \
    X(g_strfreev)                                                                                                      \
    X(g_utf8_make_valid)                                                                                               \
    X(g_cancellable_new)                                                                                               \
    X(g_cancellable_cancel)                                                                                            \
    X(g_type_check_instance_is_a)                                                                                      \
    X(g_object_set)                                                                                                    \
    X(g_type_class_peek_parent)                                                                                        \
    X(g_type_register_static_simple)                                                                                   \
    X(g_socket_connection_get_type)                                                                                    \
    X(g_socket_connection_get_socket)                                                                                  \
    X(g_socket_get_fd)                                                                                                 \
    X(g_dbus_address_get_for_bus_sync)                                                                                 \
    X(g_dbus_address_get_stream_sync)                                                                                  \
    X(g_dbus_connection_new_sync)                                                                                      \
    X(g_dbus_connection_get_guid)                                                                                      \
    X(g_dbus_connection_get_unique_name)                                                                               \
    X(g_dbus_connection_call_sync)                                                                                     \
    X(g_variant_new)                                                                                                   \
    X(g_variant_get)                                                                                                   \
    X(g_variant_unref)                                                                                                 \
    X(secret_service_get_type)                                                                                         \
    X(secret_service_open_sync)                                                                                        \
    X(secret_attributes_build)                                                                                         \
    X(secret_service_lookup_sync)                                                                                      \
    X(secret_service_store_sync)                                                                                       \
    X(secret_service_search_for_dbus_paths_sync)                                                                       \
    X(secret_service_delete_item_dbus_path_sync)                                                                       \
    X(secret_value_new)                                                                                                \
    X(secret_value_get)                                                                                                \
    X(secret_value_unref)

struct SecretApi {
#define SW_SECRET_FIELD(name)                                                                                          \
    decltype(&::name) name = nullptr; // NOLINT(bugprone-macro-parentheses): a name, not an expression
    SW_SECRET_FUNCTIONS(SW_SECRET_FIELD)
#undef SW_SECRET_FIELD
};

const SecretApi* s_api = nullptr;

std::expected<const SecretApi*, CredentialError> load_api()
{
    static std::once_flag once;
    static auto& failure = *new std::optional<CredentialError>; // never destroyed: calls may outlive main
    std::call_once(once, [] {
        auto opened = SharedLibrary::open({ "libsecret-1.so.0", "libsecret-1.so" });
        if (!opened) {
            failure = CredentialError { CredentialErrorKind::unavailable,
                fmt::format("the Secret Service is not available: {}", opened.error().text) };
            return;
        }
        auto api = std::make_unique<SecretApi>();
#define SW_SECRET_BIND(name)                                                                                           \
    if (auto bound = opened->bind(api->name, #name); !bound) {                                                         \
        failure = CredentialError { CredentialErrorKind::unavailable,                                                  \
            fmt::format("the Secret Service is not available: {}", bound.error().text) };                              \
        return;                                                                                                        \
    }
        SW_SECRET_FUNCTIONS(SW_SECRET_BIND)
#undef SW_SECRET_BIND
        // GLib cannot be unloaded safely once it ran: the library stays loaded for the program's
        // life, never closed, not even at exit.
        keep_for_program_life(std::move(*opened));
        s_api = api.release();
    });
    if (failure)
        return std::unexpected(*failure);
    return s_api;
}

// Only called once load_api succeeded.
const SecretApi& api()
{
    return *s_api;
}

struct ErrorFree {
    void operator()(GError* error) const { api().g_error_free(error); }
};
struct ObjectUnref {
    void operator()(gpointer object) const { api().g_object_unref(object); }
};
struct TableUnref {
    void operator()(GHashTable* table) const { api().g_hash_table_unref(table); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { api().secret_value_unref(value); }
};

using Error = std::unique_ptr<GError, ErrorFree>;
using Attributes = std::unique_ptr<GHashTable, TableUnref>;
using Value = std::unique_ptr<SecretValue, ValueUnref>;
using Bus = std::unique_ptr<GDBusConnection, ObjectUnref>;

std::string message_of(const GError* error)
{
    return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

CredentialError unavailable(GError* raw)
{
    Error error(raw);
    return { CredentialErrorKind::unavailable,
        fmt::format("the Secret Service is not available: {}", message_of(raw)) };
}

CredentialError failed(std::string_view what, GError* raw)
{
    Error error(raw);
    return { CredentialErrorKind::failed, fmt::format("the Secret Service could not {}: {}", what, message_of(raw)) };
}

// GLib's D-Bus code sets SIGPIPE to be ignored in the whole program the first time it runs.
// Its sockets do not need that (they write with MSG_NOSIGNAL), so while any call is running the
// program's own disposition is kept aside, and the last call to end puts it back.
class KeepSigpipe {
public:
    KeepSigpipe()
    {
        std::lock_guard lock(s_lock);
        if (s_running++ == 0)
            ::sigaction(SIGPIPE, nullptr, &s_saved);
    }
    KeepSigpipe(const KeepSigpipe&) = delete;
    KeepSigpipe& operator=(const KeepSigpipe&) = delete;
    ~KeepSigpipe()
    {
        std::lock_guard lock(s_lock);
        if (--s_running == 0)
            ::sigaction(SIGPIPE, &s_saved, nullptr);
    }

private:
    static inline std::mutex s_lock;
    static inline int s_running = 0;
    static inline struct sigaction s_saved {
    };
};

using Clock = std::chrono::steady_clock;

// How long a call given up at its limit may take to say how it ended, and how often a call
// looks again whether an earlier call's connection has left the bus.
constexpr auto k_end_grace = std::chrono::seconds(1);
constexpr auto k_look_again = std::chrono::milliseconds(25);

// What stops one call: its GCancellable, which every step that waits on the bus takes, and its
// bus socket, shut down too, since GLib sends the first message of a new connection (Hello)
// with no way to cancel it. It also knows whether the call's request (the store or the removal)
// has left the program: once it has, the keyring may still carry it out.
class CallCancel {
public:
    CallCancel()
        : m_cancellable(api().g_cancellable_new())
    {
    }
    CallCancel(const CallCancel&) = delete;
    CallCancel& operator=(const CallCancel&) = delete;
    ~CallCancel()
    {
        end_socket();
        api().g_object_unref(m_cancellable);
    }

    GCancellable* cancellable() const { return m_cancellable; }

    // The call's bus socket. A copy of its descriptor is kept, so that a shutdown never reaches
    // a descriptor that GLib has closed and the program has used again.
    void watch_socket(int fd)
    {
        const std::lock_guard lock(m_lock);
        m_socket = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (m_cancelled && m_socket >= 0)
            ::shutdown(m_socket, SHUT_RDWR);
    }

    // Ends the connection for good once the call is over: the bus sees its end now.
    void end_socket()
    {
        const std::lock_guard lock(m_lock);
        if (m_socket < 0)
            return;
        ::shutdown(m_socket, SHUT_RDWR);
        ::close(m_socket);
        m_socket = -1;
    }

    // Called just before the request is sent; false once the call is cancelled, and then
    // nothing is sent.
    bool begin_sending()
    {
        const std::lock_guard lock(m_lock);
        if (m_cancelled)
            return false;
        m_sent = true;
        return true;
    }

    // Stops the call; answers whether its request had left the program (it cannot leave after).
    bool cancel()
    {
        bool sent = false;
        {
            const std::lock_guard lock(m_lock);
            m_cancelled = true;
            sent = m_sent;
            if (m_socket >= 0)
                ::shutdown(m_socket, SHUT_RDWR);
        }
        m_woken.notify_all();
        api().g_cancellable_cancel(m_cancellable);
        return sent;
    }

    bool is_cancelled() const
    {
        const std::lock_guard lock(m_lock);
        return m_cancelled;
    }

    bool was_sent() const
    {
        const std::lock_guard lock(m_lock);
        return m_sent;
    }

    // Waits `pause`, or less when the call is cancelled meanwhile; answers whether it was.
    bool pause(std::chrono::milliseconds pause)
    {
        std::unique_lock lock(m_lock);
        return m_woken.wait_for(lock, pause, [this] { return m_cancelled; });
    }

private:
    GCancellable* m_cancellable;
    mutable std::mutex m_lock;
    std::condition_variable m_woken;
    int m_socket = -1;
    bool m_cancelled = false;
    bool m_sent = false;
};

// A connection as its bus knows it.
struct BusName {
    std::string bus_guid; // the bus daemon's own
    std::string unique_name;
};

// One call's own bus connection (never GLib's shared session bus, which would outlive the call
// and could not be cancelled) and a Secret Service proxy of its own over it, held only for one
// operation. The proxy is released first. GLib closes the connection with its last reference,
// and a bus that goes away does not end the program.
struct Service {
    std::unique_ptr<KeepSigpipe> signal_disposition = std::make_unique<KeepSigpipe>();
    std::unique_ptr<GIOStream, ObjectUnref> stream;
    Bus bus;
    std::unique_ptr<SecretService, ObjectUnref> service;
    SecretService* get() const { return service.get(); }

    BusName name() const
    {
        const gchar* guid = api().g_dbus_connection_get_guid(bus.get());
        const gchar* unique = api().g_dbus_connection_get_unique_name(bus.get());
        return { guid != nullptr ? guid : "", unique != nullptr ? unique : "" };
    }
};

// libsecret makes its Secret Service proxy on the session bus connection GLib shares, whose
// first message cannot be cancelled and which outlives the call. A proxy of this type takes the
// connection of the call that makes it instead: once libsecret's construction has set the
// shared bus, while construct-only properties may still be set, it puts the call's own in place.
thread_local GDBusConnection* t_connection_for_service = nullptr;
GObjectClass* s_service_parent = nullptr;

GObject* construct_own_service(GType type, guint count, GObjectConstructParam* properties)
{
    GObject* object = s_service_parent->constructor(type, count, properties);
    api().g_object_set(object, "g-bus-type", G_BUS_TYPE_NONE, "g-connection", t_connection_for_service, nullptr);
    return object;
}

void init_own_service_class(gpointer type_class, gpointer)
{
    s_service_parent = static_cast<GObjectClass*>(api().g_type_class_peek_parent(type_class));
    static_cast<GObjectClass*>(type_class)->constructor = construct_own_service;
}

GType own_service_type()
{
    static const GType type = api().g_type_register_static_simple(api().secret_service_get_type(),
        "StallwickSecretService", sizeof(SecretServiceClass), init_own_service_class, sizeof(SecretService), nullptr,
        static_cast<GTypeFlags>(0));
    return type;
}

std::expected<Service, CredentialError> open_service(CallCancel& cancel)
{
    Service opened;
    GError* error = nullptr;
    GCancellable* cancellable = cancel.cancellable();
    std::unique_ptr<gchar, decltype(api().g_free)> address(
        api().g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error), api().g_free);
    if (!address)
        return std::unexpected(unavailable(error));
    opened.stream.reset(api().g_dbus_address_get_stream_sync(address.get(), nullptr, cancellable, &error));
    if (!opened.stream)
        return std::unexpected(unavailable(error));
    if (api().g_type_check_instance_is_a(
            reinterpret_cast<GTypeInstance*>(opened.stream.get()), api().g_socket_connection_get_type())) {
        auto* connection = reinterpret_cast<GSocketConnection*>(opened.stream.get());
        cancel.watch_socket(api().g_socket_get_fd(api().g_socket_connection_get_socket(connection)));
    }
    const auto flags = static_cast<GDBusConnectionFlags>(
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    opened.bus.reset(
        api().g_dbus_connection_new_sync(opened.stream.get(), nullptr, flags, nullptr, cancellable, &error));
    if (!opened.bus)
        return std::unexpected(unavailable(error));
    // Opening the session is the first call that needs the service to answer.
    t_connection_for_service = opened.bus.get();
    SecretService* service
        = api().secret_service_open_sync(own_service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
    t_connection_for_service = nullptr;
    if (service == nullptr)
        return std::unexpected(unavailable(error));
    opened.service.reset(service);
    return opened;
}

// The checks of a key that come before any call, and the library the calls need.
std::expected<void, CredentialError> ready_for(std::string_view key)
{
    // The bus carries attributes as UTF-8 C strings: a zero byte would cut the key short and
    // make it name another key's item, and other bytes cannot be sent at all.
    if (key.find('\0') != std::string_view::npos)
        return std::unexpected(
            CredentialError { CredentialErrorKind::failed, "a secret's key cannot hold a zero byte" });
    if (!text::is_valid_utf8(key))
        return std::unexpected(CredentialError { CredentialErrorKind::failed, "a secret's key must be UTF-8 text" });
    auto loaded = load_api();
    if (!loaded)
        return std::unexpected(std::move(loaded).error());
    return {};
}

Attributes attributes_of(const std::string& key)
{
    return Attributes(api().secret_attributes_build(&k_schema, "key", key.c_str(), nullptr));
}

// Calls on one key go one at a time in the order they came, each only once the one before has
// really ended (its thread let go of the keyring); a call given up while it waits leaves the
// line. Each key also keeps the connections of calls given up after their request had left the
// program; the next call waits until the bus has let them go (wait_for_earlier_requests).
class KeyTurns {
public:
    std::uint64_t take(const std::string& key)
    {
        const std::lock_guard lock(m_lock);
        const auto ticket = ++m_last_ticket;
        m_keys[key].line.push_back(ticket);
        return ticket;
    }

    // On the call's thread: waits for its turn; false when the call is cancelled first.
    bool wait(const std::string& key, std::uint64_t ticket, const CallCancel& cancel)
    {
        std::unique_lock lock(m_lock);
        const auto& line = m_keys.find(key)->second.line;
        m_changed.wait(lock, [&] { return line.front() == ticket || cancel.is_cancelled(); });
        return !cancel.is_cancelled();
    }

    // The ticket's call has ended (or stopped waiting); `late` names a connection that may
    // still carry its request to the keyring.
    void end(const std::string& key, std::uint64_t ticket, std::optional<BusName> late)
    {
        {
            const std::lock_guard lock(m_lock);
            auto found = m_keys.find(key);
            auto& turns = found->second;
            std::erase(turns.line, ticket);
            if (late)
                turns.late.push_back(std::move(*late));
            if (turns.line.empty() && turns.late.empty())
                m_keys.erase(found);
        }
        m_changed.notify_all();
    }

    // A waiting call may have been cancelled.
    void wake()
    {
        {
            const std::lock_guard lock(m_lock);
        }
        m_changed.notify_all();
    }

    // Only the call whose turn it is asks and forgets.
    std::vector<BusName> late_senders(const std::string& key)
    {
        const std::lock_guard lock(m_lock);
        return m_keys.find(key)->second.late;
    }
    void forget_late_senders(const std::string& key)
    {
        const std::lock_guard lock(m_lock);
        m_keys.find(key)->second.late.clear();
    }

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

KeyTurns& key_turns()
{
    static auto& turns = *new KeyTurns; // never destroyed: calls may outlive main
    return turns;
}

CredentialError cancelled()
{
    return { CredentialErrorKind::unavailable, "the call to the credential store was cancelled" };
}

std::expected<bool, CredentialError> has_owner(GDBusConnection* bus, const std::string& name, CallCancel& cancel)
{
    GError* error = nullptr;
    // A type string is a GVariantType: G_VARIANT_TYPE is a checked cast of it.
    GVariant* reply = api().g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", api().g_variant_new("(s)", name.c_str()),
        reinterpret_cast<const GVariantType*>("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel.cancellable(), &error);
    if (reply == nullptr)
        return std::unexpected(unavailable(error));
    gboolean owned = FALSE;
    api().g_variant_get(reply, "(b)", &owned);
    api().g_variant_unref(reply);
    return owned != FALSE;
}

// Waits until the bus has let go of every connection of an earlier call on `key` whose request
// may still reach the keyring. A bus passes on all that a connection sent before it lets the
// connection go, so that request has then reached the keyring, ahead of what is sent next.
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

std::atomic<std::int64_t> g_limit_seconds { 25 };

enum class Request { read, store, removal };

CredentialError timed_out(std::optional<std::chrono::seconds> limit, Request request, bool request_sent)
{
    // No limit: the caller was stopped first.
    auto text = limit
        ? fmt::format(
            "the Secret Service is not available: the credential store did not answer within {} s", limit->count())
        : std::string("the call to the credential store was stopped");
    if (request_sent && request == Request::store)
        text += "; the secret may have been stored";
    if (request_sent && request == Request::removal)
        text += "; the secret may have been removed";
    return { CredentialErrorKind::unavailable, std::move(text) };
}

// One call, shared by the caller that waits for it and the thread that makes it.
template <class Result> struct Call {
    CallCancel cancel;
    std::mutex lock;
    std::condition_variable_any done;
    std::optional<std::expected<Result, CredentialError>> answer;
};

// The work of a call: given its canceller, it fills in its connection's name once it has one.
template <class Result>
using CallWork = std::move_only_function<std::expected<Result, CredentialError>(CallCancel&, std::optional<BusName>&)>;

// On the call's own thread: waits for the key's turn, works, and ends the turn only once
// everything it opened is let go.
template <class Result>
void make_call(Call<Result>& call, const std::string& key, std::uint64_t ticket, CallWork<Result>& work)
{
    std::expected<Result, CredentialError> answer = std::unexpected(cancelled());
    std::optional<BusName> sender;
    if (key_turns().wait(key, ticket, call.cancel))
        answer = work(call.cancel, sender);
    work = nullptr;
    call.cancel.end_socket();
    const bool may_land = !answer && call.cancel.is_cancelled() && call.cancel.was_sent();
    key_turns().end(key, ticket, may_land ? std::move(sender) : std::nullopt);
    const std::lock_guard lock(call.lock);
    call.answer.emplace(std::move(answer));
    call.done.notify_all();
}

// Runs `work` on a thread of its own ("keyring-call"), after the calls on `key` that came before, and waits for
// it at most the time limit (counted from now) or until `stop` is requested. A call past the
// limit or stopped is cancelled, and its thread ends soon after; the thread owns the call and
// what it captured, so it keeps nothing of the caller's.
template <class Result>
std::expected<Result, CredentialError> within_limit(
    const std::string& key, Request request, CallWork<Result> work, const std::stop_token& stop)
{
    const auto limit = credential_time_limit();
    const auto deadline = Clock::now() + limit;
    auto call = std::make_shared<Call<Result>>();
    const auto ticket = key_turns().take(key);
    try {
        std::thread([call, key, ticket, work = std::move(work)]() mutable {
            ::pthread_setname_np(::pthread_self(), "keyring-call");
            make_call(*call, key, ticket, work);
        }).detach();
    } catch (const std::system_error& e) {
        key_turns().end(key, ticket, std::nullopt);
        return std::unexpected(CredentialError { CredentialErrorKind::unavailable,
            fmt::format("the credential store could not be asked: {}", e.code().message()) });
    }
    std::unique_lock lock(call->lock);
    const auto answered = [&call] { return call->answer.has_value(); };
    if (call->done.wait_until(lock, stop, deadline, answered))
        return std::move(*call->answer);
    const bool stopped = stop.stop_requested() && Clock::now() < deadline;
    lock.unlock();
    const bool sent = call->cancel.cancel();
    key_turns().wake();
    lock.lock();
    // A call that finished as it was cancelled is done; any other end of it is the limit's.
    if (call->done.wait_for(lock, k_end_grace, answered) && *call->answer)
        return std::move(*call->answer);
    return std::unexpected(timed_out(stopped ? std::nullopt : std::optional(limit), request, sent));
}

std::expected<std::optional<std::string>, CredentialError> read_now(
    const std::string& key, CallCancel& cancel, std::optional<BusName>& sender)
{
    auto service = open_service(cancel);
    if (!service)
        return std::unexpected(std::move(service).error());
    sender = service->name();
    if (auto waited = wait_for_earlier_requests(*service, key, cancel); !waited)
        return std::unexpected(std::move(waited).error());
    const auto attributes = attributes_of(key);
    GError* error = nullptr;
    Value value(
        api().secret_service_lookup_sync(service->get(), &k_schema, attributes.get(), cancel.cancellable(), &error));
    if (error != nullptr)
        return std::unexpected(failed("read the secret", error));
    if (!value)
        return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = api().secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::in_place, bytes, length);
}

std::expected<void, CredentialError> write_now(const std::string& key, const std::string& secret,
    const std::string& label, CallCancel& cancel, std::optional<BusName>& sender)
{
    auto service = open_service(cancel);
    if (!service)
        return std::unexpected(std::move(service).error());
    sender = service->name();
    if (auto waited = wait_for_earlier_requests(*service, key, cancel); !waited)
        return std::unexpected(std::move(waited).error());
    const auto attributes = attributes_of(key);
    // The value keeps its bytes in libsecret's own locked memory.
    Value value(
        api().secret_value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    // The label is shown, not matched: bytes that are not UTF-8 become U+FFFD.
    std::unique_ptr<gchar, decltype(api().g_free)> label_text(
        api().g_utf8_make_valid(label.data(), static_cast<gssize>(label.size())), api().g_free);
    if (!cancel.begin_sending())
        return std::unexpected(cancelled());
    GError* error = nullptr;
    gboolean stored = api().secret_service_store_sync(service->get(), &k_schema, attributes.get(),
        SECRET_COLLECTION_DEFAULT, label_text.get(), value.get(), cancel.cancellable(), &error);
    if (!stored)
        return std::unexpected(failed("store the secret", error));
    return {};
}

std::expected<void, CredentialError> remove_now(
    const std::string& key, CallCancel& cancel, std::optional<BusName>& sender)
{
    auto service = open_service(cancel);
    if (!service)
        return std::unexpected(std::move(service).error());
    sender = service->name();
    if (auto waited = wait_for_earlier_requests(*service, key, cancel); !waited)
        return std::unexpected(std::move(waited).error());
    const auto attributes = attributes_of(key);
    // As libsecret's own clear, which answers a failed deletion twice: the unlocked items found
    // are deleted one by one; nothing found is nothing to remove.
    GError* error = nullptr;
    gchar** found = nullptr;
    if (!api().secret_service_search_for_dbus_paths_sync(
            service->get(), &k_schema, attributes.get(), cancel.cancellable(), &found, nullptr, &error))
        return std::unexpected(failed("remove the secret", error));
    const std::unique_ptr<gchar*, decltype(api().g_strfreev)> paths(found, api().g_strfreev);
    for (gchar** path = found; path != nullptr && *path != nullptr && error == nullptr; ++path) {
        if (!cancel.begin_sending())
            return std::unexpected(cancelled());
        api().secret_service_delete_item_dbus_path_sync(service->get(), *path, cancel.cancellable(), &error);
    }
    if (error != nullptr)
        return std::unexpected(failed("remove the secret", error));
    return {};
}

} // namespace

std::chrono::seconds credential_time_limit()
{
    return std::chrono::seconds(g_limit_seconds.load());
}

void set_credential_time_limit(std::chrono::seconds limit)
{
    g_limit_seconds = limit.count();
}

std::expected<std::optional<std::string>, CredentialError> read_credential(
    std::string_view key, const std::stop_token& stop)
{
    if (auto ready = ready_for(key); !ready)
        return std::unexpected(std::move(ready).error());
    std::string key_text(key);
    return within_limit<std::optional<std::string>>(
        key_text, Request::read,
        [key_text](CallCancel& cancel, std::optional<BusName>& sender) { return read_now(key_text, cancel, sender); },
        stop);
}

std::expected<void, CredentialError> write_credential(
    std::string_view key, std::string_view secret, std::string_view label, const std::stop_token& stop)
{
    if (auto ready = ready_for(key); !ready)
        return std::unexpected(std::move(ready).error());
    std::string key_text(key);
    return within_limit<void>(
        key_text, Request::store,
        [key_text, secret = std::string(secret), label = std::string(label)](CallCancel& cancel,
            std::optional<BusName>& sender) { return write_now(key_text, secret, label, cancel, sender); },
        stop);
}

std::expected<void, CredentialError> remove_credential(std::string_view key, const std::stop_token& stop)
{
    if (auto ready = ready_for(key); !ready)
        return std::unexpected(std::move(ready).error());
    std::string key_text(key);
    return within_limit<void>(
        key_text, Request::removal,
        [key_text](CallCancel& cancel, std::optional<BusName>& sender) { return remove_now(key_text, cancel, sender); },
        stop);
}

} // namespace stallwick::platform
