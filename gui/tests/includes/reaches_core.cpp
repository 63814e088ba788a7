// The front end may not include the core: this must not compile with its include folders.
#include "ffi/bridge.h"
#include "core/session.hpp"
