#pragma once

// One call's own connection to the session bus and its own Secret Service proxy over it, and
// the bus's word on whether a connection is still there. Internal to the credential store.

#include "platform/credential_store.hpp"
#include "platform/keyring_call_cancel.hpp"
#include "platform/keyring_library.hpp"

#include <csignal>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace stallwick::platform::keyring {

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

// Connects to the session bus that DBUS_SESSION_BUS_ADDRESS names now and opens a session of
// the Secret Service over it; every step listens to `cancel`. Error: unavailable.
std::expected<Service, CredentialError> open_service(CallCancel& cancel);

// Whether a connection of the name `name` is on the bus of `bus`. Error: unavailable.
std::expected<bool, CredentialError> has_owner(GDBusConnection* bus, const std::string& name, CallCancel& cancel);

} // namespace stallwick::platform::keyring
