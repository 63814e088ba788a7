#pragma once

// The core's blocking work (the readings database, libcurl's mail transfer, file
// copies) goes to the one blocking pool of the platform layer.

#include "platform/blocking.hpp"

namespace stallwick::core {

using platform::run_blocking;
using platform::run_blocking_void;

} // namespace stallwick::core
