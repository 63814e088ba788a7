#pragma once

// For C++ callers that bring a provider of their own (benchmarks, tests): puts
// an open session into a bridge as a successful "open" of its name would,
// replacing one stored under that name. Not part of the C interface.

#include "core/session.hpp"
#include "ffi/bridge.h"

#include <memory>

namespace stallwick::ffi {

void adopt_session(BridgeHandle* handle, std::shared_ptr<core::Session> session);

} // namespace stallwick::ffi
