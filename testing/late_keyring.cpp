/*
 * Wraps the C++ keyring peer, the slow bus and the credential time limit in plain C functions
 * around one opaque handle. late_keyring_start builds the handle and late_keyring_stop must end
 * it, since that is where the old limit returns and the memory is freed. The limit belongs to the
 * whole process, not to the handle.
 */
#include "testing/late_keyring.h"

#include "platform/credential_store.hpp"
#include "testing/secret_service.hpp"
#include "testing/slow_bus.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

struct LateKeyring {
    std::unique_ptr<stallwick::testing::SecretServicePeer> peer;
    std::unique_ptr<stallwick::testing::SlowBus> slow; // gone before the peer: it names the peer's bus
    // Read when the struct is made, which is before late_keyring_start changes the limit.
    std::chrono::seconds limit_before = stallwick::platform::credential_time_limit();
};

namespace {

void put(char* out, size_t size, const std::string& text)
{
    // A text longer than the buffer is cut, and the result still ends in a null byte.
    if (out != nullptr && size > 0)
        std::snprintf(out, size, "%s", text.c_str());
}

} // namespace

LateKeyring* late_keyring_start(int limit_seconds, char* why, size_t why_size, int* missing)
{
    using stallwick::testing::SecretServicePeer;
    *missing = 0;
    if (auto reason = SecretServicePeer::why_unavailable()) {
        *missing = 1;
        put(why, why_size, *reason);
        return nullptr;
    }
    auto keyring = std::make_unique<LateKeyring>();
    auto peer = SecretServicePeer::start();
    if (!peer) {
        put(why, why_size, peer.error());
        return nullptr;
    }
    keyring->peer = std::move(*peer);
    // An exception must not travel into the C caller, so it becomes a reason and NULL.
    try {
        keyring->slow = std::make_unique<stallwick::testing::SlowBus>(keyring->peer->bus_address());
    } catch (const std::exception& e) {
        put(why, why_size, e.what());
        return nullptr;
    }
    // Set last, so a failed start leaves the limit as it was.
    stallwick::platform::set_credential_time_limit(std::chrono::seconds(limit_seconds));
    return keyring.release();
}

void late_keyring_set_limit(LateKeyring* /*keyring*/, int limit_seconds)
{
    stallwick::platform::set_credential_time_limit(std::chrono::seconds(limit_seconds));
}

void late_keyring_hold_connections(LateKeyring* keyring, int hold_ms)
{
    keyring->slow->hold_new_connections(std::chrono::milliseconds(hold_ms));
}

int late_keyring_wait_until_quiet(LateKeyring* keyring, int limit_ms)
{
    return keyring->slow->wait_until_quiet(std::chrono::milliseconds(limit_ms)) ? 1 : 0;
}

int late_keyring_secret(LateKeyring* keyring, const char* key, char* out, size_t size)
{
    // The result has two layers: an error gives -1, a lookup that worked but found nothing gives
    // 0.
    auto secret = keyring->peer->secret_of(key);
    if (!secret) {
        put(out, size, secret.error());
        return -1;
    }
    if (!*secret)
        return 0;
    put(out, size, **secret);
    return 1;
}

void late_keyring_stop(LateKeyring* keyring)
{
    // The saved limit lives in the handle, so it is read before the delete.
    stallwick::platform::set_credential_time_limit(keyring->limit_before);
    delete keyring;
}
