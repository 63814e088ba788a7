// The front end may include the file pieces below the bridge.
#include "platform/file_lock.hpp"
#include "platform/regular_file.hpp"
#include "platform/replace_file.hpp"
