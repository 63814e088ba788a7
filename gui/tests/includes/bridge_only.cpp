// The front end may include the bridge.
#include "ffi/bridge.h"
