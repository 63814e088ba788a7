#include "platform/keyring_bus.hpp"

namespace stallwick::platform::keyring {

namespace {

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

} // namespace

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

} // namespace stallwick::platform::keyring
