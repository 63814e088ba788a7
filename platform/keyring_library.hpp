#pragma once

// libsecret and the GLib calls the credential store makes, opened on first use, with owners
// for what they hand back and the texts of their failures. Internal to the credential store.

#include "platform/credential_store.hpp"

// The calls by D-Bus object path are marked unstable, but have not changed since libsecret 0.16.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <expected>
#include <memory>
#include <string_view>

namespace stallwick::platform::keyring {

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
    X(secret_service_get_secret_for_dbus_path_sync)                                                                    \
    X(secret_service_store_sync)                                                                                       \
    X(secret_service_search_for_dbus_paths_sync)                                                                       \
    X(secret_service_delete_item_dbus_path_sync)                                                                       \
    X(secret_value_new)                                                                                                \
    X(secret_value_get)                                                                                                \
    X(secret_value_unref)                                                                                              \
    X(secret_error_get_quark)

struct SecretApi {
#define SW_SECRET_FIELD(name)                                                                                          \
    decltype(&::name) name = nullptr; // NOLINT(bugprone-macro-parentheses): a name, not an expression
    SW_SECRET_FUNCTIONS(SW_SECRET_FIELD)
#undef SW_SECRET_FIELD
};

// Opens libsecret once, for the program's life; every call answers as the first did.
// Error: unavailable "the Secret Service is not available: …" (the loader's reason).
std::expected<const SecretApi*, CredentialError> load_api();

// Only called once load_api succeeded.
const SecretApi& api();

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

// unavailable "the Secret Service is not available: {GLib's message}"; frees `raw`.
CredentialError unavailable(GError* raw);

// failed "the Secret Service could not {what}: {GLib's message}"; frees `raw`. An error that
// libsecret tells as locked gives locked(what) instead.
CredentialError failed(std::string_view what, GError* raw);

// locked "the Secret Service could not {what}: the keyring is locked. …", with how to unlock it.
CredentialError locked(std::string_view what);

} // namespace stallwick::platform::keyring
