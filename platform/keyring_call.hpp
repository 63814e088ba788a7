#pragma once

// One call to the keyring on a thread of its own, in its key's turn, waited for at most the
// time limit or until a stop. Internal to the credential store.

#include "platform/credential_store.hpp"
#include "platform/keyring_bus.hpp"
#include "platform/keyring_call_cancel.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace stallwick::platform::keyring {

// What a call asks of the keyring; a store or a removal given up may still be carried out.
enum class Request { read, store, removal };

// The work of a call: given its canceller, it fills in its connection's name once it has one.
template <class Result>
using CallWork = std::move_only_function<std::expected<Result, CredentialError>(CallCancel&, std::optional<BusName>&)>;

// Runs `work` on a thread of its own ("keyring-call"), after the calls on `key` that came before, and waits for
// it at most the time limit (counted from now) or until `stop` is requested. A call past the
// limit or stopped is cancelled, and its thread ends soon after; the thread owns the call and
// what it captured, so it keeps nothing of the caller's. Made for the answers of a read
// (std::optional<std::string>) and of a store or a removal (void).
template <class Result>
std::expected<Result, CredentialError> within_limit(
    const std::string& key, Request request, CallWork<Result> work, const std::stop_token& stop);

} // namespace stallwick::platform::keyring
