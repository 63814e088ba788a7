// The front end may not include the rest of platform/: this must not compile with its include
// folders.
#include "platform/run_time.hpp"
