#pragma once

/*
 * A keyring that answers late, for test programs in C: a private Secret Service (dbus-daemon and
 * gnome-keyring-daemon, as SecretServicePeer starts them) behind a slow bus (SlowBus) that can hold
 * new connections back, with the credential store's time limit set for the test. While it lives,
 * DBUS_SESSION_BUS_ADDRESS names the slow bus.
 */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LateKeyring LateKeyring;

/* Starts it and sets the credential store's limit to `limit_seconds`. NULL when it cannot run,
 * with the reason in `why`; *missing is 1 when that is a program this computer lacks. */
LateKeyring* late_keyring_start(int limit_seconds, char* why, size_t why_size, int* missing);

/* Sets the credential store's limit for the calls that start from now on. */
void late_keyring_set_limit(LateKeyring* keyring, int limit_seconds);

/* Connections taken from now on pass nothing for `hold_ms`, then everything; 0 holds none. */
void late_keyring_hold_connections(LateKeyring* keyring, int hold_ms);

/* Waits until every connection it took has ended at both sides, at most `limit_ms`: 1 when so. */
int late_keyring_wait_until_quiet(LateKeyring* keyring, int limit_ms);

/* The secret of the item whose attribute "key" is `key`, asked of the keyring itself: 1 and the
 * text in `out` when there is one, 0 when there is none, -1 and the reason in `out` on failure. */
int late_keyring_secret(LateKeyring* keyring, const char* key, char* out, size_t size);

/* Stops both daemons and puts the limit and the environment back. */
void late_keyring_stop(LateKeyring* keyring);

#ifdef __cplusplus
}
#endif
