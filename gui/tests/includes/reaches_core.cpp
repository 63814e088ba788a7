// The front end may not include the core: this must not compile with its include folders.
#include "core/session.hpp"
#include "ffi/bridge.h"
