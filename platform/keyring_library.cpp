/*
 * Loads libsecret at run time, binds its functions into one table, and turns GLib errors into
 * CredentialError values. load_api must have succeeded before api() is used, because api()
 * dereferences the table's pointer unchecked. The first load's outcome, table or failure, serves
 * every later call.
 */
#include "platform/keyring_library.hpp"

#include "platform/shared_library.hpp"

#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string>

namespace stallwick::platform::keyring {

namespace {

const SecretApi* s_api = nullptr;

std::string message_of(const GError* error)
{
    return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

} // namespace

std::expected<const SecretApi*, CredentialError> load_api()
{
    static std::once_flag once;
    static auto& failure = *new std::optional<CredentialError>; // never destroyed: calls may outlive main
    // Other threads block here until the first load is over, so the reads of failure and s_api
    // below need no lock. A failed load returns normally and counts as done, so it is not tried
    // again.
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
        // The first name that does not bind returns from the lambda, leaving s_api null and the
        // partly filled table freed.
        SW_SECRET_FUNCTIONS(SW_SECRET_BIND)
#undef SW_SECRET_BIND
        // GLib cannot be unloaded safely once it ran: the library stays loaded for the program's
        // life, never closed, not even at exit.
        keep_for_program_life(std::move(*opened));
        // Ownership is released for good, so a call still running at exit keeps a usable table.
        s_api = api.release();
    });
    if (failure)
        return std::unexpected(*failure);
    return s_api;
}

const SecretApi& api()
{
    return *s_api;
}

CredentialError unavailable(GError* raw)
{
    Error error(raw);
    return { CredentialErrorKind::unavailable,
        fmt::format("the Secret Service is not available: {}", message_of(raw)) };
}

// `what` completes the sentence: "read the secret" with a null `raw` gives "the Secret Service
// could not read the secret: unknown error".
CredentialError failed(std::string_view what, GError* raw)
{
    Error error(raw);
    // GLib error codes have meaning only within their domain, so both must match.
    if (raw != nullptr && raw->domain == api().secret_error_get_quark() && raw->code == SECRET_ERROR_IS_LOCKED)
        return locked(what);
    return { CredentialErrorKind::failed, fmt::format("the Secret Service could not {}: {}", what, message_of(raw)) };
}

CredentialError locked(std::string_view what)
{
    return { CredentialErrorKind::locked,
        fmt::format("the Secret Service could not {}: the keyring is locked. Unlock it in the desktop's password "
                    "manager (signing in to the desktop again also unlocks it), then try again",
            what) };
}

} // namespace stallwick::platform::keyring
