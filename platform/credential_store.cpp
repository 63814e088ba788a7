#include "platform/credential_store.hpp"

#include "platform/shared_library.hpp"
#include "platform/text.hpp"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <fmt/format.h>
#include <functional>
#include <libsecret/secret.h>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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
    X(g_utf8_make_valid)                                                                                               \
    X(g_bus_get_sync)                                                                                                  \
    X(g_dbus_connection_set_exit_on_close)                                                                             \
    X(secret_service_get_type)                                                                                         \
    X(secret_service_open_sync)                                                                                        \
    X(secret_attributes_build)                                                                                         \
    X(secret_service_lookup_sync)                                                                                      \
    X(secret_service_store_sync)                                                                                       \
    X(secret_service_clear_sync)                                                                                       \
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
        static const SharedLibrary* const kept = new SharedLibrary(std::move(*opened));
        (void)kept;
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

// A Secret Service proxy of its own (not secret_service_get's shared one, which would keep the
// bus connection for the rest of the program) and the session bus connection under it, held
// only for one operation. The service is released first.
struct Service {
    std::unique_ptr<KeepSigpipe> signal_disposition = std::make_unique<KeepSigpipe>();
    Bus bus;
    std::unique_ptr<SecretService, ObjectUnref> service;
    SecretService* get() const { return service.get(); }
};

std::expected<Service, CredentialError> open_service()
{
    Service opened;
    GError* error = nullptr;
    GDBusConnection* bus = api().g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr)
        return std::unexpected(unavailable(error));
    opened.bus.reset(bus);
    // By default a bus that goes away raises SIGTERM in this program.
    api().g_dbus_connection_set_exit_on_close(bus, FALSE);
    // Opening the session is the first call that needs the service to answer.
    SecretService* service = api().secret_service_open_sync(
        api().secret_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr)
        return std::unexpected(unavailable(error));
    opened.service.reset(service);
    return opened;
}

std::expected<Attributes, CredentialError> attributes_of(std::string_view key)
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
    const std::string key_text(key);
    return Attributes(api().secret_attributes_build(&k_schema, "key", key_text.c_str(), nullptr));
}

std::atomic<std::int64_t> g_limit_seconds { 25 };

// Runs `call` on a thread of its own and waits for it at most the time limit. The thread owns
// the call and what it captured, so a keyring that never answers keeps nothing of the caller's.
template <class Result>
std::expected<Result, CredentialError> within_limit(
    std::move_only_function<std::expected<Result, CredentialError>()> call)
{
    struct Outcome {
        std::mutex lock;
        std::condition_variable done;
        std::optional<std::expected<Result, CredentialError>> answer;
    };
    const auto limit = credential_time_limit();
    auto outcome = std::make_shared<Outcome>();
    try {
        std::thread([outcome, call = std::move(call)]() mutable {
            auto answer = call();
            call = nullptr;
            const std::lock_guard lock(outcome->lock);
            outcome->answer.emplace(std::move(answer));
            outcome->done.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(CredentialError { CredentialErrorKind::unavailable,
            fmt::format("the credential store could not be asked: {}", e.code().message()) });
    }
    std::unique_lock lock(outcome->lock);
    if (!outcome->done.wait_for(lock, limit, [&outcome] { return outcome->answer.has_value(); }))
        return std::unexpected(CredentialError { CredentialErrorKind::unavailable,
            fmt::format("the Secret Service is not available: the credential store did not answer within {} s",
                limit.count()) });
    return std::move(*outcome->answer);
}

std::expected<std::optional<std::string>, CredentialError> read_now(const std::string& key)
{
    auto attributes = attributes_of(key);
    if (!attributes)
        return std::unexpected(std::move(attributes).error());
    auto service = open_service();
    if (!service)
        return std::unexpected(std::move(service).error());
    GError* error = nullptr;
    Value value(api().secret_service_lookup_sync(service->get(), &k_schema, attributes->get(), nullptr, &error));
    if (error != nullptr)
        return std::unexpected(failed("read the secret", error));
    if (!value)
        return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = api().secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::in_place, bytes, length);
}

std::expected<void, CredentialError> write_now(
    const std::string& key, const std::string& secret, const std::string& label)
{
    auto attributes = attributes_of(key);
    if (!attributes)
        return std::unexpected(std::move(attributes).error());
    auto service = open_service();
    if (!service)
        return std::unexpected(std::move(service).error());
    // The value keeps its bytes in libsecret's own locked memory.
    Value value(
        api().secret_value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    // The label is shown, not matched: bytes that are not UTF-8 become U+FFFD.
    std::unique_ptr<gchar, decltype(api().g_free)> label_text(
        api().g_utf8_make_valid(label.data(), static_cast<gssize>(label.size())), api().g_free);
    GError* error = nullptr;
    gboolean stored = api().secret_service_store_sync(service->get(), &k_schema, attributes->get(),
        SECRET_COLLECTION_DEFAULT, label_text.get(), value.get(), nullptr, &error);
    if (!stored)
        return std::unexpected(failed("store the secret", error));
    return {};
}

std::expected<void, CredentialError> remove_now(const std::string& key)
{
    auto attributes = attributes_of(key);
    if (!attributes)
        return std::unexpected(std::move(attributes).error());
    auto service = open_service();
    if (!service)
        return std::unexpected(std::move(service).error());
    GError* error = nullptr;
    // FALSE without an error means there was nothing to remove.
    api().secret_service_clear_sync(service->get(), &k_schema, attributes->get(), nullptr, &error);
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

std::expected<std::optional<std::string>, CredentialError> read_credential(std::string_view key)
{
    return within_limit<std::optional<std::string>>([key = std::string(key)] { return read_now(key); });
}

std::expected<void, CredentialError> write_credential(
    std::string_view key, std::string_view secret, std::string_view label)
{
    return within_limit<void>([key = std::string(key), secret = std::string(secret), label = std::string(label)] {
        return write_now(key, secret, label);
    });
}

std::expected<void, CredentialError> remove_credential(std::string_view key)
{
    return within_limit<void>([key = std::string(key)] { return remove_now(key); });
}

} // namespace stallwick::platform
